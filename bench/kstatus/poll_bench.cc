// Polls the health of every Deployment of a namespace (with their
// ReplicaSets and Pods) through the caching cluster reader: time until all are
// Current, then requests and CPU time per poll cycle.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "pkg/kstatus/polling/clusterreader/clusterreader.h"
#include "pkg/kstatus/polling/poller.h"
#include "platform/kube/config.h"

namespace {

using pkg::kstatus::polling::engine::ClusterReader;

// Counts poll cycles: the engine syncs its cluster reader once per cycle.
std::atomic<int> syncs{0};
class CountingReader : public ClusterReader {
 public:
  explicit CountingReader(std::unique_ptr<ClusterReader> inner) : inner_(std::move(inner)) {}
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
    ++syncs;
    return inner_->Sync(ctx);
  }

 private:
  std::unique_ptr<ClusterReader> inner_;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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

  pkg::kstatus::polling::Options options;
  options.cluster_reader_factory =
      std::make_shared<pkg::kstatus::polling::engine::ClusterReaderFactoryFunc>(
          [](const pkg::kstatus::polling::engine::APIReader& r,
             const pkg::object::ObjMetadataSet& wanted)
              -> platform::core::Result<std::unique_ptr<ClusterReader>> {
            auto inner = pkg::kstatus::polling::clusterreader::NewCachingClusterReader(r, wanted);
            if (!inner.ok()) return inner.error();
            return std::unique_ptr<ClusterReader>(new CountingReader(std::move(*inner)));
          });
  pkg::kstatus::polling::StatusPoller poller(reader, options);
  auto start = std::chrono::steady_clock::now();
  auto poll = poller.Poll(ctx, ids, {interval});
  std::map<std::string, pkg::kstatus::status::Status> status;
  size_t current = 0;
  while (current < ids.size()) {
    auto e = poll.events().Receive(ctx);
    if (!e || !e->resource) return 1;
    auto& s = status[e->resource->identifier.name];
    if (s == pkg::kstatus::status::kCurrent) --current;
    s = e->resource->status;
    if (s == pkg::kstatus::status::kCurrent) ++current;
  }
  std::chrono::duration<double> to_current = std::chrono::steady_clock::now() - start;

  // Steady state: nothing changes, so every cycle is pure polling cost.
  int syncs_before = syncs.load();
  uint64_t requests_before = (*rest)->request_count();
  double cpu_before = CpuSeconds();
  auto steady = platform::core::Context::WithTimeout(ctx, interval * cycles);
  while (poll.events().Receive(steady.ctx)) {
  }
  double ran = std::max(1, syncs.load() - syncs_before);
  std::printf("objects: %zu deployments (with their ReplicaSets and Pods)\n", ids.size());
  std::printf("time until all Current: %.3f s\n", to_current.count());
  std::printf("cycles measured: %.0f\n", ran);
  std::printf("requests per cycle: %.1f\n", ((*rest)->request_count() - requests_before) / ran);
  std::printf("CPU per cycle: %.2f ms\n", (CpuSeconds() - cpu_before) * 1000 / ran);
  return 0;
}
