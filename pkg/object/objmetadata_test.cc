/*
 * Pins down the text form, the parsing errors and the set operations of object identifiers.
 * Identifiers are built by the Id helper and compared as whole values, so a mistake in one field
 * fails the case. The text form joins namespace, name, group and kind with underscores, which is
 * why names containing underscores or colons get cases of their own. The set tests use small
 * identifiers that differ only in name.
 */
#include "pkg/object/objmetadata.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace pkg::object {
namespace {

// The inner braces fill the nested group and kind. All four arguments are strings, so swapping two
// of them still compiles.
ObjMetadata Id(std::string ns, std::string name, std::string group, std::string kind) {
  return {std::move(ns), std::move(name), {std::move(group), std::move(kind)}};
}

const std::string kRBAC = "rbac.authorization.k8s.io";

TEST(ObjMetadataTest, TextFormRoundTrips) {
  struct Case {
    std::string name;
    ObjMetadata id;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"namespaced", Id("default", "app", "apps", "Deployment"), "default_app_apps_Deployment"},
      {"core group", Id("default", "cfg", "", "ConfigMap"), "default_cfg__ConfigMap"},
      {"cluster-scoped core", Id("", "team", "", "Namespace"), "_team__Namespace"},
      {"rbac colon", Id("", "system:viewer", kRBAC, "ClusterRole"),
       "_system__viewer_rbac.authorization.k8s.io_ClusterRole"},
      {"rbac underscore", Id("", "a_b", kRBAC, "ClusterRole"),
       "_a_b_rbac.authorization.k8s.io_ClusterRole"},
      {"colon outside rbac", Id("ns", "x:y", "example.com", "Widget"), "ns_x:y_example.com_Widget"},
  };
  // Both directions are checked against the same literal. For the RBAC group "system:viewer" is
  // written as "system__viewer", while "x:y" in example.com keeps its colon.
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.String(), c.text) << c.name;
    auto back = ParseObjMetadata(c.text);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().text();
    EXPECT_EQ(*back, c.id) << c.name;
  }
  // "__" in the name of any kind reads back as ":".
  auto odd = ParseObjMetadata("ns_a__b_example.com_Widget");
  // This direction alone is tested because the text is not what String would give: "a:b" outside
  // RBAC is written with a plain colon.
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->name, "a:b");
}

TEST(ObjMetadataTest, ParseErrors) {
  struct Case {
    std::string text, want;
  };
  // The messages quote the part still unsplit, not the whole input: "ns_a_b_apps_Deployment" is
  // reported as "a_b_apps", with the namespace and kind already taken off.
  const std::vector<Case> cases = {
      {"abc", "unable to parse stored object metadata: abc"},
      {"ns_abc", "unable to parse stored object metadata: abc"},
      {"ns_abc_Kind", "unable to parse stored object metadata: abc"},
      {"ns_a_b_apps_Deployment", "too many fields within: a_b_apps"},
  };
  for (const auto& c : cases) {
    auto got = ParseObjMetadata(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(ObjMetadataTest, FromObject) {
  auto id = UnstructuredToObjMetadata(platform::json::Json::parse(
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"a","namespace":"n"}})"));
  EXPECT_EQ(id, Id("n", "a", "apps", "Deployment"));
  // The numeric name 7 reads as empty rather than as "7", and "v1" without a slash gives the empty
  // core group.
  auto core = UnstructuredToObjMetadata(platform::json::Json::parse(
      R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":7}})"));
  EXPECT_EQ(core, Id("", "", "", "Namespace"));
  EXPECT_FALSE(core.Equals(nullptr));
  EXPECT_TRUE(core.Equals(&core));
}

TEST(ObjMetadataSetTest, Operations) {
  auto a = Id("n", "a", "", "K"), b = Id("n", "b", "", "K"), c = Id("n", "c", "", "K"),
       d = Id("n", "d", "", "K");
  EXPECT_EQ((ObjMetadataSet{a, b, a, c}.Diff({b})), (ObjMetadataSet{a, c}));
  EXPECT_EQ((ObjMetadataSet{a}.Union({b, a})), (ObjMetadataSet{a, b}));
  EXPECT_EQ((ObjMetadataSet{c, a, b}.Intersection({b, c})), (ObjMetadataSet{c, b}));
  EXPECT_TRUE((ObjMetadataSet{a, a, b}.Equal({b, a})));
  EXPECT_FALSE((ObjMetadataSet{a}.Equal({b, a})));
  // The expected order is a, d, c: the last element takes the place of the removed one.
  EXPECT_EQ((ObjMetadataSet{a, b, c, d}.Remove(b)), (ObjMetadataSet{a, d, c}));
  EXPECT_EQ((ObjMetadataSet{a}.Remove(b)), (ObjMetadataSet{a}));
  EXPECT_EQ((ObjMetadataSet{a, a, b}.Unique().size()), 2u);
  EXPECT_TRUE((ObjMetadataSet{a, b}.Contains(b)));
  EXPECT_EQ(ObjMetadataSet{}.Hash(), "811c9dc5");
  // The hash must not depend on element order, yet must change when a member is missing.
  EXPECT_EQ((ObjMetadataSet{a, b}.Hash()), (ObjMetadataSet{b, a}.Hash()));
  EXPECT_NE((ObjMetadataSet{a, b}.Hash()), (ObjMetadataSet{a}.Hash()));
  // The keys are the text forms, so the empty group shows as two underscores in "n_a__K"; the
  // values are empty strings.
  EXPECT_EQ((ObjMetadataSet{a}.ToStringMap()),
            (std::map<std::string, std::string>{{"n_a__K", ""}}));
}

}  // namespace
}  // namespace pkg::object
