/*
 * Drives Eval and Template end to end and compares the rendered text or the error with what each
 * case expects. Strict and Lenient both read kVars and both report a missing name as not found;
 * they differ in the text handed back with that answer. The table cases run one expression each
 * through Strict, while the single tests use lookups of their own for invalid bytes, reuse, deep
 * nesting and long values. The last test checks the trims against a plain prefix-by-prefix loop on
 * random patterns and values.
 */
#include "pkg/envsubst/envsubst.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>

#include "pkg/envsubst/path/path.h"

namespace pkg::envsubst {
namespace {

using platform::core::Context;
using platform::core::Error;
using platform::core::ToString;

// The values are picked for their edge cases: "u" is 3 characters in 5 bytes, "big" does not fit
// in 64 bits, "far" reaches back past the start of "hello", and "pp" carries a plus sign that the
// number parser has to strip itself. The std::less<> comparator lets find take a string_view
// without building a string.
const std::map<std::string, std::string, std::less<>> kVars = {
    {"x", "hello"},
    {"e", ""},
    {"o", "-2"},
    {"p", "a/b/c.yaml"},
    {"u", "ünï"},
    {"n", "3"},
    {"neg", "-1"},
    {"big", "99999999999999999999"},
    {"l", "l"},
    {"star", "*"},
    {"far", "-99"},
    {"pp", "+1"},
    {"path", "/usr/local/bin"},
};

// Strict lookup: only the variables above are found.
std::pair<std::string, bool> Strict(std::string_view name) {
  auto it = kVars.find(name);
  if (it == kVars.end()) return {"", false};
  return {it->second, true};
}

// A lookup that finds every name; a missing one has a value of its own so the
// operators' handling of "whatever the lookup returned" is visible.
std::pair<std::string, bool> Lenient(std::string_view name) {
  auto it = kVars.find(name);
  // The flag stays false, so a plain reference still fails, while an operator works on the 7 bytes
  // of "missing".
  if (it == kVars.end()) return {"missing", false};
  return {it->second, true};
}

// One row of the table. When want_not_set is true the test checks the error alone and ignores
// want.
struct Case {
  std::string name;
  std::string input;
  std::string want;
  bool want_not_set = false;
};

class EvalTest : public testing::TestWithParam<Case> {};

TEST_P(EvalTest, Evaluates) {
  const Case& c = GetParam();
  EvalResult r = Eval(Context::Background(), c.input, Strict);
  if (c.want_not_set) {
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Is(ErrVarNotSet())) << r.err.text();
    return;
  }
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.text, c.want);
}

