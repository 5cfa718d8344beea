// The controller foundation against the development cluster: the status
// patcher's requests as the server logged them, conflict retries through
// injected faults, and Kubernetes events written by the event recorder.
#include <gtest/gtest.h>

#include <cstdio>

#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/events/recorder.h"
#include "pkg/runtime/patch/patch.h"
#include "platform/json/json.h"
#include "platform/kube/controller/recorder.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/mapper.h"
#include "test/testing/devcluster_fixture.h"
#include "tovrin/api/v1/kinds.h"

namespace {

using platform::core::Context;
using platform::kube::GroupVersionResource;
using Json = platform::json::Json;

const GroupVersionResource kGitRepositories{"source.belzin", "v1", "gitrepositories"};

class FoundationTest : public ::testing::Test {
 protected:
  // The request log is switched on because the tests check the requests the server received, and
  // the definitions in config/crd give it the GitRepository kind.
  static void SetUpTestSuite() {
    test::testing::DevClusterFixtureOptions opts;
    opts.controllers = false;
    opts.crd_dir = std::string(QV_SOURCE_DIR) + "/config/crd";
    opts.request_log = true;
    auto f = test::testing::DevClusterFixture::Start(opts);
    ASSERT_TRUE(f.ok()) << f.error().text();
    dc_ = f->release();
  }
  static void TearDownTestSuite() { delete dc_; }

  // A stored GitRepository, decoded as the typed kind.
  tovrin::api::v1::GitRepository Create(const std::string& name) {
    // The fixed text holds everything but the name. The typed object is decoded from the server's
    // reply, so it starts out equal to what is stored, which the patchers need as their starting
    // point.
    Json obj = Json::parse(R"({"apiVersion":"source.belzin/v1","kind":"GitRepository",
      "metadata":{"namespace":"default"},"spec":{"url":"https://git.example/app","interval":"1m0s"}})");
    obj["metadata"]["name"] = name;
    auto created = dc_->client()->Create(Context::Background(), kGitRepositories, "default", obj);
    EXPECT_TRUE(created.ok()) << created.error().text();
    tovrin::api::v1::GitRepository repo;
    EXPECT_FALSE(repo.FromJson(*created));
    return repo;
  }

  // Reads through the same logged client, so a call adds a GET to the log. Tests collect the
  // requests they want to check before calling it.
  Json Live(const std::string& name) {
    auto got = dc_->client()->Get(Context::Background(), kGitRepositories, "default", name);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : Json();
  }

  // Marks the current place in the request log. Taken just before an action, it keeps the requests
  // of earlier steps out of the result.
  static long Mark() { return dc_->LogMark(); }
  static std::vector<Json> RequestsSince(long mark, const std::string& name) {
    return dc_->RequestsSince(mark, "/" + name);
  }
  // Shortens each logged request to method, subresource and response code. A PATCH whose path ends
  // in "/patched/status" and is answered with 200 becomes "PATCH status 200"; without that ending
  // it is "PATCH 200".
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

  // The ServerClient is static so that it outlives this call and serves each client returned from
  // here. It is built on the first call, when dc_ must already be set.
  static pkg::runtime::patch::KubeClient Client() {
    static platform::kube::ServerClient server(dc_->client(), dc_->mapper());
    return pkg::runtime::patch::KubeClient(server);
  }

  static test::testing::DevClusterFixture* dc_;
};

test::testing::DevClusterFixture* FoundationTest::dc_ = nullptr;

