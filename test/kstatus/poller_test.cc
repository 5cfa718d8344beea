// The status poller against the development cluster with its simulated
// workload controllers: events per change, readers per kind, the caching
// cluster reader, the Job reader, failures and cancellation.
#include "pkg/kstatus/polling/poller.h"

#include <gtest/gtest.h>

#include "pkg/kstatus/polling/clusterreader/clusterreader.h"
#include "pkg/kstatus/polling/collector/collector.h"
#include "pkg/runtime/statusreaders/job.h"
#include "platform/json/document.h"
#include "platform/json/json.h"
#include "platform/yaml/yaml.h"
#include "test/testing/devcluster_fixture.h"

namespace {

using namespace std::chrono_literals;
using pkg::kstatus::polling::StatusPoller;
using pkg::kstatus::polling::collector::ResourceStatusCollector;
using pkg::kstatus::polling::engine::APIReader;
using pkg::kstatus::polling::engine::Mapper;
using pkg::object::ObjMetadata;
using pkg::object::ObjMetadataSet;
using platform::core::Context;
using Json = platform::json::Json;
namespace st = pkg::kstatus::status;
namespace ev = pkg::kstatus::polling::event;

// One cluster serves the whole suite and applied objects stay in it, so each test works with names
// of its own.
class PollerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::testing::DevClusterFixtureOptions opts;
    // Long enough for a 50 ms poll to see the Job running, about six rounds, and short against the
    // 20 s limit of the test that waits for it to finish.
    opts.job_duration = 300ms;
    auto f = test::testing::DevClusterFixture::Start(opts);
    ASSERT_TRUE(f.ok()) << f.error().text();
    dc_ = f->release();
  }
  static void TearDownTestSuite() { delete dc_; }

  // Each call builds a new mapper and pairs it with the shared client. A test that needs the
  // mapper elsewhere takes it from the returned reader.
  APIReader Reader() {
    return pkg::kstatus::polling::engine::NewAPIReader(
        dc_->client(), std::make_shared<platform::kube::RESTMapper>(dc_->rest()));
  }

  // Applies the documents in the order they are written, so a namespace must come before the
  // objects in it. A failed assertion ends only this helper, not the test that called it.
  void Apply(const std::string& yaml) {
    auto docs = platform::yaml::ParseDocuments(yaml);
    ASSERT_TRUE(docs.ok()) << docs.error().text();
    platform::kube::ServerClient client(dc_->client(),
                                        std::make_shared<platform::kube::RESTMapper>(dc_->rest()));
    for (const Json& obj : *docs) {
      platform::kube::ApplyOptions opts;
      opts.field_manager = "test";
      // Takes over fields that another field manager owns, where the server would otherwise answer
      // with a conflict.
      opts.force = true;
      auto r = client.Apply(Context::Background(), obj, opts);
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
  }

  static test::testing::DevClusterFixture* dc_;
};

test::testing::DevClusterFixture* PollerTest::dc_ = nullptr;

// The order is namespace, name, group, kind. The core group, as for Pods and ConfigMaps, is the
// empty string.
ObjMetadata Id(std::string ns, std::string name, std::string group, std::string kind) {
  return {std::move(ns), std::move(name), {std::move(group), std::move(kind)}};
}

// The two replicas are the two Pods counted below. The selector has to match the template's
// labels, or the API refuses the Deployment.
const char* kDeployment = R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: default}
spec:
  replicas: 2
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec: {containers: [{name: web, image: nginx}]}
)";

