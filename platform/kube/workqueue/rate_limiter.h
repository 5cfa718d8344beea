// Per-item retry delays for the work queue.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/core/duration.h"

namespace platform::kube::workqueue {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // The delay before `item` may be retried; counts one more failure.
  virtual core::Duration When(const std::string& item) = 0;
  // Clears the failure count of `item`.
  virtual void Forget(const std::string& item) = 0;
  virtual int NumRequeues(const std::string& item) = 0;
};

// base × 2^(failures so far), never above max. The product is computed in
// floating point so that many failures cannot overflow into a short delay.
class ItemExponentialFailureRateLimiter : public RateLimiter {
 public:
  ItemExponentialFailureRateLimiter(core::Duration base, core::Duration max)
      : base_(base), max_(max) {}

  core::Duration When(const std::string& item) override;
  void Forget(const std::string& item) override;
  int NumRequeues(const std::string& item) override;

 private:
  core::Duration base_, max_;
  std::mutex mu_;
  std::map<std::string, int> failures_;
};

}  // namespace platform::kube::workqueue
