// Throughput and memory of the development cluster over loopback HTTP with
// keep-alive connections: create/get/list/apply of 10,000 ConfigMaps and
// 1,000 Deployments, and watch fan-out to 50 watchers. Get is measured with
// 100 and with 10,000 stored objects to show its cost does not grow with
// the store.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "devcluster/devcluster.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace {

using devcluster::Json;
using platform::core::Context;

// Also the stride by which Parallel splits its indexes: with n = 10, thread 1 sends 1, 5 and 9, so
// no index is sent twice.
constexpr int kClients = 4;

// Figures are the median of five runs of each case (a fresh cluster every
// run); the shared machine moves single runs by 20 % and more.
constexpr int kRepetitions = 5;

// One run per repetition on a fresh cluster, five repetitions, medians.
void MedianOfRuns(benchmark::internal::Benchmark* b) {
  // The loop bodies assign their counters rather than add to them, so a second iteration would
  // overwrite the first. Real time is used because the requests run on other threads, whose work
  // the main thread's CPU time would not show.
  b->Iterations(1)
      ->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

// Bytes the allocator has handed out and not taken back.
double HeapBytes() {
  // The figures cover the whole process, clients included, so callers use only the difference
  // between two readings. Large blocks are mapped on their own and appear in hblkhd, not in
  // uordblks, hence the sum.
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// Aborts if the cluster does not start, so callers use the pointer without a check. Each benchmark
// iteration owns its cluster and drops it at the end of the loop body.
std::unique_ptr<devcluster::DevCluster> StartCluster() {
  devcluster::DevClusterOptions opts;
  opts.insecure_http = true;
  opts.controllers = false;
  auto dc = devcluster::DevCluster::Start(opts);
  if (!dc.ok()) std::abort();
  return std::move(*dc);
}

// Returns the HTTP status, or 0 when no response came back, which Parallel counts as a failure
// like any status outside 200 to 299. The answer is filled whatever the status and left untouched
// when there was no response. Content-Type goes out only with a body.
int Send(platform::http::Client& c, const std::string& method, const std::string& url,
         const std::string& body = "", const std::string& ct = "application/json",
         std::string* answer = nullptr) {
  platform::http::Request req;
  req.method = method;
  req.url = url;
  if (!body.empty()) {
    req.body = body;
    req.headers.emplace_back("Content-Type", ct);
  }
  auto r = c.Do(Context::Background(), req);
  if (r.ok() && answer != nullptr) *answer = std::move(r->body);
  return r.ok() ? r->status : 0;
}

std::string ConfigMap(int i) {
  return platform::json::Dump(
      Json{{"apiVersion", "v1"},
           {"kind", "ConfigMap"},
           {"metadata", {{"name", "cm-" + std::to_string(i)}, {"labels", {{"app", "bench"}}}}},
           {"data", {{"key", "value-" + std::to_string(i)}, {"other", "x"}}}});
}

std::string Deployment(int i, int replicas) {
  std::string name = "web-" + std::to_string(i);
  return platform::json::Dump(
      Json{{"apiVersion", "apps/v1"},
           {"kind", "Deployment"},
           {"metadata", {{"name", name}, {"labels", {{"app", name}}}}},
           {"spec",
            {{"replicas", replicas},
             {"selector", {{"matchLabels", {{"app", name}}}}},
             {"template",
              {{"metadata", {{"labels", {{"app", name}}}}},
               {"spec",
                {{"containers",
                  Json::array({{{"name", "web"},
                                {"image", "nginx:1.27"},
                                {"ports", Json::array({{{"containerPort", 80}}})},
                                {"env", Json::array({{{"name", "A"}, {"value", "1"}}})}}})}}}}}}}});
}

// The JSON text of the stored objects per object: the list answer's size
// over its item count (the list's own few fields included).
double JsonBytesPerObject(const std::string& list_url, int n) {
  // Returns 0 when the listing fails or n is 0, so the division below always has a non-zero
  // divisor.
  platform::http::Client c;
  std::string body;
  if (Send(c, "GET", list_url, "", "application/json", &body) != 200 || n == 0) return 0;
  return static_cast<double>(body.size()) / n;
}

// Runs fn(client, i) for i in [0, n) on kClients threads; returns requests per second.
double Parallel(int n, const std::function<int(platform::http::Client&, int)>& fn,
                std::atomic<int>* failures) {
  // The clock starts before the threads do, so thread start and the first connections are part of
  // the measured time.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      // Each thread keeps one client for all its requests, so later requests can reuse the
      // connection opened by the first.
      platform::http::Client client;
      for (int i = t; i < n; i += kClients) {
        int st = fn(client, i);
        if (st < 200 || st >= 300) ++*failures;
      }
    });
  }
  // Clearing the vector destroys the jthreads, which joins them. Without it the time would be
  // taken while requests are still running. The rate returned counts failed requests too.
  threads.clear();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return n / secs;
}