TEST_F(PollerTest, DeploymentBecomesCurrentWithItsReplicaSetAndPods) {
  Apply(kDeployment);
  Apply("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: cfg, namespace: default}\n");
  ObjMetadataSet ids = {Id("default", "web", "apps", "Deployment"),
                        Id("default", "cfg", "", "ConfigMap")};
  StatusPoller poller(Reader(), {});
  // If the expected statuses never come, the deadline makes Receive return nothing; the loop then
  // ends and the assertions below fail instead of the test hanging.
  auto run = Context::WithTimeout(Context::Background(), 20s);
  auto poll = poller.Poll(run.ctx, ids, {50ms});
  std::map<std::string, std::vector<st::Status>> seen;
  ev::ResourceStatusPtr last_deployment;
  while (auto e = poll.events().Receive(run.ctx)) {
    ASSERT_EQ(e->type, ev::Type::kResourceUpdate) << e->String();
    // Statuses are collected by name alone, so the watched objects need different names.
    seen[e->resource->identifier.name].push_back(e->resource->status);
    if (e->resource->identifier.name == "web") last_deployment = e->resource;
    // Waits for both objects, since the test assumes no order between their events. The Deployment
    // may report other statuses before it becomes current.
    if (last_deployment && last_deployment->status == st::kCurrent && seen.count("cfg")) {
      break;
    }
  }
  ASSERT_TRUE(last_deployment);
  EXPECT_EQ(last_deployment->status, st::kCurrent) << last_deployment->String();
  // One event per change: no two equal statuses in a row... and the ConfigMap once.
  EXPECT_EQ(seen["cfg"], (std::vector<st::Status>{st::kCurrent}));
  // The Deployment carries its ReplicaSet, which carries its Pods, all current.
  ASSERT_EQ(last_deployment->generated_resources.size(), 1u) << last_deployment->String();
  const auto& rs = last_deployment->generated_resources[0];
  EXPECT_EQ(rs->identifier.group_kind.kind, "ReplicaSet");
  EXPECT_EQ(rs->status, st::kCurrent);
  ASSERT_EQ(rs->generated_resources.size(), 2u);
  for (const auto& pod : rs->generated_resources) EXPECT_EQ(pod->status, st::kCurrent);
}

// Runs the whole chain: the poller sends events, the collector folds them into its state, and the
// observer cancels the poll once that state is healthy.
TEST_F(PollerTest, CollectorSeesEverythingCurrentThenPollEndsOnCancel) {
  Apply(R"(
apiVersion: batch/v1
kind: Job
metadata: {name: migrate, namespace: default}
spec:
  template:
    spec: {restartPolicy: Never, containers: [{name: m, image: busybox}]}
)");
  ObjMetadataSet ids = {Id("default", "migrate", "batch", "Job")};
  pkg::kstatus::polling::Options opts;
  auto reader = Reader();
  // The Job reader gets the same mapper as the poller's own reader.
  opts.custom_status_readers = {
      pkg::runtime::statusreaders::NewCustomJobStatusReader(reader.mapper)};
  StatusPoller poller(reader, opts);
  auto run = Context::WithTimeout(Context::Background(), 20s);
  auto poll = poller.Poll(run.ctx, ids, {50ms});
  ResourceStatusCollector collector(ids);
  std::vector<st::Status> statuses;
  auto results = collector.ListenWithObserver(
      run.ctx, poll.events_ptr(), [&](ResourceStatusCollector& c, const ev::Event& e) {
        if (e.resource) statuses.push_back(e.resource->status);
        // Looks at the collector's combined state and not only at the event. Index 0 is the Job
        // because it is the only identifier given to the collector.
        auto o = c.LatestObservation();
        if (o.resource_statuses[0]->status == st::kCurrent) {
          run.cancel();  // all healthy: stop polling
        }
      });
  // Waits on a background context because the observer cancels run.ctx. Waiting on that one could
  // stop the loop before the collector has finished, while statuses may still be growing. The loop
  // normally ends when the results channel closes; a value received here is a failure.
  while (auto r = results->Receive(Context::Background())) {
    ADD_FAILURE() << r->err.text();
  }
  // The Job reader waits for completion: in progress first, then current, and
  // the poll ended at that exact event.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front(), st::kInProgress);
  EXPECT_EQ(statuses.back(), st::kCurrent);
  // This text tells that the observer's cancel ended the run, not the 20 s deadline.
  EXPECT_EQ(run.ctx.Err().text(), "context canceled");
}

