// Runs the velmont program as a process against development clusters, with
// source artifacts served by the loopback artifact server, and checks with
// kubectl what a user sees: status, inventory, history, applied objects,
// events, exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/digest/digest.h"
#include "platform/json/json.h"
#include "test/testing/kubectl.h"
#include "test/testing/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::testing::Binary;
using test::testing::Eventually;
using test::testing::Process;
using test::testing::Ran;
using test::testing::ReadFile;
using Json = platform::json::Json;

// Where the source service would serve artifacts from inside a cluster.
constexpr char kSourceHost[] = "http://tovrin.quarvel-system.svc.cluster.local.";

// Shares two development clusters, one artifact server and one velmont process among the tests.
// The process watches the local cluster; the remote one serves as a target for applied objects and
// as the home of a second program in one test. Tests keep apart by using a namespace of their own,
// publish archives with Publish, announce them with Source and read the outcome through kubectl.
// The test that stops the shared process has to stay last.
class VelmontTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id separates simultaneous runs. The string lives on the heap, is created here
    // and is freed at the end of TearDownTestSuite.
    dir_ = new std::string(fs::temp_directory_path() / ("velmont-e2e-" + std::to_string(getpid())));
    fs::create_directories(*dir_ + "/artifacts");
    // Becomes the shared program's TMPDIR, which the last test expects to find empty once that
    // program has stopped.
    fs::create_directories(*dir_ + "/tmp");
    local_ = StartCluster("local");
    remote_ = StartCluster("remote");
    artifacts_ =
        new Process({Binary("test/artifactserver/artifactserver"), "--root", *dir_ + "/artifacts"},
                    {}, *dir_, "artifactserver");
    // Allows about 4 seconds, 200 rounds of 20ms, for the server to print its address. The first
    // output line is the address, and velmont needs it in its environment at start.
    for (int i = 0; i < 200 && artifacts_->Out().empty(); ++i) std::this_thread::sleep_for(20ms);
    artifact_addr_ = new std::string(artifacts_->Out().substr(0, artifacts_->Out().find('\n')));
    // Artifact URLs name the source service's host; TOVRIN_LOCALHOST sends
    // the downloads to the artifact server instead.
    velmont_ = Velmont("velmont",
                       {"--requeue-dependency=1s", "--min-retry-delay=100ms",
                        "--feature-gates=ExternalArtifact=false"},
                       {"KUBECONFIG=" + local_->kubeconfig, "RUNTIME_NAMESPACE=default",
                        "TMPDIR=" + *dir_ + "/tmp", "TOVRIN_LOCALHOST=" + *artifact_addr_});
    // Tests rely on a running controller, so setup ends with a failure, showing the program's
    // stderr, if its workers do not start within 20 seconds.
    ASSERT_TRUE(velmont_->WaitForLog("Starting workers", 20s)) << velmont_->Err();
  }
  // The program is removed before the servers and clusters it talks to. dir_ is freed last because
  // remove_all still reads it.
  static void TearDownTestSuite() {
    delete velmont_;
    delete artifacts_;
    delete local_;
    delete remote_;
    delete artifact_addr_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  using Cluster = test::testing::Cluster;
  // Returns a running cluster that the caller must delete. The definitions come from the source
  // tree, so both clusters know the GitRepository and Kustomization kinds before a test applies
  // them.
  static Cluster* StartCluster(const std::string& name) {
    auto* c = new Cluster;
    c->Start(*dir_, name,
             {"--crd-dir", std::string(QV_SOURCE_DIR) + "/config/crd", "--job-duration", "200ms"});
    return c;
  }

  // Starts the program with metrics and health on ports the system picks, so several instances can
  // run side by side. A given environment replaces the default one as a whole, so a caller that
  // passes one has to include KUBECONFIG and TMPDIR itself if it needs them. The caller owns the
  // returned process.
  static Process* Velmont(const std::string& name, std::vector<std::string> flags,
                          std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {Binary("velmont/velmont"), "--metrics-addr=127.0.0.1:0",
                                     "--health-addr=127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    if (env.empty()) {
      env = {"KUBECONFIG=" + local_->kubeconfig, "RUNTIME_NAMESPACE=default",
             "TMPDIR=" + *dir_ + "/tmp"};
    }
    return new Process(argv, env, *dir_, name);
  }

  // kubectl against a cluster (the local one by default).
  static test::testing::Kubectl On(const Cluster* c) {
    // A null cluster means the local one, which is why the helpers below can default their last
    // argument to nullptr.
    return test::testing::Kubectl((c ? c : local_)->kubeconfig, *dir_);
  }
  // Returns exit status and output without asserting, so a test can also expect a command to fail,
  // as when it checks that an object is absent.
  static Ran Kubectl(std::vector<std::string> args, const Cluster* c = nullptr) {
    return On(c).Run(std::move(args));
  }
  static void Apply(const std::string& yaml, const Cluster* c = nullptr) { On(c).Apply(yaml); }
  static std::string Get(const std::string& what, const std::string& ns, const std::string& path,
                         const Cluster* c = nullptr) {
    return On(c).Get(what, ns, path);
  }
  static Json GetJson(const std::string& what, const std::string& ns) {
    return On(nullptr).GetJson(what, ns);
  }

  // Packs files into a gzip tar under the artifact server's root and returns
  // its URL and digest.
  static std::pair<std::string, std::string> Publish(
      const std::string& name, const std::map<std::string, std::string>& files) {
    std::string src = *dir_ + "/src-" + name;
    // Starts from an empty directory, so a file dropped from a later set under the same name does
    // not slip into the new archive.
    fs::remove_all(src);
    for (const auto& [path, text] : files) {
      fs::create_directories(fs::path(src + "/" + path).parent_path());
      std::ofstream(src + "/" + path) << text;
    }
    std::string archive = *dir_ + "/artifacts/" + name + ".tar.gz";
    // Packing from inside the directory makes entry names relative to it, so a Kustomization
    // without a path finds kustomization.yaml at the top of the archive.
    Process tar({"/usr/bin/env", "tar", "-czf", archive, "-C", src, "."}, {}, *dir_, "tar-" + name);
    // The function returns a value, so a failed tar is recorded without ending the test; the
    // digest is then taken from whatever the archive path holds.
    EXPECT_EQ(tar.Wait(30s), 0) << tar.Err();
    // The URL uses the in-cluster host name, as a real source would; the digest is computed from
    // the bytes just packed.
    return {std::string(kSourceHost) + "/" + name + ".tar.gz",
            "sha256:" + platform::digest::Sha256(ReadFile(archive))};
  }
  // A GitRepository whose artifact is the given archive at `revision`.
  static void Source(const std::string& ns, const std::string& name,
                     const std::pair<std::string, std::string>& artifact,
                     const std::string& revision, const Cluster* c = nullptr) {
    // Calling this again for an existing name leaves the spec as it was and replaces the artifact
    // in the status, which is how the tests bring out a new revision.
    Apply("apiVersion: source.belzin/v1\nkind: GitRepository\nmetadata: {name: " + name +
              ", namespace: " + ns + "}\nspec: {url: 'https://git.example/" + name +
              ".git', interval: 10m}\n",
          c);
    Json status = {{"status",
                    {{"artifact",
                      {{"url", artifact.first},
                       {"digest", artifact.second},
                       {"revision", revision},
                       {"path", name + ".tar.gz"},
                       {"lastUpdateTime", "2026-01-01T00:00:00Z"}}}}}};
    // The artifact is written through the status subresource because no source controller runs
    // here to produce it.
    Ran r = Kubectl({"patch", "gitrepository", name, "-n", ns, "--subresource=status",
                     "--type=merge", "-p", status.dump()},
                    c);
    // Leaves just this helper when it fails; the calling test continues.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void Namespace(const std::string& ns, const Cluster* c = nullptr) {
    Apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + "}\n", c);
  }
  // Gives the Ready condition as "status reason message", for example "True
  // ReconciliationSucceeded Applied revision: main@sha1:1111". Tests use its start for the outcome
  // and its end for the revision.
  static std::string Ready(const std::string& ns, const std::string& name,
                           const Cluster* c = nullptr) {
    return On(c).Ready("kustomization/" + name, ns);
  }
  // Prints an event as type, reason, message and annotations joined by bars. The bars let a search
  // pin a field: "|Health check passed in " matches just where a field begins, and a text between
  // two bars has to fill its field.
  static std::string EventsFor(const std::string& ns, const std::string& name,
                               const Cluster* c = nullptr) {
    return On(c).EventsFor(ns, name, "{.type}|{.reason}|{.message}|{.metadata.annotations}");
  }

  static std::string* dir_;
  static std::string* artifact_addr_;
  static Cluster* local_;
  static Cluster* remote_;
  static Process* artifacts_;
  static Process* velmont_;
};
std::string* VelmontTest::dir_ = nullptr;
std::string* VelmontTest::artifact_addr_ = nullptr;
VelmontTest::Cluster* VelmontTest::local_ = nullptr;
VelmontTest::Cluster* VelmontTest::remote_ = nullptr;
Process* VelmontTest::artifacts_ = nullptr;
Process* VelmontTest::velmont_ = nullptr;

