// Token cache lookups under contention: hits and misses from up to 32
// threads, with the longest single wait reported as a counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/cache/token_cache.h"

namespace pkg::cache {
namespace {

class StaticToken : public Token {
 public:
  Duration GetDuration() const override { return std::chrono::hours(1); }
};

constexpr int kKeys = 1000;

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back("key-" + std::to_string(i));
  return keys;
}

// The cache is built and filled once, by the first thread to arrive; the others wait in the
// static's initialisation, so no thread sees it half filled. The capacity equals the number of
// keys, and each token lasts an hour.
TokenCache& SharedCache() {
  static TokenCache cache = [] {
    auto c =
        TokenCache::New(kKeys, {WithMetricsRegisterer(std::make_shared<prometheus::Registry>()),
                                WithMetricsPrefix("bench_")});
    for (const auto& k : Keys()) {
      (void)c->GetOrSet(Context::Background(), k, [](const Context&) -> Result<TokenPtr> {
        return TokenPtr(std::make_shared<StaticToken>());
      });
    }
    return std::move(c.value());
  }();
  return cache;
}

std::atomic<int64_t> g_longest_ns{0};

// Keeps the largest wait without a lock. A failed exchange reloads prev: with ns 50 and prev 40,
// if another thread stores 60 first, prev becomes 60 and the loop ends with 60 kept.
void RecordWait(std::chrono::steady_clock::duration d) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  int64_t prev = g_longest_ns.load();
  while (ns > prev && !g_longest_ns.compare_exchange_weak(prev, ns)) {
  }
}

// Every lookup finds a valid entry.
void BM_Hits(benchmark::State& state) {
  TokenCache& cache = SharedCache();
  static const std::vector<std::string> keys = Keys();
  // Threads start the timed loop together, so this reset by one thread comes before the first
  // recorded wait.
  if (state.thread_index() == 0) g_longest_ns = 0;
  // Each thread starts at a different key, so they do not walk the list in step: with 1000 keys,
  // thread 1 starts at 919 and thread 2 at 838.
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = cache.GetOrSet(Context::Background(), keys[i++ % keys.size()],
                            [](const Context&) -> Result<TokenPtr> {
                              return TokenPtr(std::make_shared<StaticToken>());
                            },
                            {WithInvolvedObject("ImagePolicy", "p", "ns", "reconcile")});
    RecordWait(std::chrono::steady_clock::now() - start);
    benchmark::DoNotOptimize(r);
  }
  // The loop ends only when all threads are done, so the maximum is complete. Counters are summed
  // over threads by default, so just one thread sets it.
  if (state.thread_index() == 0) {
    state.counters["longest_wait_us"] = static_cast<double>(g_longest_ns.load()) / 1000.0;
  }
}
// Runs with 1, 2, 4, 8, 16 and 32 threads. Wall time is used because a thread waiting for a lock
// burns little CPU time.
BENCHMARK(BM_Hits)->ThreadRange(1, 32)->UseRealTime();

// Every lookup misses (the token is already expired) and runs a cheap fetch
// under the lock.
class ExpiredToken : public Token {
 public:
  Duration GetDuration() const override { return Duration::zero(); }
};

void BM_Misses(benchmark::State& state) {
  // This cache is separate from the one for hits and starts empty, so expired tokens never mix
  // with valid ones.
  static TokenCache cache = TokenCache::New(kKeys).value();
  static const std::vector<std::string> keys = Keys();
  if (state.thread_index() == 0) g_longest_ns = 0;
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = cache.GetOrSet(Context::Background(), keys[i++ % keys.size()],
                            [](const Context&) -> Result<TokenPtr> {
                              return TokenPtr(std::make_shared<ExpiredToken>());
                            });
    RecordWait(std::chrono::steady_clock::now() - start);
    benchmark::DoNotOptimize(r);
  }
  if (state.thread_index() == 0) {
    state.counters["longest_wait_us"] = static_cast<double>(g_longest_ns.load()) / 1000.0;
  }
}
BENCHMARK(BM_Misses)->ThreadRange(1, 32)->UseRealTime();

}  // namespace
}  // namespace pkg::cache

BENCHMARK_MAIN();
