/*
 * Exercises post-build substitution through SubstituteVariables and, for narrower cases, through
 * LoadVariables and VarSubstitution. Kustomization() wraps a JSON snippet as spec.postBuild and
 * Resource() parses YAML text into a built resource, and a test hands both to the code together
 * with a reader. FakeReader answers from an in-memory map, and the last test uses
 * ReaderObjectReader over a fake API client instead. Stored objects and the kustomization have to
 * agree on the namespace "apps", or lookups end as not found.
 */
#include "pkg/kustomize/substitute.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/envsubst/envsubst.h"
#include "pkg/kustomize/kube_reader.h"
#include "platform/kube/testing/fake_client.h"

namespace pkg::kustomize {
namespace {

using platform::core::Context;
using platform::core::Error;
using platform::core::Result;

// Objects by "Kind/name" in namespace "apps".
class FakeReader : public ObjectReader {
 public:
  // Keyed like "ConfigMap/one"; the value is the whole object, so "data" and "binaryData" sit
  // inside it.
  std::map<std::string, Json> objects;
  // Counts failed lookups too, which lets the dry-run test show that no read was even attempted.
  int gets = 0;
  Result<Json> Get(const Context&, std::string_view kind, const std::string& ns,
                   const std::string& name) override {
    ++gets;
    auto it = objects.find(std::string(kind) + "/" + name);
    // A lookup in a wrong namespace looks like a missing object, so a caller that passed the wrong
    // one would fail its test.
    if (ns != "apps" || it == objects.end()) {
      return Error::New(
          fmt::format("{} \"{}\" not found", kind == "Secret" ? "secrets" : "configmaps", name),
          platform::core::ErrorKind::kNotFound);
    }
    return it->second;
  }
};

// The snippet becomes the whole of spec.postBuild, so it carries the "substitute" and
// "substituteFrom" keys itself. The metadata namespace is the one FakeReader accepts.
Json Kustomization(const std::string& post_build) {
  Json ks = Json::parse(R"({"metadata":{"name":"k","namespace":"apps"},"spec":{}})");
  ks["spec"]["postBuild"] = Json::parse(post_build);
  return ks;
}

// Returns the first item of the parsed output; callers pass text that holds a single object.
BuiltResource Resource(const std::string& text) {
  auto r = ParseBuildOutput(text);
  EXPECT_TRUE(r.ok());
  return r->items().at(0);
}

// One row of the typing table: how a value that is put into a line of YAML is typed when the text
// is read back.
struct TypingCase {
  std::string name;
  std::string line;   // a data line of the engine's text
  std::string value;  // of variable V
  Json want;          // of .spec.x
};

class TypingTest : public testing::TestWithParam<TypingCase> {};

TEST_P(TypingTest, PlainScalarsTakeTheValuesType) {
  const auto& c = GetParam();
  FakeReader reader;
  Json ks = Kustomization(R"({"substitute":{}})");
  // Set on the parsed object rather than in the JSON snippet, so values need no JSON escaping.
  ks["spec"]["postBuild"]["substitute"]["V"] = c.value;
  // The two spaces before the line put it under spec, so each row's line has to define x there.
  auto r = SubstituteVariables(
      Context::Background(), reader, ks,
      Resource("apiVersion: v1\nkind: X\nmetadata:\n  name: a\nspec:\n  " + c.line + "\n"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->has_value());
  // A JSON number and a JSON string compare unequal, so a 3 that came back as "3" would fail here.
  EXPECT_EQ((*r)->object["spec"]["x"], c.want) << (*r)->object.dump();
}

// Values are typed after substitution, by YAML 1.1 rules: 0123 is octal, 1*64 + 2*8 + 3 = 83, and
// 0x1F is 16 + 15 = 31. Quotes in the template stay around the value, so "3" and 'on' remain text,
// and v${V} becomes the plain text v3. In the last row MISSING is not set, so the operator's
// default 7 is used and is typed like any other value.
INSTANTIATE_TEST_SUITE_P(
    Table, TypingTest,
    testing::Values(TypingCase{"number", "x: ${V}", "3", Json(3)},
                    TypingCase{"octal", "x: ${V}", "0123", Json(83)},
                    TypingCase{"hex", "x: ${V}", "0x1F", Json(31)},
                    TypingCase{"underscores", "x: ${V}", "1_000", Json(1000)},
                    TypingCase{"float", "x: ${V}", "1.5", Json(1.5)},
                    TypingCase{"on_is_true", "x: ${V}", "on", Json(true)},
                    TypingCase{"no_is_false", "x: ${V}", "no", Json(false)},
                    TypingCase{"tilde_is_null", "x: ${V}", "~", Json()},
                    TypingCase{"date_stays_text", "x: ${V}", "2001-12-14", Json("2001-12-14")},
                    TypingCase{"text", "x: ${V}", "hello", Json("hello")},
                    TypingCase{"quoted_stays_text", "x: \"${V}\"", "3", Json("3")},
                    TypingCase{"single_quoted_stays_text", "x: '${V}'", "on", Json("on")},
                    TypingCase{"inside_text", "x: v${V}", "3", Json("v3")},
                    TypingCase{"default_operator", "x: ${MISSING:=7}", "", Json(7)}),
    [](const testing::TestParamInfo<TypingCase>& i) { return i.param.name; });

// The key opts a resource out from either place, but only with the exact value "disabled".
TEST(Substitute, OptOutByLabelOrAnnotation) {
  FakeReader reader;
  Json ks = Kustomization(R"({"substitute":{"x":"1"}})");
  for (const std::string meta : {"labels", "annotations"}) {
    auto r =
        SubstituteVariables(Context::Background(), reader, ks,
                            Resource("kind: X\nmetadata:\n  name: a\n  " + meta +
                                     ":\n    kustomize.belzin/substitute: disabled\nv: ${x}\n"));
    ASSERT_TRUE(r.ok());
    // Opting out is a successful result with no resource in it, not an error.
    EXPECT_FALSE(r->has_value()) << meta;
  }
  // The capital D does not match, so this resource is substituted, and ${x} is read back as the
  // number 1.
  auto r = SubstituteVariables(Context::Background(), reader, ks,
                               Resource("kind: X\nmetadata:\n  name: a\n  labels:\n    "
                                        "kustomize.belzin/substitute: Disabled\nv: ${x}\n"));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->object["v"], 1);
}

// The only source is an empty ConfigMap, so there are no variables at all. The resource then comes
// back with ${x} still in its text, and strict mode has nothing to complain about.
TEST(Substitute, NoVariablesLeavesTheResourceEvenInStrictMode) {
  FakeReader reader;
  reader.objects["ConfigMap/empty"] = Json::parse(R"({"data":{}})");
  Json ks = Kustomization(R"({"substituteFrom":[{"kind":"ConfigMap","name":"empty"}]})");
  BuiltResource res = Resource("kind: X\nmetadata:\n  name: a\nv: ${x}\n");
  auto r =
      SubstituteVariables(Context::Background(), reader, ks, res, {SubstituteWithStrict(true)});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->raw, res.raw);
}

// ${x} has neither a value nor a default, while ${x:-d} brings its own default. The unrelated
// variable y keeps the set non-empty; without it the resource would come back untouched, as in the
// test above.
TEST(Substitute, StrictMode) {
  FakeReader reader;
  Json ks = Kustomization(R"({"substitute":{"y":"1"}})");
  BuiltResource res = Resource("kind: X\nmetadata:\n  name: a\nv: ${x}\nw: ${x:-d}\n");
  auto strict =
      SubstituteVariables(Context::Background(), reader, ks, res, {SubstituteWithStrict(true)});
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().text(),
            "envsubst error: variable substitution failed: variable not set (strict mode): \"x\"");
  // The sentinel error must stay recognisable beneath the prefixes added to the message.
  EXPECT_TRUE(strict.error().Is(envsubst::ErrVarNotSet()));
  auto lenient = SubstituteVariables(Context::Background(), reader, ks, res);
  ASSERT_TRUE(lenient.ok());
  // Leniently, ${x} becomes nothing, and YAML reads a key without a value as null.
  EXPECT_TRUE((*lenient)->object["v"].is_null());
  EXPECT_EQ((*lenient)->object["w"], "d");
}

