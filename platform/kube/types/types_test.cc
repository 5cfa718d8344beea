/*
 * Pins down the JSON forms of ObjectMeta and Condition and the text forms of GroupVersionKind. The
 * metadata tests cover a full round trip, the output for nearly empty metadata, errors that name
 * the bad key, and the finalizer list. The rest covers time precision in conditions and the split
 * of apiVersion into group and version.
 */
#include <gtest/gtest.h>

#include "platform/kube/types/condition.h"
#include "platform/kube/types/object.h"

namespace platform::kube::types {
namespace {

TEST(ObjectMetaTest, RoundTripKeepsKnownFieldsAndDropsUnknown) {
  Json in = Json::parse(R"({
    "name": "app", "namespace": "ns", "uid": "u-1", "resourceVersion": "42", "generation": 3,
    "creationTimestamp": "2024-05-01T10:00:00Z", "deletionTimestamp": "2024-05-02T10:00:00Z",
    "labels": {"a": "1"}, "annotations": {"b": "2"}, "finalizers": ["f1"],
    "ownerReferences": [{"apiVersion": "v1", "kind": "ConfigMap", "name": "o", "uid": "x",
                         "controller": true}],
    "managedFields": [{"manager": "m"}], "selfLink": "/ignored"})");
  auto m = ObjectMeta::FromJson(in);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->generation, 3);
  EXPECT_TRUE(m->HasFinalizer("f1"));
  Json out = m->ToJson();
  // selfLink is the one input key that ObjectMeta does not carry. Once it is removed, the output
  // must equal the input, managedFields and owner references included.
  in.erase("selfLink");
  EXPECT_EQ(out, in);
}

// The unset creation time is the exception to leaving out empty fields: it is written as an
// explicit null.
TEST(ObjectMetaTest, EmptyFieldsAreLeftOutButCreationTimeIsNull) {
  ObjectMeta m;
  m.name = "x";
  EXPECT_EQ(m.ToJson(), Json::parse(R"({"name":"x","creationTimestamp":null})"));
}

TEST(ObjectMetaTest, WrongTypesAreErrorsNamingTheKey) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"labels not a map", R"({"labels": ["a"]})", "labels: expected a map of strings"},
      {"generation text", R"({"generation": "3"})", "generation: expected an integer"},
      {"bad time", R"({"creationTimestamp": "yesterday"})", "creationTimestamp"},
  };
  for (const auto& c : cases) {
    auto m = ObjectMeta::FromJson(Json::parse(c.json));
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_NE(m.error().text().find(c.want), std::string::npos)
        << c.name << ": " << m.error().text();
  }
}

// Both calls return whether the list changed, so a caller can tell if there is anything to write
// back. Adding a name twice keeps one copy, which a single removal clears.
TEST(ObjectMetaTest, Finalizers) {
  ObjectMeta m;
  EXPECT_TRUE(m.AddFinalizer("a"));
  EXPECT_FALSE(m.AddFinalizer("a"));
  EXPECT_TRUE(m.RemoveFinalizer("a"));
  EXPECT_FALSE(m.RemoveFinalizer("a"));
  EXPECT_TRUE(m.finalizers.empty());
}

TEST(ConditionTest, TimesAreWholeSecondsAndZeroIsNull) {
  auto c = Condition::FromJson(Json::parse(
      R"({"type":"Ready","status":"True","lastTransitionTime":"2024-05-01T10:00:00.75Z",
          "reason":"Succeeded","message":"ok","extra":1})"));
  ASSERT_TRUE(c.ok());
  // The fraction is cut, not rounded: 10:00:00.75 comes out as 10:00:00.
  EXPECT_EQ(c->ToJson()["lastTransitionTime"], "2024-05-01T10:00:00Z");
  Condition empty;
  EXPECT_TRUE(empty.ToJson()["lastTransitionTime"].is_null());
  EXPECT_FALSE(empty.ToJson().contains("observedGeneration"));
}

// An apiVersion without a slash has an empty group. APIVersion() then omits the slash, but
// String() keeps it, giving "/v1, Kind=ConfigMap".
TEST(GroupVersionKindTest, Forms) {
  auto core = GroupVersionKind::FromAPIVersionKind("v1", "ConfigMap");
  EXPECT_EQ(core.APIVersion(), "v1");
  EXPECT_EQ(core.String(), "/v1, Kind=ConfigMap");
  auto apps = GroupVersionKind::FromAPIVersionKind("apps/v1", "Deployment");
  EXPECT_EQ(apps.group, "apps");
  EXPECT_EQ(apps.String(), "apps/v1, Kind=Deployment");
}

}  // namespace
}  // namespace platform::kube::types
