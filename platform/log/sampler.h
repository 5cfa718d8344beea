// Sampling of repeated entries: within a window that starts with the first
// entry of a given level and message, the first `first` entries pass and
// after that every `thereafter`-th. A new window starts once it has run out.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/log/level.h"

namespace platform::log {

class Sampler {
 public:
  using Clock = std::chrono::steady_clock;

  Sampler(uint64_t first, uint64_t thereafter, Clock::duration tick);
  // True when the entry is to be written.
  bool Allow(Level level, std::string_view message, Clock::time_point now);

 private:
  struct Counter {
    Clock::time_point reset_after;
    uint64_t count = 0;
  };
  // Drops counters whose window has run out, at most once per tick, so the
  // map holds only the messages of the last window.
  void Prune(Clock::time_point now);

  const uint64_t first_;
  const uint64_t thereafter_;
  const Clock::duration tick_;
  std::mutex mu_;
  std::unordered_map<std::string, Counter> counters_;  // key: level byte + message
  Clock::time_point next_prune_{};
};

}  // namespace platform::log