// Signed numbers come in through nested expressions because ":-" after a name is read as the
// default operator: "${x:${o}}" takes offset -2 of 5 bytes, starts at 3 and gives "lo".
// "${x%[lo]}" leaves the value alone because suffix trims reverse the pattern, and "]ol[" is no
// class. "${x,^}" has a name that no casing operator uses, so it ends up in Default, which returns
// a non-empty value as it is. "$$" shrinks to "$" in plain text but stays whole in a default
// argument, which is scanned without escapes.
INSTANTIATE_TEST_SUITE_P(
    Operators, EvalTest,
    testing::Values(
        Case{"plain", "${x}", "hello"}, Case{"text_around", "a ${x} b", "a hello b"},
        Case{"no_expression", "a$$b $c", "a$b $c"}, Case{"upper_first", "${x^}", "Hello"},
        Case{"upper_all", "${x^^}", "HELLO"}, Case{"lower_first", "${x,}", "hello"},
        Case{"lower_all", "${x,,}", "hello"}, Case{"upper_unicode", "${u^^}", "ÜNÏ"},
        Case{"upper_first_unicode", "${u^}", "Ünï"}, Case{"upper_empty", "${e^}", ""},
        Case{"mixed_casing_is_default", "${x,^}", "hello"}, Case{"length", "${#x}", "5"},
        Case{"length_bytes", "${#u}", "5"}, Case{"substr_1_3", "${x:1:3}", "ell"},
        Case{"substr_1", "${x:1}", "ello"}, Case{"substr_1_10", "${x:1:10}", "ello"},
        Case{"substr_10", "${x:10}", ""}, Case{"substr_letters", "${x:a}", "hello"},
        Case{"substr_bad_length", "${x:1:b}", "hello"},
        Case{"substr_negative_offset", "${x:${o}}", "lo"},
        Case{"substr_negative_offset_below_zero", "${x:${far}}", "hello"},
        Case{"substr_negative_length_unchanged", "${x:1:${neg}}", "hello"},
        Case{"substr_huge_length", "${x:1:9223372036854775807}", "ello"},
        Case{"substr_overflowing_offset", "${x:${big}}", "hello"},
        Case{"substr_zero_length", "${x:2:0}", ""}, Case{"substr_plus_sign", "${x:${pp}}", "ello"},
        Case{"substr_splits_bytes", "${u:0:1}", "\xC3"}, Case{"replace_first", "${x/l/L}", "heLlo"},
        Case{"replace_all", "${x//l/L}", "heLLo"}, Case{"replace_delete", "${x/l/}", "helo"},
        Case{"replace_prefix", "${x/#he/HE}", "HEllo"},
        Case{"replace_prefix_empty_keeps", "${x/#he/}", "hello"},
        Case{"replace_suffix", "${x/%lo/LO}", "helLO"},
        Case{"replace_suffix_no_match", "${x/%he/X}", "hello"},
        Case{"replace_all_empty_pattern", "${x//${e}/-}", "-h-e-l-l-o-"},
        Case{"replace_first_empty_pattern", "${x/${e}/-}", "-hello"},
        Case{"replace_escaped_slash", "${p//\\//_}", "a_b_c.yaml"},
        Case{"trim_short_prefix", "${x#*l}", "lo"}, Case{"trim_long_prefix", "${x##*l}", "o"},
        Case{"trim_short_suffix", "${x%l*}", "hel"}, Case{"trim_long_suffix", "${x%%l*}", "he"},
        Case{"trim_one_char", "${x#*}", "ello"}, Case{"trim_all", "${x##*}", ""},
        Case{"trim_reversed_class", "${x%[lo]}", "hello"},
        Case{"trim_class_prefix", "${x#[a-h]}", "ello"},
        Case{"trim_crosses_slash", "${path##*/}", "bin"},
        Case{"trim_suffix_crosses_slash", "${path%/*}", "/usr/local"},
        Case{"trim_bad_pattern", "${x#[}", "hello"}, Case{"trim_no_match", "${x#z}", "hello"},
        Case{"default_set", "${x:-alt}", "hello"}, Case{"alternative_set", "${x:+alt}", "hello"},
        Case{"error_set", "${x:?msg}", "hello"}, Case{"default_empty", "${e:-d}", "d"},
        Case{"default_missing", "${m:-d}", "d"}, Case{"alternative_empty", "${e:+alt}", "alt"},
        Case{"error_missing", "${m:?msg}", "msg"}, Case{"assign_missing", "${m:=v}", "v"},
        Case{"equal_missing", "${m=v}", "v"}, Case{"default_no_args", "${e:-}", ""},
        Case{"default_joins", "${e:-a${x}b}", "ahellob"}, Case{"default_dollars", "${e:-$$}", "$$"},
        Case{"default_nested_default", "${e:-${m:-${x}}}", "hello"},
        Case{"missing_plain", "${m}", "", true},
        Case{"missing_in_argument", "${x:-${m}}", "", true},
        Case{"missing_in_replace", "${x/${m}/a}", "", true},
        Case{"upper_missing_strict", "${m^^}", ""}, Case{"length_missing_strict", "${#m}", "0"}),
    [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

// The text carries the quoted name, yet Is must still recognise the error, since callers tell a
// missing variable from a parse error that way.
TEST(Eval, NotSetErrorText) {
  EvalResult r = Eval(Context::Background(), "a: ${app}", Strict);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "variable not set (strict mode): \"app\"");
  EXPECT_TRUE(r.err.Is(ErrVarNotSet()));
}

// The name is read, then the input ends where "}" is expected. The "a " parsed before the failure
// is not returned by itself: the caller gets the whole input back.
TEST(Eval, ParseErrorReturnsInputUnchanged) {
  EvalResult r = Eval(Context::Background(), "a ${x", Strict);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(parse::ErrMissingClosingBrace()));
  EXPECT_EQ(r.text, "a ${x");
}

