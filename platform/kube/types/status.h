// The Status an API server answers a failed request with, as the payload of
// an error: the client decodes it from answers, the merge library and the
// development cluster build it, and every layer reads the same code, reason,
// message and details.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/json.h"

namespace platform::kube {

// One cause of a Status ("FieldValueInvalid" of "spec.replicas", ...).
struct StatusCause {
  std::string reason;
  std::string message;
  std::string field;

  platform::json::Json ToJson() const;  // empty members are left out
  bool operator==(const StatusCause&) const = default;
};

// A Status "details" object: name, group and kind when not empty, then the
// causes when there are any.
platform::json::Json StatusDetails(std::string_view name, std::string_view group,
                                   std::string_view kind,
                                   const std::vector<StatusCause>& causes = {});

class Status : public core::ErrorDetail {
 public:
  int code = 0;
  std::string reason;  // empty for errors without one
  std::string message;
  platform::json::Json details = nullptr;  // as the wire has it; null: left out

  std::vector<StatusCause> Causes() const;
  // details.retryAfterSeconds, or 0.
  int RetryAfterSeconds() const;
  // The Status object: kind, apiVersion, metadata, status, then the members.
  platform::json::Json ToJson() const;
  // The members of a Status object; `code_hint` when it names no code.
  static Status FromJson(const platform::json::Json& j, int code_hint = 0);
};

namespace types {
using platform::kube::Status;
using platform::kube::StatusCause;
}  // namespace types

}  // namespace platform::kube
