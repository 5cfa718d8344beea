/*
 * Checks that an object held as JSON can stand in for a typed one. The tests load JSON through
 * From, change it through the object interface or the raw content, and compare what ToJson gives
 * back. Most of them start from kWidget; the malformed cases bring their own input. The last test
 * hands the object to the event and metrics recorders and inspects what comes out, through a
 * capturing sink and the serialized metrics text.
 */
#include "pkg/runtime/reconcile/unstructured.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/events/recorder.h"
#include "pkg/runtime/metrics/metrics.h"

namespace pkg::runtime::reconcile {
namespace {

// "selfLink" is here as a metadata key that ObjectMeta does not model, to show that such keys
// survive. The labels are here to be cleared, and the Ready condition feeds the condition and
// metrics checks.
const Json kWidget = Json::parse(R"({
  "apiVersion": "example.quarvel/v1", "kind": "Widget",
  "metadata": {"name": "w", "namespace": "ns", "resourceVersion": "7", "generation": 3,
               "selfLink": "/kept", "labels": {"a": "b"}},
  "spec": {"size": 2},
  "status": {"conditions": [{"type": "Ready", "status": "True", "reason": "Done",
                             "message": "ok", "lastTransitionTime": "2026-01-01T00:00:00Z"}]}
})");

TEST(Unstructured, ReadsKindMetadataAndConditionsAndKeepsEverythingElse) {
  auto u = Unstructured::From(kWidget);
  ASSERT_TRUE(u.ok()) << platform::core::ToString(u.error());
  // The extra parentheses stop the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(u->GetGroupVersionKind(), (GroupVersionKind{"example.quarvel", "v1", "Widget"}));
  EXPECT_EQ(u->GetName(), "w");
  EXPECT_EQ(u->GetGeneration(), 3);
  EXPECT_TRUE(conditions::IsReady(&*u));
  Json back = u->ToJson();
  EXPECT_EQ(back["metadata"]["selfLink"], "/kept");
  EXPECT_EQ(back["spec"], kWidget["spec"]);
  EXPECT_EQ(back["status"]["conditions"][0]["reason"], "Done");
}

TEST(Unstructured, EditsThroughTheObjectInterfaceReachTheJson) {
  auto u = Unstructured::From(kWidget);
  ASSERT_TRUE(u.ok());
  // The edits take three routes: typed metadata, the condition helpers and the raw content. ToJson
  // has to show the result of each.
  u->GetObjectMeta().AddFinalizer("finalizers.quarvel");
  u->GetObjectMeta().labels.clear();
  conditions::MarkFalse(&*u, conditions::kReady, "Failed", "broken {}", 1);
  // Written after MarkFalse into the same status object; the checks below want both the condition
  // and this key.
  u->content()["status"]["observedGeneration"] = 3;
  Json back = u->ToJson();
  EXPECT_EQ(back["metadata"]["finalizers"], Json::parse(R"(["finalizers.quarvel"])"));
  // Cleared labels must be gone from the output, not restored from the JSON that was loaded.
  EXPECT_FALSE(back["metadata"].contains("labels"));
  EXPECT_EQ(back["status"]["conditions"][0]["status"], "False");
  EXPECT_EQ(back["status"]["conditions"][0]["message"], "broken 1");
  EXPECT_EQ(back["status"]["observedGeneration"], 3);
  // A deep copy is independent of the original.
  auto copy = u->DeepCopyObject();
  // Changes the original after copying; the copy must still carry the old name.
  u->GetObjectMeta().name = "other";
  EXPECT_EQ(copy->GetName(), "w");
}

TEST(Unstructured, RejectsMalformedMetadataAndToleratesMalformedConditions) {
  // A number as the name fails the metadata read, while the array on the next line is refused
  // before any metadata is looked at.
  EXPECT_FALSE(Unstructured::From(Json::parse(R"({"metadata": {"name": 5}})")).ok());
  EXPECT_FALSE(Unstructured::From(Json::array()).ok());
  // Loading succeeds because From does not look at conditions. The wrong type is met only in
  // GetConditions, which then answers with an empty list.
  auto u = Unstructured::From(Json::parse(R"({"status": {"conditions": "nope"}})"));
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->GetConditions().empty());
  // Setting conditions replaces a status that is not an object.
  u->content()["status"] = "broken";
  conditions::MarkTrue(&*u, conditions::kReady, "Done", "ok");
  EXPECT_TRUE(conditions::IsReady(&*u));
}

// Captures the involved object of every Kubernetes event.
class InvolvedObjects : public events::KubeEventSink {
 public:
  std::vector<Json> objects;
  // Stores a copy of the object, since the reference need not outlive the call.
  void Event(const Json& object, const std::string&, const std::string&, const std::string&,
             const platform::kube::types::StringMap&) override {
    objects.push_back(object);
  }
};

TEST(Unstructured, EventsAndMetricsTakeItLikeATypedKind) {
  auto u = Unstructured::From(kWidget);
  ASSERT_TRUE(u.ok());
  // Declared before the recorder, which is given its address, so the sink is destroyed after it.
  InvolvedObjects sink;
  auto events = events::Recorder::New(&sink, platform::log::Default(), "", "widgets",
                                      platform::core::Context::Background());
  ASSERT_TRUE(events.ok());
  (*events)->Event(*u, events::kEventTypeNormal, "Reconciled", "done");
  // An ASSERT, because the lines below index the first element.
  ASSERT_EQ(sink.objects.size(), 1u);
  EXPECT_EQ(sink.objects[0]["kind"], "Widget");
  EXPECT_EQ(sink.objects[0]["apiVersion"], "example.quarvel/v1");
  EXPECT_EQ(sink.objects[0]["metadata"]["name"], "w");

  metrics::Recorder recorder;
  metrics::Metrics(&recorder, {}).RecordReadiness(*u);
  std::string text = prometheus::TextSerializer().Serialize(recorder.registry()->Collect());
  // Matches the whole label set in its written order together with the value: Ready being True
  // must give 1 on the series with status "True".
  EXPECT_NE(text.find("mirex_reconcile_condition{kind=\"Widget\",name=\"w\",namespace=\"ns\","
                      "status=\"True\",type=\"Ready\"} 1"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace pkg::runtime::reconcile
