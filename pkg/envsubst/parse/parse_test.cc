/*
 * Checks Tree::Parse against a table of inputs. Each case either renders the parsed tree with Dump
 * and compares the string, or tests the returned error with Is. The tests after the table build
 * very long or very deep inputs and look at the nodes directly, because Dump calls itself once per
 * level and would use up the stack on such trees.
 */
#include "pkg/envsubst/parse/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace pkg::envsubst::parse {
namespace {

using platform::core::Error;

// A compact rendering of a tree: texts quoted, expressions as
// {param|op|args...}, lists as [parts...].
std::string Dump(const Tree& t, NodeId id) {
  const Node& n = t.node(id);
  switch (n.kind) {
    case NodeKind::kText: {
      std::string out(1, '\'');
      out.append(n.value);
      out.push_back('\'');
      return out;
    }
    case NodeKind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < n.children.size(); ++i) {
        // The space goes between parts only, so a list of two texts prints as ['a' 'b'].
        if (i) out += " ";
        out += Dump(t, n.children[i]);
      }
      return out + "]";
    }
    case NodeKind::kFunc: {
      std::string out = "{";
      out.append(n.param).append("|").append(n.name);
      // The bar comes before each argument, so a node without arguments still shows its operator
      // field: {x|} is a plain reference and {x|#} the length operator.
      for (NodeId c : n.children) out.append("|").append(Dump(t, c));
      out.push_back('}');
      return out;
    }
  }
  return "?";
}

// A null want_err means that parsing must succeed. When it is set, the test returns before it
// reads want, so error cases leave that string empty.
struct Case {
  std::string name;
  std::string input;
  std::string want;                 // the dumped tree when parsing succeeds
  const Error* want_err = nullptr;  // the distinguished error otherwise
};

class ParseTest : public testing::TestWithParam<Case> {};

TEST_P(ParseTest, Parses) {
  const Case& c = GetParam();
  Tree t;
  Error err = t.Parse(c.input);
  // An Error converts to true when it holds a failure, hence ASSERT_TRUE here and ASSERT_FALSE on
  // the success path.
  if (c.want_err) {
    ASSERT_TRUE(err) << "parsed to " << Dump(t, t.root());
    EXPECT_TRUE(err.Is(*c.want_err)) << err.text();
    // A failed parse must not expose a partly built tree; the root has to be the shared empty text
    // node.
    EXPECT_EQ(t.root(), Tree::kEmpty);
    return;
  }
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Dump(t, t.root()), c.want);
}

const Error* Bad() { return &ErrBadSubstitution(); }
const Error* Brace() { return &ErrMissingClosingBrace(); }
const Error* Name() { return &ErrParseVariableName(); }
const Error* Func() { return &ErrParseFuncSubstitution(); }

