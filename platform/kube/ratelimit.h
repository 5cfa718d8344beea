// Client-side request throttling: a token bucket refilled at qps tokens per
// second holding at most burst tokens. A negative qps switches it off; a
// qps of 0 means the client default of 5 per second (burst 10 when unset).
#pragma once

#include <chrono>
#include <mutex>

#include "platform/core/context.h"

namespace platform::kube {

class TokenBucket {
 public:
  TokenBucket(float qps, int burst);

  // Blocks until a token is available or the context ends.
  core::Error Wait(const core::Context& ctx);
  // Takes a token if one is available now.
  bool TryAccept();

  bool Unlimited() const { return qps_ < 0; }
  double qps() const { return qps_; }
  int burst() const { return burst_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Reserves a token and returns how long the caller must wait for it.
  Clock::duration Reserve();

  double qps_;
  int burst_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace platform::kube
