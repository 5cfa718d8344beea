#include "pkg/runtime/pprof/sampler.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <thread>

namespace pkg::runtime::pprof {
namespace {

constexpr int kMaxDepth = 64;
constexpr size_t kMaxCPUSamples = 100000;
constexpr int kHz = 100;

struct RawStack {
  int depth = 0;
  void* pcs[kMaxDepth];
};

// CPU samples are written by the SIGPROF handler into preallocated slots.
std::mutex cpu_mu;
std::unique_ptr<RawStack[]> cpu_slots;
std::atomic<size_t> cpu_next{0};
std::atomic<bool> cpu_on{false};
// Handlers running right now; the collector waits for them to finish
// before it reads the slots.
std::atomic<int> cpu_in_handler{0};

void OnProf(int) {
  cpu_in_handler.fetch_add(1, std::memory_order_acquire);
  if (cpu_on.load(std::memory_order_acquire)) {
    int saved = errno;
    size_t i = cpu_next.fetch_add(1, std::memory_order_relaxed);
    if (i < kMaxCPUSamples) cpu_slots[i].depth = backtrace(cpu_slots[i].pcs, kMaxDepth);
    errno = saved;
  }
  cpu_in_handler.fetch_sub(1, std::memory_order_release);
}

// Drops the frames of the signal machinery itself.
Stack ToStack(const RawStack& raw, int skip) {
  Stack s;
  for (int i = skip; i < raw.depth; ++i) s.push_back(reinterpret_cast<uintptr_t>(raw.pcs[i]));
  return s;
}

void PrimeBacktrace() {
  // The first backtrace() loads the unwinder; do it outside any handler.
  static std::once_flag once;
  std::call_once(once, [] {
    void* pcs[4];
    backtrace(pcs, 4);
  });
}

// Thread stacks are taken by signalling every thread at once; each handler
// finds the slot of its own thread and fills it. A slot is claimed by
// swapping its thread id to kClaimed, so an answer that comes after the
// collector gave up on it (and released the slot) is dropped.
constexpr int kFree = -1;
constexpr int kClaimed = -2;
constexpr size_t kMaxDumpThreads = 4096;

struct DumpSlot {
  std::atomic<int> tid{kFree};
  std::atomic<bool> done{false};
  RawStack raw;
};

std::mutex dump_mu;
DumpSlot dump_slots[kMaxDumpThreads];
std::atomic<size_t> dump_count{0};
const int kDumpSignal = SIGRTMIN + 3;

void OnDump(int) {
  int saved = errno;
  const int self = static_cast<int>(syscall(SYS_gettid));
  const size_t n = dump_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    int expected = self;
    if (dump_slots[i].tid.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
      dump_slots[i].raw.depth = backtrace(dump_slots[i].raw.pcs, kMaxDepth);
      dump_slots[i].done.store(true, std::memory_order_release);
      break;
    }
  }
  errno = saved;
}

}  // namespace