// The expected strings pin down rules that are easy to break. In "$$$" the first two dollars
// collapse to one and the third, with no brace after it, stays literal, giving '$$'. A default
// argument keeps "$$" as it is, while a replace pattern turns it into '$'. "${x###}" takes the
// longer operator "##" and leaves '#' as the pattern. The name of a case becomes part of the test
// name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    testing::Values(
        Case{"empty", "", "''"}, Case{"plain_text", "hello world", "'hello world'"},
        Case{"dollar_escape", "a$$b", "'a$b'"}, Case{"lone_dollar", "a $ b $x", "'a $ b $x'"},
        Case{"escaped_expression", "$${x}", "'${x}'"}, Case{"three_dollars", "$$$", "'$$'"},
        Case{"escape_before_expression", "$$${x}", "['$' {x|}]"},
        Case{"plain_reference", "${x}", "{x|}"}, Case{"digit_name", "${1}", "{1|}"},
        Case{"underscore_name", "${_}", "{_|}"}, Case{"unicode_name", "${größe}", "{größe|}"},
        Case{"text_and_refs", "a${x}b${y}", "['a' {x|} 'b' {y|}]"},
        Case{"empty_braces", "${}", "", Name()}, Case{"dash_first", "${-x}", "", Name()},
        Case{"unclosed", "${x", "", Brace()}, Case{"dash_without_colon", "${x-y}", "", Brace()},
        Case{"plus_without_colon", "${x+y}", "", Brace()},
        Case{"question_without_colon", "${x?y}", "", Brace()},
        Case{"default_unclosed", "${x:-a", "", Func()}, Case{"default_empty", "${x:-}", "{x|:-}"},
        Case{"default_mixed", "${x:-a${y}b}", "{x|:-|'a'|{y|}|'b'}"},
        Case{"default_dollars_literal", "${x:-$$}", "{x|:-|'$$'}"},
        Case{"default_equal", "${x=d}", "{x|=|'d'}"},
        Case{"default_assign", "${x:=d}", "{x|:=|'d'}"},
        Case{"default_alt", "${x:+d}", "{x|:+|'d'}"},
        Case{"default_error", "${x:?d}", "{x|:?|'d'}"},
        Case{"replace_first", "${x/a/b}", "{x|/|'a'|'b'}"},
        Case{"replace_all", "${x//a/b}", "{x|//|'a'|'b'}"},
        Case{"replace_prefix", "${x/#a/b}", "{x|/#|'a'|'b'}"},
        Case{"replace_suffix", "${x/%a/b}", "{x|/%|'a'|'b'}"},
        Case{"replace_no_replacement", "${x/a/}", "{x|/|'a'}"},
        Case{"replace_no_separator", "${x/a}", "", Bad()},
        Case{"replace_empty_pattern", "${x///b}", "", Func()},
        Case{"replace_escaped_slashes", "${x/\\/\\//-}", "{x|/|'//'|'-'}"},
        Case{"replace_pattern_with_brace", "${x/a}b/c}", "{x|/|'a}b'|'c'}"},
        Case{"replace_dollar_escape", "${x/$$/d}", "{x|/|'$'|'d'}"},
        Case{"replace_nested", "${x/${y}/z}", "{x|/|{y|}|'z'}"}, Case{"length", "${#x}", "{x|#}"},
        Case{"length_without_name", "${#}", "", Bad()},
        Case{"length_double_hash", "${##x}", "", Bad()},
        Case{"length_with_more", "${#x#a}", "", Bad()},
        Case{"remove_short_prefix", "${x#a*}", "{x|#|'a*'}"},
        Case{"remove_long_prefix", "${x##a*}", "{x|##|'a*'}"},
        Case{"remove_third_hash_in_pattern", "${x###}", "{x|##|'#'}"},
        Case{"remove_suffix", "${x%a}", "{x|%|'a'}"},
        Case{"remove_long_suffix", "${x%%a}", "{x|%%|'a'}"},
        Case{"remove_nested_after_text", "${x#a${y}}", "", Bad()},
        Case{"remove_without_pattern", "${x#}", "", Func()},
        Case{"casing_upper_all", "${x^^}", "{x|^^}"}, Case{"casing_lower_first", "${x,}", "{x|,}"},
        Case{"casing_mixed", "${x,^}", "{x|,^}"}, Case{"casing_three", "${x^^^}", "", Bad()},
        Case{"substr_offset", "${x:1}", "{x|:|'1'}"},
        Case{"substr_offset_length", "${x:1:2}", "{x|:|'1'|'2'}"},
        Case{"substr_double_colon", "${x:1::2}", "{x|:|'1'|'2'}"},
        Case{"substr_no_offset", "${x:}", "", Func()},
        Case{"substr_no_length", "${x:1:}", "", Func()},
        Case{"substr_letters", "${x:a}", "{x|:|'a'}"},
        Case{"substr_non_ascii", "${x:é}", "{x|:|'é'}"},
        Case{"substr_nested", "${x:${o}}", "{x|:|{o|}}"},
        Case{"substr_unclosed", "${x:1", "", Bad()}, Case{"nested_name", "${${x}}", "", Name()}),
    [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

// The input is "${x:-" repeated 200000 times, then "v", then as many closing braces, so each
// expression is the default of the one around it.
TEST(ParseDeep, NestingDoesNotExhaustTheStack) {
  const int depth = 200000;
  std::string text;
  for (int i = 0; i < depth; ++i) text += "${x:-";
  text += "v";
  text += std::string(depth, '}');
  Tree t;
  ASSERT_FALSE(t.Parse(text));
  // Walk down the chain of first arguments.
  NodeId id = t.root();
  int seen = 0;
  // A loop rather than recursion, so that the test itself does not need a deep stack. It stops at
  // the first node that is not an expression.
  while (t.node(id).kind == NodeKind::kFunc) {
    ++seen;
    // at() throws if an expression lost its argument, where plain indexing would read out of
    // bounds.
    id = t.node(id).children.at(0);
  }
  EXPECT_EQ(seen, depth);
  EXPECT_EQ(t.node(id).value, "v");
}

// The text ends right after an operator with every level still open. The error is the one for a
// failed argument, as in the default_unclosed case, not the one for a missing brace.
TEST(ParseDeep, UnclosedDeepNestingFails) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "${x:-";
  Tree t;
  Error err = t.Parse(text);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrParseFuncSubstitution()));
}

TEST(ParseLong, ManyExpressions) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "a: ${x}\n";
  Tree t;
  ASSERT_FALSE(t.Parse(text));
  // The sum is 100000 references, one leading "a: ", 99999 texts "\na: " between neighbours and
  // one final "\n". It holds only if adjacent literal characters are joined into one node.
  EXPECT_EQ(t.node(t.root()).children.size(), 200001u);  // "a: ", then x and "\na: " pairs
}

}  // namespace
}  // namespace pkg::envsubst::parse
