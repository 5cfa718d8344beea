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

// Thread stacks are taken by signalling each thread in turn.
std::mutex dump_mu;
RawStack dump_slot;
// The thread asked for its stack; the handler claims the request by
// swapping it to -1, so a late answer can never overwrite the next one.
std::atomic<int> dump_target{-1};
std::atomic<bool> dump_done{false};
const int kDumpSignal = SIGRTMIN + 3;

void OnDump(int) {
  int saved = errno;
  int self = static_cast<int>(syscall(SYS_gettid));
  int expected = self;
  if (dump_target.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    dump_slot.depth = backtrace(dump_slot.pcs, kMaxDepth);
    dump_done.store(true, std::memory_order_release);
  }
  errno = saved;
}

std::atomic<int> mutex_rate{0};
std::mutex contention_mu;
std::map<Stack, std::pair<int64_t, int64_t>> contentions;  // stack -> (count, delay ns)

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
  std::vector<ThreadStack> out;
  struct sigaction sa = {};
  sa.sa_handler = OnDump;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  struct sigaction old = {};
  sigaction(kDumpSignal, &sa, &old);
  int self = static_cast<int>(syscall(SYS_gettid));
  DIR* dir = opendir("/proc/self/task");
  if (dir != nullptr) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      int tid = std::atoi(e->d_name);
      ThreadStack ts;
      ts.tid = tid;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::getline(comm, ts.name);
      if (tid == self) {
        RawStack raw;
        raw.depth = backtrace(raw.pcs, kMaxDepth);
        ts.stack = ToStack(raw, 1);
      } else {
        dump_done = false;
        if (syscall(SYS_tgkill, getpid(), tid, kDumpSignal) != 0) continue;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (!dump_done.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        if (!dump_done.load(std::memory_order_acquire)) continue;  // the thread has gone
        ts.stack = ToStack(dump_slot, 2);
      }
      out.push_back(std::move(ts));
    }
    closedir(dir);
  }
  sigaction(kDumpSignal, &old, nullptr);
  return out;
}

int SetMutexProfileFraction(int rate) {
  if (rate < 0) return mutex_rate.load();
  return mutex_rate.exchange(rate);
}

void ProfiledMutex::lock() {
  if (mu_.try_lock()) return;
  auto start = std::chrono::steady_clock::now();
  mu_.lock();
  int rate = mutex_rate.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  thread_local std::minstd_rand rng(std::random_device{}());
  if (rng() % static_cast<unsigned>(rate) != 0) return;
  int64_t delay =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  RawStack raw;
  raw.depth = backtrace(raw.pcs, kMaxDepth);
  std::lock_guard lock(contention_mu);
  auto& entry = contentions[ToStack(raw, 1)];
  entry.first += 1;
  entry.second += delay;
}

ProfileData MutexProfile() {
  ProfileData p;
  p.sample_types = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.period_type = {"contentions", "count"};
  p.period = SetMutexProfileFraction(-1);
  std::lock_guard lock(contention_mu);
  int64_t rate = std::max<int64_t>(1, p.period);
  // Each recorded event stands for `rate` events on average.
  for (const auto& [stack, cd] : contentions)
    p.samples.push_back({stack, {cd.first * rate, cd.second * rate}, {}});
  return p;
}

}  // namespace pkg::runtime::pprof
