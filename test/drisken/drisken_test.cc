// Runs the drisken program against a development cluster and Debian's
// docker-registry (plain, and TLS with htpasswd), with tags pushed by
// skopeo, and checks with kubectl what a user sees: status, events, exit
// statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/core/base64.h"
#include "platform/http/testing/test_ca.h"
#include "platform/json/json.h"
#include "platform/oci/testing/registry.h"
#include "test/testing/kubectl.h"
#include "test/testing/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::oci::testing::FreePort;
using platform::oci::testing::MustRun;
using platform::oci::testing::WaitForPort;
using test::testing::Binary;
using test::testing::Process;
using test::testing::Ran;
using Json = platform::json::Json;

// A docker-registry on a fixed loopback port and storage, so that it can be
// stopped and started again at the same address.
class Registry {
 public:
  // `extra` is pasted right after the `addr` line, so its indentation decides where it lands:
  // lines starting with two spaces stay inside `http:`, as the `tls:` block does, and an
  // unindented line opens a new top-level section, as `auth:` does.
  Registry(const fs::path& dir, std::string extra) : dir_(dir), port_(FreePort()) {
    fs::create_directories(dir / "storage");
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before Start() launches the server that reads it.
    std::ofstream(dir / "config.yml")
        << "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: "
        << (dir / "storage").string() << "\nhttp:\n  addr: " << host() << "\n"
        << extra;
    Start();
  }
  // Can be called again after Stop(): port, configuration and storage are unchanged, so tags
  // pushed earlier are served again. A registry that does not come up is recorded as a failure,
  // but the caller carries on.
  void Start() {
    proc_ =
        std::make_unique<Process>(std::vector<std::string>{"/usr/bin/env", "docker-registry",
                                                           "serve", (dir_ / "config.yml").string()},
                                  std::vector<std::string>{}, dir_.string(), "registry");
    if (!WaitForPort(port_)) ADD_FAILURE() << "docker-registry did not start";
  }
  // Needs a running process, since proc_ is null after an earlier Stop(). Waiting for the exit
  // before dropping the process gives the registry up to ten seconds to end by itself.
  void Stop() {
    proc_->Signal(SIGTERM);
    proc_->Wait(10s);
    proc_.reset();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Adds tags that name the manifest of `existing` straight in the storage,
  // as many as wanted without a push each.
  void Seed(const std::string& repo, const std::string& existing,
            const std::vector<std::string>& tags) {
    fs::path base = dir_ / "storage/docker/registry/v2/repositories" / repo / "_manifests/tags";
    // The registry stores a tag as a small file holding the digest of its manifest, so a copy of
    // that file under another name is another tag for the same manifest. `existing` must already
    // have been pushed to `repo`.
    std::string link = test::testing::ReadFile((base / existing / "current/link").string());
    for (const auto& t : tags) {
      fs::create_directories(base / t / "current");
      std::ofstream(base / t / "current/link") << link;
    }
  }

 private:
  fs::path dir_;
  int port_;
  std::unique_ptr<Process> proc_;
};

// The cluster, the two registries and the drisken process are started once and shared by the tests
// of this suite. Each test therefore keeps to its own namespaces and repository path, and one that
// stops a shared process has to start it again.
class DriskenTest : public ::testing::Test {
 protected:
  // Returns early with the pointers still null when a tool is missing; SetUp() then skips each
  // test and TearDownTestSuite() deletes null pointers, which does nothing. The order matters:
  // drisken needs the directory and the kubeconfig, so it comes last.
  static void SetUpTestSuite() {
    if (!Available()) return;
    dir_ = new std::string(fs::temp_directory_path() / ("drisken-e2e-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    cluster_ = new test::testing::Cluster;
    cluster_->Start(*dir_, "devcluster", {"--crd-dir", std::string(QV_SOURCE_DIR) + "/config/crd"});
    kubectl_ = new test::testing::Kubectl(cluster_->kubeconfig, *dir_);
    layout_ = new fs::path(platform::oci::testing::MakeLayout(fs::path(*dir_) / "layout"));

    plain_ = new Registry(fs::path(*dir_) / "plain", "");
    auto ca = platform::http::testing::TestCA::Create();
    ASSERT_TRUE(ca.ok());
    auto server = ca->Issue({.common_name = "registry", .ips = {"127.0.0.1"}});
    ASSERT_TRUE(server.ok());
    ca_pem_ = new std::string(ca->cert_pem());
    fs::path tls = fs::path(*dir_) / "tls";
    fs::create_directories(tls);
    std::ofstream(tls / "server.pem") << server->cert_pem;
    std::ofstream(tls / "server.key") << server->key_pem;
    // -B selects bcrypt, the hash that docker-registry accepts in this file, and -n prints the
    // entry instead of writing a file.
    std::ofstream(tls / "htpasswd") << MustRun({"htpasswd", "-Bbn", "alice", "s3cret"}).out;
    secure_ = new Registry(fs::path(*dir_) / "secure",
                           "  tls:\n    certificate: " + (tls / "server.pem").string() +
                               "\n    key: " + (tls / "server.key").string() +
                               "\nauth:\n  htpasswd:\n    realm: test\n    path: " +
                               (tls / "htpasswd").string() + "\n");
    drisken_ = StartDrisken("drisken", {});
    // Tests start only once the controllers are running, so their own timeouts do not have to
    // cover the program's start.
    ASSERT_TRUE(drisken_->WaitForLog("Starting workers", 30s)) << drisken_->Err();
  }
  // drisken goes first, while the cluster and registries it talks to still exist. The directory is
  // removed after the processes working in it are gone, and its name is freed after that.
  static void TearDownTestSuite() {
    delete drisken_;
    delete plain_;
    delete secure_;
    delete cluster_;
    delete kubectl_;
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    delete layout_;
    delete ca_pem_;
  }
  static bool Available() {
    return platform::oci::testing::HaveTools({"docker-registry", "skopeo", "htpasswd", "kubectl"});
  }
  // Skipping here keeps the test body from running, which it must not do without the tools because
  // it would dereference the null shared pointers.
  void SetUp() override {
    if (!Available()) GTEST_SKIP() << "docker-registry, skopeo, htpasswd or kubectl missing";
  }

  // Returns a process that the caller owns. Port 0 lets several instances run side by side. An
  // empty `storage` selects the suite's `db` directory, so a process started later finds the tag
  // lists of the one before it.
  static Process* StartDrisken(const std::string& name, std::vector<std::string> flags,
                               const std::string& storage = "") {
    std::vector<std::string> argv = {
        Binary("drisken/drisken"),
        "--metrics-addr=127.0.0.1:0",
        "--health-addr=127.0.0.1:0",
        "--storage-path=" + (storage.empty() ? *dir_ + "/db" : storage),
        "--min-retry-delay=200ms",
        "--max-retry-delay=2s"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // The blank proxy variables keep requests to the loopback registries from being sent to a
    // proxy configured on the machine running the test.
    return new Process(argv,
                       {"KUBECONFIG=" + cluster_->kubeconfig,
                        "http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY="},
                       *dir_, name);
  }

  // Gives status, reason and message of the Ready condition joined by slashes, as in
  // "True/Succeeded/...", so one string comparison checks the three together.
  static std::string Ready(const std::string& what, const std::string& ns) {
    return kubectl_->Ready(what, ns, "/");
  }
  static bool Eventually(const std::function<bool()>& check, std::chrono::seconds timeout = 30s) {
    return test::testing::Eventually(check, timeout);
  }
  // Waits until `what` reads `want`; the last reading is in `last`.
  static bool WaitFor(const std::function<std::string()>& read, const std::string& want,
                      std::string* last, std::chrono::seconds timeout = 30s) {
    return Eventually([&] { return (*last = read()) == want; }, timeout);
  }
  // `labels` is pasted on one line and so must be a YAML flow mapping, such as "{team: a}"; the
  // default "{}" sets none.
  static void Namespace(const std::string& name, const std::string& labels = "{}") {
    kubectl_->Apply("apiVersion: v1\nkind: Namespace\nmetadata:\n  name: " + name +
                    "\n  labels: " + labels + "\n");
  }
  // `creds` has the form "user:password" and stays empty for the registry without authentication.
  static void Push(Registry& r, const std::string& repo_tag, const std::string& creds = "") {
    platform::oci::testing::Push(*layout_, r.host() + "/" + repo_tag, false, creds);
  }
  // `extra` continues `spec:`, so its lines need two leading spaces. With the interval at one
  // hour, no periodic rescan falls into a test's run; a test that wants one calls
  // RequestReconcile(). Applying the same name again updates the existing object.
  static void Repository(const std::string& ns, const std::string& name, const std::string& image,
                         const std::string& extra = "") {
    kubectl_->Apply(
        "apiVersion: image.belzin/v1\nkind: ImageRepository\nmetadata:\n  name: " + name +
        "\n  namespace: " + ns + "\nspec:\n  image: " + image + "\n  interval: 1h\n" + extra);
  }
  // `policy` goes under `policy:` with four leading spaces and must end in a newline, because
  // `extra` follows it directly with two spaces as further fields of `spec:`.
  static void Policy(const std::string& ns, const std::string& name, const std::string& repo,
                     const std::string& policy, const std::string& extra = "") {
    kubectl_->Apply("apiVersion: image.belzin/v1\nkind: ImagePolicy\nmetadata:\n  name: " + name +
                    "\n  namespace: " + ns + "\nspec:\n  imageRepositoryRef:\n    name: " + repo +
                    "\n  policy:\n" + policy + extra);
  }
  // The counter is shared by the whole run, giving req-1, req-2 and so on. Writing the same value
  // twice would leave the object unchanged and ask for nothing. A failed assertion returns from
  // this helper alone, not from the calling test.
  static void RequestReconcile(const std::string& what, const std::string& ns) {
    static int n = 0;
    Ran r = kubectl_->Run({"annotate", "--overwrite", what, "-n", ns,
                           "reconcile.quarvel/requestedAt=req-" + std::to_string(++n)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Gives one line per event as type/reason/message. Callers search for a substring, since other
  // events about the same object may stand before or after it.
  static std::string Events(const std::string& ns, const std::string& name) {
    Ran r = kubectl_->Run({"get", "events", "-n", ns, "--field-selector",
                           "involvedObject.name=" + name, "-o",
                           "jsonpath={range .items[*]}{.type}/{.reason}/{.message}{\"\\n\"}{end}"});
    return r.out;
  }

  // These stay null until SetUpTestSuite() fills them, which makes the deletes in
  // TearDownTestSuite() valid after an early return.
  static inline std::string* dir_ = nullptr;
  static inline test::testing::Cluster* cluster_ = nullptr;
  static inline test::testing::Kubectl* kubectl_ = nullptr;
  static inline fs::path* layout_ = nullptr;
  static inline Registry* plain_ = nullptr;
  static inline Registry* secure_ = nullptr;
  static inline std::string* ca_pem_ = nullptr;
  static inline Process* drisken_ = nullptr;
};

// The tags are seeded before the ImageRepository exists, so the first scan already sees the full
// set and the hourly interval does not matter.
TEST_F(DriskenTest, ScansRepositoryAndSelectsByPolicy) {
  Namespace("scan");
  Push(*plain_, "team/app:1.0.0");
  plain_->Seed("team/app", "1.0.0",
               {"1.2.0", "2.0.0-rc.1", "v1.1.0", "main-5-a", "main-10-b", "20", "3", "x.sig"});
  Repository("scan", "app", plain_->host() + "/team/app");
  std::string last;
  // The registry holds nine tags, 1.0.0 and the eight seeded ones. The default exclusion drops
  // x.sig, which leaves 8.
  ASSERT_TRUE(WaitFor(
      [] {
        return kubectl_->Get("imagerepository/app", "scan", "{.status.lastScanResult.tagCount}");
      },
      "8", &last))
      << last << drisken_->Err();
  const std::string revision =
      kubectl_->Get("imagerepository/app", "scan", "{.status.lastScanResult.revision}");
  EXPECT_EQ(Ready("imagerepository/app", "scan"),
            "True/Succeeded/successful scan: found 8 tags with checksum " + revision);
  EXPECT_EQ(kubectl_->Get("imagerepository/app", "scan", "{.status.canonicalImageName}"),
            plain_->host() + "/team/app");
  // The object has been applied once and its spec never changed, so its generation is still 1.
  EXPECT_EQ(kubectl_->Get("imagerepository/app", "scan", "{.status.observedGeneration}"), "1");
  // The latest tags are in descending string order: "v" sorts after "m", and both sort after the
  // digits, so v1.1.0 leads although it is not the highest version.
  EXPECT_EQ(kubectl_->Get("imagerepository/app", "scan", "{.status.lastScanResult.latestTags[0]}"),
            "v1.1.0");

  struct Case {
    std::string name, policy, extra, want_tag;
  };
  // In string order the tags run 1.0.0, 1.2.0, 2.0.0-rc.1, 20, 3, main-10-b, main-5-a, v1.1.0;
  // `desc` selects the first and the default the last. The semver-pre case also shows that 20 and
  // 3 do not count as versions, or they would beat 2.0.0-rc.1. As numbers 20 beats 3, and in the
  // extract case 10 beats 5, where string order would choose 3 and main-5-a. The result is the
  // full tag, not the extracted number.
  const std::vector<Case> cases = {
      {"semver", "    semver:\n      range: '>=1.0.0 <2.0.0'\n", "", "1.2.0"},
      {"semver-pre", "    semver:\n      range: '>=2.0.0-0'\n", "", "2.0.0-rc.1"},
      {"alpha-desc", "    alphabetical:\n      order: desc\n", "", "1.0.0"},
      {"alpha-asc", "    alphabetical: {}\n", "", "v1.1.0"},
      {"numerical", "    numerical:\n      order: asc\n",
       "  filterTags:\n    pattern: '^[0-9]+$'\n", "20"},
      {"extract", "    numerical: {}\n",
       "  filterTags:\n    pattern: '^main-(?P<n>[0-9]+)'\n    extract: '$n'\n", "main-10-b"},
  };
  // The policies are created together before the first wait, so they resolve side by side instead
  // of one after another.
  for (const auto& c : cases) Policy("scan", c.name, "app", c.policy, c.extra);
  for (const auto& c : cases) {
    EXPECT_TRUE(WaitFor(
        [&] { return kubectl_->Get("imagepolicy/" + c.name, "scan", "{.status.latestRef.tag}"); },
        c.want_tag, &last))
        << c.name << ": " << last << " " << Ready("imagepolicy/" + c.name, "scan");
    EXPECT_EQ(Ready("imagepolicy/" + c.name, "scan"), "True/Succeeded/Latest image tag for " +
                                                          plain_->host() +
                                                          "/team/app resolved to " + c.want_tag)
        << c.name;
    EXPECT_EQ(kubectl_->Get("imagepolicy/" + c.name, "scan", "{.status.latestRef.name}"),
              plain_->host() + "/team/app");
  }

  // Digest reflection: the published digest is the manifest's.
  Policy("scan", "digest", "app", "    semver:\n      range: '1.2.x'\n",
         "  digestReflectionPolicy: Always\n  interval: 1h\n");
  // skopeo reads the digest from the registry independently of drisken. Seed() linked 1.2.0 to the
  // manifest of 1.0.0, so both tags have this digest.
  const std::string digest =
      platform::oci::testing::SkopeoDigest(plain_->host() + "/team/app:1.2.0");
  EXPECT_TRUE(WaitFor(
      [] { return kubectl_->Get("imagepolicy/digest", "scan", "{.status.latestRef.digest}"); },
      digest, &last))
      << last << " " << Ready("imagepolicy/digest", "scan");
  EXPECT_EQ(Ready("imagepolicy/digest", "scan"),
            "True/Succeeded/Latest image tag for " + plain_->host() +
                "/team/app resolved to 1.2.0 with digest " + digest);

  // "Always" needs an interval.
  Policy("scan", "no-interval", "app", "    semver:\n      range: '1.2.x'\n",
         "  digestReflectionPolicy: Always\n");
  EXPECT_TRUE(WaitFor([] { return Ready("imagepolicy/no-interval", "scan"); },
                      "False/IntervalNotConfigured/spec.interval must be set when "
                      "spec.digestReflectionPolicy is set to 'Always'",
                      &last))
      << last;

  // A rescan that finds the same tags is reported as a trace event.
  RequestReconcile("imagerepository/app", "scan");
  // The hour set by Repository() appears in the message as 1h0m0s.
  EXPECT_TRUE(Eventually([] {
    return Events("scan", "app")
               .find("Normal/Succeeded/tags did not change, next scan in 1h0m0s") !=
           std::string::npos;
  })) << Events("scan", "app");

  // Invalid policy stalls.
  Policy("scan", "bad", "app", "    alphabetical:\n      order: desc\n",
         "  filterTags:\n    pattern: '('\n");
  // The pattern is an unclosed group and cannot compile. The reason is read from the Stalled
  // condition, which Ready() does not show.
  EXPECT_TRUE(Eventually([] {
    return kubectl_->Get("imagepolicy/bad", "scan",
                         "{.status.conditions[?(@.type==\"Stalled\")].reason}") == "InvalidPolicy";
  }));
}

// Two repositories watch one image, `app` hourly and `fast` every two seconds. A new tag must
// reach `fast` by itself but `app` only through a request, and the policy on `app` must then
// follow.
TEST_F(DriskenTest, NewTagsFoundOnRequestAndOnInterval) {
  Namespace("newtags");
  Push(*plain_, "newtags/app:1.0.0");
  Repository("newtags", "app", plain_->host() + "/newtags/app");
  Repository("newtags", "fast", plain_->host() + "/newtags/app", "");
  // Repository() always writes an interval of 1h, so `fast` is applied a second time here to
  // shorten it to 2s.
  kubectl_->Apply(
      "apiVersion: image.belzin/v1\nkind: ImageRepository\nmetadata:\n  name: fast\n"
      "  namespace: newtags\nspec:\n  image: " +
      plain_->host() + "/newtags/app\n  interval: 2s\n");
  Policy("newtags", "latest", "app", "    semver:\n      range: '>=1.0.0'\n");
  std::string last;
  // The policy has to settle on 1.0.0 before the next tag is added, because the message checked at
  // the end names that tag as the previous one.
  ASSERT_TRUE(WaitFor(
      [] { return kubectl_->Get("imagepolicy/latest", "newtags", "{.status.latestRef.tag}"); },
      "1.0.0", &last))
      << last;
  plain_->Seed("newtags/app", "1.0.0", {"1.1.0"});
  // The hourly repository sees the new tag only when asked.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(kubectl_->Get("imagerepository/app", "newtags", "{.status.lastScanResult.tagCount}"),
            "1");
  // Ten seconds leave room for several of the two-second intervals.
  EXPECT_TRUE(WaitFor(
      [] {
        return kubectl_->Get("imagerepository/fast", "newtags",
                             "{.status.lastScanResult.tagCount}");
      },
      "2", &last, 10s))
      << last;
  RequestReconcile("imagerepository/app", "newtags");
  EXPECT_TRUE(WaitFor(
      [] {
        return kubectl_->Get("imagerepository/app", "newtags", "{.status.lastScanResult.tagCount}");
      },
      "2", &last))
      << last;
  // Searching backwards from position 0 tests for a prefix. The number after "req-" depends on how
  // many requests earlier tests made, so it is not compared.
  EXPECT_EQ(kubectl_->Get("imagerepository/app", "newtags", "{.status.lastHandledReconcileAt}")
                .rfind("req-", 0),
            0u);
  EXPECT_TRUE(WaitFor(
      [] { return kubectl_->Get("imagepolicy/latest", "newtags", "{.status.latestRef.tag}"); },
      "1.1.0", &last))
      << last;
  // The previous image is given with its full name and tag, while the new one is given as name,
  // then tag.
  const std::string want = "Latest image tag for " + plain_->host() +
                           "/newtags/app resolved to 1.1.0 (previously " + plain_->host() +
                           "/newtags/app:1.0.0)";
  EXPECT_EQ(Ready("imagepolicy/latest", "newtags"), "True/Succeeded/" + want);
  EXPECT_TRUE(Eventually([&] {
    return Events("newtags", "latest").find("Normal/Succeeded/" + want) != std::string::npos;
  })) << Events("newtags", "latest");
}

// The registry holds 1.0.0, 1.0.0.sig, dev-1 and dev-2. The default list drops the .sig tag and
// leaves 3. A list in the spec replaces the default instead of adding to it: '^dev-' drops two
// tags but keeps 1.0.0.sig, which leaves 2, where a merged list would leave 1.
TEST_F(DriskenTest, ExclusionList) {
  Namespace("excl");
  Push(*plain_, "excl/app:1.0.0");
  plain_->Seed("excl/app", "1.0.0", {"1.0.0.sig", "dev-1", "dev-2"});
  Repository("excl", "default", plain_->host() + "/excl/app");
  Repository("excl", "own", plain_->host() + "/excl/app", "  exclusionList:\n  - '^dev-'\n");
  std::string last;
  EXPECT_TRUE(WaitFor(
      [] {
        return kubectl_->Get("imagerepository/default", "excl",
                             "{.status.lastScanResult.tagCount}");
      },
      "3", &last))
      << last;
  EXPECT_TRUE(WaitFor(
      [] {
        return kubectl_->Get("imagerepository/own", "excl", "{.status.lastScanResult.tagCount}");
      },
      "2", &last))
      << last;
  EXPECT_EQ(kubectl_->Get("imagerepository/own", "excl", "{.status.observedExclusionList}"),
            "[\"^dev-\"]");
  // A pattern that does not compile fails the scan.
  Repository("excl", "own", plain_->host() + "/excl/app", "  exclusionList:\n  - '('\n");
  // Only the start is compared, up to the offending pattern "(" and its colon; what follows is the
  // text of the regular expression error.
  EXPECT_TRUE(Eventually([] {
    return Ready("imagerepository/own", "excl")
               .rfind("False/ReadOperationFailed/scan failed: failed to compile regex (: ", 0) == 0;
  })) << Ready("imagerepository/own", "excl");
}

// `open` admits namespaces labelled team=a, while `closed` has no `accessFrom` at all. The three
// policies cover a matching label, a label that does not match, and a repository that grants
// nothing, which refuses even team-a.
TEST_F(DriskenTest, CrossNamespaceAccess) {
  Namespace("repos");
  Namespace("team-a", "{team: a}");
  Namespace("team-b", "{team: b}");
  Push(*plain_, "shared/app:1.0.0");
  Repository("repos", "open", plain_->host() + "/shared/app",
             "  accessFrom:\n    namespaceSelectors:\n    - matchLabels:\n        team: a\n");
  Repository("repos", "closed", plain_->host() + "/shared/app");
  std::string last;
  ASSERT_TRUE(WaitFor(
      [] {
        return kubectl_->Get("imagerepository/open", "repos", "{.status.lastScanResult.tagCount}");
      },
      "1", &last))
      << last;
  // Policy() writes just a name into `imageRepositoryRef`, which means the policy's own namespace;
  // this variant adds `namespace: repos` to point elsewhere.
  auto cross = [](const std::string& ns, const std::string& name, const std::string& repo) {
    kubectl_->Apply("apiVersion: image.belzin/v1\nkind: ImagePolicy\nmetadata:\n  name: " + name +
                    "\n  namespace: " + ns + "\nspec:\n  imageRepositoryRef:\n    name: " + repo +
                    "\n    namespace: repos\n  policy:\n    semver:\n      range: '>=1.0.0'\n");
  };
  cross("team-a", "allowed", "open");
  cross("team-b", "refused", "open");
  cross("team-a", "no-acl", "closed");
  EXPECT_TRUE(WaitFor(
      [] { return kubectl_->Get("imagepolicy/allowed", "team-a", "{.status.latestRef.tag}"); },
      "1.0.0", &last))
      << last;
  EXPECT_TRUE(
      WaitFor([] { return Ready("imagepolicy/refused", "team-b"); },
              "False/AccessDenied/failed to get the referred ImageRepository: access denied: "
              "'repos/open' can't be accessed due to ACL labels mismatch on namespace 'team-b'",
              &last))
      << last;
  EXPECT_TRUE(
      WaitFor([] { return Ready("imagepolicy/no-acl", "team-a"); },
              "False/AccessDenied/failed to get the referred ImageRepository: access denied: "
              "'repos/closed' can't be accessed due to missing ACL labels on 'accessFrom'",
              &last))
      << last;
}

// The first half refers to a repository that is never created. The second takes a registry away
// after one good scan and brings it back.
TEST_F(DriskenTest, MissingRepositoryAndRegistryDown) {
  Namespace("down");
  Policy("down", "orphan", "nothing", "    semver:\n      range: '>=1.0.0'\n");
  std::string last;
  // The message goes on with the detail of the failed lookup, so just its beginning is compared.
  EXPECT_TRUE(Eventually([&] {
    last = Ready("imagepolicy/orphan", "down");
    return last.rfind(
               "False/DependencyNotReady/failed to get the referred ImageRepository: "
               "referenced ImageRepository does not exist: ",
               0) == 0;
  })) << last;

  // This test uses a registry of its own, so stopping it does not disturb tests that rely on
  // plain_.
  Registry flaky(fs::path(*dir_) / "flaky", "");
  platform::oci::testing::Push(*layout_, flaky.host() + "/down/app:1.0.0", false);
  Repository("down", "app", flaky.host() + "/down/app");
  ASSERT_TRUE(WaitFor(
      [] {
        return kubectl_->Get("imagerepository/app", "down", "{.status.lastScanResult.tagCount}");
      },
      "1", &last))
      << last;
  flaky.Stop();
  // Without this request the outage would go unnoticed until the hourly scan.
  RequestReconcile("imagerepository/app", "down");
  EXPECT_TRUE(Eventually([&] {
    last = Ready("imagerepository/app", "down");
    return last.rfind("False/ReadOperationFailed/scan failed: ", 0) == 0;
  })) << last;
  // A failed scan leaves the last good result in place, so the count is still 1 and not 0 or
  // empty.
  EXPECT_EQ(kubectl_->Get("imagerepository/app", "down", "{.status.lastScanResult.tagCount}"), "1");
  flaky.Start();
  // Retried with back-off until the registry answers again.
  EXPECT_TRUE(Eventually([&] {
    last = Ready("imagerepository/app", "down");
    return last.rfind("True/Succeeded/", 0) == 0;
  })) << last;
}

// Both repositories trust the test CA and differ just in the pull secret. The failure of
// `anonymous` therefore comes from the missing credentials and not from TLS.
TEST_F(DriskenTest, CredentialsFromPullSecret) {
  Namespace("private");
  Push(*secure_, "private/app:1.0.0", "alice:s3cret");
  const std::string auth = platform::core::Base64Encode("alice:s3cret");
  // Docker's configuration format keys credentials by registry, so the key has to equal the host
  // and port used in `spec.image`; `auth` is the base64 form of "user:password".
  Json config = {{"auths", {{secure_->host(), {{"auth", auth}}}}}};
  Json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "pull"}, {"namespace", "private"}}},
                 {"type", "kubernetes.io/dockerconfigjson"},
                 {"stringData", {{".dockerconfigjson", config.dump()}}}};
  // JSON is valid YAML, so the dumped object can be applied like the text manifests. `stringData`
  // takes plain text and leaves the base64 encoding to the API server.
  kubectl_->Apply(secret.dump());
  Json ca = {{"apiVersion", "v1"},
             {"kind", "Secret"},
             {"metadata", {{"name", "ca"}, {"namespace", "private"}}},
             {"stringData", {{"ca.crt", *ca_pem_}}}};
  kubectl_->Apply(ca.dump());
  Repository("private", "anonymous", secure_->host() + "/private/app",
             "  certSecretRef:\n    name: ca\n");
  Repository("private", "app", secure_->host() + "/private/app",
             "  certSecretRef:\n    name: ca\n  secretRef:\n    name: pull\n");
  std::string last;
  EXPECT_TRUE(WaitFor(
      [] {
        return kubectl_->Get("imagerepository/app", "private", "{.status.lastScanResult.tagCount}");
      },
      "1", &last))
      << last << " " << Ready("imagerepository/app", "private");
  EXPECT_TRUE(Eventually([&] {
    last = Ready("imagerepository/anonymous", "private");
    return last.rfind("False/ReadOperationFailed/scan failed: ", 0) == 0;
  })) << last;
}

// Follows one repository through a scan, suspension, resumption and deletion.
TEST_F(DriskenTest, SuspendAndDeletion) {
  Namespace("life");
  Push(*plain_, "life/app:1.0.0");
  Repository("life", "app", plain_->host() + "/life/app");
  std::string last;
  ASSERT_TRUE(WaitFor(
      [] {
        return kubectl_->Get("imagerepository/app", "life", "{.status.lastScanResult.tagCount}");
      },
      "1", &last))
      << last;
  Repository("life", "app", plain_->host() + "/life/app", "  suspend: true\n");
  // The tag is added after the suspension is applied, so a count of 2 further down would reveal a
  // scan that should not have run.
  plain_->Seed("life/app", "1.0.0", {"1.1.0"});
  RequestReconcile("imagerepository/app", "life");
  // The request is echoed but nothing is scanned while suspended.
  EXPECT_TRUE(Eventually([] {
    return kubectl_->Get("imagerepository/app", "life", "{.status.lastHandledReconcileAt}")
               .rfind("req-", 0) == 0;
  }));
  // Gives a scan started by mistake time to show up in the status before the count is read.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(kubectl_->Get("imagerepository/app", "life", "{.status.lastScanResult.tagCount}"), "1");
  // Resuming does not replay the request handled while suspended; a new one
  // scans.
  Repository("life", "app", plain_->host() + "/life/app", "  suspend: false\n");
  RequestReconcile("imagerepository/app", "life");
  EXPECT_TRUE(WaitFor(
      [] {
        return kubectl_->Get("imagerepository/app", "life", "{.status.lastScanResult.tagCount}");
      },
      "2", &last))
      << last;

  // kubectl waits for the object to disappear, so a deletion that is held up for more than 30
  // seconds gives a nonzero status.
  Ran del = kubectl_->Run({"delete", "imagerepository/app", "-n", "life", "--timeout=30s"});
  EXPECT_EQ(del.status, 0) << del.err;
  // Getting an object that is gone fails, so a nonzero status is the expected outcome.
  EXPECT_NE(kubectl_->Run({"get", "imagerepository/app", "-n", "life"}).status, 0);
}

// Bytes of the files under a directory.
uint64_t DirBytes(const std::string& dir) {
  uint64_t sum = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) sum += e.file_size();
  }
  return sum;
}

