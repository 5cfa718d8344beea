// The Mirror reconciler as the controller runs it (the kit's pass: read,
// reconcile, one write), against the in-memory fake client.
#include "test/examplecontroller/mirror_reconciler.h"

#include <gtest/gtest.h>

#include "pkg/runtime/metrics/metrics.h"
#include "platform/json/json.h"
#include "platform/kube/testing/fake_client.h"

namespace example {
namespace {

using Json = platform::json::Json;
using platform::core::Error;
using platform::core::ErrorKind;
namespace kube = platform::kube;

const kube::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

// Kubernetes events as "<type> <reason>: <message>".
class EventLog : public pkg::runtime::events::KubeEventSink {
 public:
  // One entry per event, in order of arrival. It grows until a test clears it.
  std::vector<std::string> lines;
  // The object and the annotation map are dropped, so the tests compare type, reason and message
  // alone.
  void Event(const Json&, const std::string& type, const std::string& reason,
             const std::string& message, const kube::types::StringMap&) override {
    lines.push_back(type + " " + reason + ": " + message);
  }
};

// Runs the real reconciler, recorder and pass over a fake client. Only the wait is a stub, steered
// through wait_error_ and observed through waited_for_.
class MirrorReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(AddToScheme(scheme_));
    auto events = pkg::runtime::events::Recorder::New(&events_, platform::log::Default(), "",
                                                      "examplecontroller", Context::Background());
    ASSERT_TRUE(events.ok());
    recorder_ = std::move(*events);
    reconciler_ = std::make_unique<MirrorReconciler>(
        fake_, *recorder_,
        [this](const Context&, const pkg::object::ObjMetadataSet& ids) {
          // The stub returns at once and keeps only the ids of the latest wait. A default
          // wait_error_ means that the objects became Current.
          waited_for_ = ids;
          return wait_error_;
        },
        "examplecontroller");
  }

  // One pass over the Mirror `name`, as the controller runs it.
  Result<ReconcileResult> Pass(const std::string& name) {
    // A new Pass is built for each call, so one call hands on to the next only what the fake
    // client and the fixture's members hold.
    auto pass = pkg::runtime::reconcile::Pass<Mirror>(Mirror::KindOf(), fake_, scheme_, writer_,
                                                      *reconciler_);
    return pass(Context::Background(), {"default", name});
  }
  // Stores a Mirror without a finalizer, so a test needs two passes before anything is published.
  void Create(const std::string& name, kube::types::StringMap annotations = {}) {
    Mirror m;
    m.metadata.name = name;
    m.metadata.namespace_ = "default";
    m.metadata.annotations = std::move(annotations);
    m.spec.data = {{"color", "blue"}};
    ASSERT_TRUE(fake_.Create(Context::Background(), m.ToJson()).ok());
  }
  // Any failed Get comes back as a null Json, which is what the tests check to see that an object
  // is gone.
  Json Live(const kube::GroupVersionKind& gvk, const std::string& name) {
    auto got = fake_.Get(Context::Background(), gvk, "default", name);
    return got.ok() ? *got : Json();
  }
  // Decodes the stored copy, so assertions see what a pass wrote back and not what it held in
  // memory.
  Mirror LiveMirror(const std::string& name) {
    Mirror m;
    EXPECT_FALSE(m.FromJson(Live(Mirror::KindOf(), name)));
    return m;
  }

  // Declared before writer_, which is built from it; members are initialised in declaration order.
  // In the same way recorder_ follows events_ and reconciler_ follows recorder_, so each user is
  // destroyed before what it points to.
  kube::testing::FakeClient fake_{{{{"example.quarvel", "v1", "mirrors"}, Mirror::KindOf(), true},
                                   {{"", "v1", "configmaps"}, kConfigMap, true}}};
  pkg::runtime::patch::KubeClient writer_{fake_};
  kube::types::Scheme scheme_;
  EventLog events_;
  std::unique_ptr<pkg::runtime::events::Recorder> recorder_;
  std::unique_ptr<MirrorReconciler> reconciler_;
  Error wait_error_;
  pkg::object::ObjMetadataSet waited_for_;
};