// Unknown fields are preserved because the schema declares none; otherwise the API server would
// drop spec.size, which the revision test reads back.
const char kWidgetCRD[] = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.quarvel}
spec:
  group: example.quarvel
  names: {kind: Widget, listKind: WidgetList, plural: widgets, singular: widget}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        x-kubernetes-preserve-unknown-fields: true
)";

// The value is put in double quotes so that "1" stays a string, as ConfigMap data requires, and so
// that the braces of "${color}" do not break the inline mapping. The text is not escaped, so it
// must not contain a quote or a backslash.
std::string ConfigMap(const std::string& ns, const std::string& name, const std::string& value) {
  return "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: " + name + ", namespace: " + ns +
         "}\ndata: {value: \"" + value + "\"}\n";
}

// The source reference takes the Kustomization's own name, so the two objects are created under
// one name. extra_spec is pasted below spec as it is: its lines must be indented by two spaces and
// end in a newline. The retry interval of 1s keeps failure tests short, and the 10m interval keeps
// periodic passes from hiding what triggered a change.
std::string Kustomization(const std::string& ns, const std::string& name,
                          const std::string& extra_spec) {
  return "apiVersion: kustomize.belzin/v1\nkind: Kustomization\nmetadata: {name: " + name +
         ", namespace: " + ns +
         "}\nspec:\n  interval: 10m\n  retryInterval: 1s\n"
         "  sourceRef: {kind: GitRepository, name: " +
         name + "}\n" + extra_spec;
}

