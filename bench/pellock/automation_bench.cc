// One automation run of the pellock reconciler (clone, setters, commit,
// push) over a repository of 5,000 YAML files with 100 marked image fields,
// against the same work done by hand: "git clone --depth 1", "sed -i" on the
// marked files, "git commit -a", "git push" and removing the clone (a run
// removes its working directory), on the same loopback git server. Each run writes a new tag, so
// each one commits and pushes. Prints the median of five runs of each and the ratio (goal:
// within 1.3x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "pellock/internal/controller/reconciler.h"
#include "pellock/internal/features/features.h"
#include "pkg/runtime/patch/client.h"
#include "platform/git/testing/git_server.h"
#include "platform/kube/testing/fake_client.h"

namespace fs = std::filesystem;
namespace kube = platform::kube;
namespace v1 = pellock::api::v1;
using pellock::internal::controller::ImageUpdateAutomationReconciler;
using platform::core::Context;
using platform::git::testing::GitServer;
using platform::git::testing::Sh;

namespace {

// The quotient of these two, 50, is the step between marked files, both in Manifest and in the
// list handed to sed. Keep kFiles a multiple of kMarked: with 300 marks the step would round down
// to 16 and 313 files would be marked.
constexpr int kFiles = 5000;
constexpr int kMarked = 100;

// Runs the work five times and returns the third of the sorted times, so one slow run does not
// move the result: 90, 80, 300, 85 and 82 ms give 85. The index 2 is tied to the count of five.
double MedianMs(const std::function<void(int)>& run) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run(i);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

void Must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::exit(1);
  }
}

// Every 50th file holds a marked image; the others are plain manifests.
std::string Manifest(int i) {
  std::string name = "app-" + std::to_string(i);
  // The marker is a YAML comment, so the value itself is just the image. It names namespace and
  // policy, and must agree with the ImagePolicy that set_policy stores. File 50 gets the marked
  // image, file 51 gets ghcr.io/other:51.
  std::string image = i % (kFiles / kMarked) == 0
                          ? "ghcr.io/app:1.0.0 # {\"$imagepolicy\": \"bench:app\"}"
                          : "ghcr.io/other:" + std::to_string(i);
  return "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: " + name +
         "\n  namespace: bench\nspec:\n  replicas: 1\n  template:\n    spec:\n      containers:\n"
         "      - name: app\n        image: " +
         image + "\n        ports:\n        - containerPort: 8080\n";
}

}  // namespace

