/*
 * Hands out request tokens from a bucket that refills lazily: no thread runs, and the calls that
 * take a token first add the elapsed time multiplied by qps_, under mu_. Wait books its token
 * through Reserve, which may drive tokens_ below zero, and sleeps with the lock released.
 * TryAccept takes a token only when a whole one is there. A negative qps_ makes both return before
 * they touch the bucket.
 */
#include "platform/kube/ratelimit.h"

#include <algorithm>

namespace platform::kube {

namespace {
constexpr double kDefaultQPS = 5;
constexpr int kDefaultBurst = 10;
}  // namespace

// Members initialise in declaration order, so tokens_ copies the already defaulted burst_ and the
// bucket starts full.
TokenBucket::TokenBucket(float qps, int burst)
    : qps_(qps == 0 ? kDefaultQPS : qps),
      burst_(burst <= 0 ? kDefaultBurst : burst),
      tokens_(burst_),
      last_(Clock::now()) {}

TokenBucket::Clock::duration TokenBucket::Reserve() {
  std::lock_guard lock(mu_);
  Clock::time_point now = Clock::now();
  double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
  tokens_ -= 1;  // may go negative: later callers queue behind this one
  if (tokens_ >= 0) return Clock::duration::zero();
  // The debt divided by the rate is the wait. With qps 20 and burst 1, three calls at once leave
  // 0, -1 and -2 tokens and wait 0, 50 and 100 ms.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(-tokens_ / qps_));
}

bool TokenBucket::TryAccept() {
  if (Unlimited()) return true;
  std::lock_guard lock(mu_);
  Clock::time_point now = Clock::now();
  double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

core::Error TokenBucket::Wait(const core::Context& ctx) {
  if (Unlimited()) return ctx.Err();
  if (core::Error e = ctx.Err()) return e;
  Clock::duration wait = Reserve();
  if (wait <= Clock::duration::zero()) return {};
  if (ctx.WaitFor(wait)) {
    // Give the reserved token back so that a cancelled caller costs nothing.
    std::lock_guard lock(mu_);
    tokens_ = std::min<double>(burst_, tokens_ + 1);
    return ctx.Err();
  }
  return {};
}

}  // namespace platform::kube
