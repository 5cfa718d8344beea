#include "pkg/kustomize/build.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/kustomize/generator.h"
#include "pkg/kustomize/sandbox.h"
#include "pkg/kustomize/substitute.h"
#include "platform/process/process.h"

namespace pkg::kustomize {
namespace {

namespace fs = std::filesystem;
using platform::core::Context;
using platform::core::Error;

class BuildTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ =
        fs::temp_directory_path() / ("kbuild-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(base_); }
  void Write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  static std::string ConfigMap(const std::string& name, const std::string& extra = "") {
    return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "\n" + extra;
  }
  fs::path base_, root_;
};

TEST_F(BuildTest, BuildsInLoadOrderWithOverlayBases) {
  Write(root_ / "base/kustomization.yaml", "resources:\n- deploy.yaml\n- ns.yaml\n- cm.yaml\n");
  Write(root_ / "base/deploy.yaml",
        "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n  replicas: 1\n");
  Write(root_ / "base/ns.yaml", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: apps\n");
  Write(root_ / "base/cm.yaml", ConfigMap("settings", "data:\n  q: '${Z}'\n"));
  Write(root_ / "common/patch.yaml",
        "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n  replicas: 3\n");
  Write(root_ / "overlays/prod/kustomization.yaml",
        "resources:\n- ../../base\nnamePrefix: prod-\npatches:\n- path: ../../common/patch.yaml\n");
  std::vector<std::string> warnings;
  BuildOptions opts;
  opts.warn = [&](const std::string& w) { warnings.push_back(w); };
  auto r = SecureBuild(Context::Background(), root_.string(), (root_ / "overlays/prod").string(),
                       false, opts);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->items().size(), 3u);
  // Load order, not the kind order.
  EXPECT_EQ(r->items()[0].object["kind"], "Deployment");
  EXPECT_EQ(r->items()[0].object["metadata"]["name"], "prod-web");
  EXPECT_EQ(r->items()[0].object["spec"]["replicas"], 3);
  EXPECT_EQ(r->items()[1].object["kind"], "Namespace");
  // The engine's own text is kept: the quoted source scalar comes out plain.
  EXPECT_NE(r->items()[2].raw.find("q: ${Z}"), std::string::npos) << r->items()[2].raw;
  // The deprecation notice of --reorder is a warning, not a failure.
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("--reorder"), std::string::npos);
}

TEST_F(BuildTest, FileOutsideTheRootIsRefused) {
  Write(base_ / "outside/secret.yaml", ConfigMap("secret"));
  Write(root_ / "app/kustomization.yaml", "resources:\n- ../../outside/secret.yaml\n");
  auto r = SecureBuild(Context::Background(), root_.string(), (root_ / "app").string(), false);
  ASSERT_FALSE(r.ok());
  const std::string p = (base_ / "outside/secret.yaml").string();
  EXPECT_NE(r.error().text().find("fs-security-constraint read " + p + ": path '" + p +
                                  "' is not in or below '" + fs::canonical(root_).string() + "'"),
            std::string::npos)
      << r.error().text();
}

TEST_F(BuildTest, AbsolutePathsAreRefused) {
  Write(base_ / "outside/token", "s3cr3t-token");
  Write(root_ / "app/kustomization.yaml", "configMapGenerator:\n- name: leak\n  files:\n  - " +
                                              (base_ / "outside/token").string() + "\n");
  auto r = SecureBuild(Context::Background(), root_.string(), (root_ / "app").string(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().find("s3cr3t-token"), std::string::npos);
  EXPECT_NE(r.error().text().find("fs-security-constraint"), std::string::npos) << r.error().text();

  // The same for an absolute path among the resources.
  Write(base_ / "outside/cm.yaml", ConfigMap("outside"));
  Write(root_ / "app/kustomization.yaml",
        "resources:\n- " + (base_ / "outside/cm.yaml").string() + "\n");
  r = SecureBuild(Context::Background(), root_.string(), (root_ / "app").string(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("fs-security-constraint"), std::string::npos) << r.error().text();
}

TEST_F(BuildTest, SymlinksOutsideAreRefusedInsideFollowed) {
  Write(base_ / "outside/cm.yaml", ConfigMap("outside"));
  Write(root_ / "app/real.yaml", ConfigMap("inside"));
  fs::create_symlink(base_ / "outside/cm.yaml", root_ / "app/out.yaml");
  fs::create_symlink(root_ / "app/real.yaml", root_ / "app/in.yaml");
  Write(root_ / "app/kustomization.yaml", "resources:\n- in.yaml\n");
  auto ok = SecureBuild(Context::Background(), root_.string(), (root_ / "app").string(), false);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->items()[0].object["metadata"]["name"], "inside");

  Write(root_ / "app/kustomization.yaml", "resources:\n- out.yaml\n");
  auto bad = SecureBuild(Context::Background(), root_.string(), (root_ / "app").string(), false);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("fs-security-constraint"), std::string::npos)
      << bad.error().text();
}

TEST_F(BuildTest, RemoteResourcesRefusedWithoutRemoteBases) {
  std::vector<std::string> kustomizations;
  for (const std::string remote :
       {"https://user:pw@example.invalid/x.yaml", "http://127.0.0.1:1/cm.yaml",
        "git::https://example.invalid/repo//base?ref=main", "github.com/org/repo//base",
        "file:///srv/repo//base?ref=main", "git@example.invalid:org/repo"}) {
    kustomizations.push_back("resources:\n- " + remote + "\n");
  }
  // Every other field the engine loads files through.
  const std::string url = "https://user:pw@example.invalid/f";
  for (const std::string& k : std::vector<std::string>{
           "patches:\n- path: " + url + "\n",
           "patchesJson6902:\n- target: {kind: ConfigMap, name: a}\n  path: " + url + "\n",
           "patchesStrategicMerge:\n- " + url + "\n", "replacements:\n- path: " + url + "\n",
           "openapi:\n  path: " + url + "\n",
           "configMapGenerator:\n- name: c\n  files: [key=" + url + "]\n",
           "configMapGenerator:\n- name: c\n  env: " + url + "\n",
           "secretGenerator:\n- name: s\n  envs: [" + url + "]\n",
           "transformers:\n- |-\n  apiVersion: builtin\n  kind: PatchTransformer\n"
           "  metadata: {name: p}\n  path: " +
               url + "\n",
           "generators: [gen.yaml]\n"}) {
    kustomizations.push_back(k);
  }
  Write(
      root_ / "app/gen.yaml",
      "apiVersion: builtin\nkind: ConfigMapGenerator\nmetadata: {name: g}\nfiles: [" + url + "]\n");
  for (const auto& k : kustomizations) {
    Write(root_ / "app/kustomization.yaml", k);
    auto r = SecureBuild(Context::Background(), root_.string(), (root_ / "app").string(), false);
    ASSERT_FALSE(r.ok()) << k;
    EXPECT_NE(r.error().text().find("is not allowed: remote bases are disabled"), std::string::npos)
        << k << ": " << r.error().text();
    EXPECT_EQ(r.error().text().find(":pw@"), std::string::npos);
  }
  // Texts that only look like references are content.
  Write(root_ / "app/cm.yaml", ConfigMap("a"));
  Write(root_ / "app/kustomization.yaml",
        "resources: [cm.yaml]\nconfigMapGenerator:\n- name: c\n  literals: [u=" + url +
            "]\npatches:\n- patch: |-\n    apiVersion: v1\n    kind: ConfigMap\n"
            "    metadata: {name: a}\n    data: {path: " +
            url + "}\n");
  auto r = SecureBuild(Context::Background(), root_.string(), (root_ / "app").string(), false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->items().size(), 2u);
}

// With remote bases allowed the engine clones inside the sandbox: git runs,
// writes only to the build's private temporary directory, and the clone is
// gone afterwards.
TEST_F(BuildTest, RemoteBaseClonesInsideTheSandbox) {
  const fs::path repo = root_ / "repo";
  Write(repo / "base/kustomization.yaml", "resources:\n- cm.yaml\n");
  Write(repo / "base/cm.yaml", ConfigMap("remote"));
  const std::vector<std::string> git = {"git", "-C",         repo.string(), "-c", "user.email=t@t",
                                        "-c",  "user.name=t"};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"init", "-q", "-b", "main"}, {"add", "."}, {"commit", "-qm", "init"}}) {
    platform::process::Command cmd;
    cmd.argv = git;
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto run = platform::process::Run(Context::Background(), cmd);
    ASSERT_TRUE(run.ok() && run->Succeeded())
        << args[0] << ": " << (run.ok() ? run->err : run.error().text());
  }
  Write(root_ / "app/kustomization.yaml",
        "resources:\n- file://" + repo.string() + "//base?ref=main\n");
  const fs::path tmp = base_ / "tmp";
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  auto r = SecureBuild(Context::Background(), root_.string(), (root_ / "app").string(), true);
  unsetenv("TMPDIR");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->items().size(), 1u);
  EXPECT_EQ(r->items()[0].object["metadata"]["name"], "remote");
  EXPECT_TRUE(fs::is_empty(tmp));
  // The same kustomization without remote bases is refused.
  auto refused =
      SecureBuild(Context::Background(), root_.string(), (root_ / "app").string(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("remote bases are disabled"), std::string::npos);
}