// References are merged in list order and inline values are laid over them. The kind "configmap"
// is skipped because kinds are case-sensitive, and the absent optional Secret is tolerated.
TEST(Substitute, SourcesInOrderInlineWinsLineFeedsRemoved) {
  FakeReader reader;
  reader.objects["ConfigMap/one"] =
      Json::parse(R"({"data":{"a":"cm","b":"cm"},"binaryData":{"c":"eA=="}})");
  reader.objects["Secret/two"] =
      Json::parse(R"({"data":{"b":"YQpi","s":"c2VjcmV0"}})");  // "a\nb", "secret"
  Json ks = Kustomization(R"({"substitute":{"s":"inline\nvalue"},
      "substituteFrom":[{"kind":"ConfigMap","name":"one"},{"kind":"Secret","name":"two"},
                        {"kind":"configmap","name":"ignored"},{"kind":"Secret","name":"gone","optional":true}]})");
  auto vars = LoadVariables(Context::Background(), reader, ks);
  ASSERT_TRUE(vars.ok()) << vars.error().text();
  // b comes from the Secret, the later reference, with its line feed removed: "a\nb" becomes "ab".
  // s is still the Secret's value because LoadVariables leaves inline values out, and c is absent
  // because binaryData is not read.
  EXPECT_EQ(*vars, (Variables{{"a", "cm"}, {"b", "ab"}, {"s", "secret"}}));
  auto r = SubstituteVariables(
      Context::Background(), reader, ks,
      Resource("kind: X\nmetadata:\n  name: a\nv: ${a}-${b}-${s}-${c:-none}\n"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Here the inline s replaces the Secret's and loses its line feed as well; c is unset, so its
  // default "none" appears.
  EXPECT_EQ((*r)->object["v"], "cm-ab-inlinevalue-none");
}

// A reference is required unless marked optional. The error names it as kind/name and then carries
// the reader's own text.
TEST(Substitute, MissingRequiredReferenceFails) {
  FakeReader reader;
  Json ks = Kustomization(R"({"substituteFrom":[{"kind":"Secret","name":"vars"}]})");
  auto r = LoadVariables(Context::Background(), reader, ks);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "substitute from 'Secret/vars' error: secrets \"vars\" not found");
  ks = Kustomization(R"({"substituteFrom":[{"kind":"ConfigMap","name":"vars"}]})");
  r = LoadVariables(Context::Background(), reader, ks);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "substitute from 'ConfigMap/vars' error: configmaps \"vars\" not found");
}

