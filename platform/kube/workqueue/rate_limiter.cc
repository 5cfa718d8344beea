/*
 * Counts failures per item under a lock and turns the count into a capped, doubling delay.
 */
#include "platform/kube/workqueue/rate_limiter.h"

#include <cmath>

namespace platform::kube::workqueue {

core::Duration ItemExponentialFailureRateLimiter::When(const std::string& item) {
  int exp;
  {
    std::lock_guard lock(mu_);
    // A new item starts at 0 and is read before the increment, so its first delay is exactly the
    // base.
    exp = failures_[item]++;
  }
  double backoff = static_cast<double>(base_.count()) * std::pow(2.0, exp);
  // Capping comes before the cast, because converting an out-of-range double to an integer is
  // undefined.
  if (backoff > static_cast<double>(max_.count())) return max_;
  return core::Duration(static_cast<int64_t>(backoff));
}

void ItemExponentialFailureRateLimiter::Forget(const std::string& item) {
  std::lock_guard lock(mu_);
  failures_.erase(item);
}

int ItemExponentialFailureRateLimiter::NumRequeues(const std::string& item) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(item);
  return it == failures_.end() ? 0 : it->second;
}

}  // namespace platform::kube::workqueue
