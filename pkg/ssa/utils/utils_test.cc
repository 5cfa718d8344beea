/*
 * Exercises the helpers with small JSON objects, mostly through tables whose rows hold an input
 * and the expected answer. The rows concentrate on near misses: a kind in the wrong case, a group
 * that does not fit, a label that merely starts with the wanted value. Functions that edit objects
 * are also given inputs they must leave alone, so both the change and its limits are covered. The
 * certificate test needs a real certificate and creates a test authority for it at run time.
 */
#include "pkg/ssa/utils/utils.h"

#include <gtest/gtest.h>

#include "platform/core/base64.h"
#include "platform/http/testing/test_ca.h"

namespace pkg::ssa::utils {
namespace {

Json J(const char* s) { return Json::parse(s); }

TEST(UtilsTest, DisplayForms) {
  EXPECT_EQ(
      FmtUnstructured(J(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"team"}})")),
      "Namespace/team");
  Json cm = J(
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cfg","namespace":"default"}})");
  EXPECT_EQ(FmtUnstructured(cm), "ConfigMap/default/cfg");
  EXPECT_EQ(FmtUnstructuredList({cm, cm}), "ConfigMap/default/cfg\nConfigMap/default/cfg");
  // An empty list gives an empty string, with no stray line break.
  EXPECT_EQ(FmtUnstructuredList({}), "");
}

TEST(UtilsTest, KindPredicates) {
  struct Case {
    std::string api_version, kind;
    bool crd, ns, cluster_role, cls;
  };
  // The flags show where case matters: customResourceDefinition with a small c still counts as a
  // CRD, while Storageclass is no class because that suffix test is exact. Namespace is bound to
  // apiVersion v1, so v2 fails.
  const std::vector<Case> cases = {
      {"apiextensions.k8s.io/v1", "customResourceDefinition", true, false, false, false},
      {"example.com/v1", "CustomResourceDefinition", false, false, false, false},
      {"v1", "Namespace", false, true, false, false},
      {"v2", "Namespace", false, false, false, false},
      {"rbac.authorization.k8s.io/v1", "ClusterRole", false, false, true, false},
      {"storage.k8s.io/v1", "StorageClass", false, false, false, true},
      {"storage.k8s.io/v1", "Storageclass", false, false, false, false},
      {"x/v1", "Class", false, false, false, true},
  };
  for (const auto& c : cases) {
    Json obj = {{"apiVersion", c.api_version}, {"kind", c.kind}, {"metadata", {{"name", "x"}}}};
    EXPECT_EQ(IsCRD(obj), c.crd) << c.kind;
    EXPECT_EQ(IsNamespace(obj), c.ns) << c.kind;
    EXPECT_EQ(IsClusterRole(obj), c.cluster_role) << c.kind;
    // The expectation is built from the three single flags, so a new row cannot contradict itself
    // on the combined predicate.
    EXPECT_EQ(IsClusterDefinition(obj), c.crd || c.ns || c.cluster_role) << c.kind;
    EXPECT_EQ(IsClassDefinition(obj), c.cls) << c.kind;
  }
}

TEST(UtilsTest, AnyInMetadata) {
  struct Case {
    std::string name;
    std::string labels, annotations;
    StringMap selector;
    bool want;
  };
  // In the last row folding keeps the one-character ß, so straße with six letters does not equal
  // strasse with seven. Full folding would turn ß into ss and make them match.
  const std::vector<Case> cases = {
      {"label any case", R"({"k":"enabled"})", "{}", {{"k", "Enabled"}}, true},
      {"annotation any case", "{}", R"({"k":"ENABLED"})", {{"k", "Enabled"}}, true},
      {"prefix is not a match", R"({"k":"enabled-now"})", "{}", {{"k", "Enabled"}}, false},
      {"empty selector value", R"({"k":""})", "{}", {{"k", ""}}, false},
      {"empty selector", R"({"k":"v"})", "{}", {}, false},
      {"unicode folding", R"({"k":"STRASSE"})", "{}", {{"k", "stra\u00dfe"}}, false},
  };
  for (const auto& c : cases) {
    Json obj = {
        {"metadata", {{"labels", J(c.labels.c_str())}, {"annotations", J(c.annotations.c_str())}}}};
    EXPECT_EQ(AnyInMetadata(obj, c.selector), c.want) << c.name;
  }
}

TEST(UtilsTest, SetCommonMetadata) {
  // The first object shows merging: x stays and y is overwritten. In the second, labels is a
  // string and not a map, so it is replaced by the new labels.
  std::vector<Json> objs = {J(R"({"metadata":{"name":"a","labels":{"x":"1","y":"old"}}})"),
                            J(R"({"metadata":{"name":"b","labels":"broken"}})")};
  SetCommonMetadata(objs, {{"y", "new"}}, {});
  EXPECT_EQ(objs[0]["metadata"]["labels"], J(R"({"x":"1","y":"new"})"));
  EXPECT_EQ(objs[1]["metadata"]["labels"], J(R"({"y":"new"})"));
  // No annotations were passed in, so the key must not appear even as an empty map.
  EXPECT_FALSE(objs[0]["metadata"].contains("annotations"));
  // List items are taken as they are: metadata that cannot take labels stays.
  std::vector<Json> odd = {J(R"({"metadata":5})"), J(R"("text")")};
  SetCommonMetadata(odd, {{"y", "new"}}, {{"a", "b"}});
  EXPECT_EQ(odd[0], J(R"({"metadata":5})"));
  EXPECT_EQ(odd[1], J(R"("text")"));
}

TEST(UtilsTest, ReadObjects) {
  struct Case {
    std::string name, stream;
    size_t want;
    bool want_error;
  };
  // The nameless list item counts towards the 2 because items are not filtered, whereas the
  // separate document foo: bar is dropped. The broken stream must give both results at once: the
  // one ConfigMap before the bad document, and an error.
  const std::vector<Case> cases = {
      {"empty", "", 0, false},
      {"kustomize config only",
       "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\nmetadata: {name: x}\n", 0,
       false},
      {"list items all kept",
       "apiVersion: v1\nkind: List\nitems:\n- {apiVersion: v1, kind: ConfigMap, metadata: {name: "
       "a}}\n- {kind: Nameless}\n",
       2, false},
      {"yaml documents",
       "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a}\n---\nfoo: bar\n---\napiVersion: "
       "v1\nkind: Secret\nmetadata: {name: s}\n",
       2, false},
      {"concatenated json",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a"}} {"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"b"}})",
       2, false},
      {"broken document keeps the earlier ones",
       "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a}\n---\nkey: [unclosed\n", 1, true},
  };
  for (const auto& c : cases) {
    auto r = ReadObjects(c.stream);
    // The count is checked for failing streams too, since objects read before an error belong to
    // the result.
    EXPECT_EQ(r.objects.size(), c.want) << c.name;
    EXPECT_EQ(static_cast<bool>(r.error), c.want_error) << c.name << ": " << r.error.text();
  }
}