bool CollectCPUProfile(const platform::core::Context& ctx, std::chrono::nanoseconds duration,
                       ProfileData* out) {
  std::unique_lock lock(cpu_mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  PrimeBacktrace();
  if (!cpu_slots) cpu_slots.reset(new RawStack[kMaxCPUSamples]);
  cpu_next = 0;
  struct sigaction sa = {};
  sa.sa_handler = OnProf;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  struct sigaction old = {};
  sigaction(SIGPROF, &sa, &old);
  cpu_on = true;
  itimerval timer = {};
  timer.it_interval.tv_usec = 1000000 / kHz;
  timer.it_value = timer.it_interval;
  setitimer(ITIMER_PROF, &timer, nullptr);
  auto start = std::chrono::system_clock::now();
  ctx.WaitFor(duration);
  itimerval off = {};
  setitimer(ITIMER_PROF, &off, nullptr);
  cpu_on.store(false, std::memory_order_release);
  while (cpu_in_handler.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  sigaction(SIGPROF, &old, nullptr);
  auto end = std::chrono::system_clock::now();

  out->sample_types = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  out->period_type = {"cpu", "nanoseconds"};
  out->period = 1000000000 / kHz;
  out->time_nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  out->duration_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  std::map<Stack, int64_t> counts;
  size_t n = std::min(cpu_next.load(), kMaxCPUSamples);
  for (size_t i = 0; i < n; ++i) counts[ToStack(cpu_slots[i], 2)]++;
  for (auto& [stack, count] : counts)
    out->samples.push_back({stack, {count, count * out->period}, {}});
  return true;
}

std::vector<ThreadStack> AllThreadStacks() {
  PrimeBacktrace();
  std::lock_guard lock(dump_mu);
  const int self = static_cast<int>(syscall(SYS_gettid));
  std::vector<ThreadStack> threads;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      ThreadStack ts;
      ts.tid = std::atoi(e->d_name);
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::getline(comm, ts.name);
      threads.push_back(std::move(ts));
    }
    closedir(dir);
  }
  if (threads.size() > kMaxDumpThreads) threads.resize(kMaxDumpThreads);

  struct sigaction sa = {};
  sa.sa_handler = OnDump;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  struct sigaction old = {};
  sigaction(kDumpSignal, &sa, &old);
  for (size_t i = 0; i < threads.size(); ++i) {
    dump_slots[i].done.store(false, std::memory_order_relaxed);
    dump_slots[i].tid.store(threads[i].tid == self ? kFree : threads[i].tid,
                            std::memory_order_relaxed);
  }
  dump_count.store(threads.size(), std::memory_order_release);
  for (size_t i = 0; i < threads.size(); ++i) {
    if (threads[i].tid == self) continue;
    if (syscall(SYS_tgkill, getpid(), threads[i].tid, kDumpSignal) != 0) {
      int expected = threads[i].tid;  // gone already: nothing to wait for
      dump_slots[i].tid.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel);
    }
  }
  // One wait for all of them; a thread that has gone or blocks the signal
  // is left out rather than waited for on its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  auto all_done = [&] {
    for (size_t i = 0; i < threads.size(); ++i) {
      if (threads[i].tid != self && !dump_slots[i].done.load(std::memory_order_acquire) &&
          dump_slots[i].tid.load(std::memory_order_acquire) != kFree) {
        return false;
      }
    }
    return true;
  };
  while (!all_done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();

  std::vector<ThreadStack> out;
  for (size_t i = 0; i < threads.size(); ++i) {
    ThreadStack& ts = threads[i];
    if (ts.tid == self) {
      RawStack raw;
      raw.depth = backtrace(raw.pcs, kMaxDepth);
      ts.stack = ToStack(raw, 1);
      out.push_back(std::move(ts));
      continue;
    }
    int expected = ts.tid;
    if (dump_slots[i].tid.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel)) {
      continue;  // never answered: released, a late answer finds no slot
    }
    if (expected == kFree) continue;  // gone before it was signalled
    // Claimed: the handler is writing or has written the slot.
    const auto claimed_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!dump_slots[i].done.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < claimed_deadline) {
      std::this_thread::yield();
    }
    if (!dump_slots[i].done.load(std::memory_order_acquire)) continue;
    ts.stack = ToStack(dump_slots[i].raw, 2);
    out.push_back(std::move(ts));
  }
  dump_count.store(0, std::memory_order_release);
  for (size_t i = 0; i < threads.size(); ++i) {
    dump_slots[i].tid.store(kFree, std::memory_order_relaxed);
  }
  sigaction(kDumpSignal, &old, nullptr);
  return out;
}

ProfileData MutexProfile() {
  ProfileData p;
  p.sample_types = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.period_type = {"contentions", "count"};
  p.period = SetMutexProfileFraction(-1);
  const int64_t rate = std::max<int64_t>(1, p.period);
  // Each recorded event stands for `rate` events on average.
  for (const auto& c : platform::core::ContentionRecords()) {
    p.samples.push_back({c.stack, {c.count * rate, c.delay_ns * rate}, {}});
  }
  return p;
}

}  // namespace pkg::runtime::pprof