// Covers three kinds of trouble in one poll: a Pod that fails, an object that was never created,
// and a kind without a definition. Each must arrive as a resource update, and none may end the
// poll for the others.
TEST_F(PollerTest, FailuresAreStatusesNotErrors) {
  // The annotation tells the simulated controllers to let this Pod fail with the given reason.
  Apply(R"(
apiVersion: v1
kind: Pod
metadata: {name: crashing, namespace: default, annotations: {devcluster/fail: CrashLoopBackOff}}
spec: {containers: [{name: c, image: busybox}]}
)");
  ObjMetadataSet ids = {Id("default", "crashing", "", "Pod"),
                        Id("default", "gone", "", "ConfigMap"),
                        Id("default", "w", "example.com", "Widget")};
  StatusPoller poller(Reader(), {});
  auto run = Context::WithTimeout(Context::Background(), 20s);
  auto poll = poller.Poll(run.ctx, ids, {50ms});
  std::map<std::string, ev::ResourceStatusPtr> latest;
  while (auto e = poll.events().Receive(run.ctx)) {
    ASSERT_EQ(e->type, ev::Type::kResourceUpdate) << e->String();
    latest[e->resource->identifier.name] = e->resource;
    // The size is checked first, so the lookup of "crashing" finds an entry and doesn't insert a
    // null one. The Pod may pass through other statuses, so the loop waits for Failed; for the
    // other two the first event is enough.
    if (latest.size() == 3 && latest["crashing"]->status == st::kFailed) break;
  }
  ASSERT_EQ(latest.size(), 3u);
  EXPECT_EQ(latest["crashing"]->status, st::kFailed);
  EXPECT_NE(latest["crashing"]->message.find("CrashLoop"), std::string::npos);
  EXPECT_EQ(latest["gone"]->status, st::kNotFound);
  EXPECT_EQ(latest["gone"]->message, "Resource not found");
  EXPECT_EQ(latest["w"]->status, st::kUnknown);  // a kind the cluster does not serve
  EXPECT_TRUE(latest["w"]->error);
}

// Poll itself returns normally and the mistake arrives as an event. After it the channel must
// close by itself: the background context has no deadline that could do it.
TEST_F(PollerTest, NamespacedKindWithoutNamespaceEndsThePollWithOneError) {
  StatusPoller poller(Reader(), {});
  auto poll = poller.Poll(Context::Background(), {Id("", "web", "apps", "Deployment")}, {50ms});
  auto e = poll.events().Receive(Context::Background());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, ev::Type::kError);
  EXPECT_EQ(e->error.text(),
            "resource Deployment.apps web is namespace scoped, but namespace is not set");
  EXPECT_FALSE(poll.events().Receive(Context::Background()).has_value());
}

