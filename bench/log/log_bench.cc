// Throughput of the structured logger writing to /dev/null: one entry with
// three key-value pairs, encoded as JSON or console text, with sampling, and
// the cost of a disabled V(2) call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "platform/log/logger.h"

namespace {

using namespace std::chrono_literals;
using platform::log::Config;
using platform::log::Logger;

// Times single logging calls on loggers whose output is thrown away. Each benchmark gets its
// logger from DevNull before the loop, and they differ in encoding, sampling, level and the kind
// of entry. The item count equals the iteration count, so the reported rate is log calls per
// second.
Logger DevNull(Config config) {
  // Static, so the descriptor is opened once and shared; the language makes this initialization
  // thread-safe, which the four-thread run needs.
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  config.sink = platform::log::NewFdSink(fd);
  return platform::log::New(std::move(config));
}

void BM_InfoJSON(benchmark::State& state) {
  Logger log = DevNull(Config{}).WithName("kustomization").WithValues({{"namespace", "apps"}});
  for (auto _ : state) {
    log.Info("Reconciliation finished", {{"name", "podinfo"}, {"revision", 42}, {"took", 1500ms}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoJSON)->Threads(1)->Threads(4);

void BM_InfoConsole(benchmark::State& state) {
  Config config;
  config.encoding = platform::log::Encoding::kConsole;
  Logger log = DevNull(config);
  for (auto _ : state) {
    log.Info("Reconciliation finished", {{"name", "podinfo"}, {"revision", 42}, {"took", 1500ms}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoConsole);

void BM_InfoSampled(benchmark::State& state) {
  Config config;
  config.sampling = platform::log::Sampling{};
  Logger log = DevNull(config);
  // The message never varies, so sampling sees repeats of one entry.
  for (auto _ : state) log.Info("same message every time", {{"name", "podinfo"}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoSampled);

void BM_DisabledVerbosity(benchmark::State& state) {
  Logger log = DevNull(Config{});
  // The arguments are evaluated before Info can skip the entry, so their cost is part of the
  // figure.
  for (auto _ : state) log.V(2).Info("trace only", {{"name", "podinfo"}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledVerbosity);

void BM_ErrorWithStack(benchmark::State& state) {
  Logger log = DevNull(Config{});
  // Made once outside the loop, so creating the error is not timed.
  const platform::core::Error err = platform::core::Error::New("connection refused");
  for (auto _ : state) log.Error(err, "unable to record event", {{"name", "podinfo"}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorWithStack);

}  // namespace

BENCHMARK_MAIN();