int main() {
  GitServer server("robot", "pass", "token");
  std::string bare = server.CreateRepository("bench");
  std::string seed = server.root() + "/seed";
  for (int i = 0; i < kFiles; ++i) {
    // Spreads the files over directories of 100, so file 250 becomes apps/dir-2/app-250.yaml. The
    // sed list further down rebuilds the same paths and has to change along with this.
    fs::path p = fs::path(seed) / ("apps/dir-" + std::to_string(i / 100)) /
                 ("app-" + std::to_string(i) + ".yaml");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << Manifest(i);
  }
  Sh(seed,
     "git init -q --initial-branch=main && git config user.name Seed && "
     "git config user.email seed@example.com && git add -A && git commit -qm seed && "
     "git push -q '" +
         bare + "' main");
  const std::string url = server.URL("anon", "bench");
  // Temporary directories that honour TMPDIR now land beside the bare repository and the manual
  // clones, which keeps both sides on one file system.
  setenv("TMPDIR", server.root().c_str(), 1);

  kube::testing::FakeClient fake(std::vector<kube::RESTMapping>{
      {{"image.belzin", "v1", "imageupdateautomations"}, v1::ImageUpdateAutomation::KindOf(), true},
      {{"image.belzin", "v1", "imagepolicies"}, v1::ImagePolicyKind(), true},
      {{"source.belzin", "v1", "gitrepositories"},
       {"source.belzin", "v1", "GitRepository"},
       true}});
  Must(!fake.Seed({{"apiVersion", "source.belzin/v1"},
                   {"kind", "GitRepository"},
                   {"metadata", {{"name", "repo"}, {"namespace", "bench"}}},
                   {"spec", {{"url", url}, {"interval", "1m"}, {"ref", {{"branch", "main"}}}}}}),
       "seed repository");
  v1::ImageUpdateAutomation automation;
  automation.metadata.name = "auto";
  automation.metadata.namespace_ = "bench";
  // The finalizer is there from the start, so the first timed run has none to add.
  automation.metadata.finalizers = {v1::kFinalizer};
  automation.spec.interval = std::chrono::minutes(5);
  automation.spec.source_ref = {"", "GitRepository", "repo", ""};
  automation.spec.git = v1::GitSpec{};
  automation.spec.git->commit.author = {"bench", "bench@example.com"};
  automation.spec.update = v1::UpdateStrategy{"Setters", ""};
  Must(!fake.Seed(automation.ToJson()), "seed automation");
  pkg::runtime::patch::KubeClient writer(fake);
  // One fake client serves reads and secrets, and the status writer wraps the same one, so status
  // written by a run is seen by the next. The reconciler holds plain pointers, so the fake and the
  // writer must outlive it.
  ImageUpdateAutomationReconciler r;
  r.Client = &fake;
  r.SecretReader = &fake;
  r.StatusWriter = &writer;
  r.Features = pellock::internal::features::FeatureGates();

  // Shared by both halves: the pellock runs use tags 1 to 5 and the manual ones 6 to 10. Starting
  // again at 1 could leave sed with no change, and git commit fails when there is nothing to
  // commit.
  int tag = 0;
  // Replaces the policy by deleting and seeding it again. The result of the delete is ignored
  // because on the first call there is no policy yet.
  auto set_policy = [&](int t) {
    kube::Json policy = {
        {"apiVersion", "image.belzin/v1"},
        {"kind", "ImagePolicy"},
        {"metadata", {{"name", "app"}, {"namespace", "bench"}}},
        {"status",
         {{"latestRef", {{"name", "ghcr.io/app"}, {"tag", "1.0." + std::to_string(t)}}}}}};
    (void)fake.Delete(Context::Background(), policy);
    Must(!fake.Seed(policy), "seed policy");
  };
  double pellock_ms = MedianMs([&](int) {
    set_policy(++tag);
    auto got = r.Reconcile(Context::Background(), {"bench", "auto"});
    Must(got.ok(), got.ok() ? "" : got.error().text());
  });
  // Expects the seed commit plus five runs, with the newline git prints. A reconcile that returned
  // success without pushing would look very fast, and this check stops the benchmark before it
  // reports such a time.
  Must(Sh(server.root(), "git --git-dir=" + bare + " rev-list --count main") == "6\n",
       "one commit per pellock run");

  // Built before the clock starts. Each path brings its own leading space, so the list can follow
  // the closing quote of the sed script directly.
  std::string marked;
  for (int i = 0; i < kFiles; i += kFiles / kMarked) {
    marked += " apps/dir-" + std::to_string(i / 100) + "/app-" + std::to_string(i) + ".yaml";
  }
  int run = 0;
  double manual_ms = MedianMs([&](int) {
    ++tag;
    std::string dir = "manual-" + std::to_string(++run);
    // In the replacement, \1 is the captured image name and the next 1 begins the version, since
    // sed back-references have one digit. Tag 6 turns ghcr.io/app:1.0.5 into ghcr.io/app:1.0.6 and
    // leaves the marker alone.
    Sh(server.root(), "git clone -q --depth 1 --single-branch --branch main " + url + " " + dir +
                          " && cd " + dir + " && sed -i -E 's#(ghcr.io/app:)[0-9.]+#\\11.0." +
                          std::to_string(tag) + "#'" + marked +
                          " && git -c user.name=bench -c user.email=bench@example.com commit -qam "
                          "update && git push -q origin main && cd .. && rm -rf " +
                          dir);
  });
  // The goal is only printed; a ratio above it does not change the exit code.
  std::printf(
      "automation run, %d files, %d markers: pellock %.1f ms, clone+sed+commit+push+rm %.1f ms, "
      "ratio %.2f (goal <= 1.3)\n",
      kFiles, kMarked, pellock_ms, manual_ms, pellock_ms / manual_ms);
  return 0;
}
