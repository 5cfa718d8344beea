// Benchmarks of the Kubernetes client against the development cluster:
// an informer holding 10,000 objects (initial list time, memory per
// object), the client's request rate, and the same full list fetched by
// our client and by `kubectl get -o json`, as a ratio.
//
//   informer_bench <devcluster binary> [objects]
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/json/json.h"
#include "platform/kube/cache/informer.h"
#include "platform/kube/config.h"
#include "platform/process/process.h"

// Starts the given cluster program as a child process, fills it with ConfigMaps and times several
// ways of reading them back. The stages in main depend on their order: the child must be up before
// its kubeconfig is loaded, and the objects must exist before the GETs, the full list and the
// informer runs. Those stages share one client and the same objects. The child's files live in a
// temporary directory, which is removed after the child has ended.
extern char** environ;

namespace {

using platform::core::Context;
using Json = platform::json::Json;
namespace kube = platform::kube;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Bytes in use on the heap (live allocations, not pages the allocator kept).
long HeapBytes() {
  struct mallinfo2 mi = mallinfo2();
  // uordblks leaves out blocks that malloc got through mmap; hblkhd adds those, so large
  // allocations are counted too.
  return static_cast<long>(mi.uordblks + mi.hblkhd);
}

// A file that does not exist yet gives an empty string, which the start-up wait in main relies on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A ConfigMap of a realistic small size (labels, annotations, some data).
Json Object(int i) {
  // The index goes into the name, a label and the data, so no two objects are equal and parallel
  // creates never meet on a name.
  return {
      {"apiVersion", "v1"},
      {"kind", "ConfigMap"},
      {"metadata",
       {{"name", "cm-" + std::to_string(i)},
        {"namespace", "bench"},
        {"labels", {{"app", "bench"}, {"index", std::to_string(i)}}},
        {"annotations", {{"bench.quarvel/note", "an annotation of moderate length for realism"}}}}},
      {"data",
       {{"config.yaml", "key: value\nother: " + std::to_string(i) + "\n"}, {"mode", "fast"}}}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: informer_bench <devcluster binary> [objects]\n";
    return 2;
  }
  int objects = argc > 2 ? std::atoi(argv[2]) : 10000;
  fs::path dir = fs::temp_directory_path() / ("kube-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string kc = (dir / "kubeconfig").string(), port_file = (dir / "port").string();

  std::vector<std::string> args_s = {argv[1], "--port",          "0", "--kubeconfig-out",
                                     kc,      "--no-controllers"};
  // posix_spawn takes a null-terminated array of pointers. These point into args_s, which must
  // stay unchanged until the spawn.
  std::vector<char*> args;
  for (auto& a : args_s) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 1 of the child goes to port_file, so its first output shows up there.
  posix_spawn_file_actions_addopen(&fa, 1, port_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t dc = -1;
  if (posix_spawn(&dc, argv[1], &fa, nullptr, args.data(), environ) != 0) {
    std::cerr << "cannot start " << argv[1] << "\n";
    return 1;
  }
  // Waits for that first output, at most about 500 * 10 ms = 5 s.
  for (int i = 0; i < 500 && ReadFile(port_file).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto merged = kube::LoadKubeconfigFiles({kc});
  auto cfg = kube::RestConfigFromKubeconfig(*merged);
  cfg->qps = -1;
  auto rest = kube::RestClient::New(*cfg);
  auto client = std::make_shared<kube::DynamicClient>(*rest);
  auto ctx = Context::Background();
  (void)client->Create(
      ctx, {"", "v1", "namespaces"}, "",
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "bench"}}}});

  // Fill the cluster with 8 writers.
  auto start = Clock::now();
  {
    // The jthreads join at the end of this block, so the creates are done before the time is read.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 8; ++w) {
      writers.emplace_back([&, w] {
        // Each writer takes every eighth index: writer 3 creates 3, 11, 19 and so on, so no object
        // is created twice.
        for (int i = w; i < objects; i += 8)
          (void)client->Create(ctx, kConfigMaps, "bench", Object(i));
      });
    }
  }
  double create_s = Seconds(start);
  std::printf("created %d objects in %.2fs (%.0f creates/s with 8 writers)\n", objects, create_s,
              objects / create_s);

  // Request rate: sequential GETs of single objects.
  const int gets = 2000;
  start = Clock::now();
  // The modulo wraps when there are fewer than 2000 objects: with 500, each is read four times.
  for (int i = 0; i < gets; ++i)
    (void)client->Get(ctx, kConfigMaps, "bench", "cm-" + std::to_string(i % objects));
  double get_s = Seconds(start);
  std::printf("sequential GETs: %.0f requests/s (%.3f ms each)\n", gets / get_s,
              1000 * get_s / gets);

  // The same full list: our client against kubectl.
  start = Clock::now();
  auto list = client->ListAll(ctx, kConfigMaps, "bench", {});
  double ours = Seconds(start);
  size_t items = list.ok() ? (*list)["items"].size() : 0;
  // Only the count is needed from here on, so the parsed list is released.
  list = Json();
  platform::process::Command cmd;
  cmd.argv = {"kubectl", "get", "configmaps", "-n", "bench", "-o", "json"};
  // kubectl inherits the environment, with KUBECONFIG pointing it at the same cluster.
  cmd.env = platform::process::MergeEnvironment(platform::process::CurrentEnvironment(),
                                                {"KUBECONFIG=" + kc});
  start = Clock::now();
  auto kubectl = platform::process::Run(platform::core::Context::Background(), cmd);
  const int rc = kubectl.ok() ? kubectl->exit_code : -1;
  double theirs = Seconds(start);
  std::printf(
      "full list of %zu objects: client %.3fs, kubectl get -o json %.3fs (rc %d), ratio "
      "kubectl/client %.1fx\n",
      items, ours, theirs, rc, theirs / ours);

  // Informer: initial list time and memory per cached object, as served
  // and with managedFields dropped by a transform.
  for (bool strip : {false, true}) {
    malloc_trim(0);
    long heap_before = HeapBytes();
    kube::cache::InformerOptions io;
    io.resource = kConfigMaps;
    io.namespace_ = "bench";
    if (strip) io.transform = [](Json& o) { o["metadata"].erase("managedFields"); };
    auto inf = std::make_unique<kube::cache::Informer>(client, io);
    auto run = Context::WithCancel(ctx);
    start = Clock::now();
    std::jthread t([&] { inf->Run(run.ctx); });
    inf->WaitForSync(ctx);
    double sync_s = Seconds(start);
    malloc_trim(0);
    long heap_after = HeapBytes();
    // A growth of 31,457,280 bytes over 10,000 objects prints as 30.00 MiB and 3146 bytes per
    // object.
    std::printf(
        "informer%s: %zu objects synced in %.3fs; memory %.2f MiB, %.0f bytes per object "
        "(object JSON text %zu bytes)\n",
        strip ? " without managedFields" : "", inf->store().Size(), sync_s,
        (heap_after - heap_before) / 1048576.0,
        double(heap_after - heap_before) / std::max<size_t>(1, inf->store().Size()),
        platform::json::Dump(*inf->store().List().front()).size());
    // The thread must be told to stop before the join, and must have ended before the informer it
    // uses is destroyed. The reset also frees the store before the next pass takes its baseline.
    run.cancel();
    t.join();
    inf.reset();
  }

  kill(dc, SIGTERM);
  // Reaps the child, so it has ended before its directory is removed.
  waitpid(dc, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