// These runs are expected to end by themselves, so each case waits for an exit status instead of a
// log line and is independent of the shared program.
TEST_F(VelmontTest, CommandLineAndStartUpFailures) {
  // KUBECONFIG names a file that does not exist, so a run that gets past its flags stops there and
  // cannot touch a cluster.
  std::vector<std::string> no_env = {"HOME=" + *dir_, "KUBECONFIG=" + *dir_ + "/missing"};
  std::unique_ptr<Process> help(Velmont("help", {"--help"}, no_env));
  ASSERT_EQ(help->Wait(10s), 0);
  // Both streams are joined, so the checks do not depend on which of them the help text is written
  // to.
  std::string usage = help->Out() + help->Err();
  // Entries that include a type word, such as "--concurrent int", also pin how the flag's value is
  // shown in the usage; the others check just the name.
  for (const char* flag : {"--metrics-addr string",
                           "--events-addr string",
                           "--health-addr string",
                           "--concurrent int",
                           "--concurrent-ssa int",
                           "--requeue-dependency duration",
                           "--no-remote-bases",
                           "--http-retry int",
                           "--default-service-account string",
                           "--default-decryption-service-account string",
                           "--default-kubeconfig-service-account string",
                           "--sops-age-secret string",
                           "--override-manager stringArray",
                           "--kube-api-qps",
                           "--kube-api-burst",
                           "--log-encoding",
                           "--log-level",
                           "--enable-leader-election",
                           "--leader-election-release-on-cancel",
                           "--leader-election-lease-duration",
                           "--leader-election-renew-deadline",
                           "--leader-election-retry-period",
                           "--no-cross-namespace-refs",
                           "--insecure-kubeconfig-exec",
                           "--insecure-kubeconfig-tls",
                           "--min-retry-delay",
                           "--max-retry-delay",
                           "--feature-gates",
                           "--watch-all-namespaces",
                           "--watch-label-selector",
                           "--watch-configs-label-selector",
                           "--interval-jitter-percentage uint8",
                           "--token-cache-max-size int",
                           "--token-cache-max-duration"}) {
    EXPECT_NE(usage.find(flag), std::string::npos) << flag;
  }
  EXPECT_NE(usage.find("The number of concurrent kustomize reconciles. (default 4)"),
            std::string::npos);
  EXPECT_NE(usage.find("Percentage of jitter to apply to interval durations. A value of 10 will "
                       "apply a jitter of +/-10% to the interval duration. It cannot be "
                       "negative, and must be less than 100. (default 5)"),
            std::string::npos);

  // The status separates two kinds of failure: 2 for flags that cannot be parsed, 1 for flags that
  // parse but are refused during start-up.
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    int status;
    std::string stderr_has;
  };
  // The jitter case shows the difference: 100 fits a uint8, so parsing succeeds, but the value has
  // to be below 100, so start-up ends with status 1. "--concurrent=many" is not a number at all
  // and gives 2.
  for (
      const auto& c : std::vector<Case>{
          {"unknown-flag", {"--no-such-flag"}, 2, "unknown flag: --no-such-flag"},
          {"bad-int", {"--concurrent=many"}, 2, "invalid argument \"many\" for \"--concurrent\""},
          {"bad-duration", {"--requeue-dependency=soon"}, 2, "Usage of velmont:"},
          {"unknown-gate",
           {"--feature-gates=NoSuchGate=true"},
           1,
           R"("msg":"unable to load feature gates","error":"feature-gate 'NoSuchGate' not supported")"},
          {"identity-off",
           {"--default-kubeconfig-service-account=remote"},
           1,
           R"("msg":"invalid configuration")"},
          {"jitter",
           {"--interval-jitter-percentage=100"},
           1,
           R"("msg":"unable to set global jitter")"},
      }) {
    // The process is owned per iteration, so it is released before the next case starts.
    std::unique_ptr<Process> p(Velmont(c.name, c.flags, no_env));
    EXPECT_EQ(p->Wait(10s), c.status) << c.name;
    EXPECT_NE(p->Err().find(c.stderr_has), std::string::npos) << c.name << ": " << p->Err();
  }
  // With the identity gate on, default service accounts are accepted: start-up
  // goes on to the cluster configuration, which is missing here.
  std::unique_ptr<Process> on(Velmont("identity-on",
                                      {"--feature-gates=ObjectLevelWorkloadIdentity=true",
                                       "--default-decryption-service-account=sops"},
                                      no_env));
  // Status 1 alone would also fit a refused configuration, as in the identity-off case; the
  // missing message on the next line tells the two apart.
  EXPECT_EQ(on->Wait(10s), 1);
  EXPECT_EQ(on->Err().find("invalid configuration"), std::string::npos) << on->Err();
}