TEST(Substitute, MalformedReferencesAndNames) {
  FakeReader reader;
  auto r = LoadVariables(Context::Background(), reader, Kustomization(R"({"substituteFrom":"x"})"));
  ASSERT_FALSE(r.ok());
  // A match at position 0 means the text starts with this prefix; what follows it is left open.
  EXPECT_EQ(r.error().text().rfind("unable to get subsituteFrom: ", 0), 0u) << r.error().text();
  // Names are checked even when the text uses none of them: "a: 1" has no expression, yet the
  // leading digit is refused.
  auto bad = VarSubstitution(Context::Background(), "a: 1\n", {{"1bad", "x"}}, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "'1bad' var name is invalid, must match '^[_[:alpha:]][_[:alpha:][:digit:]]*$'");
  // The value opens a flow sequence that never ends, so substitution succeeds and reading the
  // result as YAML fails.
  auto yaml = VarSubstitution(Context::Background(), "a: ${x}\n", {{"x", "[unclosed"}}, false);
  ASSERT_FALSE(yaml.ok());
  EXPECT_EQ(yaml.error().text().rfind("YAMLToJSON: ", 0), 0u) << yaml.error().text();
}

// The Secret is required and absent from the reader, so an attempted read would turn the result
// into an error; success and a zero count both show that none took place.
TEST(Substitute, DryRunReadsNoObjects) {
  FakeReader reader;
  Json ks = Kustomization(
      R"({"substitute":{"x":"1"},"substituteFrom":[{"kind":"Secret","name":"vars"}]})");
  SubstituteOption dry = [](SubstituteOptions& o) { o.dry_run = true; };
  auto r = SubstituteVariables(Context::Background(), reader, ks,
                               Resource("kind: X\nmetadata:\n  name: a\nv: ${x}\n"), {dry});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(reader.gets, 0);
}

// Through a Reader (the cache, here its in-memory stand-in) both kinds are
// found under their own kind, not each other's.
TEST(Substitute, VariablesThroughAReader) {
  namespace kube = platform::kube;
  // Both objects are named "vars", so only the kind tells them apart; a lookup under the wrong
  // kind would return the other object's data.
  kube::testing::FakeClient api(
      std::vector<kube::RESTMapping>{{{"", "v1", "configmaps"}, {"", "v1", "ConfigMap"}, true},
                                     {{"", "v1", "secrets"}, {"", "v1", "Secret"}, true}});
  ASSERT_FALSE(api.Seed(Json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"vars","namespace":"apps"},"data":{"region":"eu"}})")));
  ASSERT_FALSE(api.Seed(Json::parse(R"({"apiVersion":"v1","kind":"Secret",
      "metadata":{"name":"vars","namespace":"apps"},"data":{"token":"czNjcjN0"}})")));
  ReaderObjectReader reader(&api);
  Json ks = Kustomization(R"({"substituteFrom":[{"kind":"ConfigMap","name":"vars"},
                                               {"kind":"Secret","name":"vars"}]})");
  auto vars = LoadVariables(Context::Background(), reader, ks);
  ASSERT_TRUE(vars.ok()) << vars.error().text();
  // at() throws when the key is missing, so a mix-up of the two kinds fails the test here. The
  // ConfigMap value is plain text, while the Secret's is base64 and has to be decoded.
  EXPECT_EQ(vars->at("region"), "eu");
  EXPECT_EQ(vars->at("token"), "s3cr3t");
}

}  // namespace
}  // namespace pkg::kustomize
