// HTTP client round trips against the project's server on loopback: small
// GETs over reused connections, from 1 to 16 threads, and a 1 MiB body.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/http/client.h"
#include "platform/http/server/server.h"

namespace platform::http {
namespace {

namespace srv = platform::http::server;

// The static is initialized once, even when several benchmark threads arrive here together, so
// they all talk to one server on one port.
srv::Server& TestServer() {
  static std::unique_ptr<srv::Server> server = [] {
    auto s = srv::Server::Start({}, [](srv::Request& req, srv::ResponseWriter& w) {
      if (req.path == "/big") {
        (void)w.Send({200, {}, std::string(1 << 20, 'x')});
      } else {
        (void)w.Send({200, {{"Content-Type", "application/json"}}, R"({"kind":"Status"})"});
      }
    });
    return std::move(s.value());
  }();
  return *server;
}

void BM_SmallGet(benchmark::State& state) {
  // Shared by all threads of the benchmark, so the higher thread counts also measure contention
  // inside the client.
  static Client client;
  std::string url = "http://127.0.0.1:" + std::to_string(TestServer().port()) + "/small";
  for (auto _ : state) {
    auto r = client.Do(Context::Background(), {.url = url});
    if (!r.ok() || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Runs with 1, 2, 4, 8 and 16 threads. Wall time is needed because a thread mostly waits for the
// answer.
BENCHMARK(BM_SmallGet)->ThreadRange(1, 16)->UseRealTime();

void BM_OneMegabyte(benchmark::State& state) {
  static Client client;
  std::string url = "http://127.0.0.1:" + std::to_string(TestServer().port()) + "/big";
  for (auto _ : state) {
    auto r = client.Do(Context::Background(), {.url = url});
    // Comparing the size catches a body that was cut short, which would otherwise pass as a faster
    // transfer.
    if (!r.ok() || r->body.size() != (1u << 20)) state.SkipWithError("request failed");
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_OneMegabyte)->UseRealTime();

}  // namespace
}  // namespace platform::http

BENCHMARK_MAIN();
