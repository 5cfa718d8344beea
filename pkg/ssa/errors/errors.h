// Errors of the apply engine's dry-run step.
#pragma once

#include <optional>

#include "platform/core/error.h"
#include "platform/json/json.h"

namespace pkg::ssa::errors {

// The object whose dry-run failed, carried by the error.
struct DryRunDetail : platform::core::ErrorDetail {
  std::optional<platform::json::Json> involved_object;
};

// Wraps a failed dry-run's API error with the object it concerned; the API
// error stays testable through the wrapper.
platform::core::Error NewDryRunErr(const platform::core::Error& err,
                                   const platform::json::Json* involved_object);
// The object of a dry-run error, or null.
const platform::json::Json* InvolvedObject(const platform::core::Error& err);

// True for Conflict and Invalid API errors and for texts that say a field is
// immutable.
bool IsImmutableError(const platform::core::Error& err);

}  // namespace pkg::ssa::errors
