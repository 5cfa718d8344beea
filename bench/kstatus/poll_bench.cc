// Polls the health of every Deployment of a namespace (with their
// ReplicaSets and Pods) through the caching cluster reader: time until all are
// Current, then requests and the median CPU time of the steady-state cycles.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/kstatus/polling/clusterreader/clusterreader.h"
#include "pkg/kstatus/polling/poller.h"
#include "platform/kube/config.h"

namespace {

using pkg::kstatus::polling::engine::ClusterReader;

// Wraps the poller's cluster reader so that each Sync call leaves a mark of CPU time and requests
// sent, and derives cycle costs from the gaps between marks. main lists the Deployments, starts
// one poll over them and counts status events until all are Current. It then notes how many marks
// exist, lets the poll run on for the wanted number of cycles and reads the later marks. The
// CycleClock is the state shared by the poll and main, and its mutex guards both vectors.
double CpuSeconds() {
  rusage u{};
  // RUSAGE_SELF sums over the threads of the process, so polling work counts whichever thread does
  // it.
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The process CPU time and request count at the start of every poll cycle
// (the engine syncs its cluster reader once per cycle); the difference of two
// marks is one cycle's cost.
class CycleClock {
 public:
  explicit CycleClock(const platform::kube::RestClient* rest) : rest_(rest) {}
  void Mark() {
    std::lock_guard lock(mu_);
    // Both vectors grow by one under the same lock, so an index names the same cycle start in
    // each.
    marks_.push_back(CpuSeconds());
    requests_.push_back(rest_->request_count());
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return marks_.size();
  }
  // CPU seconds of each whole cycle that started at or after mark `from`.
  std::vector<double> CyclesFrom(size_t from) {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    // A difference needs two marks, so the mark at from only opens the first cycle: 16 marks with
    // from = 5 give 10 values.
    for (size_t i = from + 1; i < marks_.size(); ++i) out.push_back(marks_[i] - marks_[i - 1]);
    return out;
  }
  // Requests sent per cycle over the same cycles.
  double RequestsPerCycleFrom(size_t from) {
    std::lock_guard lock(mu_);
    // One whole cycle needs two marks at or after from; the check also keeps the divisor below at
    // 1 or more.
    if (requests_.size() < from + 2) return 0;
    return static_cast<double>(requests_.back() - requests_[from]) / (requests_.size() - from - 1);
  }

 private:
  const platform::kube::RestClient* rest_;
  std::mutex mu_;
  std::vector<double> marks_;
  std::vector<uint64_t> requests_;
};

// Forwards the reads unchanged and marks the clock on Sync. It owns the inner reader but only
// borrows the clock, which must outlive it; main declares the clock before the poller, so it is
// destroyed later.
class CountingReader : public ClusterReader {
 public:
  CountingReader(std::unique_ptr<ClusterReader> inner, CycleClock* clock)
      : inner_(std::move(inner)), clock_(clock) {}
  platform::core::Result<pkg::kstatus::polling::engine::ObjectPtr> Get(
      const platform::core::Context& ctx, const platform::kube::GroupVersionKind& gvk,
      const std::string& ns, const std::string& name) override {
    return inner_->Get(ctx, gvk, ns, name);
  }
  platform::core::Result<std::vector<pkg::kstatus::polling::engine::ObjectPtr>> ListNamespaceScoped(
      const platform::core::Context& ctx, const platform::kube::GroupVersionKind& gvk,
      const std::string& ns, const platform::kube::Selector& sel) override {
    return inner_->ListNamespaceScoped(ctx, gvk, ns, sel);
  }
  platform::core::Result<std::vector<pkg::kstatus::polling::engine::ObjectPtr>> ListClusterScoped(
      const platform::core::Context& ctx, const platform::kube::GroupVersionKind& gvk,
      const platform::kube::Selector& sel) override {
    return inner_->ListClusterScoped(ctx, gvk, sel);
  }
  platform::core::Error Sync(const platform::core::Context& ctx) override {
    // Marked before the inner Sync, so a cycle's own sync requests fall into that cycle and not
    // the one before.
    clock_->Mark();
    return inner_->Sync(ctx);
  }

 private:
  std::unique_ptr<ClusterReader> inner_;
  CycleClock* clock_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: poll_bench KUBECONFIG NAMESPACE CYCLES\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto cfg = platform::kube::RestConfigFromKubeconfigText(text.str());
  if (!cfg.ok()) return 1;
  cfg->qps = -1;
  auto rest = platform::kube::RestClient::New(*cfg);
  if (!rest.ok()) return 1;
  auto ctx = platform::core::Context::Background();
  auto reader = pkg::kstatus::polling::engine::NewAPIReader(
      std::make_shared<platform::kube::DynamicClient>(*rest),
      std::make_shared<platform::kube::RESTMapper>(*rest));

  auto list = reader.client->List(ctx, {"apps", "v1", "Deployment"}, argv[2]);
  if (!list.ok()) {
    std::fprintf(stderr, "%s\n", list.error().text().c_str());
    return 1;
  }
  pkg::object::ObjMetadataSet ids;
  for (const auto& d : (*list)["items"]) {
    ids.push_back({argv[2], d["metadata"]["name"], {"apps", "Deployment"}});
  }
  const int cycles = std::atoi(argv[3]);
  const auto interval = std::chrono::milliseconds(100);

  CycleClock cycle_clock(rest->get());
  pkg::kstatus::polling::Options options;
  // The factory is the hook into the engine: the caching reader is built as usual and then
  // wrapped, and a failure to build it is passed on.
  options.cluster_reader_factory =
      std::make_shared<pkg::kstatus::polling::engine::ClusterReaderFactoryFunc>(
          [&cycle_clock](const pkg::kstatus::polling::engine::APIReader& r,
                         const pkg::object::ObjMetadataSet& wanted)
              -> platform::core::Result<std::unique_ptr<ClusterReader>> {
            auto inner = pkg::kstatus::polling::clusterreader::NewCachingClusterReader(r, wanted);
            if (!inner.ok()) return inner.error();
            return std::unique_ptr<ClusterReader>(
                new CountingReader(std::move(*inner), &cycle_clock));
          });
  pkg::kstatus::polling::StatusPoller poller(reader, options);
  auto start = std::chrono::steady_clock::now();
  auto poll = poller.Poll(ctx, ids, {interval});
  std::map<std::string, pkg::kstatus::status::Status> status;
  size_t current = 0;
  while (current < ids.size()) {
    auto e = poll.events().Receive(ctx);
    if (!e || !e->resource) return 1;
    // Keyed by name alone, which is enough because all ids share one namespace and kind.
    auto& s = status[e->resource->identifier.name];
    // The old status is taken out before the new one is counted, so a repeated Current event
    // leaves the count unchanged and a relapse lowers it.
    if (s == pkg::kstatus::status::kCurrent) --current;
    s = e->resource->status;
    if (s == pkg::kstatus::status::kCurrent) ++current;
  }
  std::chrono::duration<double> to_current = std::chrono::steady_clock::now() - start;

  // Steady state: nothing changes, so every cycle is pure polling cost. The
  // events channel stays quiet; receive with short waits until enough cycles
  // have started (or a generous deadline passes).
  size_t first = cycle_clock.count();
  // With 10 cycles the deadline is 100 ms * 10 * 20 = 20 s away.
  auto deadline = std::chrono::steady_clock::now() + interval * cycles * 20;
  // It takes cycles + 1 marks to enclose the wanted number of whole cycles.
  while (cycle_clock.count() < first + cycles + 1 && std::chrono::steady_clock::now() < deadline) {
    auto wait = platform::core::Context::WithTimeout(ctx, interval);
    poll.events().Receive(wait.ctx);
  }
  std::vector<double> cpu = cycle_clock.CyclesFrom(first);
  if (cpu.empty()) {
    std::fprintf(stderr, "no whole cycle measured\n");
    return 1;
  }
  std::sort(cpu.begin(), cpu.end());
  std::printf("objects: %zu deployments (with their ReplicaSets and Pods)\n", ids.size());
  std::printf("time until all Current: %.3f s\n", to_current.count());
  std::printf("cycles measured: %zu\n", cpu.size());
  std::printf("requests per cycle: %.1f\n", cycle_clock.RequestsPerCycleFrom(first));
  // Sorted order gives minimum, median and maximum by position; for 10 values the median printed
  // is the sixth smallest.
  std::printf("CPU per cycle: %.2f ms (median; min %.2f, max %.2f)\n", cpu[cpu.size() / 2] * 1000,
              cpu.front() * 1000, cpu.back() * 1000);
  return 0;
}