// Casing and length take the returned text even though the name was not found, hence "MISSING" and
// 7; the plain reference to the same name fails.
TEST(Eval, OperatorsUseWhatTheLookupReturnedForMissingNames) {
  EXPECT_EQ(Eval(Context::Background(), "${m^^}", Lenient).text, "MISSING");
  EXPECT_EQ(Eval(Context::Background(), "${#m}", Lenient).text, "7");
  EXPECT_TRUE(Eval(Context::Background(), "${m}", Lenient).err.Is(ErrVarNotSet()));
}

// The literals are split after the hex escape because "a" and "b" are hex digits too and would be
// read as part of it.
TEST(Eval, InvalidUTF8) {
  auto lookup = [](std::string_view) -> std::pair<std::string, bool> {
    return {
        "\xFF"
        "ab",
        true};
  };
  // EF BF BD is U+FFFD in UTF-8, which replaces the invalid byte when the whole value is mapped.
  EXPECT_EQ(Eval(Context::Background(), "${v^^}", lookup).text,
            "\xEF\xBF\xBD"
            "AB");
  // Only the first character is decoded and mapped; the bytes after it are copied, so "ab" stays
  // in lower case.
  EXPECT_EQ(Eval(Context::Background(), "${v^}", lookup).text,
            "\xEF\xBF\xBD"
            "ab");
  EXPECT_EQ(Eval(Context::Background(), "${v}", lookup).text,
            "\xFF"
            "ab");
  // The length counts bytes, so the invalid byte counts as one: 1 + 2 = 3.
  EXPECT_EQ(Eval(Context::Background(), "${#v}", lookup).text, "3");
}

// One parsed template is rendered with two lookups. The second result must show nothing of the
// first, so Execute may not leave values behind in the tree.
TEST(Eval, TemplateIsReusable) {
  auto t = Template::Parse("${x}-${y}");
  ASSERT_TRUE(t.ok());
  auto a =
      t->Execute(Context::Background(), [](std::string_view n) -> std::pair<std::string, bool> {
        return {std::string(n) + "1", true};
      });
  auto b =
      t->Execute(Context::Background(), [](std::string_view n) -> std::pair<std::string, bool> {
        return {std::string(n) + "2", true};
      });
  EXPECT_EQ(*a, "x1-y1");
  EXPECT_EQ(*b, "x2-y2");
}

// Each level is a default for the empty "e", so the innermost "v" has to travel out through all
// 100000 expressions. Code that recursed once per level could exhaust the call stack here and
// crash instead of failing a check.
TEST(Eval, DeepNestingEvaluates) {
  const int depth = 100000;
  std::string text;
  for (int i = 0; i < depth; ++i) text += "${e:-";
  text += "v";
  text += std::string(depth, '}');
  EvalResult r = Eval(Context::Background(), text, Strict);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.text, "v");
}