// Follows one Kustomization through two revisions and a manual change. The steps build on each
// other: pruning needs the inventory recorded by the first revision, and the drift check needs the
// values of the second.
TEST_F(VelmontTest, AppliesRevisionsPrunesAndCorrectsDrift) {
  const std::string ns = "apps";
  Namespace(ns);
  // The widget and the definition of its kind arrive together, so the definition has to be in
  // effect before the widget can be applied. In config.yaml, greeting is supplied by the
  // Kustomization and place is not, so "${greeting} from ${place:=here}" becomes "hello from
  // here".
  Source(ns, "app",
         Publish("app-r1", {{"deploy/kustomization.yaml",
                             "resources: [crd.yaml, widget.yaml, config.yaml, stale.yaml]\n"},
                            {"deploy/crd.yaml", kWidgetCRD},
                            {"deploy/widget.yaml",
                             "apiVersion: example.quarvel/v1\nkind: Widget\n"
                             "metadata: {name: w, namespace: apps}\nspec: {size: 1}\n"},
                            {"deploy/config.yaml",
                             ConfigMap(ns, "config", "${greeting} from ${place:=here}")},
                            {"deploy/stale.yaml", ConfigMap(ns, "stale", "goes away")}}),
         "main@sha1:1111");
  Apply(Kustomization(ns, "app",
                      "  path: ./deploy\n  prune: true\n"
                      "  postBuild: {substitute: {greeting: hello}}\n"));

  ASSERT_TRUE(Eventually([&] { return Ready(ns, "app").starts_with("True"); })) << Ready(ns, "app");
  EXPECT_EQ(Ready(ns, "app"), "True ReconciliationSucceeded Applied revision: main@sha1:1111");
  // The observed generation is 1 because the spec has been written once; status updates do not
  // raise it.
  EXPECT_EQ(Get("kustomization/app", ns,
                "{.status.lastAppliedRevision} {.status.lastAttemptedRevision} "
                "{.status.observedGeneration}"),
            "main@sha1:1111 main@sha1:1111 1");
  // An entry reads namespace, name, group and kind joined by underscores. The cluster-scoped
  // definition has no namespace, so its id starts with an underscore; a ConfigMap has an empty
  // group, hence the two underscores in "apps_config__ConfigMap".
  EXPECT_EQ(Get("kustomization/app", ns, "{.status.inventory.entries[*].id}"),
            "_widgets.example.quarvel_apiextensions.k8s.io_CustomResourceDefinition "
            "apps_config__ConfigMap apps_stale__ConfigMap apps_w_example.quarvel_Widget");
  EXPECT_EQ(Get("kustomization/app", ns,
                "{.status.history[0].lastReconciledStatus} "
                "{.status.history[0].totalReconciliations} {.status.history[0].metadata}"),
            "ReconciliationSucceeded 1 {\"revision\":\"main@sha1:1111\"}");
  EXPECT_EQ(Get("configmap/config", ns, "{.data.value}"), "hello from here");
  EXPECT_EQ(Get("widget/w", ns, "{.metadata.labels}"),
            "{\"kustomize.belzin/name\":\"app\",\"kustomize.belzin/namespace\":\"apps\"}");
  // A single manager means that the object was written under one field manager name, with no
  // second owner left over from the apply.
  EXPECT_EQ(Get("configmap/config", ns, "{.metadata.managedFields[*].manager}"), "velmont");
  std::string events = EventsFor(ns, "app");
  // The two lines must be neighbours in one message, with the definition listed ahead of the
  // ConfigMap.
  EXPECT_NE(events.find("Normal|Progressing|CustomResourceDefinition/widgets.example.quarvel "
                        "created\nConfigMap/apps/config created"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("Normal|ReconciliationSucceeded|Reconciliation finished in "),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("\"kustomize.belzin/commit_status\":\"update\""), std::string::npos);

  // A new revision changes one object and drops another, which is pruned.
  Source(ns, "app",
         Publish("app-r2", {{"deploy/kustomization.yaml",
                             "resources: [crd.yaml, widget.yaml, config.yaml]\n"},
                            {"deploy/crd.yaml", kWidgetCRD},
                            {"deploy/widget.yaml",
                             "apiVersion: example.quarvel/v1\nkind: Widget\n"
                             "metadata: {name: w, namespace: apps}\nspec: {size: 2}\n"},
                            {"deploy/config.yaml", ConfigMap(ns, "config", "${greeting} again")}}),
         "main@sha1:2222");
  // Waits for the end of the message, since "True" already holds from the first revision and would
  // let the checks below run too early.
  ASSERT_TRUE(Eventually([&] { return Ready(ns, "app").ends_with("main@sha1:2222"); }))
      << Ready(ns, "app");
  EXPECT_EQ(Get("configmap/config", ns, "{.data.value}"), "hello again");
  EXPECT_EQ(Get("widget/w", ns, "{.spec.size}"), "2");
  // A failing get is the sign that the object is gone: stale.yaml was left out of the second
  // archive and prune is on.
  EXPECT_NE(Kubectl({"get", "configmap/stale", "-n", ns}).status, 0);
  EXPECT_EQ(Get("kustomization/app", ns, "{.status.inventory.entries[*].id}"),
            "_widgets.example.quarvel_apiextensions.k8s.io_CustomResourceDefinition "
            "apps_config__ConfigMap apps_w_example.quarvel_Widget");
  // The newest revision comes first in the history, and the earlier one is kept behind it.
  EXPECT_EQ(Get("kustomization/app", ns, "{.status.history[*].metadata.revision}"),
            "main@sha1:2222 main@sha1:1111");
  EXPECT_NE(EventsFor(ns, "app").find("ConfigMap/apps/stale deleted"), std::string::npos);

  // Drift made by hand is corrected when a reconcile is requested.
  ASSERT_EQ(Kubectl({"patch", "configmap/config", "-n", ns, "--type=merge", "-p",
                     R"({"data":{"value":"changed by hand"}})"})
                .status,
            0);
  // The next periodic pass is ten minutes away, so the annotation is what sets off the correction.
  // Its value is a free token that the status echoes once the request has been handled.
  ASSERT_EQ(
      Kubectl({"annotate", "kustomization/app", "-n", ns, "reconcile.quarvel/requestedAt=now-1"})
          .status,
      0);
  EXPECT_TRUE(Eventually(
      [&] { return Get("kustomization/app", ns, "{.status.lastHandledReconcileAt}") == "now-1"; }));
  // No polling is needed, because the echoed token says that the pass has finished.
  EXPECT_EQ(Get("configmap/config", ns, "{.data.value}"), "hello again");
}

// Four separate failures in one namespace, recognised by the reason and, for three of them, by the
// whole message, since that text is what a user has to act on.
TEST_F(VelmontTest, MissingSourcesAndArtifacts) {
  const std::string ns = "missing";
  Namespace(ns);
  // No GitRepository called "nosource" is created, so the reference made by the helper leads
  // nowhere.
  Apply(Kustomization(ns, "nosource", "  prune: false\n"));
  EXPECT_TRUE(Eventually([&] { return Ready(ns, "nosource").starts_with("False ArtifactFailed"); }))
      << Ready(ns, "nosource");

  // The source exists and announces an artifact, but no archive of that name was published, so the
  // failure comes from the download and not from the lookup.
  Source(ns, "gone", {std::string(kSourceHost) + "/no-such.tar.gz", "sha256:00"}, "main@sha1:3333");
  Apply(Kustomization(ns, "gone", "  prune: false\n"));
  // The delay is part of the expected text; both the retry interval of the Kustomization and the
  // program's --requeue-dependency are 1s here.
  EXPECT_TRUE(Eventually([&] {
    return Ready(ns, "gone") ==
           "False ArtifactFailed Source is not ready, artifact not found, retrying in 1s";
  })) << Ready(ns, "gone");

  // Written out by hand because the Kustomization helper refers to a GitRepository. The shared
  // program runs with the ExternalArtifact gate off, so the kind is refused before it matters
  // whether "art" exists.
  Apply(
      "apiVersion: kustomize.belzin/v1\nkind: Kustomization\nmetadata: {name: external, "
      "namespace: missing}\nspec: {interval: 10m, prune: false, sourceRef: {kind: "
      "ExternalArtifact, name: art}}\n");
  EXPECT_TRUE(Eventually([&] {
    return Ready(ns, "external") ==
           "False AccessDenied can't access 'ExternalArtifact/missing/art', ExternalArtifact "
           "feature gate is disabled";
  })) << Ready(ns, "external");
  // A Stalled condition marks a failure that needs a change by the user, unlike the missing
  // artifact above, which is retried.
  EXPECT_EQ(
      Get("kustomization/external", ns, "{.status.conditions[?(@.type==\"Stalled\")].reason}"),
      "AccessDenied");

  // A decryption Secret that does not exist fails the build with the API
  // server's not-found text.
  Source(ns, "sops",
         Publish("sops", {{"kustomization.yaml", "resources: [cm.yaml]\n"},
                          {"cm.yaml", ConfigMap(ns, "plain", "x")}}),
         "main@sha1:4444");
  // The manifest itself is not encrypted; naming a decryption Secret that is absent is enough to
  // fail the build.
  Apply(Kustomization(ns, "sops",
                      "  prune: false\n  decryption: {provider: sops, secretRef: {name: keys}}\n"));
  EXPECT_TRUE(Eventually([&] {
    return Ready(ns, "sops") == "False BuildFailed secrets \"keys\" not found";
  })) << Ready(ns, "sops");
  // The failed build must not have applied the plain ConfigMap.
  EXPECT_NE(Kubectl({"get", "configmap/plain", "-n", ns}).status, 0);
}

TEST_F(VelmontTest, HealthChecksFailWithTheObjectStatusAndRecover) {
  const std::string ns = "health";
  Namespace(ns);
  // Builds a Job whose pod template tells the development cluster, through an annotation, to
  // report failure; the other branch puts a harmless annotation in its place. With backoffLimit 0
  // one failed pod fails the Job, without retries.
  auto job = [&](const std::string& name, bool fail) {
    return "apiVersion: batch/v1\nkind: Job\nmetadata: {name: " + name + ", namespace: " + ns +
           "}\nspec:\n  backoffLimit: 0\n  template:\n    metadata: {annotations: {" +
           (fail ? "devcluster/fail: Failed" : "note: ok") +
           "}}\n    spec:\n      restartPolicy: Never\n      containers: [{name: c, image: "
           "busybox}]\n";
  };
  Source(ns, "jobs",
         Publish("jobs-r1", {{"kustomization.yaml", "resources: [job.yaml]\n"},
                             {"job.yaml", job("broken", true)}}),
         "main@sha1:5555");
  // With wait on, the applied objects have to become healthy before the Kustomization is ready,
  // for at most one minute.
  Apply(Kustomization(ns, "jobs", "  prune: true\n  wait: true\n  timeout: 1m\n"));
  ASSERT_TRUE(Eventually([&] { return Ready(ns, "jobs").starts_with("False HealthCheckFailed"); }))
      << Ready(ns, "jobs");
  std::string msg = Ready(ns, "jobs");
  // "Failed early" means that the Job's final state ended the wait, rather than the timeout
  // running out.
  EXPECT_NE(msg.find("failed early due to stalled resources: [Job/health/broken status: 'Failed'"),
            std::string::npos)
      << msg;
  EXPECT_EQ(Get("kustomization/jobs", ns, "{.status.conditions[?(@.type==\"Healthy\")].status}"),
            "False");

  // The repaired Job has a new name because the pod template of an existing Job cannot be changed.
  // The old one then drops out of the revision and is pruned, which the check on job/broken
  // confirms.
  Source(ns, "jobs",
         Publish("jobs-r2", {{"kustomization.yaml", "resources: [job.yaml]\n"},
                             {"job.yaml", job("fixed", false)}}),
         "main@sha1:6666");
  ASSERT_TRUE(Eventually([&] { return Ready(ns, "jobs").starts_with("True"); }))
      << Ready(ns, "jobs");
  EXPECT_EQ(Get("kustomization/jobs", ns, "{.status.conditions[?(@.type==\"Healthy\")].reason}"),
            "Succeeded");
  EXPECT_NE(Kubectl({"get", "job/broken", "-n", ns}).status, 0);
  EXPECT_NE(EventsFor(ns, "jobs").find("|Health check passed in "), std::string::npos);
}

// The stages depend on their order: "second" is created before its dependency, then released by
// it, suspended, resumed, and at last both are deleted with different prune settings.
TEST_F(VelmontTest, DependenciesSuspensionAndDeletion) {
  const std::string ns = "deps";
  Namespace(ns);
  Source(ns, "first",
         Publish("first", {{"kustomization.yaml", "resources: [cm.yaml]\n"},
                           {"cm.yaml", ConfigMap(ns, "first", "1")}}),
         "main@sha1:7777");
  Source(ns, "second",
         Publish("second", {{"kustomization.yaml", "resources: [cm.yaml]\n"},
                            {"cm.yaml", ConfigMap(ns, "second", "2")}}),
         "main@sha1:8888");
  // Its source is ready, so the missing Kustomization "first" is the one thing holding it back.
  Apply(Kustomization(ns, "second", "  prune: false\n  dependsOn: [{name: first}]\n"));
  EXPECT_TRUE(Eventually([&] {
    return Ready(ns, "second") ==
           "False DependencyNotReady dependency 'deps/first' not found: "
           "kustomizations.kustomize.belzin \"first\" not found";
  })) << Ready(ns, "second");
  EXPECT_NE(Kubectl({"get", "configmap/second", "-n", ns}).status, 0);

  // Creating the dependency is enough; "second" is not touched and has to notice by its own
  // requeue, which the fixture sets to one second.
  Apply(Kustomization(ns, "first", "  prune: true\n"));
  EXPECT_TRUE(Eventually([&] { return Ready(ns, "second").starts_with("True"); }))
      << Ready(ns, "second");
  EXPECT_EQ(Get("configmap/second", ns, "{.data.value}"), "2");

  // A suspended object does not take new revisions.
  ASSERT_EQ(Kubectl({"patch", "kustomization/second", "-n", ns, "--type=merge", "-p",
                     R"({"spec":{"suspend":true}})"})
                .status,
            0);
  // Gives the program time to see the suspension before the new revision arrives; otherwise the
  // revision might still be taken.
  std::this_thread::sleep_for(500ms);
  Source(ns, "second",
         Publish("second-r2", {{"kustomization.yaml", "resources: [cm.yaml]\n"},
                               {"cm.yaml", ConfigMap(ns, "second", "3")}}),
         "main@sha1:9999");
  // The absence of a reaction cannot be polled for, so the test waits for a span in which an
  // unsuspended object would have moved on, then checks that revision and value are the old ones.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Get("kustomization/second", ns, "{.status.lastAttemptedRevision}"), "main@sha1:8888");
  EXPECT_EQ(Get("configmap/second", ns, "{.data.value}"), "2");

  ASSERT_EQ(Kubectl({"patch", "kustomization/second", "-n", ns, "--type=merge", "-p",
                     R"({"spec":{"suspend":false}})"})
                .status,
            0);
  // Resuming picks up the revision published during the suspension, without another change to the
  // source.
  EXPECT_TRUE(Eventually([&] { return Ready(ns, "second").ends_with("main@sha1:9999"); }));

  // Deleting with prune removes the applied objects; without, they stay.
  ASSERT_EQ(Kubectl({"delete", "kustomization/first", "-n", ns, "--timeout=30s"}).status, 0);
  // Polls for the ConfigMap, since its removal may become visible slightly later than that of the
  // Kustomization.
  EXPECT_TRUE(Eventually([&] {
    return Kubectl({"get", "configmap/first", "-n", ns}).status != 0;
  }));
  // "second" has prune off, so its ConfigMap has to survive with the value of the last applied
  // revision.
  ASSERT_EQ(Kubectl({"delete", "kustomization/second", "-n", ns, "--timeout=30s"}).status, 0);
  EXPECT_EQ(Get("configmap/second", ns, "{.data.value}"), "3");

  // The deletion policy decides over spec.prune: "Delete" always deletes,
  // any other word keeps the objects.
  struct Policy {
    const char* name;
    const char* spec;
    bool deleted;
  };
  // The first case has prune off but must delete, the second has prune on but must keep, so
  // following prune alone would fail both.
  for (const auto& p :
       std::vector<Policy>{{"always", "  prune: false\n  deletionPolicy: Delete\n", true},
                           {"orphan", "  prune: true\n  deletionPolicy: Orphan\n", false}}) {
    Source(ns, p.name,
           Publish(p.name, {{"kustomization.yaml", "resources: [cm.yaml]\n"},
                            {"cm.yaml", ConfigMap(ns, p.name, "x")}}),
           "main@sha1:dddd");
    Apply(Kustomization(ns, p.name, p.spec));
    ASSERT_TRUE(Eventually([&] { return Ready(ns, p.name).starts_with("True"); })) << p.name;
    // kubectl delete returns once the Kustomization is really gone, so the fate of its ConfigMap
    // is checked straight after.
    ASSERT_EQ(Kubectl({"delete", std::string("kustomization/") + p.name, "-n", ns, "--timeout=30s"})
                  .status,
              0);
    EXPECT_EQ(Kubectl({"get", std::string("configmap/") + p.name, "-n", ns}).status != 0, p.deleted)
        << p.name;
  }
}

// Two ways of changing where and as whom objects are applied: through a kubeconfig to another
// cluster, and through a service account with narrow rights.
TEST_F(VelmontTest, RemoteClusterAndImpersonation) {
  const std::string ns = "targets";
  Namespace(ns);
  // The namespace is needed on both sides: locally for the Kustomization and its source, remotely
  // for the ConfigMap that is applied there.
  Namespace(ns, remote_);
  // The kubeconfig is stored under the entry "value" of the Secret, which the Kustomization refers
  // to by the Secret's name alone.
  Ran secret = Kubectl({"create", "secret", "generic", "remote-kubeconfig", "-n", ns,
                        "--from-file=value=" + remote_->kubeconfig});
  ASSERT_EQ(secret.status, 0) << secret.err;
  Source(ns, "remote",
         Publish("remote", {{"kustomization.yaml", "resources: [cm.yaml]\n"},
                            {"cm.yaml", ConfigMap(ns, "far", "away")}}),
         "main@sha1:aaaa");
  Apply(Kustomization(ns, "remote",
                      "  prune: true\n  kubeConfig: {secretRef: {name: remote-kubeconfig}}\n"));
  EXPECT_TRUE(Eventually([&] { return Ready(ns, "remote").starts_with("True"); }))
      << Ready(ns, "remote");
  EXPECT_EQ(Get("configmap/far", ns, "{.data.value}", remote_), "away");
  // The ConfigMap must be missing locally; otherwise the kubeconfig would have been ignored or
  // used in addition.
  EXPECT_NE(Kubectl({"get", "configmap/far", "-n", ns}).status, 0);

  // A service account that may only write ConfigMaps in its namespace.
  Apply(R"(apiVersion: v1
kind: ServiceAccount
metadata: {name: deployer, namespace: targets}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: configmaps, namespace: targets}
rules:
- apiGroups: [""]
  resources: [configmaps]
  verbs: [get, list, watch, create, update, patch, delete]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: deployer, namespace: targets}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: configmaps}
