/*
 * Runs the patch builders on literal objects and compares the resulting JSON. Two helpers build
 * managedFields entries and wrap them in a ConfigMap, and the table feeds such lists to the
 * takeover with "velmont" as the owner. Each expected value is the complete new list, so the order
 * and the untouched entries are checked along with the merged fields. Separate tests cover key
 * removal, fields that cannot be decoded and absent merge sides.
 */
#include "pkg/ssa/manager_patches.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace pkg::ssa {
namespace {

using json = platform::json::Json;

// The apiVersion and time are the same in every entry, so the comparisons say nothing about which
// entry's values survive a merge. The subresource key is added only when given, because an empty
// one would make otherwise equal entries differ.
json Entry(std::string manager, std::string op, json fields, std::string subresource = "") {
  json e = {{"manager", manager},       {"operation", op},
            {"apiVersion", "v1"},       {"time", "2024-01-01T00:00:00Z"},
            {"fieldsType", "FieldsV1"}, {"fieldsV1", fields}};
  if (!subresource.empty()) e["subresource"] = subresource;
  return e;
}

json WithManagedFields(json entries) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", "c"}, {"managedFields", entries}}}};
}

TEST(PatchRemove, AnnotationsAndLabelsPresentOnly) {
  // The annotation keys contain both characters that a JSON Pointer must escape: "~" becomes "~0"
  // and "/" becomes "~1".
  json obj = {
      {"metadata",
       {{"annotations", {{"kubectl.kubernetes.io/last-applied-configuration", "{}"}, {"a~b", "x"}}},
        {"labels", {{"l", "v"}}}}}};
  // The request order differs from the order in the object, and the result must follow the
  // request. "missing" yields no operation.
  auto ops = PatchRemoveAnnotations(
      obj, {"missing", "a~b", "kubectl.kubernetes.io/last-applied-configuration"});
  EXPECT_EQ(PatchesToJson(ops), json::parse(R"([
    {"op":"remove","path":"/metadata/annotations/a~0b"},
    {"op":"remove","path":"/metadata/annotations/kubectl.kubernetes.io~1last-applied-configuration"}])"));
  EXPECT_EQ(PatchesToJson(PatchRemoveLabels(obj, {"l", "x"})),
            json::parse(R"([{"op":"remove","path":"/metadata/labels/l"}])"));
  // An object without metadata has nothing to remove and must not fail.
  EXPECT_TRUE(PatchRemoveAnnotations(json::object(), {"a"}).empty());
}

TEST(PatchReplaceFieldsManagers, Cases) {
  // The two sets own sibling fields under f:data, so a correct union shows both f:a and f:b.
  const json own = {{"f:data", {{"f:a", json::object()}}}};
  const json kubectl = {{"f:data", {{"f:b", json::object()}}}};
  // A prefix match, which is why it also covers "kubectl-client-side-apply" and "kubectl-edit" in
  // the cases below.
  const std::vector<FieldManager> kubectl_update = {{"kubectl", false, "Update"}};
  struct Case {
    std::string name;
    json entries;
    std::vector<FieldManager> managers;
    json want;  // the new list; null for no operation
  };
  // In the last case the owner holds f:data itself while "kubectl" holds f:b inside it. The union
  // has to keep both facts, so {"f:data":{}} and {"f:data":{"f:b":{}}} give f:data with "." for
  // the field itself next to f:b.
  std::vector<Case> cases = {
      {"owner merged and last",
       {Entry("velmont", "Apply", own), Entry("kubectl-client-side-apply", "Update", kubectl),
        Entry("other", "Update", json::object())},
       kubectl_update,
       {Entry("other", "Update", json::object()),
        Entry("velmont", "Apply",
              {{"f:data", {{"f:a", json::object()}, {"f:b", json::object()}}}})}},
      {"first match becomes the owner",
       {Entry("before-first-apply", "Update", kubectl)},
       {{"before-first-apply", true, "Update"}},
       {Entry("velmont", "Apply", kubectl)}},
      {"owner earlier in the list appears once",
       {Entry("kubectl-edit", "Update", kubectl), Entry("velmont", "Apply", own),
        Entry("x", "Update", json::object())},
       kubectl_update,
       {Entry("x", "Update", json::object()),
        Entry("velmont", "Apply",
              {{"f:data", {{"f:a", json::object()}, {"f:b", json::object()}}}})}},
      {"subresource entries never match",
       {Entry("kubectl", "Update", kubectl, "status")},
       kubectl_update,
       nullptr},
      {"operation must match",
       {Entry("kubectl", "Apply", kubectl), Entry("velmont", "Apply", own)},
       kubectl_update,
       nullptr},
      {"exact name",
       {Entry("kubectl-edit", "Update", kubectl)},
       {{"kubectl", true, "Update"}},
       nullptr},
      {"leaf meets parent keeps both",
       {Entry("velmont", "Apply", {{"f:data", json::object()}}),
        Entry("kubectl", "Update", kubectl)},
       kubectl_update,
       {Entry("velmont", "Apply", {{"f:data", {{".", json::object()}, {"f:b", json::object()}}}})}},
  };
  for (const auto& c : cases) {
    auto ops = PatchReplaceFieldsManagers(WithManagedFields(c.entries), c.managers, "velmont");
    ASSERT_TRUE(ops.ok()) << c.name << ": " << ops.error().text();
    // No match is a success with an empty list, not an error.
    if (c.want.is_null()) {
      EXPECT_TRUE(ops->empty()) << c.name;
      continue;
    }
    ASSERT_EQ(ops->size(), 1u) << c.name;
    // Comparing the JSON form also covers the operation name and the path.
    EXPECT_EQ((*ops)[0].ToJson(),
              json({{"op", "replace"}, {"path", "/metadata/managedFields"}, {"value", c.want}}))
        << c.name;
  }
}

TEST(PatchReplaceFieldsManagers, UndecodableFieldsFail) {
  // Both entries are needed to reach the decoder. With the "kubectl" entry alone, it would be
  // renamed to the owner without its fields being parsed.
  auto ops = PatchReplaceFieldsManagers(
      WithManagedFields({Entry("velmont", "Apply", {{"f:a", json::object()}}),
                         Entry("kubectl", "Update", {{"x:bad", json::object()}})}),
      {{"kubectl", false, "Update"}}, "velmont");
  ASSERT_FALSE(ops.ok());
  // Only the start of the message is fixed, since the rest is the decoder's own text.
  EXPECT_TRUE(ops.error().text().starts_with("unable to merge managed fields: '"))
      << ops.error().text();
}

TEST(MergeManagedFieldsV1, AbsentSides) {
  json a = {{"f:a", json::object()}};
  EXPECT_EQ(*MergeManagedFieldsV1(nullptr, a), a);
  EXPECT_EQ(*MergeManagedFieldsV1(a, nullptr), a);
}

}  // namespace
}  // namespace pkg::ssa
