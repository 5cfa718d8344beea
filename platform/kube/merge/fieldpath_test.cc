/*
 * Checks how field sets are decoded from FieldsV1 JSON, ordered, combined and written back. The
 * set tests start from Set::FromFieldsV1 and compare results as JSON or as printed paths, so a
 * failure shows a readable trie or path list. The ordering test works on bare PathElements, whose
 * order is also the one in which a Set keeps its members and children.
 */
#include "platform/kube/merge/fieldpath.h"

#include <gtest/gtest.h>

namespace platform::kube::merge {
namespace {

// A "." key marks a node that is itself a member while it also has children. That is why
// .metadata.labels is listed in the second case, while .metadata, which has no "." key, is not.
TEST(FieldsV1, RoundTrips) {
  struct Case {
    std::string name;
    std::string fields;
    std::vector<std::string> paths;  // iteration order
  };
  std::vector<Case> cases = {
      {"leaf", R"({"f:data":{"f:a":{}}})", {".data.a"}},
      {"member with children",
       R"({"f:metadata":{"f:labels":{".":{},"f:app":{}}}})",
       {".metadata.labels", ".metadata.labels.app"}},
      {"keyed items",
       R"({"f:spec":{"f:containers":{"k:{\"name\":\"web\"}":{".":{},"f:image":{},"f:name":{}}}}})",
       {".spec.containers[name=\"web\"]", ".spec.containers[name=\"web\"].image",
        ".spec.containers[name=\"web\"].name"}},
      {"composite keys sorted by name",
       R"({"f:ports":{"k:{\"containerPort\":80,\"protocol\":\"TCP\"}":{".":{},"f:containerPort":{}}}})",
       {".ports[containerPort=80,protocol=\"TCP\"]",
        ".ports[containerPort=80,protocol=\"TCP\"].containerPort"}},
      {"set values",
       R"({"f:metadata":{"f:finalizers":{".":{},"v:\"example.com/x\"":{}}}})",
       {".metadata.finalizers", ".metadata.finalizers[=\"example.com/x\"]"}},
      {"index", R"({"f:list":{"i:0":{}}})", {".list[0]"}},
      {"leaves before subtrees",
       R"({"f:spec":{"f:template":{"f:x":{}},"f:replicas":{}}})",
       {".spec.replicas", ".spec.template.x"}},
  };
  for (const Case& c : cases) {
    Json in = Json::parse(c.fields);
    auto set = Set::FromFieldsV1(in);
    // Stops on a failed decode, because the lines below dereference the result.
    ASSERT_TRUE(set.ok()) << c.name << ": " << set.error().text();
    std::vector<std::string> got;
    set->Iterate([&](const Path& p) { got.push_back(PathString(p)); });
    EXPECT_EQ(got, c.paths) << c.name;
    EXPECT_EQ(set->ToFieldsV1(), in) << c.name;
  }
}

// Each input is well-formed JSON, so Json::parse succeeds and the refusal has to come from
// FromFieldsV1. The broken key JSON sits inside a string key.
TEST(FieldsV1, RejectsMalformed) {
  struct Case {
    std::string name;
    std::string fields;
  };
  std::vector<Case> cases = {
      {"not an object", R"([])"},
      {"unknown prefix", R"({"x:a":{}})"},
      {"bad key json", R"({"k:{name":{}})"},
      {"bad index", R"({"i:x":{}})"},
      {"value not object", R"({"f:a":1})"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Set::FromFieldsV1(Json::parse(c.fields)).ok()) << c.name;
  }
}

TEST(PathElement, Order) {
  // fields < keys < values < indexes; numbers < strings < booleans.
  std::vector<PathElement> sorted = {
      PathElement::Field("a"),
      PathElement::Field("b"),
      PathElement::Key({{"name", "a"}}),
      PathElement::Key({{"name", "b"}}),
      PathElement::Value(2),
      PathElement::Value(10),
      PathElement::Value("a"),
      PathElement::Value(false),
      PathElement::Value(true),
      PathElement::Index(0),
      PathElement::Index(3),
  };
  // Neighbours are compared both ways, so the sign must flip when the arguments swap. Having 2
  // before 10 shows that numbers compare by value; as text "10" would come first.
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(Compare(sorted[i], sorted[i + 1]), 0) << i;
    EXPECT_GT(Compare(sorted[i + 1], sorted[i]), 0) << i;
  }
  // 1 and 1.0 must be equal so that a set item written either way names the same element. 1
  // against 1.5 shows that fractions are not cut off.
  EXPECT_EQ(CompareValues(Json(1), Json(1.0)), 0);
  EXPECT_LT(CompareValues(Json(1), Json(1.5)), 0);
}

TEST(Set, Operations) {
  // Dereferences without a check, so the literals passed in have to decode.
  auto parse = [](const char* s) { return *Set::FromFieldsV1(Json::parse(s)); };
  Set a = parse(R"({"f:a":{},"f:b":{"f:c":{},"f:d":{}}})");
  Set b = parse(R"({"f:b":{"f:c":{}},"f:e":{}})");
  EXPECT_EQ(a.Union(b).ToFieldsV1(),
            Json::parse(R"({"f:a":{},"f:b":{"f:c":{},"f:d":{}},"f:e":{}})"));
  EXPECT_EQ(a.Intersection(b).ToFieldsV1(), Json::parse(R"({"f:b":{"f:c":{}}})"));
  EXPECT_EQ(a.Difference(b).ToFieldsV1(), Json::parse(R"({"f:a":{},"f:b":{"f:d":{}}})"));
  Set prefix = parse(R"({"f:b":{}})");
  // The prefix set holds just .b, which is not a member of a, yet .b.c and .b.d both go because
  // they lie below it.
  EXPECT_EQ(a.RecursiveDifference(prefix).ToFieldsV1(), Json::parse(R"({"f:a":{}})"));
  EXPECT_EQ(a.Size(), 3u);
  EXPECT_TRUE(a.Has({PathElement::Field("b"), PathElement::Field("d")}));
  // .b is only an inner node here: without a "." key it is no member, so Size counts .a, .b.c and
  // .b.d.
  EXPECT_FALSE(a.Has({PathElement::Field("b")}));
}

}  // namespace
}  // namespace platform::kube::merge
