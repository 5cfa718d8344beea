/*
 * Checks the JSON forms of the kustomize records in both directions. The first test encodes
 * records and compares them with literal documents, mainly to pin down which empty fields are left
 * out. The second decodes literals and looks at selected fields, including one input that must be
 * rejected.
 */
#include "pkg/apis/kustomize/kustomize.h"

#include <gtest/gtest.h>

namespace pkg::apis::kustomize {
namespace {

TEST(KustomizeRecordsTest, JsonForms) {
  struct Case {
    std::string name;
    std::function<Json()> encode;
    std::string want;
  };
  // The middle expression is empty, so the expected document has no "inProgress" key.
  CustomHealthCheck hc{"example.com/v1", "Widget", {"status.ready == true", "", "status.failed"}};
  JSON6902Patch jp;
  jp.patch.push_back({"add", "/metadata/labels/x", "", Json("y")});
  // The nullptr becomes a JSON null, which must not appear as a "value" key. The target is left at
  // its default and is expected as {}.
  jp.patch.push_back({"remove", "/spec/a", "", nullptr});
  const std::vector<Case> cases = {
      {"health check expressions inline", [&] { return hc.ToJson(); },
       R"({"apiVersion":"example.com/v1","kind":"Widget","current":"status.ready == true","failed":"status.failed"})"},
      {"json6902 patch keeps target and patch", [&] { return jp.ToJson(); },
       R"({"patch":[{"op":"add","path":"/metadata/labels/x","value":"y"},{"op":"remove","path":"/spec/a"}],"target":{}})"},
      {"image with only a tag",
       [] {
         return Image{"nginx", "", "1.25", ""}.ToJson();
       },
       R"({"name":"nginx","newTag":"1.25"})"},
      {"patch without target",
       [] {
         return Patch{"- op: remove", std::nullopt}.ToJson();
       },
       R"({"patch":"- op: remove"})"},
  };
  // Parsing the expected text first makes its spacing irrelevant, and the case name identifies a
  // failing row.
  for (const auto& c : cases) EXPECT_EQ(c.encode(), Json::parse(c.want)) << c.name;
}

TEST(KustomizeRecordsTest, DecodeRoundTrips) {
  // The extra key "x" belongs to no field and must not make decoding fail.
  auto hc = CustomHealthCheck::FromJson(Json::parse(
      R"({"apiVersion":"v1","kind":"Pod","current":"a","inProgress":"b","failed":"c","x":1})"));
  ASSERT_TRUE(hc.ok());
  EXPECT_EQ(hc->expressions.in_progress, "b");
  auto jp = JSON6902Patch::FromJson(Json::parse(
      R"({"patch":[{"op":"replace","path":"/a","value":{"b":[1,2]}}],"target":{"kind":"Deployment","name":"x"}})"));
  ASSERT_TRUE(jp.ok());
  EXPECT_EQ(jp->target.kind, "Deployment");
  EXPECT_EQ(jp->patch[0].value, Json::parse(R"({"b":[1,2]})"));
  // A number where a string is needed has to be an error, not a converted value.
  EXPECT_FALSE(Patch::FromJson(Json::parse(R"({"patch": 3})")).ok());
}

}  // namespace
}  // namespace pkg::apis::kustomize