// The phases depend on their order: get, list and apply all work on the objects that create has
// stored. They share one failure counter.
void BM_ConfigMaps(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto dc = StartCluster();
    std::string base = dc->url() + "/api/v1/namespaces/default/configmaps";
    std::atomic<int> failures{0};
    // Read after the cluster has started, so its fixed cost stays out of the bytes per object. The
    // second reading comes before the listing, whose large answer would otherwise be counted.
    double heap_before = HeapBytes();
    double create = Parallel(
        n, [&](auto& c, int i) { return Send(c, "POST", base, ConfigMap(i)); }, &failures);
    double heap_after = HeapBytes();
    double json_bytes = JsonBytesPerObject(base, n);
    double get = Parallel(
        n,
        [&](auto& c, int i) {
          // 7919 shares no factor with 10,000, so each object is read exactly once but in
          // scattered order: i = 1 reads cm-7919 and i = 2 reads cm-5838.
          return Send(c, "GET", base + "/cm-" + std::to_string((i * 7919) % n));
        },
        &failures);
    // Twenty listings, five per client, whatever n is. Each returns all n objects, which is why
    // list_items/s is the list rate times n.
    double list = Parallel(
        20, [&](auto& c, int) { return Send(c, "GET", base); }, &failures);
    double apply = Parallel(
        n,
        [&](auto& c, int i) {
          // The changed value makes each apply a real update. In server-side apply, force=true
          // takes over fields that another manager owns; data.key was written by the create, so
          // without it the change could be refused as a conflict.
          Json cm = platform::json::Parse(ConfigMap(i)).value();
          cm["data"]["key"] = "applied";
          return Send(c, "PATCH",
                      base + "/cm-" + std::to_string(i) + "?fieldManager=bench&force=true",
                      platform::json::Dump(cm), "application/apply-patch+yaml");
        },
        &failures);
    state.counters["create/s"] = create;
    state.counters["get/s"] = get;
    state.counters["list/s"] = list;
    state.counters["list_items/s"] = list * n;
    state.counters["apply/s"] = apply;
    double heap = (heap_after - heap_before) / n;
    state.counters["bytes/object"] = heap;
    state.counters["heap/json"] = heap / json_bytes;
    // Failed requests are also part of the rates above, so those are comparable only when this is
    // 0.
    state.counters["failures"] = failures.load();
  }
}
BENCHMARK(BM_ConfigMaps)->Arg(10000)->Apply(MedianOfRuns);

// Get cost with few and with many stored objects.
void BM_GetWithStoreSize(benchmark::State& state) {
  const int stored = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto dc = StartCluster();
    std::string base = dc->url() + "/api/v1/namespaces/default/configmaps";
    std::atomic<int> failures{0};
    // Only fills the store. Its rate is dropped, but its failures count.
    Parallel(
        stored, [&](auto& c, int i) { return Send(c, "POST", base, ConfigMap(i)); }, &failures);
    // Both store sizes get the same 20,000 reads, so their rates compare directly. The index wraps
    // around: with 100 stored objects each is read 200 times, with 10,000 twice.
    double get = Parallel(
        20000,
        [&](auto& c, int i) { return Send(c, "GET", base + "/cm-" + std::to_string(i % stored)); },
        &failures);
    state.counters["get/s"] = get;
    state.counters["failures"] = failures.load();
  }
}
BENCHMARK(BM_GetWithStoreSize)->Arg(100)->Arg(10000)->Apply(MedianOfRuns);

