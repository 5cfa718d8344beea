// Interval jitter: spreads periodic requeues by a random percentage so that
// objects with the same interval do not reconcile in lock-step. One
// process-wide jitter function, installed once at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/flags/flag_set.h"

namespace pkg::runtime::jitter {

using platform::core::Duration;
using JitterFunc = std::function<Duration(Duration)>;

// A source of non-negative 63-bit random integers, safe for concurrent use.
class Rand {
 public:
  virtual ~Rand() = default;
  virtual int64_t Int63() = 0;
};

// A locked 64-bit Mersenne Twister.
class LockedRand : public Rand {
 public:
  explicit LockedRand(uint64_t seed) : gen_(seed) {}
  int64_t Int63() override {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(gen_() >> 1);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

inline constexpr uint8_t kDefaultIntervalJitterPercentage = 5;

struct IntervalOptions {
  uint8_t Percentage = kDefaultIntervalJitterPercentage;

  void BindFlags(platform::flags::FlagSet& fs);
  void BindFlagsWithDefault(platform::flags::FlagSet& fs, uint8_t percentage);
  // Installs the jitter of Percentage (none for 0); 100 or more is refused.
  platform::core::Error SetGlobalJitter(std::shared_ptr<Rand> rng = nullptr) const;
};

// Installs Percent(rng, p) as the process-wide function; only the first call counts.
void SetGlobalIntervalJitter(double p, std::shared_ptr<Rand> rng = nullptr);
// The duration passed through the process-wide function.
Duration JitteredIntervalDuration(Duration d);
// d × (1 + p × (2u − 1)) with u uniform in [0, 1), truncated to whole
// nanoseconds; NoJitter when p is not strictly between 0 and 1.
JitterFunc Percent(std::shared_ptr<Rand> rng, double p);
Duration NoJitter(Duration d);

}  // namespace pkg::runtime::jitter
