/*
 * Checks that ParseKustomization turns YAML text into the engine's record and that
 * SerializeKustomization writes it back without empty fields. The table-driven cases each parse
 * one input and compare either the whole record or the exact error text. The separate test at the
 * end goes the other way, from a record to YAML and back through the YAML parser.
 */
#include "pkg/kustomize/kustomization.h"

#include <gtest/gtest.h>

#include "platform/yaml/yaml.h"

namespace pkg::kustomize {
namespace {

struct Case {
  std::string name;
  std::string input;
  std::string want;  // the record as compact JSON, or the error text
  bool want_err = false;
};

class RecordTest : public testing::TestWithParam<Case> {};

TEST_P(RecordTest, Reads) {
  const auto& c = GetParam();
  auto r = ParseKustomization(c.input);
  if (c.want_err) {
    ASSERT_FALSE(r.ok());
    // The text is compared in full, so a change of wording in the parser's errors breaks these
    // cases.
    EXPECT_EQ(r.error().text(), c.want);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().text();
  Json want = Json::parse(c.want);
  // The presets are filled in only where the row has none, so rows need not repeat them, while
  // keeps_own_kind still demands "Component".
  want["kind"] = want.value("kind", "Kustomization");
  want["apiVersion"] = want.value("apiVersion", "kustomize.config.k8s.io/v1beta1");
  EXPECT_EQ(*r, want) << r->dump();
}

// Scalars are read by YAML 1.1 rules before they become strings: on and yes are both true, and
// 0123 is octal, 1*64 + 2*8 + 3 = 83. The row name becomes part of the test name, so it must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordTest,
    testing::Values(
        Case{"preset_kind_and_version", "resources: [a.yaml]\n", R"({"resources":["a.yaml"]})"},
        Case{"keeps_own_kind", "kind: Component\n", R"({"kind":"Component"})"},
        Case{"drops_unknown_keys", "foo: 1\nresources: [a]\nimages:\n- name: x\n  bogus: 1\n",
             R"({"resources":["a"],"images":[{"name":"x"}]})"},
        Case{"coerces_label_scalars", "commonLabels:\n  on: yes\n  num: 5\n  f: 1.10\n  o: 0123\n",
             R"({"commonLabels":{"true":"true","num":"5","f":"1.1","o":"83"}})"},
        Case{"coerces_list_scalars", "resources: [1, true]\n", R"({"resources":["1","true"]})"},
        Case{"drops_empty_fields", "namespace: ''\nresources: []\nnamePrefix: p-\n",
             R"({"namePrefix":"p-"})"},
        Case{
            "keeps_opaque_replacements",
            "replacements:\n- source: {kind: X, fieldPath: a}\n  targets: [{select: {kind: "
            "Svc}}]\n",
            R"({"replacements":[{"source":{"kind":"X","fieldPath":"a"},"targets":[{"select":{"kind":"Svc"}}]}]})"},
        Case{"replica_count_zero_kept", "replicas:\n- name: web\n  count: 0\n",
             R"({"replicas":[{"name":"web","count":0}]})"},
        Case{"empty_file", "", R"({})"},
        Case{"wrong_type", "resources: {a: b}\n",
             "json: cannot unmarshal object into Go struct field Kustomization.resources of type "
             "[]string",
             true},
        Case{"bool_field_from_text", "generatorOptions:\n  disableNameSuffixHash: 'yes'\n",
             "json: cannot unmarshal string into Go struct field types.GeneratorOptions."
             "disableNameSuffixHash of type bool",
             true}),
    [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(Record, SerialisesWithoutEmptyFields) {
  Json rec = Json::parse(R"({"kind":"Kustomization","namespace":"","resources":["./a.yaml"]})");
  std::string y = SerializeKustomization(rec);
  EXPECT_EQ(y.find("namespace"), std::string::npos);
  // Parsing the output again checks the kept value without fixing how the emitter quotes it.
  auto back = platform::yaml::Parse(y);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)["resources"][0], "./a.yaml");
}

}  // namespace
}  // namespace pkg::kustomize
