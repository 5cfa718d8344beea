/*
 * Tests label selectors from text through parsing, matching and printing, and through the JSON
 * record form and back. Tables carry the syntax cases, and the matching ones run against both a
 * map and a JSON view, so the two ways of reading labels are held to the same verdict. Further
 * tests cover refused texts, the null and empty records, and label members that are not strings.
 */
#include "platform/kube/labels.h"

#include <gtest/gtest.h>

#include "platform/json/document.h"
#include "platform/json/json.h"

namespace platform::kube {
namespace {

using Json = platform::json::Json;

TEST(LabelsTest, ParseAndMatch) {
  struct Case {
    std::string name;
    std::string text;
    Labels labels;
    bool want_match;
    std::string want_string;
  };
  // `want_string` is the canonical text, which may differ from the input: "==" prints as "=", list
  // values are sorted, and requirements are ordered by key.
  std::vector<Case> cases = {
      {"empty selects all", "", {{"a", "b"}}, true, ""},
      {"equals", "app=web", {{"app", "web"}}, true, "app=web"},
      {"double equals", "app==web", {{"app", "db"}}, false, "app=web"},
      {"not equals matches missing key", "app!=web", {}, true, "app!=web"},
      {"in", "env in (prod, dev)", {{"env", "dev"}}, true, "env in (dev,prod)"},
      {"notin matches missing key", "env notin (prod)", {}, true, "env notin (prod)"},
      {"exists", "app", {{"app", ""}}, true, "app"},
      {"does not exist", "!app", {{"app", "x"}}, false, "!app"},
      {"greater than", "n>5", {{"n", "7"}}, true, "n>5"},
      {"less than non-number", "n<5", {{"n", "x"}}, false, "n<5"},
      {"conjunction sorted by key", "b=1, a=2", {{"a", "2"}, {"b", "1"}}, true, "a=2,b=1"},
      {"prefixed key",
       "sharding.quarvel/shard=shard1",
       {{"sharding.quarvel/shard", "shard1"}},
       true,
       "sharding.quarvel/shard=shard1"},
      {"empty value", "a=", {{"a", ""}}, true, "a="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sel = ParseSelector(c.text);
    ASSERT_TRUE(sel.ok()) << sel.error().text();
    EXPECT_EQ(sel->Matches(c.labels), c.want_match);
    // Read in place from a labels object, the verdict is the same.
    auto labels = platform::json::Document::FromJson(Json(c.labels));
    EXPECT_EQ(sel->MatchesLabels(labels.root()), c.want_match);
    EXPECT_EQ(sel->String(), c.want_string);
    // The canonical text parses back to the same selector.
    auto again = ParseSelector(sel->String());
    ASSERT_TRUE(again.ok());
    // Compares texts, not selectors: printing the reparsed selector must change nothing, so the
    // canonical form is stable.
    EXPECT_EQ(again->String(), c.want_string);
  }
}

TEST(LabelsTest, ParseErrors) {
  // Each text breaks one rule. Among them, "a=b=c" and "a=b c" lack a comma after the value, "in"
  // is a keyword and no key, "a>b" needs an integer, "x/=1" has an empty name after the prefix,
  // and 64 characters exceed the limit of 63 for a name.
  std::vector<std::string> bad = {"a in (b",
                                  "a=b=c",
                                  "in",
                                  "a notin b",
                                  "-a=b",
                                  "a=-b",
                                  "a,",
                                  "a>b",
                                  "x/=1",
                                  "Bad_Prefix/a=b",
                                  "a=b c",
                                  "a in (b,,",
                                  std::string(64, 'k')};
  for (const std::string& text : bad) {
    EXPECT_FALSE(ParseSelector(text).ok()) << text;
  }
}

TEST(LabelsTest, LabelSelectorRecords) {
  auto rec = ParseToLabelSelector("a=1,b in (x,y),!c,d,e!=2");
  ASSERT_TRUE(rec.ok());
  // The equality lands in matchLabels and the rest in matchExpressions, ordered by key from b to e
  // whatever the text says; "e!=2" turns into NotIn.
  EXPECT_EQ(*rec, Json::parse(R"({"matchLabels":{"a":"1"},"matchExpressions":[
      {"key":"b","operator":"In","values":["x","y"]},
      {"key":"c","operator":"DoesNotExist"},
      {"key":"d","operator":"Exists"},
      {"key":"e","operator":"NotIn","values":["2"]}]})"));
  auto sel = LabelSelectorAsSelector(*rec);
  ASSERT_TRUE(sel.ok());
  // The labels have no "e", which NotIn accepts, and no "c", as "!c" demands. The empty value of
  // "d" is enough for Exists.
  EXPECT_TRUE(sel->Matches({{"a", "1"}, {"b", "y"}, {"d", ""}}));
  // Only "c" was added, so this failure comes from the DoesNotExist requirement.
  EXPECT_FALSE(sel->Matches({{"a", "1"}, {"b", "y"}, {"d", ""}, {"c", "1"}}));
  // Parses as a selector, but the record form has no operator for it.
  EXPECT_FALSE(ParseToLabelSelector("a>1").ok());

  // A default Json is null and selects nothing, not even an empty label set; the empty object
  // further down selects everything.
  auto nothing = LabelSelectorAsSelector(Json());
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->Matches({}));
  auto everything = LabelSelectorAsSelector(Json::object());
  ASSERT_TRUE(everything.ok());
  EXPECT_TRUE(everything->Matches({{"x", "y"}}));
  // In without values is refused, as is the unknown operator after it.
  EXPECT_FALSE(
      LabelSelectorAsSelector(Json::parse(R"({"matchExpressions":[{"key":"a","operator":"In"}]})"))
          .ok());
  EXPECT_FALSE(LabelSelectorAsSelector(
                   Json::parse(R"({"matchExpressions":[{"key":"a","operator":"Near"}]})"))
                   .ok());
}

TEST(LabelsTest, ObjectLabels) {
  Json obj = {{"metadata", {{"labels", {{"a", "b"}}}}}};
  EXPECT_EQ(ObjectLabels(obj), (Labels{{"a", "b"}}));
  // An object without metadata has no labels, and that is no error.
  EXPECT_TRUE(ObjectLabels(Json::object()).empty());
}

TEST(LabelsTest, MatchesLabelsSkipsWhatIsNoLabel) {
  // Members that are not strings are no labels, as ObjectLabels reads them;
  // a labels value that is no object has none.
  auto labels = platform::json::Document::Parse(R"({"n":7,"app":"web"})");
  ASSERT_TRUE(labels.ok());
  auto not_object = platform::json::Document::Parse(R"(["app"])");
  ASSERT_TRUE(not_object.ok());
  struct Case {
    std::string name, selector;
    platform::json::View labels;
    bool want;
  };
  // "!n" and "n" test the number from both sides: 7 is not a string, so the label counts as
  // absent. The array rows show the same for a labels value that has no members to look up.
  const std::vector<Case> cases = {
      {"number is absent", "!n", labels->root(), true},
      {"number does not exist", "n", labels->root(), false},
      {"string matches", "app=web", labels->root(), true},
      {"array has no labels", "app", not_object->root(), false},
      {"array matches a does-not-exist", "!app", not_object->root(), true},
      {"empty selector over no labels object", "", platform::json::View(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sel = ParseSelector(c.selector);
    ASSERT_TRUE(sel.ok());
    EXPECT_EQ(sel->MatchesLabels(c.labels), c.want);
  }
  // Nothing() refuses before any label is read, even though it has no requirements.
  EXPECT_FALSE(Selector::Nothing().MatchesLabels(labels->root()));
}

}  // namespace
}  // namespace platform::kube
