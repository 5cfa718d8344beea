// Runs the example controller as a process against the development cluster
// and checks what a user would see: Mirrors published as ConfigMaps and
// released on deletion, retry spacing in the controller's log, client rate
// limits, leader election, probes, profiling endpoints, flags and exit
// statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/core/duration.h"
#include "platform/core/strings.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/kube/config.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/errors.h"
#include "platform/process/process.h"
#include "test/testing/process.h"

namespace {

using namespace std::chrono_literals;
using platform::core::Context;
using Json = platform::json::Json;
namespace kube = platform::kube;
namespace fs = std::filesystem;
using test::testing::Binary;
using test::testing::Cluster;
using test::testing::Process;
using test::testing::ReadFile;

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const kube::GroupVersionResource kMirrors{"example.quarvel", "v1", "mirrors"};
// Ends in a slash so that a Mirror's name, and "/status" where wanted, can be appended to give the
// exact path whose recorded requests a test counts.
const std::string kMirrorPath = "/apis/example.quarvel/v1/namespaces/default/mirrors/";
const kube::GroupVersionResource kLeases{"coordination.k8s.io", "v1", "leases"};
// The development cluster with the example's kind.
const std::vector<std::string> kWithMirrors = {
    "--crd-dir", std::string(QV_SOURCE_DIR) + "/test/examplecontroller/crd"};

// The spec is fixed at k=v, which the tests later compare with the published ConfigMap.
// Annotations are the one thing a caller can vary, for example to ask the reconciler to fail.
Json Mirror(const std::string& name, Json annotations = Json::object()) {
  return {{"apiVersion", "example.quarvel/v1"},
          {"kind", "Mirror"},
          {"metadata", {{"name", name}, {"namespace", "default"}, {"annotations", annotations}}},
          {"spec", {{"data", {{"k", "v"}}}}}};
}

// One development cluster serves the whole suite, and most Mirrors are left behind when a test
// ends. Each test therefore uses Mirror names of its own, and a controller started by a later test
// also finds the earlier objects.
class ExampleControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps the directories of test runs going on at the same time apart. The path
    // must be set before the cluster starts, because both the cluster and the controllers are
    // given it.
    dir_ = new std::string(fs::temp_directory_path() /
                           ("examplecontroller-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    cluster_ = new Cluster();
    cluster_->Start(*dir_, "devcluster", kWithMirrors);
  }
  static void TearDownTestSuite() {
    // The cluster goes before the directory it was started in is removed.
    delete cluster_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  // Port 0 lets the system pick free ports, so two controllers can run side by side; a test that
  // needs a port reads it back from the log. The extra flags follow the two defaults on the
  // command line.
  std::unique_ptr<Process> StartController(const std::string& name, std::vector<std::string> flags,
                                           const Cluster& c) {
    std::vector<std::string> argv = {Binary("test/examplecontroller/examplecontroller"),
                                     "--metrics-addr=127.0.0.1:0", "--health-addr=127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return std::make_unique<Process>(
        argv, std::vector<std::string>{"KUBECONFIG=" + c.kubeconfig, "RUNTIME_NAMESPACE=default"},
        *dir_, name);
  }

  // The Mirror once it is Ready and has handled the request `want`, or null.
  static Json WaitForHandled(const std::string& name, const std::string& want) {
    // Up to 250 polls with 20ms pauses, so about 5 seconds plus the time of the requests. A failed
    // Get counts as "not yet" and is tried again.
    for (int i = 0; i < 250; ++i) {
      auto got = cluster_->client->Get(Context::Background(), kMirrors, "default", name);
      if (got.ok()) {
        const Json& status = (*got)["status"];
        // A new Mirror may have no status or no conditions, so both are checked before index 0 is
        // read. Only the first condition is looked at.
        bool ready = status.contains("conditions") && !status["conditions"].empty() &&
                     status["conditions"][0].value("status", "") == "True";
        // An absent field reads as "", so a `want` of "" matches a Mirror that has not handled any
        // request yet.
        if (ready && status.value("lastHandledReconcileAt", "") == want) return *got;
      }
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }

  static std::string* dir_;
  static Cluster* cluster_;
};

std::string* ExampleControllerTest::dir_ = nullptr;
Cluster* ExampleControllerTest::cluster_ = nullptr;

TEST_F(ExampleControllerTest, PublishesMirrorsHandlesRequestsAndRetriesFailures) {
  auto ctl = StartController("reconcile", {}, *cluster_);
  ASSERT_TRUE(ctl->WaitForLog("Starting workers", 10s)) << ctl->Err();
  auto ctx = Context::Background();

  // Created: published as a ConfigMap owned by the Mirror, and Ready.
  ASSERT_TRUE(cluster_->client->Create(ctx, kMirrors, "default", Mirror("created")).ok());
  // The Mirror was created without a request annotation, so being Ready with an empty handled
  // value is enough.
  Json created = WaitForHandled("created", "");
  ASSERT_FALSE(created.is_null()) << ctl->Err();
  EXPECT_EQ(created["metadata"]["finalizers"], Json::parse(R"(["finalizers.quarvel"])"));
  auto cm = cluster_->client->Get(ctx, kConfigMaps, "default", "created");
  ASSERT_TRUE(cm.ok());
  EXPECT_EQ((*cm)["data"], Json::parse(R"({"k": "v"})"));
  // The uid ties the ConfigMap to this very Mirror; a name alone would also match a later object
  // of the same name.
  EXPECT_EQ((*cm)["metadata"]["ownerReferences"][0]["uid"], created["metadata"]["uid"]);

  // A reconcile request made with kubectl is handled.
  platform::process::Command annotate;
  annotate.argv = {
      "kubectl",    "annotate", "mirror", "created", "reconcile.quarvel/requestedAt=req-1",
      "--overwrite"};
  // kubectl gets the test's own environment with KUBECONFIG pointing at the development cluster,
  // so that it does not act on whatever cluster the user has configured.
  annotate.env = platform::process::MergeEnvironment(platform::process::CurrentEnvironment(),
                                                     {"KUBECONFIG=" + cluster_->kubeconfig});
  auto annotated = platform::process::Run(Context::Background(), annotate);
  ASSERT_TRUE(annotated.ok()) << annotated.error().text();
  ASSERT_TRUE(annotated->Succeeded()) << annotated->err;
  // The annotation value comes back in status.lastHandledReconcileAt, which shows that a pass ran
  // because of this request and not an earlier one.
  EXPECT_FALSE(WaitForHandled("created", "req-1").is_null());

  // A change that is neither a request nor a spec change triggers nothing.
  auto before = cluster_->Requests(kMirrorPath + "created", "PATCH").size();
  Json label_patch = {{"metadata", {{"labels", {{"other", "x"}}}}}};
  ASSERT_TRUE(cluster_->client
                  ->Patch(ctx, kMirrors, "default", "created", kube::PatchType::kMerge, label_patch)
                  .ok());
  // That nothing happens cannot be polled for, so a fixed window gives an unwanted pass time to
  // show up as a PATCH.
  std::this_thread::sleep_for(500ms);
  // The test's own label patch is recorded under the same path, so `before + 1` means that the
  // controller sent none.
  EXPECT_EQ(cluster_->Requests(kMirrorPath + "created", "PATCH").size(), before + 1);

  // A spec change is published.
  Json spec_patch = {{"spec", {{"data", {{"k", "w"}}}}}};
  ASSERT_TRUE(cluster_->client
                  ->Patch(ctx, kMirrors, "default", "created", kube::PatchType::kMerge, spec_patch)
                  .ok());
  // The ConfigMap itself is polled here. WaitForHandled would not do, since the Mirror is already
  // Ready with "req-1" from the earlier pass and could match before the new spec is published.
  bool published = false;
  for (int i = 0; i < 250 && !published; ++i) {
    cm = cluster_->client->Get(ctx, kConfigMaps, "default", "created");
    published = cm.ok() && (*cm)["data"].value("k", "") == "w";
    if (!published) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(published);

  // A failing Mirror is retried with doubling pauses: the pass that added
  // the finalizer took the first step (750ms), failures then wait 1.5s, 3s.
  ASSERT_TRUE(
      cluster_->client
          ->Create(ctx, kMirrors, "default", Mirror("failing", {{"example.quarvel/fail", "true"}}))
          .ok());
  // By the pauses above, the errors fall at about 0.75s, 2.25s and 5.25s after creation. The sleep
  // ends shortly after the third; the next doubled pause would be 6s, so a fourth is not expected.
  std::this_thread::sleep_for(5600ms);
  auto errors = ctl->LogTimes({"Reconciler error", "\"name\":\"failing\""});
  // Two gaps need three errors. This has to be an ASSERT, because the loop below reads errors[2].
  ASSERT_GE(errors.size(), 3u) << ctl->Err();
  std::vector<double> want = {1.5, 3.0};
  for (size_t i = 0; i < want.size(); ++i) {
    // Gap i lies between error i and error i + 1. With the tolerances below, the first gap may be
    // 1.45s to 2.0s and the second 2.95s to 3.5s.
    double got = std::chrono::duration<double>(errors[i + 1] - errors[i]).count();
    // Never early; late only by scheduling noise.
    EXPECT_GE(got, want[i] - 0.05) << "retry " << i;
    EXPECT_LE(got, want[i] + 0.5) << "retry " << i;
  }
  auto failing = cluster_->client->Get(ctx, kMirrors, "default", "failing");
  ASSERT_TRUE(failing.ok());
  EXPECT_EQ((*failing)["status"]["conditions"][0].value("reason", ""), "Failed");

  // Events about the reconciled objects were recorded.
  auto events = cluster_->client->List(ctx, {"", "v1", "events"}, "default", {});
  ASSERT_TRUE(events.ok());
  // Name and reason are joined into one key, so repeated events collapse and their order in the
  // list does not matter.
  std::set<std::string> seen;
  for (const Json& e : (*events)["items"]) {
    seen.insert(e["involvedObject"].value("name", "") + " " + e.value("reason", ""));
  }
  EXPECT_TRUE(seen.count("created Reconciled")) << (*events).dump();
  EXPECT_TRUE(seen.count("failing Failed")) << (*events).dump();

  ctl->Signal(SIGTERM);
  EXPECT_EQ(ctl->Wait(10s), 0);
}

TEST_F(ExampleControllerTest, ProbesMetricsAndProfiling) {
  auto ctl = StartController("probes", {}, *cluster_);
  ASSERT_TRUE(ctl->WaitForLog("Starting workers", 10s)) << ctl->Err();
  // The controller was started with port 0, so the ports really bound are known only from its log.
  int health = ctl->LoggedPort("health probe");
  int metrics = ctl->LoggedPort("Starting metrics server");
  ASSERT_GT(health, 0);
  ASSERT_GT(metrics, 0);
  platform::http::Client http;
  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed
  // request the lambda hands back an empty Response, so the caller can still read its fields.
  auto get = [&](int port, const std::string& path) {
    platform::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    auto r = http.Do(Context::Background(), req);
    EXPECT_TRUE(r.ok()) << path;
    return r.ok() ? *r : platform::http::Response{};
  };
  for (const char* path : {"/readyz", "/healthz", "/readyz/ping", "/healthz/ping"}) {
    EXPECT_EQ(get(health, path).status, 200) << path;
  }
  // An unknown check name must be refused; otherwise the 200 for "ping" would prove nothing about
  // that check.
  EXPECT_EQ(get(health, "/readyz/nope").status, 404);
  auto m = get(metrics, "/metrics");
  EXPECT_EQ(m.status, 200);
  // The 4 is the default of --concurrent in main.cc, and the label is the controller's name there.
  // Changing either one means changing this text.
  EXPECT_NE(m.body.find("controller_max_concurrent_reconciles{controller=\"examplecontroller\"} 4"),
            std::string::npos);
  EXPECT_NE(m.body.find("rest_client_requests_total"), std::string::npos);
  // The profiling handlers share the metrics server's port. The seconds parameter keeps the two
  // sampling endpoints short.
  for (const char* path :
       {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile?seconds=1",
        "/debug/pprof/symbol", "/debug/pprof/trace?seconds=1", "/debug/pprof/heap",
        "/debug/pprof/goroutine", "/debug/pprof/threadcreate", "/debug/pprof/block",
        "/debug/pprof/mutex"}) {
    auto r = get(metrics, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_FALSE(r.body.empty()) << path;
  }
  EXPECT_NE(get(metrics, "/debug/pprof/cmdline").body.find("examplecontroller"), std::string::npos);
  // The first signal stops cleanly, a second one at once ends with status 1.
  // (Two SIGTERMs sent back to back may merge into one pending signal.)
  ctl->Signal(SIGTERM);
  ctl->Signal(SIGINT);
  // Status 1 depends on the second signal arriving while the clean stop is still under way, so
  // nothing may be waited for between the two signals.
  EXPECT_EQ(ctl->Wait(10s), 1);
}

TEST_F(ExampleControllerTest, DeletionReleasesTheMirrorAndItsSeries) {
  auto ctl = StartController("metered", {}, *cluster_);
  ASSERT_TRUE(ctl->WaitForLog("Starting workers", 10s)) << ctl->Err();
  int port = ctl->LoggedPort("Starting metrics server");
  ASSERT_GT(port, 0);
  platform::http::Client http;
  auto metrics = [&] {
    platform::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
    auto r = http.Do(Context::Background(), req);
    return r.ok() ? r->body : std::string();
  };
  // The series is searched for as plain text, so the labels must stand in the order in which the
  // endpoint prints them. The `_count` line is part of a histogram and grows with each recorded
  // duration.
  const std::string series =
      "mirex_reconcile_duration_seconds_count{kind=\"Mirror\",name=\"metered\","
      "namespace=\"default\"}";
  auto ctx = Context::Background();
  ASSERT_TRUE(cluster_->client->Create(ctx, kMirrors, "default", Mirror("metered")).ok());
  ASSERT_FALSE(WaitForHandled("metered", "").is_null()) << ctl->Err();
  EXPECT_NE(metrics().find(series), std::string::npos) << metrics();
  ASSERT_TRUE(cluster_->client->Get(ctx, kConfigMaps, "default", "metered").ok());

  // Deleted: the ConfigMap goes, the finalizer is released and the series
  // dropped.
  ASSERT_TRUE(cluster_->client->Delete(ctx, kMirrors, "default", "metered").ok());
  bool gone = false;
  // Deleting an object that has a finalizer only marks it; it disappears once the controller has
  // released it. The result is therefore polled for about 5 seconds, and all three conditions must
  // hold in the same round.
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = !cluster_->client->Get(ctx, kMirrors, "default", "metered").ok() &&
           !cluster_->client->Get(ctx, kConfigMaps, "default", "metered").ok() &&
           metrics().find("name=\"metered\"") == std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << metrics();
  ctl->Signal(SIGTERM);
  EXPECT_EQ(ctl->Wait(10s), 0);
}

TEST_F(ExampleControllerTest, LeaderElectionTakeover) {
  // The durations keep the order that Kubernetes leader election expects, lease over renew
  // deadline over retry period (3s > 2s > 0.5s), and are short so that the takeover can be timed.
  std::vector<std::string> flags = {
      "--enable-leader-election", "--leader-election-lease-duration=3s",
      "--leader-election-renew-deadline=2s", "--leader-election-retry-period=500ms"};
  auto a = StartController("leader-a", flags, *cluster_);
  // The first controller must hold the lease before the second one starts, or either of them could
  // win.
  ASSERT_TRUE(a->WaitForLog("successfully acquired lease", 10s)) << a->Err();
  auto b = StartController("leader-b", flags, *cluster_);
  ASSERT_TRUE(b->WaitForLog("attempting to acquire leader lease", 10s)) << b->Err();
  // Three retry periods of 500ms, enough for the second controller to try several times and be
  // turned away.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(b->Err().find("successfully acquired lease"), std::string::npos);  // one holder
  // This is the name main.cc passes to GenerateID; without a label selector nothing is added to
  // it. Both controllers have the same flags and so compete for this one lease.
  auto lease = cluster_->client->Get(Context::Background(), kLeases, "default",
                                     "examplecontroller-leader-election");
  ASSERT_TRUE(lease.ok());
  std::string first_holder = (*lease)["spec"].value("holderIdentity", "");
  EXPECT_FALSE(first_holder.empty());

  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(10s), 0);
  // The clock starts once the first controller has exited, so its shutdown time does not count as
  // takeover time. If the second took over during that shutdown, the wait below returns at once.
  auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(b->WaitForLog("successfully acquired lease", 5s)) << b->Err();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
  // Within the retry period (0.5s) plus scheduling noise, and clearly before
  // the 3s lease would have expired on its own.
  EXPECT_LT(took, 1.5) << "takeover should happen within the retry period";
  lease = cluster_->client->Get(Context::Background(), kLeases, "default",
                                "examplecontroller-leader-election");
  ASSERT_TRUE(lease.ok());
  // Both processes run on one host, so this also shows that a holder's identity says more than the
  // host's name.
  EXPECT_NE((*lease)["spec"].value("holderIdentity", ""), first_holder);
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(10s), 0);
}

TEST_F(ExampleControllerTest, ClientRateLimits) {
  // Without priority and fairness the flags throttle the client.
  Cluster plain;
  std::vector<std::string> args = kWithMirrors;
  args.push_back("--no-flowcontrol-header");
  // A name of its own keeps this cluster apart from the shared one, which was started in the same
  // directory.
  plain.Start(*dir_, "devcluster-nopf", args);
  auto ctx = Context::Background();
  const int kMirrorCount = 5;
  auto create = [&](Cluster& c) {
    for (int i = 0; i < kMirrorCount; ++i) {
      ASSERT_TRUE(c.client->Create(ctx, kMirrors, "default", Mirror("q" + std::to_string(i))).ok());
    }
  };
  // The span of the requests the controller sent about the Mirrors and
  // their ConfigMaps, once every Mirror was published.
  auto measure = [&](Cluster& c, const std::string& name) {
    // A burst of 1 leaves no saved-up allowance, so at 4 requests a second nearly every request
    // has to wait its 250ms.
    auto ctl = StartController(name, {"--kube-api-qps=4", "--kube-api-burst=1"}, c);
    EXPECT_TRUE(ctl->WaitForLog("Starting workers", 15s)) << ctl->Err();
    // Up to 400 rounds of 50ms, about 20 seconds, because the throttled run is slow by design. The
    // status patches are read from the server's record, so polling adds no requests to the
    // controller's limited client.
    for (int i = 0; i < 400; ++i) {
      size_t published = 0;
      for (int k = 0; k < kMirrorCount; ++k) {
        published += c.Requests(kMirrorPath + "q" + std::to_string(k) + "/status", "PATCH").size();
      }
      if (published >= kMirrorCount) break;
      std::this_thread::sleep_for(50ms);
    }
    std::vector<platform::core::Time> times;
    for (int k = 0; k < kMirrorCount; ++k) {
      for (const std::string& path :
           {kMirrorPath + "q" + std::to_string(k),
            kMirrorPath + "q" + std::to_string(k) + "/status",
            "/api/v1/namespaces/default/configmaps/q" + std::to_string(k)}) {
        for (auto& [t, m] : c.Requests(path)) {
          if (m != "POST") times.push_back(t);
        }
      }
    }
    // The times were gathered path by path, not in order of arrival, and the span is taken from
    // the first to the last.
    std::sort(times.begin(), times.end());
    ctl->Signal(SIGTERM);
    EXPECT_EQ(ctl->Wait(10s), 0);
    // A span needs two points in time.
    if (times.size() < 2) return std::make_pair(size_t{0}, 0.0);
    return std::make_pair(times.size(),
                          std::chrono::duration<double>(times.back() - times.front()).count());
  };
  // The Mirrors exist before the controller starts, so they all wait for it at once and its
  // requests compete for the rate limit.
  create(plain);
  auto [count, throttled] = measure(plain, "qps-throttled");
  // At 4 requests a second with a burst of 1, n requests take (n-1)/4 s.
  ASSERT_GE(count, 12u);
  // For 12 requests, 11 / 4 gives 2.75s, and with the allowance of 0.5s the span must be at least
  // 2.25s.
  EXPECT_GE(throttled, (count - 1) / 4.0 - 0.5) << count << " requests";
  create(*cluster_);
  // The development cluster reports priority and fairness: no client limit.
  auto [unthrottled_count, unthrottled] = measure(*cluster_, "qps-unthrottled");
  // The flags are the same as in the throttled run, yet the span must stay under half of what the
  // limit would impose: for 12 requests, below 1.375s.
  EXPECT_LT(unthrottled, (unthrottled_count - 1) / 4.0 / 2) << unthrottled_count << " requests";
}

TEST_F(ExampleControllerTest, FlagsAndExitStatuses) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int want_status;
    std::string want_text;
  };
  // Status 2 marks values refused while the flags are parsed, status 1 values that parse but are
  // refused later in Run. A jitter of -1 thus ends with 2 and a jitter of 100 with 1; likewise
  // "Nope" is a malformed pair, while "Nope=true" is well formed but names an unknown gate.
  std::vector<Case> cases = {
      {"help", {"--help"}, 0, "--min-retry-delay duration"},
      {"unknown flag", {"--nope"}, 2, "unknown flag: --nope"},
      {"malformed duration", {"--min-retry-delay=soon"}, 2, "invalid argument"},
      {"negative jitter", {"--interval-jitter-percentage=-1"}, 2, "invalid argument"},
      {"jitter of 100",
       {"--interval-jitter-percentage=100"},
       1,
       "the interval jitter percentage must be a non-negative value and less than 100"},
      {"unknown gate", {"--feature-gates=Nope=true"}, 1, "feature-gate 'Nope' not supported"},
      {"malformed gate", {"--feature-gates=Nope"}, 2, "malformed pair, expect string=bool"},
      {"malformed selector",
       {"--watch-label-selector=a in (b"},
       1,
       "unable to configure watch label selector for manager"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends before main.cc loads the kubeconfig, so the cluster passed here is not
    // contacted.
    auto p = StartController("flags", c.flags, *cluster_);
    EXPECT_EQ(p->Wait(10s), c.want_status);
    // Both streams are searched, so a case need not say whether its text goes to the error output
    // or, as help might, to the standard one.
    EXPECT_NE((p->Err() + p->Out()).find(c.want_text), std::string::npos) << p->Err() << p->Out();
  }
}

TEST_F(ExampleControllerTest, MissingKubeconfigExitsOne) {
  // This cluster is never started. StartController reads only its kubeconfig field, so that is all
  // it has to carry.
  Cluster nowhere;
  nowhere.kubeconfig = *dir_ + "/does-not-exist";
  auto p = StartController("nokubeconfig", {}, nowhere);
  EXPECT_EQ(p->Wait(10s), 1);
  EXPECT_NE(p->Err().find("unable to get kubeconfig"), std::string::npos) << p->Err();
}

TEST_F(ExampleControllerTest, RefusedCredentialsAreNamedAtStart) {
  // The cluster's kubeconfig with a token the server does not know.
  std::ifstream in(cluster_->kubeconfig);
  std::string line, text;
  while (std::getline(in, line)) {
    // The client certificate and key are dropped because they could identify the user by
    // themselves, and the wrong token would then not lead to a refusal.
    if (line.find("client-certificate-data") != std::string::npos ||
        line.find("client-key-data") != std::string::npos) {
      continue;
    }
    // The part before "token: " is kept, so the line's indentation, and with it the YAML
    // structure, stays intact.
    if (auto at = line.find("token: "); at != std::string::npos)
      line = line.substr(0, at) + "token: wrong";
    text += line + "\n";
  }
  Cluster refused;
  refused.kubeconfig = *dir_ + "/refused-kubeconfig";
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the controller reads it.
  std::ofstream(refused.kubeconfig) << text;
  auto p = StartController("refused", {}, refused);
  EXPECT_EQ(p->Wait(10s), 1);
  // main.cc adds this sentence only to an unauthorized error from creating the controller, so it
  // also shows that the process got past loading the kubeconfig.
  EXPECT_NE(p->Err().find("the API server refused the credentials of the kubeconfig"),
            std::string::npos)
      << p->Err();
}

}  // namespace
