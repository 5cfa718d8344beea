/*
 * Decides references across namespaces from the labels of the referrer's Namespace object, and
 * marks refusals so that callers can tell them from other errors. The cheap answers come first,
 * and the cluster is read only when selectors have to be compared. An empty error means access is
 * granted.
 */
#include "pkg/runtime/acl/acl.h"

#include <fmt/format.h>

#include "platform/json/json.h"
#include "platform/kube/labels.h"

namespace pkg::runtime::acl {
namespace {

// An empty marker: a refusal is recognised by this type, not by its text or kind.
struct AccessDenied : platform::core::ErrorDetail {};

}  // namespace

platform::core::Error AccessDeniedError(std::string text) {
  return platform::core::Error::WithDetail(std::move(text), platform::core::ErrorKind::kForbidden,
                                           std::make_shared<AccessDenied>());
}

bool IsAccessDenied(const platform::core::Error& err) {
  return err.Find<AccessDenied>() != nullptr;
}

platform::core::Error Authorization::HasAccessToRef(const platform::core::Context& ctx,
                                                    const std::string& referrer_namespace,
                                                    const std::string& ns, const std::string& name,
                                                    const pkg::apis::acl::AccessFrom* access_from) {
  // Must precede the null check, so that references within one namespace work without any
  // accessFrom.
  if (ns.empty() || ns == referrer_namespace) return {};
  if (access_from == nullptr) {
    return AccessDeniedError(fmt::format(
        "'{}/{}' can't be accessed due to missing ACL labels on 'accessFrom'", ns, name));
  }
  auto namespace_obj = reader_.Get(ctx, {"", "v1", "Namespace"}, "", referrer_namespace);
  if (!namespace_obj.ok()) return namespace_obj.error();
  const auto labels = platform::kube::ObjectLabels(*namespace_obj);
  // One matching selector is enough, but an invalid one ends the search even if a later one would
  // match.
  for (const auto& selector : access_from->namespace_selectors) {
    // Starting with an empty matchLabels object keeps a selector without labels valid; it then
    // matches every Namespace.
    platform::json::Json record = {{"matchLabels", platform::json::Json::object()}};
    for (const auto& [k, v] : selector.match_labels) record["matchLabels"][k] = v;
    auto sel = platform::kube::LabelSelectorAsSelector(record);
    if (!sel.ok()) return sel.error();
    if (sel->Matches(labels)) return {};
  }
  return AccessDeniedError(
      fmt::format("'{}/{}' can't be accessed due to ACL labels mismatch on namespace '{}'", ns,
                  name, referrer_namespace));
}

}  // namespace pkg::runtime::acl