// Follows the same steps as BM_ConfigMaps with a larger object, so the counters of the two can be
// set side by side.
void BM_Deployments(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto dc = StartCluster();
    std::string base = dc->url() + "/apis/apps/v1/namespaces/default/deployments";
    std::atomic<int> failures{0};
    double heap_before = HeapBytes();
    double create = Parallel(
        n, [&](auto& c, int i) { return Send(c, "POST", base, Deployment(i, 1)); }, &failures);
    double heap_after = HeapBytes();
    double json_bytes = JsonBytesPerObject(base, n);
    double get = Parallel(
        n, [&](auto& c, int i) { return Send(c, "GET", base + "/web-" + std::to_string(i)); },
        &failures);
    double list = Parallel(
        20, [&](auto& c, int) { return Send(c, "GET", base); }, &failures);
    double apply = Parallel(
        n,
        [&](auto& c, int i) {
          // The objects were created with 1 replica, so applying 3 changes the spec of each one.
          // Sending the same count again would measure an apply that changes nothing.
          return Send(c, "PATCH",
                      base + "/web-" + std::to_string(i) + "?fieldManager=bench&force=true",
                      Deployment(i, 3), "application/apply-patch+yaml");
        },
        &failures);
    state.counters["create/s"] = create;
    state.counters["get/s"] = get;
    state.counters["list/s"] = list;
    state.counters["apply/s"] = apply;
    double heap = (heap_after - heap_before) / n;
    state.counters["bytes/object"] = heap;
    state.counters["heap/json"] = heap / json_bytes;
    state.counters["failures"] = failures.load();
  }
}
BENCHMARK(BM_Deployments)->Arg(1000)->Apply(MedianOfRuns);

// 50 watchers each receive every one of `writes` changes.
void BM_WatchFanOut(benchmark::State& state) {
  const int watchers = 50, writes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto dc = StartCluster();
    std::string base = dc->url() + "/api/v1/namespaces/default/configmaps";
    // Sum over all watchers: with 2,000 writes and 50 watchers, a complete run delivers 100,000
    // events.
    std::atomic<long> delivered{0};
    std::atomic<int> ready{0};
    std::vector<std::jthread> threads;
    for (int w = 0; w < watchers; ++w) {
      threads.emplace_back([&] {
        platform::http::Client c;
        platform::http::Request req;
        // Asking for changes after version 1 lets a watcher that connects late still receive the
        // earlier writes. The timeout bounds a stream that never sees all of them.
        req.url = base + "?watch=true&resourceVersion=1&timeoutSeconds=60";
        platform::http::Response head;
        long seen = 0;
        ++ready;
        c.Stream(
             Context::Background(), req,
             [&](std::string_view chunk) {
               // A watch stream carries one JSON event per line, so newlines count events
               // correctly even when a chunk holds several events or only part of one.
               for (char ch : chunk) seen += ch == '\n';
               delivered += std::count(chunk.begin(), chunk.end(), '\n');
               // Each watcher stops by its own count. This is what lets the join below finish
               // before the watch timeout.
               return seen < writes;
             },
             &head)
            .ok();
      });
    }
    while (ready < watchers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A watcher raises ready before it sends its request, so the loop above proves only that the
    // threads run. The pause gives the streams time to open before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    std::atomic<int> failures{0};
    Parallel(
        writes, [&](auto& c, int i) { return Send(c, "POST", base, ConfigMap(i)); }, &failures);
    // Joins the watchers, so the time runs until the last one has finished and delivered is final
    // when read. The writes/s figure therefore includes delivery, not just the POST requests.
    threads.clear();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["writes/s"] = writes / secs;
    state.counters["events_delivered/s"] = delivered / secs;
    state.counters["events_delivered"] = static_cast<double>(delivered);
    state.counters["failures"] = failures.load();
  }
}
BENCHMARK(BM_WatchFanOut)->Arg(2000)->Apply(MedianOfRuns);

}  // namespace

BENCHMARK_MAIN();