TEST_F(PollerTest, CachingReaderScopeAndMisses) {
  using pkg::kstatus::polling::clusterreader::CacheScope;
  auto scope =
      CacheScope({Id("web", "a", "apps", "Deployment"), Id("web", "b", "apps", "Deployment"),
                  Id("web", "s", "", "Service"), Id("web", "t", "apps", "StatefulSet")});
  std::vector<std::string> got;
  for (const auto& p : scope) got.push_back(p.group_kind.String() + "@" + p.namespace_);
  // The two Deployments share one entry per namespace. A Deployment also brings in ReplicaSets and
  // Pods, because its status is built from them. The StatefulSet needs Pods too, but these are
  // already listed, so it adds only itself.
  EXPECT_EQ(got, (std::vector<std::string>{"Deployment.apps@web", "ReplicaSet.apps@web", "Pod@web",
                                           "Service@web", "StatefulSet.apps@web"}));

  auto reader = pkg::kstatus::polling::clusterreader::NewCachingClusterReader(
      Reader(), {Id("default", "web", "apps", "Deployment")});
  ASSERT_TRUE(reader.ok());
  // The result is true when there is an error. Sync comes before Get, which answers from what was
  // cached.
  ASSERT_FALSE((*reader)->Sync(Context::Background()));
  // The cache covers only "default" here. A lookup outside that scope must say so and not report
  // the object as missing, which could be taken for a deletion.
  auto other = (*reader)->Get(Context::Background(), {"apps", "v1", "Deployment"}, "other", "x");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(),
            "GVK apps/v1, Kind=Deployment and Namespace other not found in cache");
  auto pod = (*reader)->Get(Context::Background(), {"", "v1", "Pod"}, "kube-system", "x");
  // The core group is empty, so the text begins with "/v1".
  EXPECT_EQ(pod.error().text(), "GVK /v1, Kind=Pod and Namespace kube-system not found in cache");
}

}  // namespace

namespace {

// The finalizer keeps the ConfigMap in the cluster after the delete, marked with a deletion
// timestamp. Without it the object would be gone and the poller would find nothing to call
// Terminating.
TEST_F(PollerTest, ObjectBeingDeletedIsTerminating) {
  Apply(R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: held, namespace: default, finalizers: [example.com/hold]}
)");
  auto reader = Reader();
  auto del =
      dc_->client()->Delete(Context::Background(), {"", "v1", "configmaps"}, "default", "held");
  ASSERT_TRUE(del.ok()) << del.error().text();
  StatusPoller poller(reader, {});
  auto poll = poller.Poll(Context::Background(), {Id("default", "held", "", "ConfigMap")}, {50ms});
  auto e = poll.events().Receive(Context::Background());
  ASSERT_TRUE(e && e->resource);
  EXPECT_EQ(e->resource->status, st::kTerminating);
  EXPECT_EQ(e->resource->message, "Resource scheduled for deletion");
}

}  // namespace

namespace {

// Seven ConfigMaps with a limit of three make pages of 3, 3 and 1, so three documents are
// expected. List gets the same limit but returns the items of all pages in one result.
TEST_F(PollerTest, ListDocumentsReadsEveryPageAsListAllDoes) {
  // A namespace of its own keeps ConfigMaps from other tests out of the count. It is the first
  // document, so it exists before the ConfigMaps are applied.
  std::string yaml = "apiVersion: v1\nkind: Namespace\nmetadata: {name: paged-docs}\n";
  for (int i = 0; i < 7; ++i) {
    yaml += "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm-" + std::to_string(i) +
            ", namespace: paged-docs}\ndata: {n: \"" + std::to_string(i) + "\"}\n";
  }
  Apply(yaml);
  platform::kube::ServerClient client(dc_->client(),
                                      std::make_shared<platform::kube::RESTMapper>(dc_->rest()));
  platform::kube::ListOptions three;
  three.limit = 3;
  auto ctx = Context::Background();
  auto pages = client.ListDocuments(ctx, {"", "v1", "ConfigMap"}, "paged-docs", three);
  ASSERT_TRUE(pages.ok()) << pages.error().text();
  auto all = client.List(ctx, {"", "v1", "ConfigMap"}, "paged-docs", three);
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(pages->size(), 3u);
  std::vector<std::string> from_pages, from_list;
  for (const auto& page : *pages) {
    for (platform::json::View item : page.root()["items"].elements()) {
      // The pages give views and List gives Json values, so both are compared as serialised text.
      // That makes the order of the items and the exact output of both dump functions part of the
      // check.
      platform::json::AppendDump(from_pages.emplace_back(), item);
    }
  }
  for (const Json& item : (*all)["items"]) from_list.push_back(platform::json::Dump(item));
  EXPECT_EQ(from_pages.size(), 7u);
  EXPECT_EQ(from_pages, from_list);
}

}  // namespace
