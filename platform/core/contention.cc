#include "platform/core/contention.h"

#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>

namespace platform::core {
namespace {

constexpr int kMaxDepth = 64;

std::atomic<int> rate{0};
std::mutex records_mu;
std::map<std::vector<uintptr_t>, std::pair<int64_t, int64_t>> records;  // stack -> (count, ns)

}  // namespace

int SetMutexProfileFraction(int r) {
  if (r < 0) return rate.load();
  return rate.exchange(r);
}

std::vector<Contention> ContentionRecords() {
  std::lock_guard lock(records_mu);
  std::vector<Contention> out;
  out.reserve(records.size());
  for (const auto& [stack, cd] : records) out.push_back({stack, cd.first, cd.second});
  return out;
}

namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Records a wait that began at start_ns when the sampling picks it. Called
// only from the lock functions below, so the stack's first two frames (this
// function and the lock function) are left out.
__attribute__((noinline)) void Waited(int64_t start_ns) {
  const int r = rate.load(std::memory_order_relaxed);
  if (r <= 0) return;
  thread_local std::minstd_rand rng(std::random_device{}());
  if (rng() % static_cast<unsigned>(r) != 0) return;
  const int64_t delay = NowNanos() - start_ns;
  void* pcs[kMaxDepth];
  const int depth = backtrace(pcs, kMaxDepth);
  std::vector<uintptr_t> stack;
  for (int i = 2; i < depth; ++i) stack.push_back(reinterpret_cast<uintptr_t>(pcs[i]));
  std::lock_guard lock(records_mu);
  auto& entry = records[stack];
  entry.first += 1;
  entry.second += delay;
}

// Placed after the call to Waited so that the call is no tail call and the
// lock function's frame stays on the stack Waited records.
inline void KeepFrame() { asm volatile("" ::: "memory"); }

}  // namespace

__attribute__((noinline)) void ProfiledMutex::lock() {
  if (mu_.try_lock()) return;
  const int64_t start = NowNanos();
  mu_.lock();
  Waited(start);
  KeepFrame();
}

__attribute__((noinline)) void ProfiledSharedMutex::lock() {
  if (mu_.try_lock()) return;
  const int64_t start = NowNanos();
  mu_.lock();
  Waited(start);
  KeepFrame();
}

__attribute__((noinline)) void ProfiledSharedMutex::lock_shared() {
  if (mu_.try_lock_shared()) return;
  const int64_t start = NowNanos();
  mu_.lock_shared();
  Waited(start);
  KeepFrame();
}

}  // namespace platform::core
