// The Job status reader for waiting: a Job is current only once it has
// completed, failed once it has failed, and in progress otherwise.
#pragma once

#include "pkg/kstatus/polling/statusreaders/statusreaders.h"
#include "platform/json/json.h"

namespace pkg::runtime::statusreaders {

// The judgement of a Job for waiting; no deletion, generation or Ready check.
platform::core::Result<pkg::kstatus::status::Result> JobConditions(const platform::json::Json& obj);

// A reader for batch Jobs only.
std::shared_ptr<pkg::kstatus::polling::engine::StatusReader> NewCustomJobStatusReader(
    std::shared_ptr<pkg::kstatus::polling::engine::Mapper> mapper);

}  // namespace pkg::runtime::statusreaders
