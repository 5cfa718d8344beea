/*
 * Checks Match and PathMatch with tables of pattern, name and wanted result, then with malformed
 * patterns, which have to give an error and not a plain false.
 */
#include "ambrel/internal/builder/match.h"

#include <gtest/gtest.h>

namespace ambrel::builder {
namespace {

// The two "**" rows pin that a run of stars acts as one star here and stops at a slash.
TEST(Match, SingleElementTable) {
  struct Case {
    std::string pattern, name;
    bool want;
  } cases[] = {
      {"*.yaml", "a.yaml", true}, {"*.yaml", "d/a.yaml", false}, {"*", ".hidden", true},
      {"**", "a", true},          {"**", "a/b", false},          {"a?c", "abc", true},
      {"[a-c]x", "bx", true},     {"[^a-c]x", "bx", false},      {"\\*", "*", true},
  };
  for (const auto& c : cases) {
    auto got = Match(c.pattern, c.name);
    ASSERT_TRUE(got.ok()) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " " << c.name;
  }
  EXPECT_FALSE(Match("[a-", "a").ok());
  EXPECT_FALSE(Match("x\\", "x").ok());
}

TEST(PathMatch, DoubleStarTable) {
  struct Case {
    std::string pattern, path;
    bool want;
  } cases[] = {
      {"**/*.md", "README.md", true},    {"**/*.md", "a/b/c.md", true},
      {"docs/**", "docs/x/y", true},     {"docs/**", "docs", true},
      {"*.md", "a/b.md", false},         {"a/**/z", "a/z", true},
      {"a/**/z", "a/b/c/z", true},       {"{a,b}/*.txt", "b/x.txt", true},
      {"{a,b}/*.txt", "c/x.txt", false},
  };
  for (const auto& c : cases) {
    auto got = PathMatch(c.pattern, c.path);
    ASSERT_TRUE(got.ok()) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " " << c.path;
  }
  // The first pattern passes brace expansion and fails as an unclosed class; the second fails in
  // the expansion itself, as its brace is not closed.
  EXPECT_FALSE(PathMatch("[", ".").ok());
  EXPECT_FALSE(PathMatch("{a,b", ".").ok());
}

}  // namespace
}  // namespace ambrel::builder
