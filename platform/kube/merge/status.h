// Field validation errors, and the errors of the merge library with their
// Status (platform/kube/types/status.h) attached: the server answers with it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/kube/schema/schema.h"
#include "platform/kube/types/status.h"

namespace platform::kube::merge {

using platform::kube::Status;
using platform::kube::StatusCause;

// One field validation error (see FieldError::Body for the text forms).
struct FieldError {
  enum class Type {
    kRequired,
    kForbidden,
    kTooLong,
    kInvalid,
    kTypeInvalid,
    kNotSupported,
    kDuplicate,
    kNotFound,
    kTooMany,
    kInternal,
  };
  Type type = Type::kInvalid;
  std::string field;  // "spec.selector"
  std::string value;  // already formatted value ("\"abc\"", "3", "v1.LabelSelector{...}")
  std::string detail;

  static FieldError Invalid(std::string field, std::string value, std::string detail);
  static FieldError Required(std::string field, std::string detail);
  static FieldError Forbidden(std::string field, std::string detail);
  static FieldError TooLong(std::string field, size_t max_bytes);

  std::string Reason() const;  // "FieldValueInvalid"
  std::string Body() const;    // "Invalid value: \"x\": detail"
  std::string Text() const;    // "<field>: <body>"
};

// 422 Invalid: `<Kind>.<group> "<name>" is invalid: <errors>` with causes.
platform::core::Error InvalidError(const schema::GroupVersionKind& gvk, const std::string& name,
                                   const std::vector<FieldError>& errors);

// Go %q quoting.
std::string GoQuote(std::string_view s);

}  // namespace platform::kube::merge
