/*
 * Checks the store through its public methods alone: what goes in comes out equal, changes hand
 * back the old object, and the indexes follow upserts, removals, a full replace and a late
 * AddIndex. The helpers build objects that differ just in namespace, name and team, so an expected
 * list of names shows which objects an index holds.
 */
#include "platform/kube/cache/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::kube::cache {
namespace {

Json Object(const std::string& ns, const std::string& name, const std::string& team) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"namespace", ns}, {"name", name}, {"labels", {{"team", team}}}}},
          {"data", {{"k", "v"}}}};
}

// Keeps the order of the documents, so the comparisons below also check that results come sorted
// by key.
std::vector<std::string> Names(const std::vector<DocumentPtr>& docs) {
  std::vector<std::string> out;
  for (const DocumentPtr& d : docs) out.emplace_back(d->root()["metadata"]["name"].str());
  return out;
}

// Reads the labels directly, which suits objects built by Object; an object without a team would
// be indexed under the empty string.
IndexFunc ByTeam() {
  return [](const Json& obj) {
    return std::vector<std::string>{obj["metadata"]["labels"].value("team", "")};
  };
}

TEST(Store, KeepsObjectsAsTheyCame) {
  Store store;
  Json obj = Object("ns", "a", "x");
  EXPECT_EQ(store.Upsert(obj), nullptr);
  DocumentPtr got = store.Get("ns/a");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ToJson(), obj);
  EXPECT_EQ(store.Get("ns/b"), nullptr);
}

// An update and a removal hand back the object they displaced and move it
// out of every index it was in.
TEST(Store, ChangesReturnTheDisplacedObjectAndReindex) {
  Store store;
  // An Error converts to true when it holds a failure, so false here means the index was added.
  ASSERT_FALSE(store.AddIndex("team", ByTeam()));
  Json first = Object("ns", "a", "x");
  Json second = Object("ns", "a", "y");
  store.Upsert(first);
  store.Upsert(Object("other", "b", "x"));

  ObjectPtr old = store.Upsert(second);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(*old, first);
  // Both objects had team x; after the update ns/a has moved to y and just other/b is left.
  EXPECT_EQ(Names(store.ByIndex("team", "x")), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Names(store.ByIndex("team", "y")), (std::vector<std::string>{"a"}));

  ObjectPtr removed = store.Remove("ns/a");
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(*removed, second);
  EXPECT_TRUE(store.ByIndex("team", "y").empty());
  // The namespace index comes from the constructor and is kept up without any AddIndex.
  EXPECT_TRUE(store.ByIndex(kNamespaceIndex, "ns").empty());
  EXPECT_EQ(store.Remove("ns/a"), nullptr);
  EXPECT_EQ(store.Size(), 1u);
}

TEST(Store, ReplaceAndLateIndexes) {
  Store store;
  store.Upsert(Object("gone", "z", "x"));
  store.Replace({std::make_shared<const Json>(Object("ns", "b", "x")),
                 std::make_shared<const Json>(Object("ns", "a", "y")),
                 std::make_shared<const Json>(Object("other", "c", "x"))});
  // Inserted as b, a, c, but listed by key: ns/a, ns/b, other/c.
  EXPECT_EQ(Names(store.List()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(store.Keys(), (std::vector<std::string>{"ns/a", "ns/b", "other/c"}));
  EXPECT_EQ(Names(store.ByIndex(kNamespaceIndex, "ns")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(store.ByIndex(kNamespaceIndex, "gone").empty());

  // An index added later covers the objects already there.
  ASSERT_FALSE(store.AddIndex("team", ByTeam()));
  EXPECT_TRUE(store.HasIndex("team"));
  EXPECT_EQ(Names(store.ByIndex("team", "x")), (std::vector<std::string>{"b", "c"}));
  // A second registration under the same name is refused.
  EXPECT_TRUE(store.AddIndex("team", ByTeam()));
}

}  // namespace
}  // namespace platform::kube::cache
