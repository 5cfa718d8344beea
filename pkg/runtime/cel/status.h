// What the CEL health checks and their status readers report.
#pragma once

#include <string>
#include <string_view>

#include "pkg/kstatus/status/status.h"
#include "pkg/object/objmetadata.h"
#include "platform/core/error.h"

namespace pkg::runtime::cel {

// The health verdict is the status engine's own: CEL rules set its status
// and leave the message and conditions empty.
using kstatus::status::Result;
using kstatus::status::Status;
using kstatus::status::StatusString;

using GroupKind = pkg::object::GroupKind;

// What a status reader reports for one object: a failure to judge it is
// data (status Unknown with the error), not an error of the poll.
struct ResourceStatus {
  Status status = Status::kUnknown;
  std::string message;
  platform::core::Error error;
};

}  // namespace pkg::runtime::cel