// Rewrites a long tag list many times and checks that superseded copies do not pile up in the
// database.
TEST_F(DriskenTest, TagDatabaseStaysBoundedUnderChurn) {
  Namespace("churn");
  Push(*plain_, "churn/app:seed");
  std::vector<std::string> tags;
  // Most of these tags are eight characters long, like 1.0.1234, so 5000 of them take about 40 KB,
  // the size per scan assumed below.
  for (int i = 0; i < 5000; ++i) tags.push_back("1.0." + std::to_string(i));
  plain_->Seed("churn/app", "seed", tags);
  Repository("churn", "app", plain_->host() + "/churn/app");
  std::string last;
  ASSERT_TRUE(WaitFor(
      [] {
        return kubectl_->Get("imagerepository/app", "churn", "{.status.lastScanResult.tagCount}");
      },
      "5001", &last))
      << last;
  // Measured after the first scan, so the first full list is already part of the baseline and the
  // comparison covers only the growth from the rounds below.
  const uint64_t before = DirBytes(*dir_ + "/db");
  // Every scan stores a new list of about 40 KiB.
  uint64_t written = 0;
  for (int round = 0; round < 60; ++round) {
    plain_->Seed("churn/app", "seed", {"round-" + std::to_string(round)});
    RequestReconcile("imagerepository/app", "churn");
    // The first scan found 5000 tags plus "seed", 5001 in all, and each round adds one: round 0
    // expects 5002 and round 59 expects 5061. Waiting for the exact count makes each round a scan
    // of its own, so requests cannot merge into fewer writes.
    const std::string want = std::to_string(5002 + round);
    ASSERT_TRUE(WaitFor(
        [] {
          return kubectl_->Get("imagerepository/app", "churn", "{.status.lastScanResult.tagCount}");
        },
        want, &last))
        << last;
    written += 40 << 10;
  }
  const uint64_t after = DirBytes(*dir_ + "/db");
  RecordProperty("db_bytes", std::to_string(before) + " -> " + std::to_string(after));
  // Sixty rounds of 40 KiB come to 2400 KiB, so the directory may grow by less than 1200 KiB.
  // Keeping each old list would exceed that.
  EXPECT_LT(after, before + written / 2) << "before " << before << ", after " << after;
}

