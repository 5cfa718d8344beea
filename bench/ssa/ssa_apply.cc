// Applies a manifest file the way the deployment controller does (normalise,
// then a staged server-side apply) and prints what changed and how long it
// took. Used by run.sh to compare with kubectl.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "pkg/kstatus/polling/poller.h"
#include "pkg/ssa/manager.h"
#include "pkg/ssa/normalize/normalize.h"
#include "pkg/ssa/utils/utils.h"
#include "platform/kube/config.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: ssa_apply KUBECONFIG MANIFEST [CONCURRENCY]\n";
    return 2;
  }
  const int concurrency = argc > 3 ? std::atoi(argv[3]) : 4;
  std::ifstream kf(argv[1]), mf(argv[2]);
  std::stringstream kubeconfig, manifest;
  kubeconfig << kf.rdbuf();
  manifest << mf.rdbuf();

  // Starts once both files are in memory. The figure therefore includes parsing, normalising and
  // setting up the client as well as the apply itself, but not disk reads or process start.
  auto start = std::chrono::steady_clock::now();
  auto read = pkg::ssa::utils::ReadObjects(manifest.str());
  if (read.error) {
    std::cerr << read.error.text() << "\n";
    return 1;
  }
  // Normalises the objects in place; the same list is what ApplyAllStaged receives later, so this
  // has to come first.
  if (auto e = pkg::ssa::normalize::UnstructuredList(read.objects)) {
    std::cerr << e.text() << "\n";
    return 1;
  }
  auto cfg = platform::kube::RestConfigFromKubeconfigText(kubeconfig.str());
  if (!cfg.ok()) {
    std::cerr << cfg.error().text() << "\n";
    return 1;
  }
  cfg->qps = -1;  // no client-side throttling, as kubectl against a local server
  auto rest = platform::kube::RestClient::New(*cfg);
  if (!rest.ok()) {
    std::cerr << rest.error().text() << "\n";
    return 1;
  }
  // The status reader and the manager's client share this dynamic client and the mapper, so
  // polling and applying go through the same connection settings.
  auto dynamic = std::make_shared<platform::kube::DynamicClient>(*rest);
  auto mapper = std::make_shared<platform::kube::RESTMapper>(*rest);
  auto reader = pkg::kstatus::polling::engine::NewAPIReader(dynamic, mapper);
  pkg::ssa::ResourceManager manager(std::make_shared<platform::kube::ServerClient>(dynamic, mapper),
                                    std::make_shared<pkg::kstatus::polling::StatusPoller>(
                                        reader, pkg::kstatus::polling::Options{}),
                                    {"velmont", "kustomize.belzin"});
  manager.SetConcurrency(concurrency);
  auto result = manager.ApplyAllStaged(platform::core::Context::Background(), read.objects, {});
  // Taken before the error check and the summary, so formatting the output is not counted.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result.error) {
    std::cerr << result.error.text() << "\n";
    return 1;
  }
  std::string summary;
  // Joins the groups into one line, with a comma only from the second group on: three created and
  // two unchanged objects read "3 created, 2 unchanged".
  for (const auto& [action, subjects] : result.change_set.ToGroupedMap()) {
    summary += (summary.empty() ? "" : ", ") + std::to_string(subjects.size()) + " " + action;
  }
  std::printf("%zu objects in %.3f s (%s)\n", result.change_set.entries.size(), seconds,
              summary.c_str());
  return 0;
}
