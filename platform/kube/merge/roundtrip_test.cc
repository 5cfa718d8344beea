/*
 * Runs the typed round trip, pruning and schema defaulting on JSON input and compares whole
 * results with expected JSON. Built-in kinds take their type from the schema lookup, first for
 * fixture files named after the kind and then for inline cases; custom resources use small OpenAPI
 * schemas parsed inside the tests. Besides the objects, the tests pin the exact error text and the
 * exact order in which unknown field paths are reported. The defaulting test also covers the
 * strict decoding message.
 */
#include "platform/kube/merge/roundtrip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::kube::merge {
namespace {

using schema::Json;

std::filesystem::path TestData() {
  // QV_SOURCE_DIR has to be defined by the build. The fixtures are read from that tree at run time
  // and are not compiled in.
  return std::filesystem::path(QV_SOURCE_DIR) / "platform/kube/merge/testdata/roundtrip";
}

// Kubernetes' own round-trip fixtures: decoding and encoding again gives the
// same object.
TEST(RoundTrip, KubernetesFixtures) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TestData())) {
    std::string file = entry.path().filename().string();
    // <group>.<version>.<Kind>.json; the group may contain dots.
    std::string stem = entry.path().stem().string();
    // Splitting from the right keeps a dotted group whole. For "networking.k8s.io.v1.Ingress"
    // kind_dot is 20 and version_dot is 17, which gives group "networking.k8s.io", version "v1" (2
    // characters from 18) and kind "Ingress".
    auto kind_dot = stem.rfind('.');
    auto version_dot = stem.rfind('.', kind_dot - 1);
    std::string group = stem.substr(0, version_dot);
    // The core API group is the empty string, which a file name cannot show clearly, so the
    // fixtures spell it "core".
    if (group == "core") group = "";
    schema::GroupVersionKind gvk{group, stem.substr(version_dot + 1, kind_dot - version_dot - 1),
                                 stem.substr(kind_dot + 1)};
    const schema::KindInfo* k = schema::FindBuiltinKind(gvk);
    // This has to be fatal because k is dereferenced below. It ends the whole test, so the
    // remaining fixtures are not checked after a failure here.
    ASSERT_NE(k, nullptr) << file;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    Json obj = Json::parse(ss.str());
    auto out = RoundTrip(k->type, obj);
    ASSERT_TRUE(out.ok()) << file << ": " << out.error().text();
    EXPECT_TRUE(out->unknown_fields.empty()) << file;
    // On a mismatch the message holds the JSON Patch that would turn the fixture into the actual
    // result, which is easier to read than two full objects.
    EXPECT_EQ(out->object, obj) << file << "\n" << Json::diff(obj, out->object).dump();
    ++n;
  }
  // Without the count the test would pass on an empty directory. Adding or removing a fixture
  // means changing this number.
  EXPECT_EQ(n, 19);
}