subjects:
- {kind: ServiceAccount, name: deployer, namespace: targets}
)");
  // One permitted and one forbidden object in the same revision: the Role covers ConfigMaps and
  // says nothing about Secrets.
  Source(ns, "limited",
         Publish("limited", {{"kustomization.yaml", "resources: [cm.yaml, secret.yaml]\n"},
                             {"cm.yaml", ConfigMap(ns, "allowed", "yes")},
                             {"secret.yaml",
                              "apiVersion: v1\nkind: Secret\nmetadata: {name: "
                              "forbidden, namespace: targets}\n"
                              "stringData: {k: v}\n"}}),
         "main@sha1:bbbb");
  Apply(Kustomization(ns, "limited", "  prune: true\n  serviceAccountName: deployer\n"));
  EXPECT_TRUE(Eventually([&] {
    std::string r = Ready(ns, "limited");
    return r.starts_with("False ReconciliationFailed") && r.find("forbidden") != std::string::npos;
  })) << Ready(ns, "limited");
  // The API server names the refused user. Seeing the service account there shows that the apply
  // ran as that account and not with the program's own rights.
  EXPECT_NE(Ready(ns, "limited").find("system:serviceaccount:targets:deployer"), std::string::npos)
      << Ready(ns, "limited");
  EXPECT_NE(Kubectl({"get", "secret/forbidden", "-n", ns}).status, 0);
}

