/*
 * Runs Sort on small graphs and compares the order, or the error text, as one string. A second
 * test uses a very long chain to show that depth does not exhaust the call stack.
 */
#include "pkg/runtime/dependency/dependency.h"

#include <gtest/gtest.h>

namespace pkg::runtime::dependency {
namespace {

struct Obj : Dependent {
  std::string name, ns;
  std::vector<NamespacedObjectReference> deps;
  // The default namespace matches the "ns/" prefix in the expected texts; dependencies given with
  // an empty namespace resolve to it.
  Obj(std::string n, std::vector<NamespacedObjectReference> d, std::string space = "ns")
      : name(std::move(n)), ns(std::move(space)), deps(std::move(d)) {}
  std::string GetName() const override { return name; }
  std::string GetNamespace() const override { return ns; }
  std::vector<NamespacedObjectReference> GetDependsOn() const override { return deps; }
};

std::string Order(const std::vector<Obj>& objs) {
  std::vector<const Dependent*> in;
  // Sort takes pointers, which stay valid because the caller's list outlives the call.
  for (const auto& o : objs) in.push_back(&o);
  auto r = Sort(in);
  // Returning the error text lets cycle cases share the table with ordered ones.
  if (!r.ok()) return r.error().text();
  std::string out;
  for (const auto& v : *r) out += (out.empty() ? "" : ", ") + v.String();
  return out;
}

TEST(DependencyTest, Sort) {
  struct Case {
    std::string name;
    std::vector<Obj> objs;
    std::string want;
  };
  // In the case reached from r, the walk goes r, a, b and meets a again, so the reported path
  // includes r although r is not on the cycle.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"a on b", {Obj("a", {{"b", ""}}), Obj("b", {})}, "ns/b, ns/a"},
      {"two-cycle",
       {Obj("a", {{"b", ""}}), Obj("b", {{"a", ""}})},
       "circular dependency detected: ns/a -> ns/b -> ns/a"},
      {"self", {Obj("a", {{"a", ""}})}, "circular dependency detected: ns/a -> ns/a"},
      {"cycle reached from r",
       {Obj("r", {{"a", ""}}), Obj("a", {{"b", ""}}), Obj("b", {{"a", ""}})},
       "circular dependency detected: ns/r -> ns/a -> ns/b -> ns/a"},
      {"cycle found from a",
       {Obj("a", {{"b", ""}}), Obj("b", {{"a", ""}}), Obj("r", {{"a", ""}})},
       "circular dependency detected: ns/a -> ns/b -> ns/a"},
      {"outside dependency is emitted", {Obj("a", {{"c", ""}})}, "ns/c, ns/a"},
      {"other namespace is another vertex",
       {Obj("a", {{"x", "other"}}), Obj("x", {})},
       "other/x, ns/a, ns/x"},
      {"unrelated keep input order",
       {Obj("z", {}), Obj("y", {}), Obj("x", {})},
       "ns/z, ns/y, ns/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Order(c.objs), c.want) << c.name;
}

TEST(DependencyTest, LongChainDoesNotRecurse) {
  // o0 <- o1 <- ... : a chain deep enough to overflow a recursive walk.
  constexpr int kN = 200000;
  std::vector<Obj> objs;
  objs.reserve(kN);
  // The last object comes first, so the walk from it goes down all 200000 vertices before emitting
  // one. Starting with o0 would find each dependency already done and never go deep.
  for (int i = kN - 1; i >= 0; --i) {
    std::vector<NamespacedObjectReference> deps;
    if (i > 0) deps.push_back({"o" + std::to_string(i - 1), ""});
    objs.emplace_back("o" + std::to_string(i), deps);
  }
  std::vector<const Dependent*> in;
  // Addresses are taken only once the list is complete, so no later growth can move the objects.
  for (const auto& o : objs) in.push_back(&o);
  auto r = Sort(in);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), static_cast<size_t>(kN));
  EXPECT_EQ(r->front().name, "o0");
  EXPECT_EQ(r->back().name, "o" + std::to_string(kN - 1));
}

}  // namespace
}  // namespace pkg::runtime::dependency
