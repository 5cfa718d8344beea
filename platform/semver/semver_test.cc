/*
 * Table-driven tests for reading versions, ordering them and checking them against constraints.
 * The loops run rows through the public functions, and the main comparison names its input on
 * failure so that the row can be found. Error texts are compared in full, so rewording one in the
 * parsers breaks these tables.
 */
#include <gtest/gtest.h>

#include "platform/semver/constraint.h"
#include "platform/semver/version.h"

namespace platform::semver {
namespace {

TEST(VersionTest, Parses) {
  struct Case {
    std::string text;
    bool two_dots_rule;  // ParseVersion instead of ParseLenient
    std::string want;    // String() of the version, or the error text
  };
  std::vector<Case> cases = {
      {"1.2.3", true, "1.2.3"},
      {"v1.2.3", true, "1.2.3"},
      {"1.2.3-rc.1", true, "1.2.3-rc.1"},
      {"1.2-rc.1", true, "1.2.0-rc.1"},  // two dots counting the pre-release
      {"01.002.3+build.7", true, "1.2.3+build.7"},
      {"1.2.3-alpha-1.x+meta-data", true, "1.2.3-alpha-1.x+meta-data"},
      {"1.2", true, "invalid semantic version"},
      {"1", true, "invalid semantic version"},
      {"1.2.3.4", true, "invalid semantic version"},
      {"latest", true, "invalid semantic version"},
      {"1", false, "1.0.0"},
      {"v2.5", false, "2.5.0"},
      {"V1.2.3", false, "invalid semantic version"},
      {" 1.2.3", false, "invalid semantic version"},
      {"1.2.3-", false, "invalid semantic version"},
      {"1.2.3-rc..1", false, "invalid semantic version"},
      {"1.2.3-01", false, "version segment starts with 0"},
      {"1.2.3-0a.0", false, "1.2.3-0a.0"},
      {"1.2.3+01", false, "1.2.3+01"},  // leading zeros are fine in metadata
      {"99999999999999999999.0.0", false,
       "error parsing version segment: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = c.two_dots_rule ? ParseVersion(c.text) : ParseLenient(c.text);
    // One column serves both outcomes: the printed version on success, the error text on failure.
    std::string text = got ? got->String() : got.error().text();
    EXPECT_EQ(text, c.want) << c.text;
    if (got) {
      // original keeps the input as typed: "01.002.3+build.7" stays that way although String()
      // gives "1.2.3+build.7".
      EXPECT_EQ(got->original, c.text);
    }
  }
}

// Compares every entry with every entry, itself included, so both argument orders and equality are
// covered. "1.0.0-2" before "1.0.0-10" shows that numeric parts go by value; as text, "10" would
// come first.
TEST(VersionTest, Precedence) {
  // Each list is in strictly ascending order.
  std::vector<std::string> ascending = {
      "0.0.1",       "0.1.0",         "1.0.0-0",
      "1.0.0-1",     "1.0.0-2",       "1.0.0-10",
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.10.0",      "2.0.0",
  };
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      auto a = ParseLenient(ascending[i]);
      auto b = ParseLenient(ascending[j]);
      // Ends the test before the dereferences below if an entry does not parse.
      ASSERT_TRUE(a && b);
      // The positions in the list give the expected result, and the exact values are required, not
      // just the sign.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(*a, *b), want) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata and the "v" prefix do not count.
  EXPECT_EQ(Compare(*ParseLenient("v1.0.0+a"), *ParseLenient("1.0.0+b")), 0);
}

TEST(ConstraintTest, Checks) {
  struct Case {
    std::string constraint;
    std::string version;
    bool want;
  };
  // Rows on either side of a boundary pin down the meaning: ">11.1" refuses 11.1.9 and takes
  // 11.2.0, since the missing patch stands for every patch. ">=1.0.0-0 <2.0.0" refuses 1.5.0-rc.1
  // because its second clause has no pre-release, though the first clause accepts it.
  std::vector<Case> cases = {
      // comparisons
      {"=1.2.3", "1.2.3", true},
      {"1.2.3", "v1.2.3", true},
      {"1.2.3", "1.2.4", false},
      {"!=1.2.3", "1.2.4", true},
      {"!=1.2.3", "1.2.3", false},
      {"!=1.2", "1.2.9", false},
      {"!=1.2", "1.3.0", true},
      {">1.2.3", "1.2.4", true},
      {">1.2.3", "1.2.3", false},
      {">11", "11.9.0", false},
      {">11", "12.0.0", true},
      {">11.1", "11.1.9", false},
      {">11.1", "11.2.0", true},
      {"<1.2.3", "1.2.2", true},
      {"<1.2", "1.2.0", false},
      {">=1.2.3", "1.2.3", true},
      {"=>1.2.3", "1.2.2", false},
      {"<=1.2.3", "1.2.3", true},
      {"<=1.2", "1.2.9", true},
      {"=<1.2", "1.3.0", false},
      {"<=1", "1.99.0", true},
      // tilde and caret
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1.2", "1.2.0", true},
      {"~1", "1.9.0", true},
      {"~1", "2.0.0", false},
      {"~>1.2", "1.3.0", false},
      {"~0", "0.9.9", true},
      {"^1.2.3", "1.9.0", true},
      {"^1.2.3", "2.0.0", false},
      {"^1.2.3", "1.2.2", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"^0", "0.9.0", true},
      {"^0", "1.0.0", false},
      // wildcards
      {"*", "5.6.7", true},
      {"1.2.x", "1.2.7", true},
      {"1.2.X", "1.3.0", false},
      {"1.*", "1.9.9", true},
      {"x", "0.0.0", true},
      {">=1.x", "1.0.0", true},
      // hyphen ranges, lists and alternatives
      {"1.2 - 1.4.5", "1.4.5", true},
      {"1.2 - 1.4.5", "1.4.6", false},
      {"1.2.3 - 2", "2.9.0", true},  // the upper end "2" reads as "<=2"
      {">=1.2, <2", "1.9.9", true},
      {">= 1.2 < 2", "2.0.0", false},
      {"<1 || >=3", "0.5.0", true},
      {"<1 || >=3", "2.0.0", false},
      {"<1||>=3", "3.1.0", true},
      // pre-releases: each clause without a pre-release refuses them
      {">=1.0.0", "1.5.0-rc.1", false},
      {">=1.0.0-0", "1.5.0-rc.1", true},
      {">=1.0.0-0 <2.0.0", "1.5.0-rc.1", false},
      {">=2.0.0-0", "2.0.0-rc.1", true},
      {"^1.0.0-alpha", "1.0.0-beta", true},
      {"~1.2.3-beta.2", "1.2.3-beta.10", true},
      {"<1.0.0-rc.1", "1.0.0-beta", true},
      {"*", "1.0.0-rc.1", false},
      {"!=1.2.x", "1.2.0-rc.1", false},
      // "v" prefixes on both sides
      {"v1.2.3", "1.2.3", true},
      {">=v2", "v2.0.0", true},
  };
  for (const auto& c : cases) {
    auto cons = Constraints::Parse(c.constraint);
    // The streamed message is evaluated only on failure, so error() is not called on a good
    // result.
    ASSERT_TRUE(cons) << c.constraint << ": " << cons.error().text();
    auto v = ParseLenient(c.version);
    ASSERT_TRUE(v) << c.version;
    EXPECT_EQ(cons->Check(*v), c.want) << c.constraint << " with " << c.version;
  }
}

TEST(ConstraintTest, RefusesMalformed) {
  struct Case {
    std::string constraint;
    std::string want_error;
  };
  // An empty text and ">=1.2 ||" give the same error because the message quotes the failing
  // alternative, not the whole constraint. "1x" is the one row that passes the grammar and fails
  // later, when ParseClause reads its number.
  std::vector<Case> cases = {
      {"", "improper constraint: "},
      {"latest", "improper constraint: latest"},
      {">=1.2 ||", "improper constraint: "},
      {">>1", "improper constraint: >>1"},
      {"1.2.3.4", "improper constraint: 1.2.3.4"},
      {">=1.0 !", "improper constraint: >=1.0 !"},
      {"1x", "constraint Parser Error"},
      {"~1.2.3-", "improper constraint: ~1.2.3-"},
  };
  for (const auto& c : cases) {
    auto got = Constraints::Parse(c.constraint);
    // Must end the test on an unexpected success, because error() is read next.
    ASSERT_FALSE(got) << c.constraint;
    EXPECT_EQ(got.error().text(), c.want_error) << c.constraint;
  }
}

}  // namespace
}  // namespace platform::semver