// Checks the substitution itself first, then that a change of a variable's source is noticed
// without a new revision.
TEST_F(VelmontTest, SubstitutesFromConfigMapsAndSecretsAndFollowsTheirChanges) {
  const std::string ns = "vars";
  Namespace(ns);
  // The ConfigMap carries the watch label, which lets its change set off a reconcile later on; the
  // Secret has no such label and is left unchanged.
  Apply(R"(apiVersion: v1
kind: ConfigMap
metadata: {name: settings, namespace: vars, labels: {reconcile.quarvel/watch: Enabled}}
data: {color: blue}
---
apiVersion: v1
kind: Secret
metadata: {name: creds, namespace: vars}
stringData: {token: s3cr3t}
)");
  // Both variables come from different objects: color is blue and token is s3cr3t, so the applied
  // value is "blue-s3cr3t".
  Source(ns, "vars",
         Publish("vars", {{"kustomization.yaml", "resources: [cm.yaml]\n"},
                          {"cm.yaml", ConfigMap(ns, "out", "${color}-${token}")}}),
         "main@sha1:cccc");
  Apply(Kustomization(
      ns, "vars",
      "  prune: true\n  postBuild:\n    substituteFrom:\n"
      "    - {kind: ConfigMap, name: settings}\n    - {kind: Secret, name: creds}\n"));
  EXPECT_TRUE(Eventually([&] {
    return Get("configmap/out", ns, "{.data.value}") == "blue-s3cr3t";
  })) << Ready(ns, "vars");
  // A change of a watched ConfigMap reconciles the Kustomizations that read it.
  ASSERT_EQ(Kubectl({"patch", "configmap/settings", "-n", ns, "--type=merge", "-p",
                     R"({"data":{"color":"green"}})"})
                .status,
            0);
  // Twenty seconds is far below the ten-minute interval, so the new color can only have come from
  // the watch. The token part is unchanged, which shows that both sources were read again.
  EXPECT_TRUE(
      Eventually([&] { return Get("configmap/out", ns, "{.data.value}") == "green-s3cr3t"; }, 20s))
      << Get("configmap/out", ns, "{.data.value}");
}

