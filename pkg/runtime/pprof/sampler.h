// The profiling data this process can give about itself: CPU samples taken
// by a profiling timer, the stacks of all threads, lock contention recorded
// by the profiled mutexes, and allocator totals.
#pragma once

#include <chrono>
#include <mutex>

#include "pkg/runtime/pprof/profile.h"
#include "platform/core/contention.h"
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

// Lock contention comes from the mutexes of platform/core/contention.h that
// the program's busy locks use (work queues, object caches, token cache).
using platform::core::ProfiledMutex;
using platform::core::SetMutexProfileFraction;
ProfileData MutexProfile();

}  // namespace pkg::runtime::pprof