// One patcher is used for three steps in a row, and each step must send only what changed since
// the one before. The order of the steps therefore matters to the expected requests.
TEST_F(FoundationTest, PatcherSendsExactlyWhatChanged) {
  auto repo = Create("patched");
  auto client = Client();
  // Built before any change, so the object as created is what the first Patch compares with.
  pkg::runtime::patch::SerialPatcher patcher(repo, client);

  // Nothing changed: nothing sent.
  long mark = Mark();
  // An Error converts to true when it is set, so ASSERT_FALSE here means that the patch succeeded.
  ASSERT_FALSE(patcher.Patch(Context::Background(), repo));
  EXPECT_TRUE(RequestsSince(mark, "patched").empty());

  // Conditions only: one read, the locked conditions patch, the status patch.
  mark = Mark();
  pkg::runtime::conditions::MarkTrue(&repo, "Ready", "Succeeded", "stored artifact");
  ASSERT_FALSE(patcher.Patch(Context::Background(), repo,
                             {pkg::runtime::patch::WithFieldOwner("mirex-test")}));
  EXPECT_EQ(Verbs(RequestsSince(mark, "patched")),
            (std::vector<std::string>{"GET 200", "PATCH status 200", "PATCH status 200"}));
  // The owner and content type are checked on both patches, as the conditions and the rest of the
  // status are sent apart.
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
  // No status patch appears: the condition sent in the previous step now belongs to the patcher's
  // baseline and is not sent again.
  EXPECT_EQ(Verbs(RequestsSince(mark, "patched")),
            (std::vector<std::string>{"GET 200", "PATCH 200"}));
  live = Live("patched");
  EXPECT_EQ(live["metadata"]["finalizers"], Json::parse(R"(["finalizers.quarvel"])"));
  EXPECT_EQ(live["metadata"]["labels"]["team"], "a");
}

// Each attempt reads the object before it patches, so the number of GETs is the number of
// attempts. With 3 conflicts, three attempts are refused and the fourth succeeds: 4 reads. With 5,
// all five attempts are refused and the helper gives up with the timeout error: 5 reads.
TEST_F(FoundationTest, ConflictingConditionWritesAreRetriedThenGivenUp) {
  struct Case {
    int conflicts;
    std::string want_error;
    size_t want_gets;
  };
  for (const auto& c :
       std::vector<Case>{{3, "", 4}, {5, "timed out waiting for the condition", 5}}) {
    // A name for each case keeps the objects apart and lets RequestsSince pick out this case's
    // requests.
    std::string name = "conflicted-" + std::to_string(c.conflicts);
    auto repo = Create(name);
    auto client = Client();
    pkg::runtime::patch::Helper helper(repo, client);
    pkg::runtime::conditions::MarkFalse(&repo, "Ready", "Failed", "boom");
    // Makes the server answer patches of gitrepositories with 409, the given number of times. It
    // is added after Create and just before the call under test.
    dc_->cluster().api().faults().Add({"gitrepositories", "patch", 409, c.conflicts});
    long mark = Mark();
    auto err = helper.Patch(Context::Background(), repo);
    // The cluster is shared by the whole suite, so faults left over would hit the patches of later
    // cases and tests.
    dc_->cluster().api().faults().Clear();
    auto lines = RequestsSince(mark, name);
    size_t gets = 0;
    // The comparison gives a bool, which adds 1 for a GET and 0 for anything else.
    for (const auto& l : lines) gets += l["method"] == "GET";
    EXPECT_EQ(gets, c.want_gets) << c.conflicts;
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want_error);
    }
  }
}

// Events pass from the Recorder through the sink to the EventRecorder, which writes them to the
// cluster. The test reads them back from the server to see how repeats and severities end up.
TEST_F(FoundationTest, EventRecorderWritesKubernetesEvents) {
  auto repo = Create("evented");
  platform::kube::controller::EventRecorder kube(dc_->client(), "velmont");
  pkg::runtime::events::FrameworkEventSink sink(kube);
  auto recorder = pkg::runtime::events::Recorder::New(&sink, platform::log::Logger(), "", "velmont",
                                                      Context::Background());
  ASSERT_TRUE(recorder.ok());
  // Three identical warnings, to be stored as a single Event with a count of 3.
  for (int i = 0; i < 3; ++i) {
    (*recorder)->Eventf(repo, "Warning", "ArtifactFailed", "download failed: {}", 404);
  }
  (*recorder)->Event(repo, "Trace", "Progressing", "nothing changed");
  // Must come before the List, which sees only events that have already been written.
  kube.Flush();
  auto events = dc_->client()->List(Context::Background(), {"", "v1", "events"}, "default", {});
  ASSERT_TRUE(events.ok()) << events.error().text();
  int warnings = 0, normals = 0;
  for (const auto& e : (*events)["items"]) {
    // The list covers the whole namespace, so events about other objects are passed over.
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
  // Counts stored Events, not calls: four calls above leave one Warning and one Normal.
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(normals, 1);
}

}  // namespace