TEST(UtilsTest, RemoveCABundleFromCRD) {
  // Metadata is left out because the function looks only at apiVersion, kind and the path down to
  // the bundle.
  auto crd = [](const std::string& bundle) {
    return Json{
        {"apiVersion", "apiextensions.k8s.io/v1"},
        {"kind", "CustomResourceDefinition"},
        {"spec", {{"conversion", {{"webhook", {{"clientConfig", {{"caBundle", bundle}}}}}}}}}};
  };
  // "hello" in base64: decodes, but holds no certificate.
  Json no_cert = crd("aGVsbG8=");
  RemoveCABundleFromCRD(no_cert);
  EXPECT_FALSE(no_cert["spec"]["conversion"]["webhook"]["clientConfig"].contains("caBundle"));
  // Fails one step earlier than the bundle above: the text cannot be decoded, so no certificate is
  // looked for.
  Json not_base64 = crd("not base64!");
  RemoveCABundleFromCRD(not_base64);
  EXPECT_FALSE(not_base64["spec"]["conversion"]["webhook"]["clientConfig"].contains("caBundle"));
  // The bundle that was removed above is kept here because the object is no longer a CRD.
  Json other = crd("aGVsbG8=");
  other["kind"] = "Widget";
  RemoveCABundleFromCRD(other);
  EXPECT_TRUE(other["spec"]["conversion"]["webhook"]["clientConfig"].contains("caBundle"));

  // A real certificate, on one line or wrapped as the API server accepts it
  // (line breaks only; other white space is no base64).
  auto ca = platform::http::testing::TestCA::Create();
  // Fatal, because the authority is dereferenced on the next statement.
  ASSERT_TRUE(ca.ok());
  const std::string b64 = platform::core::Base64Encode(ca->cert_pem());
  auto wrap = [&](const std::string& sep) {
    std::string out;
    // The separator follows every piece, the last one included, so the wrapped forms also end in a
    // line break or space.
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + sep;
    return out;
  };
  struct Case {
    std::string bundle;
    bool kept;
  };
  // The four bundles hold the same certificate and differ only in the separator, so a row that
  // loses its bundle does so because of decoding and not because of the certificate.
  const std::vector<Case> cases = {
      {b64, true}, {wrap("\n"), true}, {wrap("\r\n"), true}, {wrap(" "), false}};
  for (const auto& c : cases) {
    Json obj = crd(c.bundle);
    RemoveCABundleFromCRD(obj);
    EXPECT_EQ(obj["spec"]["conversion"]["webhook"]["clientConfig"].contains("caBundle"), c.kept)
        << c.bundle;
  }
}

}  // namespace
}  // namespace pkg::ssa::utils
