// Status patch round trips through the serial patcher: each round changes the
// Ready condition's message and writes it back. Prints the mean time per round.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/patch/patch.h"
#include "platform/kube/config.h"
#include "tovrin/api/v1/kinds.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: patch_bench KUBECONFIG NAME COUNT\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto cfg = platform::kube::RestConfigFromKubeconfigText(text.str());
  if (!cfg.ok()) {
    std::fprintf(stderr, "%s\n", cfg.error().text().c_str());
    return 1;
  }
  // A negative rate turns off client-side throttling, so the loop measures round trips and not
  // waits in the rate limiter.
  cfg->qps = -1;
  auto rest = platform::kube::RestClient::New(*cfg);
  if (!rest.ok()) return 1;
  auto dynamic = std::make_shared<platform::kube::DynamicClient>(*rest);
  platform::kube::ServerClient server(dynamic, std::make_shared<platform::kube::RESTMapper>(*rest));
  pkg::runtime::patch::KubeClient client(server);
  auto ctx = platform::core::Context::Background();

  auto live = dynamic->Get(ctx, {"source.belzin", "v1", "gitrepositories"}, "default", argv[2]);
  if (!live.ok()) {
    std::fprintf(stderr, "%s\n", live.error().text().c_str());
    return 1;
  }
  tovrin::api::v1::GitRepository repo;
  if (repo.FromJson(*live)) return 1;
  // Built from the object as just read, before the loop changes it, and then kept for the whole
  // run, so setting up the patcher is not part of the timing.
  pkg::runtime::patch::SerialPatcher patcher(repo, client);

  const int count = std::atoi(argv[3]);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    // The round number makes the message differ from the one before; with a fixed text the second
    // round would have nothing new to write.
    pkg::runtime::conditions::MarkTrue(&repo, "Ready", "Succeeded", "round {}", i);
    if (auto err = patcher.Patch(ctx, repo)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
  }
  // The clock covers marking the condition and patching, not the connection or the first read. The
  // total is divided by the rounds: 200 rounds in 500 ms print 2.500.
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", took.count() / count);
  return 0;
}
