// The errors of the cache package: values callers can recognise by reason.
#pragma once

#include <string>

#include "platform/core/error.h"

namespace pkg::cache {

// A cache error with a short machine-readable reason; its text is the message.
struct CacheErrorReason : platform::core::ErrorDetail {
  CacheErrorReason(std::string r, std::string m) : reason(std::move(r)), msg(std::move(m)) {}
  std::string reason;
  std::string msg;
};

// "object not found" (reason "NotFound").
platform::core::Error ErrNotFound();
// "invalid size" (reason "InvalidSize").
platform::core::Error ErrInvalidSize();

}  // namespace pkg::cache
