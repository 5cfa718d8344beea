// The profiling data this process can give about itself: CPU samples taken
// by a profiling timer, the stacks of all threads, lock contention recorded
// by ProfiledMutex, and allocator totals.
#pragma once

#include <chrono>
#include <mutex>

#include "pkg/runtime/pprof/profile.h"
#include "platform/core/context.h"

namespace pkg::runtime::pprof {

// Samples the CPU at 100 Hz for `duration` (or until the context ends).
// Only one CPU profile runs at a time; a second caller gets false.
bool CollectCPUProfile(const platform::core::Context& ctx, std::chrono::nanoseconds duration,
                       ProfileData* out);

struct ThreadStack {
  int tid;
  std::string name;
  Stack stack;
};
// The stacks of every thread of the process.
std::vector<ThreadStack> AllThreadStacks();

// Sets the lock-contention sampling rate (on average one in `rate`
// contention events is recorded; 0 switches it off) and returns the previous
// rate; a negative rate only reads it.
int SetMutexProfileFraction(int rate);
ProfileData MutexProfile();

// A mutex whose contention is recorded for the "mutex" profile.
class ProfiledMutex {
 public:
  void lock();
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

}  // namespace pkg::runtime::pprof