// The two instances compete for leadership in the namespace gc-only, each with its own storage.
// The suite's shared process runs without leader election and takes no part.
TEST_F(DriskenTest, CollectorRunsOnTheLeaderOnly) {
  Namespace("gc-only");
  std::vector<std::unique_ptr<Process>> instances;
  for (const char* name : {"elected-a", "elected-b"}) {
    std::vector<std::string> argv = {
        Binary("drisken/drisken"),     "--metrics-addr=127.0.0.1:0",
        "--health-addr=127.0.0.1:0",   "--storage-path=" + *dir_ + "/" + name,
        "--enable-leader-election",    "--gc-interval=1",
        "--watch-all-namespaces=false"};
    instances.push_back(std::make_unique<Process>(
        argv,
        std::vector<std::string>{"KUBECONFIG=" + cluster_->kubeconfig, "RUNTIME_NAMESPACE=gc-only"},
        *dir_, name));
  }
  // Tells by its log whether instance `i` has started the collector. The line stays in the log, so
  // this remains true after that instance stops.
  auto started = [&](int i) {
    return instances[i]->Err().find("starting tag database garbage collector") != std::string::npos;
  };
  EXPECT_TRUE(Eventually([&] { return started(0) || started(1); }));
  // The first check passes as soon as one collector starts; the pause gives the other instance
  // time to start one wrongly.
  std::this_thread::sleep_for(2s);
  // Two bools that differ mean that exactly one instance runs the collector.
  EXPECT_NE(started(0), started(1)) << instances[0]->Err() << instances[1]->Err();
  // The leader stops; the other instance takes over and starts its collector.
  const int leader = started(0) ? 0 : 1;
  instances[leader]->Signal(SIGTERM);
  EXPECT_EQ(instances[leader]->Wait(30s), 0);
  // The wait is longer than usual because leadership has to change hands before the remaining
  // instance starts its collector.
  EXPECT_TRUE(Eventually([&] { return started(1 - leader); }, 60s)) << instances[1 - leader]->Err();
}