// Opt-in behaviour, on a second program that owns the remote cluster: a
// health wait cancelled by a new revision, the change log grouped by action,
// substitution read through the cache, and fields of a disallowed field
// manager taken over on apply.
TEST_F(VelmontTest, OptInGatesAndOverriddenFieldManagers) {
  const std::string ns = "optin";
  // A temporary directory of its own, so the check at the end concerns this program and not the
  // shared one.
  fs::create_directories(*dir_ + "/tmp-optin");
  // It is pointed at the remote cluster, where the shared program does not watch, so the two do
  // not work on the same Kustomizations.
  std::unique_ptr<Process> second(
      Velmont("velmont-optin",
              {"--min-retry-delay=100ms",
               "--feature-gates=CancelHealthCheckOnNewRevision=true,GroupChangeLog=true,"
               "CacheSecretsAndConfigMaps=true",
               "--override-manager=ops-tool"},
              {"KUBECONFIG=" + remote_->kubeconfig, "RUNTIME_NAMESPACE=default",
               "TMPDIR=" + *dir_ + "/tmp-optin", "TOVRIN_LOCALHOST=" + *artifact_addr_}));
  ASSERT_TRUE(second->WaitForLog("Starting workers", 20s)) << second->Err();
  Namespace(ns, remote_);

  // The wait for an object that never appears would last five minutes; the
  // next revision ends it.
  Source(ns, "waits",
         Publish("waits-r1", {{"kustomization.yaml", "resources: [cm.yaml]\n"},
                              {"cm.yaml", ConfigMap(ns, "waits", "one")}}),
         "main@sha1:1111", remote_);
  // No ConfigMap called "never" is created, so the health check stays open for as long as its
  // five-minute timeout allows.
  Apply(Kustomization(ns, "waits",
                      "  prune: true\n  timeout: 5m\n  healthChecks:\n"
                      "  - {apiVersion: v1, kind: ConfigMap, name: never, namespace: optin}\n"),
        remote_);
  const std::string healthy = "{.status.conditions[?(@.type==\"Healthy\")].message}";
  // The second revision may be published only once the wait for the first is under way; sooner,
  // there would be no health check to cancel.
  ASSERT_TRUE(Eventually([&] {
    return Get("kustomization/waits", ns, healthy, remote_)
        .starts_with("Running health checks for revision main@sha1:1111");
  })) << Get("kustomization/waits", ns, healthy, remote_);
  // The change log groups the applied subjects under their action.
  EXPECT_TRUE(Eventually(
      [&] {
        return second->Err().find(R"("output":{"created":["ConfigMap/optin/waits"]})") !=
               std::string::npos;
      },
      5s))
      << second->Err();
  Source(ns, "waits",
         Publish("waits-r2", {{"kustomization.yaml", "resources: [cm.yaml]\n"},
                              {"cm.yaml", ConfigMap(ns, "waits", "two")}}),
         "main@sha1:2222", remote_);
  // Thirty seconds is well inside the five-minute timeout, so the event has to come from the
  // cancellation.
  EXPECT_TRUE(Eventually(
      [&] {
        return EventsFor(ns, "waits", remote_)
                   .find("|New revision detected during health check, cancelling|") !=
               std::string::npos;
      },
      30s))
      << EventsFor(ns, "waits", remote_);
  // Looks at the applied value and the attempted revision instead of the Ready condition, because
  // the second revision waits for the same missing ConfigMap and does not become ready either.
  EXPECT_TRUE(Eventually(
      [&] {
        return Get("configmap/waits", ns, "{.data.value}", remote_) == "two" &&
               Get("kustomization/waits", ns, "{.status.lastAttemptedRevision}", remote_) ==
                   "main@sha1:2222";
      },
      30s))
      << Ready(ns, "waits", remote_);

  // Variables come through the cache when it may hold ConfigMaps. A field
  // added by a disallowed manager is dropped on the next apply.
  Apply(ConfigMap(ns, "settings", "mine"), remote_);
  // The placeholder's name is the key that the ConfigMap helper writes, so "${value}" is filled
  // with "mine" from the settings object.
  Source(ns, "owned",
         Publish("owned", {{"kustomization.yaml", "resources: [cm.yaml]\n"},
                           {"cm.yaml", ConfigMap(ns, "owned", "${value}")}}),
         "main@sha1:3333", remote_);
  Apply(Kustomization(ns, "owned",
                      "  prune: true\n  postBuild:\n    substituteFrom:\n"
                      "    - {kind: ConfigMap, name: settings}\n"),
        remote_);
  ASSERT_TRUE(Eventually([&] { return Ready(ns, "owned", remote_).starts_with("True"); }))
      << Ready(ns, "owned", remote_);
  // Adds a field under another manager's name. Server-side apply normally leaves such a field
  // alone, as it belongs to someone else; --override-manager=ops-tool is what changes that.
  ASSERT_EQ(Kubectl({"patch", "configmap/owned", "-n", ns, "--type=merge",
                     "--field-manager=ops-tool", "-p", R"({"data":{"extra":"theirs"}})"},
                    remote_)
                .status,
            0);
  // Makes sure the foreign field has arrived; without this, finding it absent later would prove
  // nothing.
  ASSERT_EQ(Get("configmap/owned", ns, "{.data.extra}", remote_), "theirs");
  // Requests a pass at once, since neither the revision nor the spec has changed and the next
  // periodic pass is ten minutes off.
  ASSERT_EQ(Kubectl({"annotate", "--overwrite", "kustomization/owned", "-n", ns,
                     "reconcile.quarvel/requestedAt=take-over"},
                    remote_)
                .status,
            0);
  // Both halves are needed: the foreign field has to go, and the value from the source has to
  // survive the takeover.
  EXPECT_TRUE(Eventually(
      [&] {
        return Get("configmap/owned", ns, "{.data.extra}", remote_).empty() &&
               Get("configmap/owned", ns, "{.data.value}", remote_) == "mine";
      },
      20s))
      << Get("configmap/owned", ns, "{.metadata.managedFields}", remote_);

  // The "waits" Kustomization may still be inside its long health check, so a clean exit within 20
  // seconds also shows that such a wait does not hold up the shutdown.
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(20s), 0) << second->Err();
  EXPECT_TRUE(fs::is_empty(*dir_ + "/tmp-optin"));
}