// Checks the order of a fresh Mirror's two passes: the finalizer is stored while no ConfigMap
// exists yet, and only the second pass publishes, waits and sets Ready.
TEST_F(MirrorReconcilerTest, FinalizerFirstThenPublishedAndReady) {
  Create("app");
  // The first pass only adds the finalizer, and asks to come back.
  auto first = Pass("app");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->requeue);
  EXPECT_EQ(LiveMirror("app").metadata.finalizers, std::vector<std::string>{"finalizers.quarvel"});
  EXPECT_TRUE(Live(kConfigMap, "app").is_null());

  auto second = Pass("app");
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(second->requeue);
  Json cm = Live(kConfigMap, "app");
  EXPECT_EQ(cm["data"], Json::parse(R"({"color": "blue"})"));
  Mirror mirror = LiveMirror("app");
  EXPECT_EQ(cm["metadata"]["ownerReferences"][0]["uid"], mirror.metadata.uid);
  EXPECT_EQ(cm["metadata"]["ownerReferences"][0]["controller"], true);
  ASSERT_EQ(waited_for_.size(), 1u);
  // The parts are namespace, name, group and kind joined by underscores. The core group is empty,
  // which leaves two underscores before "ConfigMap".
  EXPECT_EQ(waited_for_[0].String(), "default_app__ConfigMap");
  ASSERT_EQ(mirror.status.conditions.size(), 1u);
  EXPECT_EQ(mirror.status.conditions[0].status, "True");
  EXPECT_EQ(mirror.status.conditions[0].message, "published ConfigMap app");
  EXPECT_EQ(mirror.status.observed_generation, mirror.metadata.generation);
  // A single line for two passes: the one that added the finalizer recorded no event.
  EXPECT_EQ(events_.lines, std::vector<std::string>{"Normal Reconciled: handled request create"});
}

// Each case fails at a different step of Publish: "asked" before the apply, "unhealthy" in the
// wait after it. Both must leave the same trace in the returned error, the Ready condition and one
// Warning event.
TEST_F(MirrorReconcilerTest, FailuresAreReportedInStatusAndEvents) {
  struct Case {
    std::string name;
    kube::types::StringMap annotations;
    Error wait_error;
    std::string want_reason;
    // Compared with the returned error and, behind the reason, with the event's message.
    std::string want_error;
  };
  std::vector<Case> cases = {
      {"asked",
       {{kFailAnnotation, "true"}},
       {},
       "Failed",
       "reconcile of default/asked failed as asked"},
      {"unhealthy",
       {},
       Error::New("timeout waiting for: [ConfigMap/default/unhealthy status: 'InProgress']"),
       "HealthCheckFailed",
       "timeout waiting for: [ConfigMap/default/unhealthy status: 'InProgress']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the previous case's events have to go before this case's are
    // compared.
    events_.lines.clear();
    wait_error_ = c.wait_error;
    // Every case has its own name because the Mirrors of earlier cases are still in the fake
    // client.
    Create(c.name, c.annotations);
    // Succeeds even for "asked": Reconcile returns after adding the finalizer and does not reach
    // the annotation check in Publish.
    ASSERT_TRUE(Pass(c.name).ok());  // the finalizer
    auto got = Pass(c.name);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.want_error);
    Mirror mirror = LiveMirror(c.name);
    // The condition is read from the stored Mirror, so a pass that returns an error must still
    // write its status.
    ASSERT_EQ(mirror.status.conditions.size(), 1u);
    EXPECT_EQ(mirror.status.conditions[0].status, "False");
    EXPECT_EQ(mirror.status.conditions[0].reason, c.want_reason);
    EXPECT_EQ(events_.lines,
              std::vector<std::string>{"Warning " + c.want_reason + ": " + c.want_error});
  }
}

// The value of the annotation, "req-1", has to come through unchanged in the status and in the
// event, where it takes the place of "create".
TEST_F(MirrorReconcilerTest, RequestsAreRecordedAsHandled) {
  Create("app", {{"reconcile.quarvel/requestedAt", "req-1"}});
  ASSERT_TRUE(Pass("app").ok());
  ASSERT_TRUE(Pass("app").ok());
  EXPECT_EQ(LiveMirror("app").status.last_handled_reconcile_at, "req-1");
  EXPECT_EQ(events_.lines, std::vector<std::string>{"Normal Reconciled: handled request req-1"});
}

TEST_F(MirrorReconcilerTest, DeletionRemovesTheConfigMapThenReleasesTheMirror) {
  Create("app");
  ASSERT_TRUE(Pass("app").ok());
  ASSERT_TRUE(Pass("app").ok());
  ASSERT_FALSE(Live(kConfigMap, "app").is_null());
  // The finalizer holds the Mirror until the next pass.
  ASSERT_FALSE(fake_.Delete(Context::Background(), Live(Mirror::KindOf(), "app")));
  ASSERT_FALSE(Live(Mirror::KindOf(), "app").is_null());

  // This pass goes through Finalize. Once the ConfigMap is deleted and the finalizer removed,
  // nothing holds the Mirror, so both are gone after a single pass.
  auto got = Pass("app");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(Live(kConfigMap, "app").is_null());
  EXPECT_TRUE(Live(Mirror::KindOf(), "app").is_null());
  // Gone: a later pass has nothing to do.
  EXPECT_TRUE(Pass("app").ok());
}

}  // namespace
}  // namespace example
