/*
 * Keeps one timestamped answer per registry under a mutex; an expired answer is removed when next
 * asked for, not by a timer.
 */
#include "platform/oci/endpoint_cache.h"

namespace platform::oci {

EndpointCache& EndpointCache::Shared() {
  static EndpointCache cache;
  return cache;
}

std::optional<bool> EndpointCache::Plain(const std::string& registry, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(registry);
  if (it == entries_.end()) return std::nullopt;
  // An entry learned at 12:00:00 still answers at 12:04:59 and is gone at 12:05:00.
  if (now - it->second.learned >= kTTL) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.plain;
}

void EndpointCache::Remember(const std::string& registry, bool plain, Clock::time_point now) {
  std::lock_guard lock(mu_);
  entries_[registry] = {plain, now};
}

void EndpointCache::Forget(const std::string& registry) {
  std::lock_guard lock(mu_);
  entries_.erase(registry);
}

}  // namespace platform::oci
