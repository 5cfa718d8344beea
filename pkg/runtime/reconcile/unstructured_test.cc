#include "pkg/runtime/reconcile/unstructured.h"

#include <gtest/gtest.h>

#include "pkg/runtime/conditions/conditions.h"

namespace pkg::runtime::reconcile {
namespace {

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
  u->GetObjectMeta().AddFinalizer("finalizers.quarvel");
  u->GetObjectMeta().labels.clear();
  conditions::MarkFalse(&*u, conditions::kReady, "Failed", "broken {}", 1);
  u->content()["status"]["observedGeneration"] = 3;
  Json back = u->ToJson();
  EXPECT_EQ(back["metadata"]["finalizers"], Json::parse(R"(["finalizers.quarvel"])"));
  EXPECT_FALSE(back["metadata"].contains("labels"));
  EXPECT_EQ(back["status"]["conditions"][0]["status"], "False");
  EXPECT_EQ(back["status"]["conditions"][0]["message"], "broken 1");
  EXPECT_EQ(back["status"]["observedGeneration"], 3);
  // A deep copy is independent of the original.
  auto copy = u->DeepCopyObject();
  u->GetObjectMeta().name = "other";
  EXPECT_EQ(copy->GetName(), "w");
}

TEST(Unstructured, RejectsMalformedMetadataAndToleratesMalformedConditions) {
  EXPECT_FALSE(Unstructured::From(Json::parse(R"({"metadata": {"name": 5}})")).ok());
  EXPECT_FALSE(Unstructured::From(Json::array()).ok());
  auto u = Unstructured::From(Json::parse(R"({"status": {"conditions": "nope"}})"));
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->GetConditions().empty());
  // Setting conditions replaces a status that is not an object.
  u->content()["status"] = "broken";
  conditions::MarkTrue(&*u, conditions::kReady, "Done", "ok");
  EXPECT_TRUE(conditions::IsReady(&*u));
}

}  // namespace
}  // namespace pkg::runtime::reconcile
