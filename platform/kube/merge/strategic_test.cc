/*
 * Runs tables of patches through StrategicMergePatch against one fixed Deployment and checks the
 * outcome. The first test looks up a single JSON pointer in each merged result, so a case says
 * nothing about the rest of the object. The second expects each patch to be refused with an exact
 * text and the kBadRequest kind. Both fetch the Deployment schema type, since merge keys and list
 * strategies come from there and not from the patch. The live object is parsed once per test and
 * passed as a const reference, so no case builds on the result of an earlier one.
 */
#include "platform/kube/merge/strategic.h"

#include <gtest/gtest.h>

namespace platform::kube::merge {
namespace {

using schema::Json;

// Live object behind the wanted results. The second container lets cases observe order and
// deletion, the two finalizers do so for a primitive list, and web carries a replaced list (args)
// beside two keyed ones (env, ports). A value changed here must also be changed in the
// expectations that repeat it, such as the full container list of the image case.
constexpr char kDeployment[] = R"({
  "apiVersion":"apps/v1","kind":"Deployment",
  "metadata":{"name":"web","labels":{"app":"web","env":"dev"},"finalizers":["a/x","b/y"]},
  "spec":{"replicas":1,
    "strategy":{"type":"RollingUpdate","rollingUpdate":{"maxSurge":"25%","maxUnavailable":"25%"}},
    "template":{"spec":{"containers":[
      {"name":"web","image":"nginx:1","args":["a","b"],"env":[{"name":"A","value":"1"}],
       "ports":[{"containerPort":80,"protocol":"TCP"}]},
      {"name":"sidecar","image":"envoy:1"}]}}}})";

TEST(StrategicMergePatch, WhatKubectlSends) {
  struct Case {
    std::string name;
    std::string patch;
    // A pointer that ends in or passes through an index, such as containers/2/name, also pins the
    // position of the item.
    std::string pointer;
    // JSON text, so a wanted string carries its own quotes inside the raw literal; "null" is
    // wanted where the path should be gone.
    std::string want;
  };
  // In the ports case the live list holds port 80 with protocol TCP. The patch item for 80 matches
  // it by containerPort, so the result gains the name and keeps the protocol, while 443 has no
  // live match and arrives as sent.
  std::vector<Case> cases = {
      {"label added", R"({"metadata":{"labels":{"tier":"fe"}}})", "/metadata/labels",
       R"({"app":"web","env":"dev","tier":"fe"})"},
      {"label removed", R"({"metadata":{"labels":{"env":null}}})", "/metadata/labels",
       R"({"app":"web"})"},
      {"scale", R"({"spec":{"replicas":3}})", "/spec/replicas", "3"},
      {"container image by name",
       R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"web"},{"name":"sidecar"}],"containers":[{"name":"web","image":"nginx:2"}]}}}})",
       "/spec/template/spec/containers",
       R"([{"name":"web","image":"nginx:2","args":["a","b"],"env":[{"name":"A","value":"1"}],"ports":[{"containerPort":80,"protocol":"TCP"}]},{"name":"sidecar","image":"envoy:1"}])"},
      {"set element order reorders",
       R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"sidecar"},{"name":"web"}]}}}})",
       "/spec/template/spec/containers/0/name", R"("sidecar")"},
      {"container deleted",
       R"({"spec":{"template":{"spec":{"containers":[{"$patch":"delete","name":"sidecar"}]}}}})",
       "/spec/template/spec/containers/1", "null"},
      // Without an order directive, patch items the live list lacks go first.
      {"container added without order",
       R"({"spec":{"template":{"spec":{"containers":[{"name":"extra","image":"busybox"}]}}}})",
       "/spec/template/spec/containers/0/name", R"("extra")"},
      {"container added with order",
       R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"web"},{"name":"sidecar"},{"name":"extra"}],"containers":[{"name":"extra","image":"busybox"}]}}}})",
       "/spec/template/spec/containers/2/name", R"("extra")"},
      {"env merged by name",
       R"({"spec":{"template":{"spec":{"containers":[{"name":"web","env":[{"name":"B","value":"2"}]}]}}}})",
       "/spec/template/spec/containers/0/env",
       R"([{"name":"B","value":"2"},{"name":"A","value":"1"}])"},
      {"atomic args replaced",
       R"({"spec":{"template":{"spec":{"containers":[{"name":"web","args":["z"]}]}}}})",
       "/spec/template/spec/containers/0/args", R"(["z"])"},
      {"ports merged by containerPort",
       R"({"spec":{"template":{"spec":{"containers":[{"name":"web","ports":[{"containerPort":80,"name":"http"},{"containerPort":443}]}]}}}})",
       "/spec/template/spec/containers/0/ports",
       R"([{"containerPort":80,"name":"http","protocol":"TCP"},{"containerPort":443}])"},
      {"retainKeys drops rollingUpdate",
       R"({"spec":{"strategy":{"$retainKeys":["type"],"type":"Recreate"}}})", "/spec/strategy",
       R"({"type":"Recreate"})"},
      {"delete from primitive list",
       R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["a/x"]}})", "/metadata/finalizers",
       R"(["b/y"])"},
      {"primitive merge list adds", R"({"metadata":{"finalizers":["c/z"]}})",
       "/metadata/finalizers", R"(["c/z","a/x","b/y"])"},
      {"replace directive on list",
       R"({"spec":{"template":{"spec":{"containers":[{"name":"only","image":"x"},{"$patch":"replace"}]}}}})",
       "/spec/template/spec/containers", R"([{"name":"only","image":"x"}])"},
      {"replace directive on map", R"({"metadata":{"labels":{"$patch":"replace","x":"1"}}})",
       "/metadata/labels", R"({"x":"1"})"},
      {"delete directive on map", R"({"spec":{"strategy":{"$patch":"delete"}}})", "/spec/strategy",
       "{}"},
      {"new field drops nulls",
       R"({"spec":{"paused":true,"selector":{"matchLabels":{"a":"1","b":null}}}})",
       "/spec/selector", R"({"matchLabels":{"a":"1"}})"},
      {"annotation with client-side apply",
       R"({"metadata":{"annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}"}}})",
       "/metadata/annotations", R"({"kubectl.kubernetes.io/last-applied-configuration":"{}"})"},
  };
  const schema::Type* t = schema::FindBuiltinKind({"apps", "v1", "Deployment"})->type;
  Json original = Json::parse(kDeployment);
  for (const Case& c : cases) {
    auto got = StrategicMergePatch(t, original, Json::parse(c.patch));
    // Stops the whole test at the first failed merge, because the next line dereferences the
    // result. A wrong value fails its own case and the loop goes on.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    // The lookup falls back to a null when the path does not resolve, which is how the removed
    // sidecar at index 1 equals "null". The comparison ignores the order of object keys but not of
    // array items.
    EXPECT_EQ(got->value(Json::json_pointer(c.pointer), Json()), Json::parse(c.want)) << c.name;
  }
}

