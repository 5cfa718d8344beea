/*
 * Pins the rank numbers at the edges of the kind lists and the complete order of a mixed set of
 * objects. The objects are minimal, holding just the fields that identify them, and their names
 * are distinct so that a sorted list can be checked by name alone.
 */
#include "pkg/ssa/order.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace pkg::ssa {
namespace {

platform::json::Json Obj(std::string api_version, std::string kind, std::string ns,
                         std::string name) {
  platform::json::Json o = {
      {"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", name}}}};
  // The namespace key is left out for cluster-scoped objects instead of being written as an empty
  // string.
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  return o;
}

std::vector<std::string> Names(const std::vector<platform::json::Json>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) out.push_back(o["metadata"]["name"]);
  return out;
}

TEST(ApplyOrderTest, Ranks) {
  // These numbers follow the length of the first list: adding a kind there moves the lowest rank
  // to -24, and this expectation must move with it.
  EXPECT_EQ(KindRank("CustomResourceDefinition"), -23);
  EXPECT_EQ(KindRank("PodDisruptionBudget"), -1);
  EXPECT_EQ(KindRank("Widget"), 0);
  EXPECT_EQ(KindRank("MutatingWebhookConfiguration"), 1);
  EXPECT_EQ(KindRank("ValidatingWebhookConfiguration"), 2);
}

TEST(ApplyOrderTest, Sort) {
  // The input starts with the object that must end last. The three custom kinds share rank 0, so
  // group decides before kind: widget-a and zebra-a from a.example, then widget-b from b.example.
  // The two ConfigMaps differ in namespace and come out a before b.
  std::vector<platform::json::Json> objs = {
      Obj("admissionregistration.k8s.io/v1", "ValidatingWebhookConfiguration", "", "webhook"),
      Obj("b.example/v1", "Widget", "ns", "widget-b"),
      Obj("a.example/v1", "Zebra", "ns", "zebra-a"),
      Obj("a.example/v1", "Widget", "ns", "widget-a"),
      Obj("apps/v1", "Deployment", "ns", "deploy"),
      Obj("v1", "ConfigMap", "b", "cm-b"),
      Obj("v1", "ConfigMap", "a", "cm-a"),
      Obj("v1", "ServiceAccount", "ns", "sa"),
      Obj("scheduling.k8s.io/v1", "PriorityClass", "", "prio"),
      Obj("storage.k8s.io/v1", "StorageClass", "", "storage"),
      Obj("node.k8s.io/v1", "RuntimeClass", "", "runtime"),
      Obj("v1", "Namespace", "", "ns"),
  };
  SortByApplyOrder(objs);
  EXPECT_EQ(Names(objs),
            (std::vector<std::string>{"ns", "runtime", "prio", "storage", "sa", "cm-a", "cm-b",
                                      "deploy", "widget-a", "zebra-a", "widget-b", "webhook"}));
  SortByDeleteOrder(objs);
  EXPECT_EQ(Names(objs).front(), "webhook");
  EXPECT_EQ(Names(objs).back(), "ns");
}

}  // namespace
}  // namespace pkg::ssa
