/*
 * Builds single field validation errors and folds a list of them into one 422 error. Each field
 * error renders itself twice, as a machine-readable reason and as a readable body. InvalidError
 * puts both into the causes of a Status and joins the readable texts into the message, which the
 * Status and the returned error share.
 */
#include "platform/kube/merge/status.h"

#include <fmt/format.h>

#include <memory>
#include <set>

#include "platform/core/strings.h"

namespace platform::kube::merge {

using platform::core::Error;
using platform::core::ErrorKind;

std::string GoQuote(std::string_view s) { return core::Quote(s); }

// The value is stored as given and later pasted into the text, so the caller formats it first: a
// string passed as "\"abc\"" reads `Invalid value: "abc": detail`.
FieldError FieldError::Invalid(std::string field, std::string value, std::string detail) {
  return FieldError{Type::kInvalid, std::move(field), std::move(value), std::move(detail)};
}

FieldError FieldError::Required(std::string field, std::string detail) {
  return FieldError{Type::kRequired, std::move(field), "", std::move(detail)};
}

FieldError FieldError::Forbidden(std::string field, std::string detail) {
  return FieldError{Type::kForbidden, std::move(field), "", std::move(detail)};
}

std::string FieldError::Reason() const {
  switch (type) {
    case Type::kRequired:
      return "FieldValueRequired";
    case Type::kForbidden:
      return "FieldValueForbidden";
    case Type::kTooLong:
      return "FieldValueTooLong";
    case Type::kInvalid:
      return "FieldValueInvalid";
    case Type::kTypeInvalid:
      return "FieldValueTypeInvalid";
    case Type::kNotSupported:
      return "FieldValueNotSupported";
    case Type::kDuplicate:
      return "FieldValueDuplicate";
    case Type::kNotFound:
      return "FieldValueNotFound";
    case Type::kTooMany:
      return "FieldValueTooMany";
    case Type::kInternal:
      return "InternalError";
  }
  // The switch has no default, which lets a compiler warn when a new enumerator is not handled.
  // This line only serves values outside the enum.
  return "FieldValueInvalid";
}

// The limit lives in the detail and value stays empty: a limit of 63 gives "Too long: may not be
// more than 63 bytes".
FieldError FieldError::TooLong(std::string field, size_t max_bytes) {
  FieldError e;
  e.type = Type::kTooLong;
  e.field = std::move(field);
  e.detail = fmt::format("may not be more than {} bytes", max_bytes);
  return e;
}

// Required, forbidden, too long and internal errors ignore value; the other types append it to
// their heading.
std::string FieldError::Body() const {
  std::string head;
  switch (type) {
    case Type::kRequired:
      head = "Required value";
      break;
    case Type::kForbidden:
      head = "Forbidden";
      break;
    case Type::kTooLong:
      head = "Too long";
      break;
    case Type::kInternal:
      head = "Internal error";
      break;
    case Type::kInvalid:
    case Type::kTypeInvalid:
      head = "Invalid value: " + value;
      break;
    case Type::kNotSupported:
      head = "Unsupported value: " + value;
      break;
    case Type::kDuplicate:
      head = "Duplicate value: " + value;
      break;
    case Type::kNotFound:
      head = "Not found: " + value;
      break;
    case Type::kTooMany:
      head = "Too many: " + value;
      break;
  }
  return detail.empty() ? head : head + ": " + detail;
}

std::string FieldError::Text() const { return field + ": " + Body(); }

Error InvalidError(const schema::GroupVersionKind& gvk, const std::string& name,
                   const std::vector<FieldError>& errors) {
  std::vector<StatusCause> causes;
  std::vector<std::string> texts;
  std::set<std::string> seen;
  for (const FieldError& e : errors) {
    // Causes keep every error, repeated ones included. Only the message text is deduplicated.
    causes.push_back({e.Reason(), e.Body(), e.field});
    std::string t = e.Text();
    // The set detects repeats while the vector keeps first-seen order.
    if (seen.insert(t).second) texts.push_back(t);
  }
  std::string msg = fmt::format("{} {} is invalid", gvk.QualifiedKind(), GoQuote(name));
  // One distinct text follows the colon bare, several are put in brackets as ": [a, b]", and an
  // empty list leaves the message ending at "is invalid".
  if (texts.size() == 1) {
    msg += ": " + texts[0];
  } else if (texts.size() > 1) {
    msg += ": [" + fmt::format("{}", fmt::join(texts, ", ")) + "]";
  }
  auto status = std::make_shared<Status>();
  status->code = 422;
  status->reason = "Invalid";
  status->message = msg;
  status->details = platform::kube::StatusDetails(name, gvk.group, gvk.kind, causes);
  return Error::WithDetail(msg, ErrorKind::kInvalid, status);
}

}  // namespace platform::kube::merge
