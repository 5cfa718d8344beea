/*
 * Checks SortedMap against std::map and through Json. A helper turns both map types into vectors
 * of pairs, so that contents and order are compared in one step. The tests cover a long random mix
 * of operations, references held while a map grows and shrinks, and Json objects that are changed
 * through held references, erased from and copied.
 */
#include "platform/json/sorted_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace platform::json {
namespace {

using Map = SortedMap<std::string, int>;

std::vector<std::pair<std::string, int>> Members(const Map& m) { return {m.begin(), m.end()}; }
std::vector<std::pair<std::string, int>> Members(const std::map<std::string, int>& m) {
  return {m.begin(), m.end()};
}

// Random inserts, assignments and erasures applied to a std::map and to a
// SortedMap leave both with the same members in the same order.
TEST(SortedMap, BehavesAsStdMap) {
  // The fixed seed makes a failing run repeatable. With 200 keys for 5000 steps, inserts often
  // meet an existing key and erasures often find one.
  std::mt19937 rng(7);
  std::map<std::string, int> want;
  Map got;
  for (int step = 0; step < 5000; ++step) {
    std::string key = "k" + std::to_string(rng() % 200);
    int value = static_cast<int>(rng() % 1000);
    switch (rng() % 5) {
      case 0:
        ASSERT_EQ(got.erase(key), want.erase(key)) << key;
        break;
      case 1: {
        auto [it, inserted] = got.emplace(key, value);
        auto [wit, winserted] = want.emplace(key, value);
        ASSERT_EQ(inserted, winserted) << key;
        ASSERT_EQ(it->second, wit->second) << key;
        break;
      }
      case 2:
        if (auto it = got.find(key); it != got.end()) {
          // The distance from begin() must be the key's rank in key order, so lookup and iteration
          // have to agree.
          ASSERT_EQ(Members(got).at(it - got.begin()).first, key);
          // The erase invalidates got's iterators, so the loop goes on with the returned one, the
          // member after the erased key.
          it = got.erase(it);
          auto wit = want.erase(want.find(key));
          ASSERT_EQ(it == got.end(), wit == want.end());
          if (it != got.end()) {
            ASSERT_EQ(it->first, wit->first);
          }
        }
        break;
      // Draws 3 and 4 both land here, giving assignment twice the share of each other operation.
      default:
        got[key] = value;
        want[key] = value;
    }
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(got.count(key), want.count(key)) << key;
  }
  EXPECT_EQ(Members(got), Members(want));
  Map copy = got;
  EXPECT_EQ(Members(copy), Members(want));
  EXPECT_TRUE(copy == got);
}

// Code holds a reference to one member while it adds others, as with
// std::map; growing an object must not move its members.
TEST(SortedMap, ReferencesSurviveInsertionAndErasure) {
  Map m = {{"m", 1}};
  int& held = m["m"];
  const std::string& held_key = m.find("m")->first;
  for (int i = 0; i < 100; ++i) {
    m["a" + std::to_string(i)] = i;  // before "m"
    m["z" + std::to_string(i)] = i;  // after "m"
  }
  for (int i = 0; i < 100; i += 2) m.erase("a" + std::to_string(i));
  for (int i = 0; i < 50; ++i) m["b" + std::to_string(i)] = i;  // reuses erased slots
  held = 42;
  EXPECT_EQ(m.at("m"), 42);
  EXPECT_EQ(held_key, "m");
  // One "m", the 50 odd-numbered "a" keys, 100 "z" and 50 "b" keys: 201.
  EXPECT_EQ(m.size(), 1u + 50 + 100 + 50);
  EXPECT_TRUE(std::is_sorted(m.begin(), m.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
}

TEST(SortedMap, JsonObjects) {
  Json obj = {{"spec", {{"b", 1}}}, {"metadata", {{"name", "x"}}}};
  Json& spec = obj["spec"];
  Json& meta = obj["metadata"];
  // spec and meta are used again after these 20 inserts, so their members must stay where they
  // are.
  for (int i = 0; i < 20; ++i) obj["k" + std::to_string(i)] = i;
  spec["a"] = 2;
  meta["labels"] = {{"app", "web"}};
  EXPECT_EQ(Dump(obj.at("spec")), R"({"a":2,"b":1})");
  EXPECT_EQ(Dump(obj.at("metadata")), R"({"labels":{"app":"web"},"name":"x"})");
  EXPECT_EQ(obj.begin().key(), "k0");  // key order, not insertion order
  EXPECT_TRUE(obj.contains(std::string_view("metadata")));
  EXPECT_EQ(obj.erase("k3"), 1u);
  EXPECT_EQ(obj.erase("k3"), 0u);
  Json copy = obj;
  EXPECT_EQ(copy, obj);
  copy["k4"] = "changed";
  EXPECT_NE(copy, obj);
}

}  // namespace
}  // namespace platform::json
