/*
 * Pins which selector texts parse, what they match, the exact wording of two errors and the start
 * of others, and how many errors each name rule returns. The label and field tests parse a text
 * and then match the result against one fixed JSON value, stopping at a text that should parse but
 * does not, because there is then no selector to match. Case names are printed on failure to tell
 * the table rows apart.
 */
#include "devcluster/selectors.h"

#include <gtest/gtest.h>

namespace devcluster {
namespace {

TEST(LabelSelectorTest, ParsesAndMatches) {
  // Label values are strings, so n holds "5" as text and the n>3 and n<3 cases need it read as a
  // number.
  Json labels = {{"app", "web"}, {"tier", "fe"}, {"n", "5"}};
  struct Case {
    std::string name, selector;
    bool matches;
  };
  // A missing key satisfies the negative operators: labels has no "other" or "zone", so other!=x,
  // zone notin (a) and !zone all match.
  std::vector<Case> cases = {
      {"empty matches all", "", true},
      {"equality", "app=web", true},
      {"double equals", "app==web", true},
      {"inequality", "app!=web", false},
      {"inequality on missing key", "other!=x", true},
      {"and", "app=web,tier=fe", true},
      {"and fails", "app=web,tier=be", false},
      {"in", "tier in (fe, be)", true},
      {"notin", "tier notin (fe)", false},
      {"notin on missing key", "zone notin (a)", true},
      {"exists", "app", true},
      {"does not exist", "!app", false},
      {"does not exist on missing", "!zone", true},
      {"greater", "n>3", true},
      {"less", "n<3", false},
      {"spaces", " app = web , tier in ( fe ) ", true},
  };
  for (const auto& c : cases) {
    auto sel = LabelSelector::Parse(c.selector);
    ASSERT_TRUE(sel.ok()) << c.name << ": " << sel.error().text();
    EXPECT_EQ(sel->Matches(labels), c.matches) << c.name;
  }
}

TEST(LabelSelectorTest, RejectsBadSyntax) {
  for (const char* bad : {"app in", "app in ()", "a=b,,", "x>y", "bad key!=1=2", "a=b c"}) {
    auto sel = LabelSelector::Parse(bad);
    EXPECT_FALSE(sel.ok()) << bad;
    if (!sel.ok()) {
      // rfind with start position 0 can only find the prefix at the very beginning, so this is a
      // starts-with check.
      EXPECT_EQ(sel.error().text().rfind("unable to parse requirement: ", 0), 0u) << bad;
    }
  }
}

TEST(LabelSelectorTest, FromJson) {
  Json sel = {{"matchLabels", {{"app", "web"}}},
              {"matchExpressions",
               Json::array({{{"key", "tier"}, {"operator", "In"}, {"values", {"fe"}}}})}};
  auto s = LabelSelector::FromJson(sel);
  ASSERT_TRUE(s.ok());
  // matchLabels and matchExpressions must both hold: the second object below still has app=web but
  // fails because "be" is not in the tier list.
  EXPECT_TRUE(s->Matches({{"app", "web"}, {"tier", "fe"}}));
  EXPECT_FALSE(s->Matches({{"app", "web"}, {"tier", "be"}}));
  EXPECT_FALSE(LabelSelector::FromJson(
                   {{"matchExpressions", Json::array({{{"key", "a"}, {"operator", "Near"}}})}})
                   .ok());
}

TEST(FieldSelectorTest, ParsesAndMatches) {
  // The name contains a comma, which also separates terms, so the selector below has to escape it
  // with a backslash.
  Json obj = {{"metadata", {{"name", "a,b"}, {"namespace", "ns"}}},
              {"status", {{"phase", "Running"}}}};
  struct Case {
    std::string name, selector;
    bool matches;
  };
  std::vector<Case> cases = {
      {"name with escaped comma", "metadata.name=a\\,b", true},
      {"namespace", "metadata.namespace==ns", true},
      {"negation", "status.phase!=Running", false},
      {"two terms", "metadata.namespace=ns,status.phase=Running", true},
      {"missing field compares to empty", "spec.nodeName=", true},
  };
  for (const auto& c : cases) {
    auto sel = FieldSelector::Parse(c.selector);
    ASSERT_TRUE(sel.ok()) << c.name;
    EXPECT_EQ(sel->Matches(obj), c.matches) << c.name;
  }
  // A bare field name without an operator is an error here, whereas in a label selector a bare key
  // means "exists".
  auto bad = FieldSelector::Parse("metadata.name");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "invalid selector: 'metadata.name'; can't understand 'metadata.name'");
  EXPECT_EQ(FieldSelector::Parse("metadata.name=x")->SingleName(), "x");
  // A negated term names no single object, so the result is empty even though the field is
  // metadata.name.
  EXPECT_EQ(FieldSelector::Parse("metadata.name!=x")->SingleName(), "");
}

TEST(NameRulesTest, ReportsTheServerTexts) {
  struct Case {
    std::string name;
    std::vector<std::string> (*rule)(const std::string&);
    std::string value;
    size_t errors;
  };
  // Errors are counted per broken rule, not per bad character: "Bad_Name" gives one, while 64
  // capital letters break both the length and the character rule and give two.
  std::vector<Case> cases = {
      {"subdomain ok", ValidateDNS1123Subdomain, "a.b-c", 0},
      {"subdomain upper", ValidateDNS1123Subdomain, "Bad_Name", 1},
      {"subdomain too long", ValidateDNS1123Subdomain, std::string(254, 'a'), 1},
      {"label with dot", ValidateDNS1123Label, "a.b", 1},
      {"label too long and bad", ValidateDNS1123Label, std::string(64, 'A'), 2},
      {"dns1035 digit start", ValidateDNS1035Label, "1abc", 1},
      {"path segment slash", ValidatePathSegmentName, "a/b", 1},
      {"path segment colon ok", ValidatePathSegmentName, "system:controller", 0},
      {"qualified prefix", ValidateQualifiedName, "example.com/x", 0},
      {"qualified empty prefix", ValidateQualifiedName, "/x", 1},
      {"label value empty ok", ValidateLabelValue, "", 0},
      {"label value bad", ValidateLabelValue, "-x", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule(c.value).size(), c.errors) << c.name;
  // The dot message must come first in the list, since index 0 is read.
  EXPECT_EQ(ValidateDNS1123Label("a.b")[0], "must not contain dots");
}

}  // namespace
}  // namespace devcluster