// Trims stay near-linear in the value: every candidate prefix is not matched
// from scratch.
TEST(Eval, LongTrimsAreFast) {
  // The value has no "b", so none of the five patterns below matches and the trims go through all
  // 100001 candidate lengths, their worst case.
  std::string v = "a" + std::string(100000, 'x');
  auto lookup = [&](std::string_view) -> std::pair<std::string, bool> { return {v, true}; };
  const auto start = std::chrono::steady_clock::now();
  for (const char* text : {"${v##*a*b}", "${v#*a*b}", "${v%%*a*b}", "${v%a*b*}", "${v##*[b]}"}) {
    EvalResult r = Eval(Context::Background(), text, lookup);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.text, v) << text;
  }
  // The whole value matches "*a*x", so the longest trim leaves nothing. The shortest match is
  // "ax", which leaves 99999 of the 100000 "x".
  EXPECT_EQ(Eval(Context::Background(), "${v##*a*x}", lookup).text, "");
  EXPECT_EQ(Eval(Context::Background(), "${v#*a*x}", lookup).text, std::string(99999, 'x'));
  // The limit covers all seven evaluations together; matching each candidate from scratch would
  // take time quadratic in the length.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Eval, TrimsEndWithTheContext) {
  // The value must be long, because TrimPrefix looks at the context only at lengths divisible by
  // 1024. Counting down from 100000, the first such length is 99328; a value under 1024 bytes
  // would never get there.
  std::string v(100000, 'x');
  auto lookup = [&](std::string_view) -> std::pair<std::string, bool> { return {v, true}; };
  auto ended = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(0));
  EvalResult r = Eval(ended.ctx, "${v##*a*b}", lookup);
  EXPECT_TRUE(r.err.Is(platform::core::ErrorKind::kDeadlineExceeded)) << ToString(r.err);
}

// The trims give what matching every prefix one by one gives, for patterns
// and values with stars, classes, escapes, malformed parts and multi-byte
// characters cut anywhere.
TEST(Eval, TrimsMatchEveryPrefixOneByOne) {
  // An unclosed "[", a lone backslash and a stray "]" make many patterns malformed, and "[a-ü]"
  // has a range that ends in a two-byte character.
  const std::vector<std::string> atoms = {
      "a", "b", "*", "?", "[ab]", "[^a]", "\\*", "[", "ü", "[a-\xc3\xbc]", "\\", "]", "-"};
  // "\xc3" is the first byte of "ü" alone, so values also hold invalid UTF-8.
  const std::vector<std::string> letters = {"a", "b", "ü", "\xc3", "*", "x"};
  // The fixed seed, and plain modulo instead of a library distribution, give the same cases on
  // every run and with every standard library.
  std::mt19937 rng(20261218);
  auto pick = [&](const std::vector<std::string>& from, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += from[rng() % from.size()];
    return out;
  };
  // The definition: the candidates from the whole value down to one byte.
  auto reference = [](const std::string& s, const std::string& pattern, bool longest) {
    size_t cut = 0;
    for (size_t len = s.size(); len > 0; --len) {
      auto m = path::Match(pattern, std::string_view(s).substr(0, len));
      // A malformed pattern returns the whole value even when a longer candidate has matched
      // already, the same rule as in TrimPrefix.
      if (!m.ok()) return s;
      if (*m) {
        // Lengths go down, so each later match overwrites cut with a shorter one; the last one
        // kept is the shortest.
        cut = len;
        if (longest) break;
      }
    }
    return s.substr(cut);
  };
  for (int i = 0; i < 20000; ++i) {
    // A value has 0 to 79 pieces and may be empty; a pattern has 1 to 6 atoms and is never empty.
    const std::string value = pick(letters, rng() % 80);
    const std::string pattern = pick(atoms, 1 + rng() % 6);
    auto lookup = [&](std::string_view n) -> std::pair<std::string, bool> {
      // The pattern arrives as the value of "p", so the parser never sees its brackets and
      // backslashes and the matcher gets them as generated.
      return {n == "p" ? pattern : value, true};
    };
    for (bool longest : {false, true}) {
      EvalResult r = Eval(Context::Background(), longest ? "${v##${p}}" : "${v#${p}}", lookup);
      ASSERT_FALSE(r.err) << r.err.text();
      ASSERT_EQ(r.text, reference(value, pattern, longest))
          << "pattern " << pattern << ", value " << value << ", longest " << longest;
    }
  }
}

}  // namespace
}  // namespace pkg::envsubst
