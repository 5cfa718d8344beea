#include "pkg/ssa/errors/errors.h"

#include <re2/re2.h>

#include "pkg/ssa/utils/utils.h"
#include "platform/json/json.h"
#include "platform/kube/errors.h"
#include "platform/kube/resource.h"

namespace pkg::ssa::errors {
namespace {

using platform::core::Error;
using platform::core::ErrorKind;

// " (reason)", naming a field-manager conflict when the Status lists one.
std::string ReasonPart(const Error& err) {
  const auto* status = platform::kube::StatusOf(err);
  if (status == nullptr) return "";
  for (const auto& cause : status->Causes()) {
    if (cause.reason == "FieldManagerConflict") return " (FieldManagerConflict)";
  }
  return status->reason.empty() ? "" : " (" + status->reason + ")";
}

}  // namespace

Error NewDryRunErr(const Error& err, const platform::json::Json* involved_object) {
  auto detail = std::make_shared<DryRunDetail>();
  std::string text;
  if (involved_object == nullptr) {
    text = err.text();
  } else {
    detail->involved_object = *involved_object;
    std::string display = utils::FmtUnstructured(*involved_object);
    bool has_namespace = !platform::kube::NamespaceOf(*involved_object).empty();
    if (err.Is(ErrorKind::kNotFound)) {
      text = has_namespace ? display + " not found: " + err.text()
                           : display + " namespace not specified: " + err.text();
    } else {
      text = display + " dry-run failed" + ReasonPart(err) + ": " + err.text();
    }
  }
  // The API error stays the cause, so its kind and Status remain testable.
  return Error::Wrapping(std::move(text), err, std::move(detail));
}

const platform::json::Json* InvolvedObject(const Error& err) {
  const auto* d = err.Find<DryRunDetail>();
  return d != nullptr && d->involved_object ? &*d->involved_object : nullptr;
}

bool IsImmutableError(const Error& err) {
  if (!err) return false;
  if (const auto* status = platform::kube::StatusOf(err)) {
    if (status->reason == "Conflict" || status->reason == "Invalid") return true;
  }
  // RE2 runs in linear time and constant stack on messages of any length.
  static const RE2 kImmutable(R"(is\simmutable|immutable\sfield)");
  return RE2::PartialMatch(err.text(), kImmutable);
}

}  // namespace pkg::ssa::errors