// Deletion with WaitForTermination waits for the pruned objects to be gone,
// and gives up after the timeout on one held by a finalizer of its own.
TEST_F(VelmontTest, DeletionWaitsForTermination) {
  const std::string ns = "terminate";
  Namespace(ns);
  // The second ConfigMap has a finalizer that no controller here removes, so after a delete it
  // stays in the terminating state.
  Source(ns, "held",
         Publish("held", {{"kustomization.yaml", "resources: [cm.yaml, held.yaml]\n"},
                          {"cm.yaml", ConfigMap(ns, "free", "x")},
                          {"held.yaml",
                           "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: held, namespace: "
                           "terminate, finalizers: [example.quarvel/hold]}\n"}}),
         "main@sha1:4444");
  // Prune is off, so the removal of the objects comes from the deletion policy alone. The short
  // timeout bounds how long the held ConfigMap can delay the Kustomization.
  Apply(Kustomization(ns, "held",
                      "  prune: false\n  deletionPolicy: WaitForTermination\n  timeout: 3s\n"));
  ASSERT_TRUE(Eventually([&] { return Ready(ns, "held").starts_with("True"); }))
      << Ready(ns, "held");
  // Returns without waiting, so that the test can poll with its own limit while the program waits
  // out its timeout.
  ASSERT_EQ(Kubectl({"delete", "kustomization/held", "-n", ns, "--wait=false"}).status, 0);
  EXPECT_TRUE(Eventually(
      [&] {
        return Kubectl({"get", "kustomization/held", "-n", ns}).status != 0;
      },
      30s))
      << Ready(ns, "held");
  // Giving up must not go unnoticed: the Kustomization disappears, and a warning event is what
  // remains to tell of the object left behind.
  EXPECT_NE(EventsFor(ns, "held").find("Warning|"), std::string::npos) << EventsFor(ns, "held");
  EXPECT_NE(EventsFor(ns, "held").find("failed to wait for resources termination"),
            std::string::npos)
      << EventsFor(ns, "held");
  EXPECT_NE(Kubectl({"get", "configmap/free", "-n", ns}).status, 0);
  // The deletion timestamp shows that the delete request was made and accepted; just the finalizer
  // keeps the object.
  EXPECT_FALSE(Get("configmap/held", ns, "{.metadata.deletionTimestamp}").empty());
  // Setting the field to null in a merge patch removes it, which lets the API server finish the
  // pending deletion.
  ASSERT_EQ(Kubectl({"patch", "configmap/held", "-n", ns, "--type=merge", "-p",
                     R"({"metadata":{"finalizers":null}})"})
                .status,
            0);
}

// Runs last: the program stops cleanly and leaves no working directory.
TEST_F(VelmontTest, ZZStopsOnSIGTERM) {
  // This stops the process that the whole suite shares, so a test placed after this one would have
  // no program to work with.
  velmont_->Signal(SIGTERM);
  EXPECT_EQ(velmont_->Wait(20s), 0) << velmont_->Err();
  // Counted after the process has exited, so there is nothing left to wait for; an entry found
  // here was left behind by one of the earlier tests' passes or by the shutdown.
  int left = 0;
  for (const auto& e : fs::directory_iterator(*dir_ + "/tmp")) {
    (void)e;
    ++left;
  }
  EXPECT_EQ(left, 0);
}

}  // namespace
