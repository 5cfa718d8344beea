// The image programs chained as a user runs them: a tag pushed with skopeo
// to Debian's docker-registry is picked by drisken's ImagePolicy, and
// pellock commits it to the git repository.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/core/strings.h"
#include "platform/git/testing/git_server.h"
#include "platform/oci/testing/registry.h"
#include "test/testing/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::git::testing::GitServer;
using platform::git::testing::Sh;
using test::testing::Binary;
using test::testing::Process;

// Runs drisken and pellock as processes against one cluster, registry and git server, and follows
// a pushed tag until it is a commit. Each test gets its own servers from SetUp and talks to the
// programs through kubectl, with Apply for input and Get polled by Eventually for results. Nothing
// passes between the two programs in the test itself: drisken writes the chosen tag into the
// ImagePolicy's status and pellock acts on it.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::oci::testing::HaveTools({"docker-registry", "skopeo", "kubectl"})) {
      GTEST_SKIP() << "docker-registry, skopeo or kubectl missing";
    }
    dir_ = fs::temp_directory_path() / ("image-chain-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "tmp");
    // The cluster is first because the programs need its kubeconfig, and it loads the CRDs because
    // the test applies custom kinds.
    cluster_.Start(dir_.string(), "devcluster",
                   {"--crd-dir", std::string(QV_SOURCE_DIR) + "/config/crd"});
    registry_ = std::make_unique<platform::oci::testing::DockerRegistry>(dir_ / "registry", "", "");
    layout_ = platform::oci::testing::MakeLayout(dir_ / "layout");
    git_ = std::make_unique<GitServer>("robot", "pass", "token");
    // Both spellings of the proxy variables are set empty, so a proxy configured on the machine
    // can't come between the programs and the loopback servers.
    const std::vector<std::string> env = {"KUBECONFIG=" + cluster_.kubeconfig,
                                          "TMPDIR=" + (dir_ / "tmp").string(),
                                          "http_proxy=",
                                          "https_proxy=",
                                          "HTTP_PROXY=",
                                          "HTTPS_PROXY="};
    // Port 0 lets the system choose, so the two programs don't clash. The short retry delays keep
    // a run that came too early, such as a policy before its first scan, well within the 60s
    // waits.
    drisken_ = std::make_unique<Process>(
        std::vector<std::string>{Binary("drisken/drisken"), "--metrics-addr=127.0.0.1:0",
                                 "--health-addr=127.0.0.1:0",
                                 "--storage-path=" + (dir_ / "db").string(),
                                 "--min-retry-delay=200ms", "--max-retry-delay=2s"},
        env, dir_.string(), "drisken");
    pellock_ = std::make_unique<Process>(
        std::vector<std::string>{Binary("pellock/pellock"), "--metrics-addr=127.0.0.1:0",
                                 "--health-addr=127.0.0.1:0", "--min-retry-delay=200ms",
                                 "--max-retry-delay=2s"},
        env, dir_.string(), "pellock");
    ASSERT_TRUE(drisken_->WaitForLog("Starting workers", 30s)) << drisken_->Err();
    ASSERT_TRUE(pellock_->WaitForLog("Starting workers", 30s)) << pellock_->Err();
  }
  // This runs after a skipped SetUp too, hence the null check. The programs stop before the git
  // server, registry and cluster they use, and the directory goes last because they write in it.
  void TearDown() override {
    for (auto* p : {pellock_.get(), drisken_.get()}) {
      if (p == nullptr) continue;
      p->Signal(SIGTERM);
      // An EXPECT and not an ASSERT, so that a bad exit of the first program does not keep the
      // second from being stopped.
      EXPECT_EQ(p->Wait(20s), 0) << p->Err();
    }
    pellock_.reset();
    drisken_.reset();
    git_.reset();
    registry_.reset();
    cluster_.proc.reset();
    fs::remove_all(dir_);
  }

  void Apply(const std::string& yaml) {
    // The counter gives each call its own manifest and its own process name, so the files of
    // earlier calls stay readable when a test fails.
    static int n = 0;
    std::string file = (dir_ / ("apply-" + std::to_string(++n) + ".yaml")).string();
    std::ofstream(file) << yaml;
    Process p(
        {"/usr/bin/env", "kubectl", "--kubeconfig=" + cluster_.kubeconfig, "apply", "-f", file}, {},
        dir_.string(), "kubectl-apply-" + std::to_string(n));
    ASSERT_EQ(p.Wait(60s), 0) << p.Err();
  }
  std::string Get(const std::string& what, const std::string& ns, const std::string& path) {
    static int n = 0;
    Process p({"/usr/bin/env", "kubectl", "--kubeconfig=" + cluster_.kubeconfig, "get", what, "-n",
               ns, "-o", "jsonpath=" + path},
              {}, dir_.string(), "kubectl-get-" + std::to_string(++n));
    // A failing kubectl yields an error text and no test failure, so a caller that waits for an
    // exact value simply polls again.
    return p.Wait(60s) == 0 ? p.Out() : "<error: " + p.Err() + ">";
  }
  static bool Eventually(const std::function<bool()>& check, std::chrono::seconds timeout = 60s) {
    return test::testing::Eventually(check, timeout);
  }

  fs::path dir_;
  test::testing::Cluster cluster_;
  std::unique_ptr<platform::oci::testing::DockerRegistry> registry_;
  fs::path layout_;
  std::unique_ptr<GitServer> git_;
  std::unique_ptr<Process> drisken_;
  std::unique_ptr<Process> pellock_;
};