// Replaces the shared drisken process while the registry is down, so both have to be running again
// for whatever test comes next.
TEST_F(DriskenTest, RestartKeepsTagListsAndStopsOnSigterm) {
  Namespace("restart");
  Push(*plain_, "restart/app:1.0.0");
  Repository("restart", "app", plain_->host() + "/restart/app");
  Policy("restart", "pick", "app", "    semver:\n      range: '>=1.0.0'\n");
  std::string last;
  ASSERT_TRUE(WaitFor(
      [] { return kubectl_->Get("imagepolicy/pick", "restart", "{.status.latestRef.tag}"); },
      "1.0.0", &last))
      << last;
  drisken_->Signal(SIGTERM);
  EXPECT_EQ(drisken_->Wait(30s), 0) << drisken_->Err();
  delete drisken_;
  // Cleared at once so that TearDownTestSuite() does not delete the old process a second time if
  // no new one gets assigned.
  drisken_ = nullptr;

  // The registry is gone, but a new policy is served from the stored list.
  plain_->Stop();
  // Without a `storage` argument the new process opens the same `db` directory as the one just
  // stopped, which this test depends on.
  drisken_ = StartDrisken("drisken-restarted", {});
  ASSERT_TRUE(drisken_->WaitForLog("Starting workers", 30s)) << drisken_->Err();
  // `pick` already carries its tag in its status, which would prove nothing. A policy created now
  // needs the tag list itself, and with the registry stopped that can only come from the database.
  Policy("restart", "after", "app", "    alphabetical: {}\n");
  EXPECT_TRUE(WaitFor(
      [] { return kubectl_->Get("imagepolicy/after", "restart", "{.status.latestRef.tag}"); },
      "1.0.0", &last))
      << last << " " << Ready("imagepolicy/after", "restart");
  plain_->Start();
}

