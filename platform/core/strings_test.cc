/*
 * Checks the string helpers against exact expected values, mostly through small tables whose loops
 * attach the input, wanted text or case name to an expectation so a failure identifies its row.
 * The rune test also encodes decoded values again, which ties DecodeRune and AppendRune together.
 */
#include "platform/core/strings.h"

#include <gtest/gtest.h>

namespace platform::core {
namespace {

TEST(StringsTest, Quote) {
  struct Case {
    std::string in, want;
  };
  // The NUL row passes its length explicitly, since construction from a plain literal would stop
  // at the NUL. E2 80 8B is valid UTF-8 but falls in an unprintable range, so it is escaped by
  // code point rather than by byte.
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"\xE2\x80\x8B", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(StringsTest, ParseBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = ParseBool(t);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_TRUE(*r);
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = ParseBool(f);
    ASSERT_TRUE(r.ok()) << f;
    EXPECT_FALSE(*r);
  }
  // Matching is exact: no trimming, no free mixing of case and no other numbers.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) {
    auto r = ParseBool(bad);
    ASSERT_FALSE(r.ok()) << bad;
  }
  EXPECT_EQ(ParseBool("yes").error().text(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(StringsTest, UTF8) {
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9llo"));
  EXPECT_FALSE(ValidUTF8("\xC3"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xC0\xAF"));      // overlong
  // The literals are split because a hex escape takes in all following hex digits, and b is one.
  EXPECT_EQ(ToValidUTF8("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  // Cutting inside "é" steps back to the boundary before it.
  EXPECT_EQ(TruncateUTF8("ab\xC3\xA9", 3), "ab");
  // The limit equals the size, so the string comes back uncut.
  EXPECT_EQ(TruncateUTF8("ab\xC3\xA9", 4), "ab\xC3\xA9");
  EXPECT_EQ(TruncateUTF8("abc", 0), "");
}

TEST(StringsTest, SplitJoinTrim) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  // Empty input still gives one empty piece when the separator is not empty.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, "/"), "a/b");
  EXPECT_EQ(TrimSpace(" \t x y \n"), "x y");
  EXPECT_EQ(ToLower("AbC"), "abc");
  EXPECT_TRUE(ContainsCRLF("a\r\nb"));
  EXPECT_FALSE(ContainsCRLF("ab"));
}

}  // namespace
}  // namespace platform::core

namespace platform::core {
namespace {

TEST(StringsTest, DecodeAndAppendRunes) {
  struct Case {
    std::string name, in;
    char32_t value;
    size_t width;
  };
  // The two U+FFFD forms differ only in width: 3 when the character is really there, 1 for an
  // invalid byte.
  const std::vector<Case> cases = {
      {"ascii", "a", U'a', 1},
      {"two bytes", "\xC3\xA9", U'\u00e9', 2},
      {"three bytes", "\xE2\x82\xAC", U'\u20ac', 3},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"replacement char itself", "\xEF\xBF\xBD", kRuneError, 3},
      {"lone continuation", "\x80", kRuneError, 1},
      {"overlong", "\xC0\xAF", kRuneError, 1},
      {"surrogate", "\xED\xA0\x80", kRuneError, 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kRuneError, 1},
      {"truncated", "\xE2\x82", kRuneError, 1},
      {"end", "", kRuneError, 0},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.value, c.value) << c.name;
    EXPECT_EQ(r.width, c.width) << c.name;
    // Error rows are skipped because U+FFFD encodes to EF BF BD, not to the original bad byte; the
    // end row has nothing to encode.
    if (c.width > 0 && !(c.value == kRuneError && c.width == 1)) {
      std::string back;
      AppendRune(back, r.value);
      EXPECT_EQ(back, c.in) << c.name;
    }
  }
  std::string out;
  // The first surrogate and the first value above the Unicode range.
  AppendRune(out, 0xD800);
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace platform::core
