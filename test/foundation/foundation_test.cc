// The controller foundation against the development cluster: the status
// patcher's requests as the server logged them, conflict retries through
// injected faults, and Kubernetes events written by the event recorder.
#include <gtest/gtest.h>

#include <cstdio>

#include "devcluster/devcluster.h"
#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/events/recorder.h"
#include "pkg/runtime/patch/patch.h"
#include "platform/json/json.h"
#include "platform/kube/config.h"
#include "platform/kube/controller/recorder.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/mapper.h"
#include "tovrin/api/v1/kinds.h"

namespace {

using platform::core::Context;
using platform::kube::GroupVersionResource;
using Json = nlohmann::json;

const GroupVersionResource kGitRepositories{"source.belzin", "v1", "gitrepositories"};

class FoundationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_ = std::tmpfile();
    devcluster::DevClusterOptions opts;
    opts.crd_dir = std::string(QV_SOURCE_DIR) + "/config/crd";
    opts.request_log = log_;
    opts.controllers = false;
    auto dc = devcluster::DevCluster::Start(opts);
    ASSERT_TRUE(dc.ok()) << dc.error().text();
    cluster_ = dc->release();
    auto cfg = platform::kube::RestConfigFromKubeconfigText(cluster_->Kubeconfig());
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    cfg->qps = -1;
    auto rest = platform::kube::RestClient::New(*cfg);
    ASSERT_TRUE(rest.ok()) << rest.error().text();
    dynamic_ = new platform::kube::DynamicClient(*rest);
    mapper_ = new platform::kube::RESTMapper(*rest);
  }
  static void TearDownTestSuite() {
    delete mapper_;
    delete dynamic_;
    cluster_->Stop();
    delete cluster_;
    std::fclose(log_);
  }

  // A stored GitRepository, decoded as the typed kind.
  tovrin::api::v1::GitRepository Create(const std::string& name) {
    Json obj = Json::parse(R"({"apiVersion":"source.belzin/v1","kind":"GitRepository",
      "metadata":{"namespace":"default"},"spec":{"url":"https://git.example/app","interval":"1m0s"}})");
    obj["metadata"]["name"] = name;
    auto created = dynamic_->Create(Context::Background(), kGitRepositories, "default", obj);
    EXPECT_TRUE(created.ok()) << created.error().text();
    tovrin::api::v1::GitRepository repo;
    EXPECT_FALSE(repo.FromJson(*created));
    return repo;
  }

  Json Live(const std::string& name) {
    auto got = dynamic_->Get(Context::Background(), kGitRepositories, "default", name);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : Json();
  }

  // The request lines logged since the mark, for one object's paths.
  static long Mark() {
    std::fflush(log_);
    std::fseek(log_, 0, SEEK_END);
    return std::ftell(log_);
  }
  static std::vector<Json> RequestsSince(long mark, const std::string& name) {
    std::fflush(log_);
    std::fseek(log_, mark, SEEK_SET);
    std::vector<Json> out;
    char buf[8192];
    while (std::fgets(buf, sizeof(buf), log_)) {
      Json line = Json::parse(buf, nullptr, false);
      if (line.is_object() &&
          line["path"].get<std::string>().find("/" + name) != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }
  static std::vector<std::string> Verbs(const std::vector<Json>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      std::string p = l["path"];
      bool status = p.size() > 7 && p.substr(p.size() - 7) == "/status";
      out.push_back(l["method"].get<std::string>() + (status ? " status" : "") + " " +
                    std::to_string(l["status"].get<int>()));
    }
    return out;
  }

  static std::FILE* log_;
  static devcluster::DevCluster* cluster_;
  static platform::kube::DynamicClient* dynamic_;
  static platform::kube::RESTMapper* mapper_;
};

std::FILE* FoundationTest::log_ = nullptr;
devcluster::DevCluster* FoundationTest::cluster_ = nullptr;
platform::kube::DynamicClient* FoundationTest::dynamic_ = nullptr;
platform::kube::RESTMapper* FoundationTest::mapper_ = nullptr;