// Runs the program to completion with a cluster of its own, so that the request log checked at the
// end holds nothing from other tests.
TEST(DriskenProgram, ExitStatuses) {
  const std::string dir = fs::temp_directory_path() / ("drisken-exit-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // A regular file where the last case expects a directory makes opening the database fail.
  std::ofstream(dir + "/file") << "x";
  test::testing::Cluster cluster;
  cluster.Start(dir, "devcluster", {});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 means that the command line could not be parsed, status 1 that parsing succeeded but
  // start-up failed. 65536 is one more than the largest uint16, 65535.
  const std::vector<Case> cases = {
      {{"--help"}, 0, "--gc-interval uint16"},
      {{"--bogus"}, 2, "unknown flag: --bogus"},
      {{"--gc-interval=65536"}, 2, "value out of range"},
      {{"--concurrent=x"}, 2, "invalid syntax"},
      {{"--feature-gates=Bogus=true", "--storage-path=" + dir + "/db"},
       1,
       "unable to load feature gates"},
      {{"--default-service-account=sa", "--storage-path=" + dir + "/db"},
       1,
       "invalid configuration"},
      {{"--storage-path=" + dir + "/file"}, 1, "failed to open the tag database"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> argv = {Binary("drisken/drisken")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, {"KUBECONFIG=" + cluster.kubeconfig}, dir, "exit-" + std::to_string(++n));
    EXPECT_EQ(p.Wait(20s), c.status) << c.args[0] << ": " << p.Err();
    // The text may be on either stream, so both are searched together.
    EXPECT_NE((p.Out() + p.Err()).find(c.err), std::string::npos) << c.args[0] << ": " << p.Err();
  }
  // None of them reached the API server.
  EXPECT_EQ(test::testing::ReadFile(cluster.request_log), "");
  // The cluster process is ended before the directory it works in is removed.
  cluster.proc.reset();
  fs::remove_all(dir);
}

}  // namespace

namespace {

// The flag applies to a whole process and the suite's shared one runs without it, so this test
// starts its own cluster and drisken. Neither the namespace `repos` nor the repository `r` is
// created: the AccessDenied reason shows that the reference is refused for crossing namespaces,
// not because the lookup found nothing.
TEST(DriskenProgram, NoCrossNamespaceRefs) {
  const std::string dir =
      fs::temp_directory_path() / ("drisken-nocross-" + std::to_string(getpid()));
  fs::create_directories(dir);
  test::testing::Cluster cluster;
  cluster.Start(dir, "devcluster", {"--crd-dir", std::string(QV_SOURCE_DIR) + "/config/crd"});
  Process drisken(
      {Binary("drisken/drisken"), "--metrics-addr=127.0.0.1:0", "--health-addr=127.0.0.1:0",
       "--storage-path=" + dir + "/db", "--no-cross-namespace-refs"},
      {"KUBECONFIG=" + cluster.kubeconfig}, dir, "drisken");
  ASSERT_TRUE(drisken.WaitForLog("Starting workers", 30s)) << drisken.Err();
  std::ofstream(dir + "/objects.yaml")
      << "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: apps\n---\n"
         "apiVersion: image.belzin/v1\nkind: ImagePolicy\nmetadata:\n  name: p\n"
         "  namespace: apps\nspec:\n  imageRepositoryRef:\n    name: r\n    namespace: repos\n"
         "  policy:\n    semver:\n      range: '>=1.0.0'\n";
  // Runs kubectl against this test's cluster and returns its standard output. A failed command is
  // not reported here; it shows up as output that never matches.
  auto kubectl = [&](std::vector<std::string> args) {
    static int n = 0;
    std::vector<std::string> argv = {"/usr/bin/env", "kubectl",
                                     "--kubeconfig=" + cluster.kubeconfig};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, {}, dir, "kubectl-" + std::to_string(++n));
    p.Wait(60s);
    return p.Out();
  };
  kubectl({"apply", "-f", dir + "/objects.yaml"});
  const std::string want =
      "False/AccessDenied/failed to get the referred ImageRepository: cannot access "
      "'ImageRepository/repos/r', cross-namespace references have been blocked";
  std::string last;
  // Polls up to 150 times with 200ms between tries, so about 30 seconds plus the time kubectl
  // takes. The query builds the same status/reason/message string as Ready() in the fixture above.
  for (int i = 0; i < 150 && last != want; ++i) {
    last = kubectl({"get", "imagepolicy/p", "-n", "apps", "-o",
                    "jsonpath={.status.conditions[?(@.type==\"Ready\")].status}/"
                    "{.status.conditions[?(@.type==\"Ready\")].reason}/"
                    "{.status.conditions[?(@.type==\"Ready\")].message}"});
    if (last != want) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(last, want);
  // drisken is stopped while its API server is still up, and it must exit with 0 on SIGTERM.
  drisken.Signal(SIGTERM);
  EXPECT_EQ(drisken.Wait(30s), 0);
  cluster.proc.reset();
  fs::remove_all(dir);
}

}  // namespace