TEST(RoundTrip, TypedForm) {
  struct Case {
    std::string name;
    schema::GroupVersionKind gvk;
    std::string in;
    std::string want;
    // Compared as a vector, so the order matters as well as the paths.
    std::vector<std::string> unknown;
  };
  // The cases separate fields that look alike when zero: "replicas":0 stays because a pointer was
  // set, while "paused":false, an empty image and empty labels vanish. Quantities are rewritten,
  // 1000m to 1 and 1024Mi to 1Gi. Structs such as status and strategy appear even though the input
  // never names them, and a required list that was not given becomes null.
  std::vector<Case> cases = {
      {"configmap minimal",
       {"", "v1", "ConfigMap"},
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"},"data":{"a":"1"}})",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","creationTimestamp":null},"data":{"a":"1"}})",
       {}},
      {"unknown fields dropped",
       {"apps", "v1", "Deployment"},
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","foo":1},"spec":{"replica":2,"template":{"spec":{"containers":[{"name":"c","imagePullPolicyy":"x"}]}}}})",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","creationTimestamp":null},
           "spec":{"selector":null,"strategy":{},"template":{"metadata":{"creationTimestamp":null},
             "spec":{"containers":[{"name":"c","resources":{}}]}}},"status":{}})",
       {"metadata.foo", "spec.template.spec.containers[0].imagePullPolicyy", "spec.replica"}},
      {"quantities canonical and empty omitted",
       {"", "v1", "Pod"},
       R"({"metadata":{"name":"p","labels":{}},"spec":{"containers":[{"name":"c","image":"","resources":{"limits":{"cpu":"1000m","memory":"1024Mi"}}}],"hostNetwork":false}})",
       R"({"metadata":{"name":"p","creationTimestamp":null},"spec":{"containers":[{"name":"c","resources":{"limits":{"cpu":"1","memory":"1Gi"}}}]},"status":{}})",
       {}},
      {"pointer zero kept",
       {"apps", "v1", "Deployment"},
       R"({"spec":{"replicas":0,"paused":false}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"replicas":0,"selector":null,"strategy":{},"template":{"metadata":{"creationTimestamp":null},"spec":{"containers":null}}},"status":{}})",
       {}},
  };
  for (const Case& c : cases) {
    auto out = RoundTrip(schema::FindBuiltinKind(c.gvk)->type, Json::parse(c.in));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    EXPECT_EQ(out->object, Json::parse(c.want)) << c.name;
    EXPECT_EQ(out->unknown_fields, c.unknown) << c.name;
  }
  // A string of digits is not converted to a number: "3" for an integer field fails the whole
  // round trip, and the text names the field path and the Go type.
  auto bad = RoundTrip(schema::FindBuiltinKind({"apps", "v1", "Deployment"})->type,
                       Json::parse(R"({"spec":{"replicas":"3"}})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "json: cannot unmarshal string into Go struct field spec.replicas of type *int32");
}

TEST(Prune, CustomResources) {
  // The schema declares no apiVersion, kind or metadata, so their survival tests the special
  // handling at the root. The config object preserves unknown keys, but its declared child "known"
  // does not inherit that: config.anything is kept whole while config.known.b is dropped. Labels
  // accept any key through additionalProperties.
  auto s = schema::FromOpenAPIV3(Json::parse(R"({"type":"object","properties":{
    "spec":{"type":"object","properties":{
      "replicas":{"type":"integer"},
      "items":{"type":"array","items":{"type":"object","properties":{"name":{"type":"string"}}}},
      "config":{"type":"object","x-kubernetes-preserve-unknown-fields":true,
                "properties":{"known":{"type":"object","properties":{"a":{"type":"string"}}}}},
      "labels":{"type":"object","additionalProperties":{"type":"string"}}}}}})"));
  // Must be fatal, since the schema is dereferenced right after.
  ASSERT_TRUE(s.ok());
  Json obj = Json::parse(R"({"apiVersion":"example.com/v1","kind":"Widget",
    "metadata":{"name":"w","bogus":1},"extra":true,
    "spec":{"replicas":1,"colour":"red","items":[{"name":"a","x":1}],
            "config":{"anything":{"deep":1},"known":{"a":"1","b":"2"}},"labels":{"k":"v"}}})");
  RoundTripResult r = Prune((*s)->root(), obj);
  EXPECT_EQ(r.object, Json::parse(R"({"apiVersion":"example.com/v1","kind":"Widget",
    "metadata":{"name":"w"},
    "spec":{"replicas":1,"items":[{"name":"a"}],
            "config":{"anything":{"deep":1},"known":{"a":"1"}},"labels":{"k":"v"}}})"));
  EXPECT_EQ(r.unknown_fields, (std::vector<std::string>{"extra", "metadata.bogus", "spec.colour",
                                                        "spec.config.known.b", "spec.items[0].x"}));
}

}  // namespace
}  // namespace platform::kube::merge

namespace platform::kube::merge {
namespace {

TEST(DefaultFromSchema, CustomResources) {
  // Only spec has an object default. The object "nested" has none, so its x default of 5 can apply
  // only where the input already holds "nested".
  auto s = schema::FromOpenAPIV3(Json::parse(R"({"type":"object","properties":{
    "spec":{"type":"object","default":{},"properties":{
      "replicas":{"type":"integer","default":1},
      "mode":{"type":"string","default":"fast"},
      "nested":{"type":"object","properties":{"x":{"type":"integer","default":5}}},
      "opt":{"type":"string","nullable":true},
      "gone":{"type":"string"},
      "items":{"type":"array","items":{"type":"object","properties":{"port":{"type":"integer","default":80}}}}}}}})"));
  ASSERT_TRUE(s.ok());
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // Traced for the first case: {} gains spec as {} from its default, and only then do replicas and
  // mode find a parent to fill. A null counts as absent for replicas and becomes 1, stays for the
  // nullable opt, and disappears for gone, which has no default.
  std::vector<Case> cases = {
      {"parent defaulted then its children", R"({})", R"({"spec":{"replicas":1,"mode":"fast"}})"},
      {"values kept, absent parent not created", R"({"spec":{"replicas":3}})",
       R"({"spec":{"replicas":3,"mode":"fast"}})"},
      {"present parent gets child defaults", R"({"spec":{"nested":{}}})",
       R"({"spec":{"replicas":1,"mode":"fast","nested":{"x":5}}})"},
      {"null replaced by default", R"({"spec":{"replicas":null}})",
       R"({"spec":{"replicas":1,"mode":"fast"}})"},
      {"nullable null kept, other null dropped", R"({"spec":{"opt":null,"gone":null}})",
       R"({"spec":{"replicas":1,"mode":"fast","opt":null}})"},
      {"list items", R"({"spec":{"items":[{},{"port":8080}]}})",
       R"({"spec":{"replicas":1,"mode":"fast","items":[{"port":80},{"port":8080}]}})"},
  };
  for (const Case& c : cases) {
    // Defaulting edits the object in place, so each case parses a fresh one.
    Json obj = Json::parse(c.in);
    DefaultFromSchema((*s)->root(), obj);
    EXPECT_EQ(obj, Json::parse(c.want)) << c.name;
  }
  EXPECT_EQ(StrictDecodingError({"spec.foo", "metadata.bar"}),
            "strict decoding error: unknown field \"spec.foo\", unknown field \"metadata.bar\"");
}

}  // namespace
}  // namespace platform::kube::merge