TEST(StrategicMergePatch, Errors) {
  struct Case {
    std::string name;
    std::string patch;
    std::string want;
  };
  // One mistake per patch: an array at the top level, a plain string where each of three
  // directives needs a list, and a container without the name it would be matched by.
  std::vector<Case> cases = {
      {"not an object", R"([1])", "invalid JSON document"},
      {"bad retainKeys", R"({"spec":{"strategy":{"$retainKeys":"type"}}})",
       "invalid patch format of retainKeys"},
      {"bad delete list", R"({"metadata":{"$deleteFromPrimitiveList/finalizers":"a/x"}})",
       "invalid patch format of primitive list"},
      {"bad order list", R"({"metadata":{"$setElementOrder/finalizers":"a"}})",
       "invalid patch format of setElementOrder list"},
      {"missing merge key", R"({"spec":{"template":{"spec":{"containers":[{"image":"x"}]}}}})",
       "map: {\"image\":\"x\"} does not contain declared merge key: name"},
  };
  const schema::Type* t = schema::FindBuiltinKind({"apps", "v1", "Deployment"})->type;
  Json original = Json::parse(kDeployment);
  for (const Case& c : cases) {
    auto got = StrategicMergePatch(t, original, Json::parse(c.patch));
    ASSERT_FALSE(got.ok()) << c.name;
    // Compares the full text, including the dumped item in the merge key message, so a rewording
    // in the merge code has to be repeated here.
    EXPECT_EQ(got.error().text(), c.want) << c.name;
    EXPECT_TRUE(got.error().Is(platform::core::ErrorKind::kBadRequest)) << c.name;
  }
}

}  // namespace
}  // namespace platform::kube::merge