TEST_F(FoundationTest, PatcherSendsExactlyWhatChanged) {
  auto repo = Create("patched");
  pkg::runtime::patch::KubeClient client(*dynamic_, *mapper_);
  pkg::runtime::patch::SerialPatcher patcher(repo, client);

  // Nothing changed: nothing sent.
  long mark = Mark();
  ASSERT_FALSE(patcher.Patch(Context::Background(), repo));
  EXPECT_TRUE(RequestsSince(mark, "patched").empty());

  // Conditions only: one read, the locked conditions patch, the status patch.
  mark = Mark();
  pkg::runtime::conditions::MarkTrue(&repo, "Ready", "Succeeded", "stored artifact");
  ASSERT_FALSE(patcher.Patch(Context::Background(), repo,
                             {pkg::runtime::patch::WithFieldOwner("mirex-test")}));
  EXPECT_EQ(Verbs(RequestsSince(mark, "patched")),
            (std::vector<std::string>{"GET 200", "PATCH status 200", "PATCH status 200"}));
  for (const auto& l : RequestsSince(mark, "patched")) {
    if (l["method"] == "PATCH") {
      EXPECT_EQ(l["contentType"], "application/merge-patch+json");
      EXPECT_NE(l["query"].get<std::string>().find("fieldManager=mirex-test"), std::string::npos);
    }
  }
  Json live = Live("patched");
  EXPECT_EQ(live["status"]["conditions"][0]["reason"], "Succeeded");

  // A finalizer and a label: one locked metadata patch after a read.
  mark = Mark();
  repo.metadata.AddFinalizer("finalizers.quarvel");
  repo.metadata.labels["team"] = "a";
  ASSERT_FALSE(patcher.Patch(Context::Background(), repo));
  EXPECT_EQ(Verbs(RequestsSince(mark, "patched")),
            (std::vector<std::string>{"GET 200", "PATCH 200"}));
  live = Live("patched");
  EXPECT_EQ(live["metadata"]["finalizers"], Json::parse(R"(["finalizers.quarvel"])"));
  EXPECT_EQ(live["metadata"]["labels"]["team"], "a");
}

TEST_F(FoundationTest, ConflictingConditionWritesAreRetriedThenGivenUp) {
  struct Case {
    int conflicts;
    std::string want_error;
    size_t want_gets;
  };
  for (const auto& c :
       std::vector<Case>{{3, "", 4}, {5, "timed out waiting for the condition", 5}}) {
    std::string name = "conflicted-" + std::to_string(c.conflicts);
    auto repo = Create(name);
    pkg::runtime::patch::KubeClient client(*dynamic_, *mapper_);
    pkg::runtime::patch::Helper helper(repo, client);
    pkg::runtime::conditions::MarkFalse(&repo, "Ready", "Failed", "boom");
    cluster_->api().faults().Add({"gitrepositories", "patch", 409, c.conflicts});
    long mark = Mark();
    auto err = helper.Patch(Context::Background(), repo);
    cluster_->api().faults().Clear();
    auto lines = RequestsSince(mark, name);
    size_t gets = 0;
    for (const auto& l : lines) gets += l["method"] == "GET";
    EXPECT_EQ(gets, c.want_gets) << c.conflicts;
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want_error);
    }
  }
}

TEST_F(FoundationTest, EventRecorderWritesKubernetesEvents) {
  auto repo = Create("evented");
  platform::kube::controller::EventRecorder kube(
      std::make_shared<platform::kube::DynamicClient>(*dynamic_), "velmont");
  pkg::runtime::events::FrameworkEventSink sink(kube);
  auto recorder = pkg::runtime::events::Recorder::New(&sink, platform::log::Logger(), "", "velmont",
                                                      Context::Background());
  ASSERT_TRUE(recorder.ok());
  for (int i = 0; i < 3; ++i) {
    (*recorder)->Eventf(repo, "Warning", "ArtifactFailed", "download failed: {}", 404);
  }
  (*recorder)->Event(repo, "Trace", "Progressing", "nothing changed");
  kube.Flush();
  auto events = dynamic_->List(Context::Background(), {"", "v1", "events"}, "default", {});
  ASSERT_TRUE(events.ok()) << events.error().text();
  int warnings = 0, normals = 0;
  for (const auto& e : (*events)["items"]) {
    if (e["involvedObject"]["name"] != "evented") continue;
    if (e["type"] == "Warning") {
      ++warnings;
      EXPECT_EQ(e["reason"], "ArtifactFailed");
      EXPECT_EQ(e["message"], "download failed: 404");
      EXPECT_EQ(e["count"], 3);  // repeats aggregate into one Event
    } else {
      ++normals;
      EXPECT_EQ(e["type"], "Normal");  // a trace event is recorded as Normal
    }
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(normals, 1);
}

}  // namespace
