// The health verdict records the CEL health checks produce; the status
// readers turn them into the status engine's records.
#pragma once

#include <string>
#include <string_view>

#include "pkg/object/objmetadata.h"
#include "platform/core/error.h"

namespace pkg::runtime::cel {

enum class Status { kInProgress, kFailed, kCurrent, kTerminating, kNotFound, kUnknown };

// "InProgress", "Failed", "Current", "Terminating", "NotFound", "Unknown".
std::string_view StatusString(Status s);

// The verdict of a health rule. CEL rules set only the status.
struct Result {
  Status status = Status::kUnknown;
  std::string message;
};

using GroupKind = pkg::object::GroupKind;

// What a status reader reports for one object: a failure to judge it is
// data (status Unknown with the error), not an error of the poll.
struct ResourceStatus {
  Status status = Status::kUnknown;
  std::string message;
  platform::core::Error error;
};

}  // namespace pkg::runtime::cel
