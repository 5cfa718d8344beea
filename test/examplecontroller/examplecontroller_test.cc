// Runs the example controller as a process against the development cluster
// and checks what a user would see: reconciles, retry spacing in the
// server's request log, client rate limits, leader election, probes,
// profiling endpoints, flags and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/duration.h"
#include "platform/core/strings.h"
#include "platform/http/client.h"
#include "platform/kube/config.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/errors.h"
#include "test/testing/process.h"

namespace {

using namespace std::chrono_literals;
using platform::core::Context;
using Json = nlohmann::json;
namespace kube = platform::kube;
namespace fs = std::filesystem;
using test::testing::Binary;
using test::testing::Cluster;
using test::testing::Process;
using test::testing::ReadFile;

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const kube::GroupVersionResource kLeases{"coordination.k8s.io", "v1", "leases"};

Json ConfigMap(const std::string& name, Json annotations = Json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata",
           {{"name", name},
            {"namespace", "default"},
            {"labels", {{"example.quarvel/managed", "true"}}},
            {"annotations", annotations}}},
          {"data", {{"k", "v"}}}};
}

class ExampleControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(fs::temp_directory_path() /
                           ("examplecontroller-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    cluster_ = new Cluster();
    cluster_->Start(*dir_, "devcluster", {});
  }
  static void TearDownTestSuite() {
    delete cluster_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  std::unique_ptr<Process> StartController(const std::string& name, std::vector<std::string> flags,
                                           const Cluster& c) {
    std::vector<std::string> argv = {Binary("test/examplecontroller/examplecontroller"),
                                     "--metrics-addr=127.0.0.1:0", "--health-addr=127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return std::make_unique<Process>(
        argv, std::vector<std::string>{"KUBECONFIG=" + c.kubeconfig, "RUNTIME_NAMESPACE=default"},
        *dir_, name);
  }

  static Json WaitForData(const std::string& name, const std::string& key,
                          const std::string& want) {
    Json obj;
    for (int i = 0; i < 250; ++i) {
      auto got = cluster_->client->Get(Context::Background(), kConfigMaps, "default", name);
      if (got.ok() && (*got)["data"].value(key, "<none>") == want) return *got;
      std::this_thread::sleep_for(20ms);
    }
    return obj;
  }

  static std::string* dir_;
  static Cluster* cluster_;
};

std::string* ExampleControllerTest::dir_ = nullptr;
Cluster* ExampleControllerTest::cluster_ = nullptr;

TEST_F(ExampleControllerTest, ReconcilesCreatedAndAnnotatedObjectsAndRetriesFailures) {
  auto ctl = StartController("reconcile", {}, *cluster_);
  ASSERT_TRUE(ctl->WaitForLog("Starting workers", 10s)) << ctl->Err();
  auto ctx = Context::Background();

  // Created: reconciled once with no request value.
  ASSERT_TRUE(cluster_->client->Create(ctx, kConfigMaps, "default", ConfigMap("created")).ok());
  EXPECT_FALSE(WaitForData("created", "lastHandledReconcileAt", "").is_null());

  // A reconcile request made with kubectl is handled.
  std::string cmd = "KUBECONFIG=" + cluster_->kubeconfig +
                    " kubectl annotate configmap created reconcile.quarvel/requestedAt=req-1 "
                    "--overwrite >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_FALSE(WaitForData("created", "lastHandledReconcileAt", "req-1").is_null());

  // A change that is not a reconcile request triggers nothing.
  auto before = cluster_->Requests("/api/v1/namespaces/default/configmaps/created", "PATCH").size();
  Json label_patch = {{"metadata", {{"labels", {{"other", "x"}}}}}};
  ASSERT_TRUE(
      cluster_->client
          ->Patch(ctx, kConfigMaps, "default", "created", kube::PatchType::kMerge, label_patch)
          .ok());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(cluster_->Requests("/api/v1/namespaces/default/configmaps/created", "PATCH").size(),
            before + 1);

  // A failing object is retried after 750ms, 1.5s, 3s.
  ASSERT_TRUE(cluster_->client
                  ->Create(ctx, kConfigMaps, "default",
                           ConfigMap("failing", {{"example.quarvel/fail", "true"}}))
                  .ok());
  std::this_thread::sleep_for(5600ms);
  auto gets = cluster_->Requests("/api/v1/namespaces/default/configmaps/failing", "GET");
  ASSERT_GE(gets.size(), 4u) << ctl->Err();
  std::vector<double> want = {0.75, 1.5, 3.0};
  for (size_t i = 0; i < want.size(); ++i) {
    double got = std::chrono::duration<double>(gets[i + 1].first - gets[i].first).count();
    // Never early; late only by scheduling noise.
    EXPECT_GE(got, want[i] - 0.05) << "retry " << i;
    EXPECT_LE(got, want[i] + 0.5) << "retry " << i;
  }
  EXPECT_NE(ctl->Err().find("Reconciler error"), std::string::npos);

  // Events about the reconciled object were recorded.
  auto events = cluster_->client->List(ctx, {"", "v1", "events"}, "default", {});
  ASSERT_TRUE(events.ok());
  bool found = false;
  for (const Json& e : (*events)["items"]) {
    if (e.value("reason", "") == "Reconciled" && e["involvedObject"].value("name", "") == "created")
      found = true;
  }
  EXPECT_TRUE(found);

  ctl->Signal(SIGTERM);
  EXPECT_EQ(ctl->Wait(10s), 0);
}

TEST_F(ExampleControllerTest, ProbesMetricsAndProfiling) {
  auto ctl = StartController("probes", {}, *cluster_);
  ASSERT_TRUE(ctl->WaitForLog("Starting workers", 10s)) << ctl->Err();
  int health = ctl->LoggedPort("health probe");
  int metrics = ctl->LoggedPort("Starting metrics server");
  ASSERT_GT(health, 0);
  ASSERT_GT(metrics, 0);
  platform::http::Client http;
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
  EXPECT_EQ(get(health, "/readyz/nope").status, 404);
  auto m = get(metrics, "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("controller_max_concurrent_reconciles{controller=\"examplecontroller\"} 4"),
            std::string::npos);
  EXPECT_NE(m.body.find("rest_client_requests_total"), std::string::npos);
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
  EXPECT_EQ(ctl->Wait(10s), 1);
}

TEST_F(ExampleControllerTest, ReconcileDurationSeriesFollowsTheObject) {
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
  const std::string series =
      "mirex_reconcile_duration_seconds_count{kind=\"ConfigMap\",name=\"metered\","
      "namespace=\"default\"}";
  auto ctx = Context::Background();
  ASSERT_TRUE(cluster_->client
                  ->Create(ctx, kConfigMaps, "default",
                           ConfigMap("metered", {{"example.quarvel/finalize", "true"}}))
                  .ok());
  // Reconciled: the object holds the finalizer and has a duration series.
  bool seen = false;
  for (int i = 0; i < 250 && !seen; ++i) {
    seen = metrics().find(series) != std::string::npos;
    if (!seen) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(seen) << metrics();
  auto live = cluster_->client->Get(ctx, kConfigMaps, "default", "metered");
  ASSERT_TRUE(live.ok());
  EXPECT_EQ((*live)["metadata"]["finalizers"], Json::parse(R"(["finalizers.quarvel"])"));

  // Deleted: the finalizer is released and the series dropped.
  ASSERT_TRUE(cluster_->client->Delete(ctx, kConfigMaps, "default", "metered").ok());
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = !cluster_->client->Get(ctx, kConfigMaps, "default", "metered").ok() &&
           metrics().find("name=\"metered\"") == std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << metrics();
  ctl->Signal(SIGTERM);
  EXPECT_EQ(ctl->Wait(10s), 0);
}

TEST_F(ExampleControllerTest, LeaderElectionTakeover) {
  std::vector<std::string> flags = {
      "--enable-leader-election", "--leader-election-lease-duration=3s",
      "--leader-election-renew-deadline=2s", "--leader-election-retry-period=500ms"};
  auto a = StartController("leader-a", flags, *cluster_);
  ASSERT_TRUE(a->WaitForLog("successfully acquired lease", 10s)) << a->Err();
  auto b = StartController("leader-b", flags, *cluster_);
  ASSERT_TRUE(b->WaitForLog("attempting to acquire leader lease", 10s)) << b->Err();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(b->Err().find("successfully acquired lease"), std::string::npos);  // one holder
  auto lease = cluster_->client->Get(Context::Background(), kLeases, "default",
                                     "examplecontroller-leader-election");
  ASSERT_TRUE(lease.ok());
  std::string first_holder = (*lease)["spec"].value("holderIdentity", "");
  EXPECT_FALSE(first_holder.empty());

  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(10s), 0);
  auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(b->WaitForLog("successfully acquired lease", 5s)) << b->Err();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
  // Within the retry period (0.5s) plus scheduling noise, and clearly before
  // the 3s lease would have expired on its own.
  EXPECT_LT(took, 1.5) << "takeover should happen within the retry period";
  lease = cluster_->client->Get(Context::Background(), kLeases, "default",
                                "examplecontroller-leader-election");
  ASSERT_TRUE(lease.ok());
  EXPECT_NE((*lease)["spec"].value("holderIdentity", ""), first_holder);
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(10s), 0);
}

