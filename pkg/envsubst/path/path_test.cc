/*
 * Runs Match over a table of patterns and texts, expecting a yes, a no or the distinguished
 * pattern error.
 */
#include "pkg/envsubst/path/path.h"

#include <gtest/gtest.h>

#include <string>

namespace pkg::envsubst::path {
namespace {

struct Case {
  std::string name;
  std::string pattern;
  std::string text;
  bool want;
  // When set, Match must fail and want is not looked at.
  bool bad = false;
};

class MatchTest : public testing::TestWithParam<Case> {};

TEST_P(MatchTest, Matches) {
  const Case& c = GetParam();
  auto got = Match(c.pattern, c.text);
  if (c.bad) {
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrBadPattern()));
    EXPECT_EQ(got.error().text(), "syntax error in pattern");
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, c.want);
}

// Several pairs show that a malformed pattern fails only once matching gets to it. "a\" on "ab"
// consumes the a and then meets the lone backslash, an error; on "a" the text runs out first, a
// plain no. For "a*b" on "abx" the b is found, but the last chunk must end where the text ends, so
// the leftover x makes it false.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchTest,
    testing::Values(
        Case{"literal", "abc", "abc", true}, Case{"literal_differs", "abc", "abd", false},
        Case{"star_all", "*", "a/b/c", true}, Case{"star_crosses_slash", "a*c", "a/b/c", true},
        Case{"question_crosses_slash", "a?b", "a/b", true},
        Case{"question_is_one_char", "?", "é", true}, Case{"question_not_two", "?", "ab", false},
        Case{"star_middle", "a*b*c", "axxbyyc", true},
        Case{"star_last_chunk_must_end", "a*b", "abx", false}, Case{"class", "[a-c]x", "bx", true},
        Case{"class_negated", "[^a-c]x", "bx", false}, Case{"class_escape", "[\\]]", "]", true},
        Case{"class_unicode_range", "[α-ω]", "λ", true}, Case{"escape_literal", "\\*", "*", true},
        Case{"escape_at_end_reached", "a\\", "ab", false, true},
        Case{"escape_at_end_not_reached", "a\\", "a", false},
        Case{"unclosed_class_reached", "[a", "a", false, true},
        Case{"bad_range_reached", "[a-]", "a", false, true},
        Case{"bad_part_not_reached", "x[", "y", false},
        Case{"empty_class_bad", "[]", "a", false, true},
        Case{"empty_pattern_empty_text", "", "", true}, Case{"empty_pattern_text", "", "a", false}),
    [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace pkg::envsubst::path