TEST_F(ChainTest, PushedTagReachesTheGitRepository) {
  const std::string image = registry_->host() + "/team/web";
  platform::oci::testing::Push(layout_, image + ":1.0.0", false);

  std::string bare = git_->CreateRepository("fleet");
  fs::path seed = dir_ / "seed";
  fs::create_directories(seed);
  // The file already names 1.0.0, the tag pushed above, so the first automation run has nothing to
  // change. The trailing marker ties the line to the policy "web" in the namespace "chain".
  std::ofstream(seed / "web.yaml") << "apiVersion: apps/v1\nkind: Deployment\n"
                                      "metadata: {name: web, namespace: chain}\n"
                                      "spec:\n  template:\n    spec:\n      containers:\n"
                                      "      - name: web\n        image: "
                                   << image << ":1.0.0 # {\"$imagepolicy\": \"chain:web\"}\n";
  Sh(seed.string(),
     "git init -q --initial-branch=main && git config user.name Seed && "
     "git config user.email seed@example.com && git add -A && git commit -qm seed && "
     "git push -q '" +
         bare + "' main");

  Apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: chain}\n");
  // The one-second interval is what makes drisken notice the second tag soon after it is pushed.
  Apply(
      "apiVersion: image.belzin/v1\nkind: ImageRepository\nmetadata: {name: web, namespace: "
      "chain}\nspec:\n  image: " +
      image + "\n  interval: 1s\n");
  Apply(
      "apiVersion: image.belzin/v1\nkind: ImagePolicy\nmetadata: {name: web, namespace: chain}\n"
      "spec:\n  imageRepositoryRef: {name: web}\n  policy:\n    semver: {range: '>=1.0.0'}\n");
  Apply(
      "apiVersion: source.belzin/v1\nkind: GitRepository\nmetadata: {name: fleet, namespace: "
      "chain}\nspec:\n  url: " +
      git_->URL("anon", "fleet") + "\n  interval: 10m\n  ref: {branch: main}\n");
  // The message template prints the new value of every change and nothing else, so one changed
  // line gives a message that is just the image reference.
  Apply(
      "apiVersion: image.belzin/v1\nkind: ImageUpdateAutomation\nmetadata: {name: fleet, "
      "namespace: chain}\nspec:\n  interval: 10m\n"
      "  sourceRef: {kind: GitRepository, name: fleet}\n"
      "  git:\n    commit:\n      author: {name: pellock, email: pellock@example.com}\n"
      "      messageTemplate: '{{ range .Changed.Changes }}{{ .NewValue }}{{ end }}'\n"
      "  update: {strategy: Setters}\n");
  ASSERT_TRUE(Eventually([&] {
    return Get("imagepolicy/web", "chain", "{.status.latestRef.tag}") == "1.0.0";
  })) << drisken_->Err();
  // Waiting for a finished run with 1.0.0 makes sure that the commit seen later belongs to the new
  // tag.
  ASSERT_TRUE(Eventually([&] {
    return Get("imageupdateautomation/fleet", "chain",
               "{.status.conditions[?(@.type==\"Ready\")].reason}") == "Succeeded";
  })) << pellock_->Err();

  // A new tag: drisken picks it, pellock commits it.
  platform::oci::testing::Push(layout_, image + ":1.1.0", false);
  ASSERT_TRUE(Eventually([&] {
    return Get("imagepolicy/web", "chain", "{.status.latestRef.tag}") == "1.1.0";
  })) << drisken_->Err();
  // The automation's own interval is 10m and the wait is 60s, so the commit has to come from the
  // changed policy and not from the next scheduled run.
  ASSERT_TRUE(Eventually([&] {
    return !Get("imageupdateautomation/fleet", "chain", "{.status.lastPushCommit}").empty();
  })) << pellock_->Err();
  auto git = [&](const std::string& args) {
    return std::string(
        platform::core::TrimSpace(Sh(dir_.string(), "git --git-dir=" + bare + " " + args)));
  };
  EXPECT_EQ(git("log -1 --format=%B main"), image + ":1.1.0");
  // The marker must still follow the new value, or the next tag would find no line to update.
  EXPECT_NE(git("show main:web.yaml").find("image: " + image + ":1.1.0 # {\"$imagepolicy\""),
            std::string::npos);
  // The seed commit and one update: the run with 1.0.0 added none.
  EXPECT_EQ(git("rev-list --count main"), "2");
}

}  // namespace