TEST_F(ExampleControllerTest, ClientRateLimits) {
  // Without priority and fairness the flags throttle the client.
  Cluster plain;
  plain.Start(*dir_, "devcluster-nopf", {"--no-flowcontrol-header"});
  auto ctx = Context::Background();
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(
        plain.client->Create(ctx, kConfigMaps, "default", ConfigMap("q" + std::to_string(i))).ok());
  }
  auto measure = [&](Cluster& c, const std::string& name) {
    auto ctl = StartController(name, {"--kube-api-qps=4", "--kube-api-burst=1"}, c);
    EXPECT_TRUE(ctl->WaitForLog("Starting workers", 15s)) << ctl->Err();
    // 12 reconciles each GET and PATCH: 24 requests after the list and watch.
    for (int i = 0; i < 200; ++i) {
      size_t patched = 0;
      for (int k = 0; k < 12; ++k)
        patched +=
            c.Requests("/api/v1/namespaces/default/configmaps/q" + std::to_string(k), "PATCH")
                .size();
      if (patched >= 12) break;
      std::this_thread::sleep_for(50ms);
    }
    std::vector<platform::core::Time> times;
    for (int k = 0; k < 12; ++k) {
      for (auto& [t, m] :
           c.Requests("/api/v1/namespaces/default/configmaps/q" + std::to_string(k))) {
        if (m != "POST") times.push_back(t);
      }
    }
    std::sort(times.begin(), times.end());
    ctl->Signal(SIGTERM);
    EXPECT_EQ(ctl->Wait(10s), 0);
    if (times.size() < 2) return 0.0;
    return std::chrono::duration<double>(times.back() - times.front()).count();
  };
  double throttled = measure(plain, "qps-throttled");
  // 24 requests at 4 per second with a burst of 1 take about 6 seconds.
  EXPECT_GT(throttled, 4.5);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(
        cluster_->client->Create(ctx, kConfigMaps, "default", ConfigMap("q" + std::to_string(i)))
            .ok());
  }
  // The development cluster reports priority and fairness: no client limit.
  double unthrottled = measure(*cluster_, "qps-unthrottled");
  EXPECT_LT(unthrottled, 2.0);
}

TEST_F(ExampleControllerTest, FlagsAndExitStatuses) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int want_status;
    std::string want_text;
  };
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
    auto p = StartController("flags", c.flags, *cluster_);
    EXPECT_EQ(p->Wait(10s), c.want_status);
    EXPECT_NE((p->Err() + p->Out()).find(c.want_text), std::string::npos) << p->Err() << p->Out();
  }
}

TEST_F(ExampleControllerTest, MissingKubeconfigExitsOne) {
  Cluster nowhere;
  nowhere.kubeconfig = *dir_ + "/does-not-exist";
  auto p = StartController("nokubeconfig", {}, nowhere);
  EXPECT_EQ(p->Wait(10s), 1);
  EXPECT_NE(p->Err().find("unable to get kubeconfig"), std::string::npos) << p->Err();
}

}  // namespace
