/*
 * Decides whether a repeated entry passes by counting it under its level and message, with one
 * mutex held over both pruning and counting.
 */
#include "platform/log/sampler.h"

namespace platform::log {

Sampler::Sampler(uint64_t first, uint64_t thereafter, Clock::duration tick)
    : first_(first), thereafter_(thereafter), tick_(tick) {}

void Sampler::Prune(Clock::time_point now) {
  if (now < next_prune_) return;
  next_prune_ = now + tick_;
  std::erase_if(counters_, [now](const auto& kv) { return kv.second.reset_after < now; });
}

bool Sampler::Allow(Level level, std::string_view message, Clock::time_point now) {
  thread_local std::string key;
  key.clear();
  key += static_cast<char>(level);
  key += message;
  std::lock_guard lock(mu_);
  Prune(now);
  Counter& c = counters_[key];
  // A zero count means operator[] has just created the counter.
  if (c.count == 0 || now > c.reset_after) {
    c.count = 0;
    c.reset_after = now + tick_;
  }
  uint64_t n = ++c.count;
  if (n <= first_) return true;
  // With first 3 and thereafter 2, entries 5, 7 and 9 pass.
  return thereafter_ != 0 && (n - first_) % thereafter_ == 0;
}

}  // namespace platform::log