TEST_F(BuildTest, EngineErrorsAreReported) {
  Write(root_ / "app/kustomization.yaml", "resources:\n- missing.yaml\n");
  auto r = SecureBuild(Context::Background(), root_.string(), (root_ / "app").string(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("missing.yaml"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("command failed"), std::string::npos) << r.error().text();

  // An error of several lines comes framed differently; only its text stays.
  Write(root_ / "app/kustomization.yaml", "patches:\n- path: p.yaml\n  patch: x\n");
  r = SecureBuild(Context::Background(), root_.string(), (root_ / "app").string(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "trouble configuring builtin PatchTransformer with config: `\npatch: x\npath: "
            "p.yaml\n`: patch and path can't be set at the same time\npatch: x\npath: p.yaml");
}

TEST_F(BuildTest, RootUnderTheClonePrefixIsRefused) {
  const fs::path tmp = base_ / "tmp";
  fs::create_directories(tmp / "kustomize-x");
  setenv("TMPDIR", tmp.c_str(), 1);
  auto r = SecureBuild(Context::Background(), (tmp / "kustomize-x").string(),
                       (tmp / "kustomize-x").string(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "root '" + (tmp / "kustomize-x").string() +
                                  "' cannot be prefixed with '" + fs::canonical(tmp).string() +
                                  "/kustomize-'");
  setenv("TMPDIR", (base_ / "nope").c_str(), 1);
  r = SecureBuild(Context::Background(), root_.string(), root_.string(), true);
  EXPECT_FALSE(r.ok());
  unsetenv("TMPDIR");
}

TEST_F(BuildTest, ExpiredDeadlineEndsTheBuild) {
  // A build that holds the lock while another waits with a short deadline.
  Write(root_ / "app/kustomization.yaml", "resources:\n- cm.yaml\n");
  Write(root_ / "app/cm.yaml", ConfigMap("a"));
  auto expired = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(0));
  auto r = SecureBuild(expired.ctx, root_.string(), (root_ / "app").string(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(platform::core::ErrorKind::kDeadlineExceeded)) << r.error().text();
}

TEST_F(BuildTest, ConcurrentBuildsAllSucceed) {
  Write(root_ / "app/kustomization.yaml", "resources:\n- cm.yaml\n");
  Write(root_ / "app/cm.yaml", ConfigMap("a"));
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = SecureBuild(Context::Background(), root_.string(), (root_ / "app").string(), false);
      if (r.ok() && r->items().size() == 1) ++ok;
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 4);
}

class NoObjects : public ObjectReader {
 public:
  platform::core::Result<Json> Get(const Context&, std::string_view, const std::string&,
                                   const std::string& name) override {
    return Error::New(name + " not found", platform::core::ErrorKind::kNotFound);
  }
};

// The engine renders the quoted source scalar plain, so the substituted
// value takes its YAML type: Z=on becomes true, N=3 becomes 3.
TEST_F(BuildTest, SubstitutionWorksOnTheEnginesText) {
  Write(root_ / "app/kustomization.yaml", "resources:\n- cm.yaml\n- dep.yaml\n");
  Write(root_ / "app/cm.yaml", ConfigMap("c", "data:\n  q: '${Z}'\n  s: \"${Z}\"\n"));
  Write(root_ / "app/dep.yaml",
        "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n  replicas: ${N}\n");
  auto built = SecureBuild(Context::Background(), root_.string(), (root_ / "app").string(), false);
  ASSERT_TRUE(built.ok()) << built.error().text();
  Json ks = Json::parse(
      R"({"metadata":{"namespace":"apps"},"spec":{"postBuild":{"substitute":{"Z":"on","N":"3"}}}})");
  NoObjects reader;
  std::vector<Json> out;
  for (const auto& r : built->items()) {
    auto s = SubstituteVariables(Context::Background(), reader, ks, r);
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_TRUE(s->has_value());
    out.push_back((*s)->object);
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["data"]["q"], true);
  EXPECT_EQ(out[0]["data"]["s"], true);
  EXPECT_EQ(out[1]["spec"]["replicas"], 3);
}

TEST(Sandbox, IsAvailableHere) {
  // CI machines are of the same kind as the development ones: a sandbox must exist.
  EXPECT_NE(DetectSandbox(), SandboxKind::kNone);
}

TEST(EngineError, BothFormats) {
  std::vector<std::string> w;
  EXPECT_EQ(
      EngineError(
          "Flag --reorder has been deprecated, use x\nerror: accumulating resources: boom\n", &w),
      "accumulating resources: boom");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(
      EngineError(
          "E1217 10:00:00.000000   123 run.go:72] \"command failed\" err=\"a \\\"q\\\"\\nb\"\n",
          nullptr),
      "a \"q\"\nb");
  w.clear();
  EXPECT_EQ(EngineError("E1217 10:00:00.000000   123 run.go:72] \"command failed\" err=<\n"
                        "\tfirst line\n\t\tindented\n\t\n\tlast\n >\nafter\n",
                        &w),
            "first line\n\tindented\n\nlast");
  EXPECT_EQ(w, std::vector<std::string>{"after"});
}

TEST(EngineFailure, PanicSignalAndConfinement) {
  EXPECT_EQ(EngineFailure(2, 0, "panic: runtime error: index out of range\n\ngoroutine 1\n", "/r",
                          nullptr)
                .text(),
            "recovered from kustomize build panic: runtime error: index out of range");
  EXPECT_EQ(EngineFailure(-1, 9, "", "/r", nullptr).text(), "kustomize build ended by signal 9");
  EXPECT_EQ(EngineFailure(
                1, 0, "error: failed to run 'git fetch https://bot:s3cr3t@example.invalid/r.git'\n",
                "/r", nullptr)
                .text(),
            "failed to run 'git fetch https://xxxxx@example.invalid/r.git'");
  EXPECT_EQ(
      EngineFailure(1, 0, "error: accumulating resources: open /etc/passwd: permission denied\n",
                    "/r", nullptr)
          .text(),
      "accumulating resources: fs-security-constraint read /etc/passwd: path '/etc/passwd' is "
      "not in or below '/r'");
}

TEST(EngineVersion, IsFive) {
  auto v = EngineVersion("kubectl");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->rfind("v5.", 0), 0u) << *v;
}

TEST_F(BuildTest, EngineVersionRunsThePathAsItIs) {
  // A path with shell syntax in it names one program and runs nothing else.
  const fs::path engine = base_ / "kube ctl; touch injected";
  Write(engine, "#!/bin/sh\necho '{\"kustomizeVersion\": \"v5.9.9\"}'\n");
  fs::permissions(engine, fs::perms::owner_all);
  auto v = EngineVersion(engine.string());
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, "v5.9.9");
  EXPECT_FALSE(fs::exists("injected"));
  EXPECT_FALSE(fs::exists(base_ / "injected"));
}

TEST(BuiltResources, ReplaceByIdentity) {
  auto r = ParseBuildOutput(
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n  namespace: x\n---\n"
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: a\n  namespace: x\n");
  ASSERT_TRUE(r.ok());
  Json d = r->items()[1].object;
  d["spec"] = Json::parse(R"({"replicas":2})");
  EXPECT_TRUE(r->Replace(d));
  EXPECT_EQ(r->items()[1].object["spec"]["replicas"], 2);
  EXPECT_EQ(r->items()[0].object.contains("spec"), false);
  EXPECT_NE(r->AsYaml().find("replicas: 2"), std::string::npos);
  d["metadata"]["name"] = "other";
  EXPECT_FALSE(r->Replace(d));
}

TEST(ParseBuildOutput, KeepsEachDocumentsText) {
  auto r = ParseBuildOutput("a: 1\nb: x\n---\nc: ${X}\n");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->items().size(), 2u);
  EXPECT_EQ(r->items()[0].raw, "a: 1\nb: x\n");
  EXPECT_EQ(r->items()[1].raw, "c: ${X}\n");
  EXPECT_EQ(r->items()[1].object["c"], "${X}");
}

}  // namespace
}  // namespace pkg::kustomize
