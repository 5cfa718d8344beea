/*
 * Builds jitter functions and holds the single one used by the whole process. IntervalOptions
 * turns a whole percentage into a fraction and installs it, after which JitteredIntervalDuration
 * sends durations through it. Until something is installed, durations pass unchanged.
 */
#include "pkg/runtime/jitter/jitter.h"

#include <atomic>
#include <chrono>

namespace pkg::runtime::jitter {

using platform::core::Error;

namespace {
std::once_flag install_once;
// Set once before the workers start; read without locks afterwards.
JitterFunc global_jitter;
// Set only after global_jitter is assigned, so a reader that sees true also sees the finished
// function.
std::atomic<bool> installed{false};
}  // namespace

void IntervalOptions::BindFlags(platform::flags::FlagSet& fs) {
  BindFlagsWithDefault(fs, kDefaultIntervalJitterPercentage);
}

void IntervalOptions::BindFlagsWithDefault(platform::flags::FlagSet& fs, uint8_t percentage) {
  fs.Uint8(
      "interval-jitter-percentage", &Percentage, percentage,
      "Percentage of jitter to apply to interval durations. A value of 10 will apply a jitter of "
      "+/-10% to the interval duration. It cannot be negative, and must be less than 100.");
}

Error IntervalOptions::SetGlobalJitter(std::shared_ptr<Rand> rng) const {
  if (Percentage >= 100) {
    return Error::New(
        "the interval jitter percentage must be a non-negative value and less than 100");
  }
  // Zero leaves the once flag unused, so a later call can still install a jitter.
  if (Percentage > 0)
    SetGlobalIntervalJitter(static_cast<double>(Percentage) / 100.0, std::move(rng));
  return {};
}

void SetGlobalIntervalJitter(double p, std::shared_ptr<Rand> rng) {
  std::call_once(install_once, [&] {
    global_jitter = Percent(std::move(rng), p);
    installed.store(true);
  });
}

Duration JitteredIntervalDuration(Duration d) {
  if (!installed.load()) return d;
  return global_jitter(d);
}

Duration NoJitter(Duration d) { return d; }

JitterFunc Percent(std::shared_ptr<Rand> rng, double p) {
  if (!rng) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    rng = std::make_shared<LockedRand>(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  }
  // Written as a negation so that NaN also ends in NoJitter.
  if (!(p > 0 && p < 1)) return NoJitter;
  return [rng, p](Duration d) {
    double u;
    // The largest draws round up to 2^63 as doubles and would give u == 1, so they are drawn
    // again.
    do {
      u = static_cast<double>(rng->Int63()) * 0x1p-63;
    } while (u == 1.0);
    // With p = 0.1, u = 0 gives 0.9 and u = 0.5 gives 1, so one hour becomes 54 minutes or stays
    // as it is.
    double factor = 1 + p * (2 * u - 1);
    return Duration(static_cast<int64_t>(factor * static_cast<double>(d.count())));
  };
}

}  // namespace pkg::runtime::jitter
