#include <gtest/gtest.h>

#include "platform/sops/shamir.h"
#include "platform/sops/store.h"

namespace platform::sops {
namespace {

// How text leaves are written in YAML: each must read back as the same text.
TEST(YamlStore, TextQuoting) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"true", "\"true\""},
      {"yes", "\"yes\""},
      {"123", "\"123\""},
      {"0x1F", "\"0x1F\""},
      {"1.5e3", "\"1.5e3\""},
      {"null", "\"null\""},
      {"1:20", "\"1:20\""},
      {"2024-01-01", "2024-01-01"},
      {"a: b", "'a: b'"},
      {"it's", "it's"},
      {"#x", "'#x'"},
      {"- x", "'- x'"},
      {"-x", "-x"},
      {" lead", "' lead'"},
      {"a\tb", "\"a\\tb\""},
      {"two\nlines", "|-\n    two\n    lines"},
      {"\n\n  deeper\n less\n", "|4\n\n\n      deeper\n     less"},
      {" lead\nx", "|4-\n     lead\n    x"},
      {"<<", "\"<<\""},
      {"trail \nx", "\"trail \\nx\""},
      {"ünïcode", "ünïcode"},
      {"line\u2028sep", "\"line\\Lsep\""},
  };
  for (const Case& c : cases) {
    Tree tree{Branch{Item{"k", Value{c.text}}}};
    auto out = EmitYaml(tree);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, "k: " + c.written + "\n") << c.text;
    auto back = LoadYaml(*out);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, tree) << c.text;
  }
  // Bytes that are not UTF-8 (a cut character) cannot be written as they
  // are, not even in a literal block: they are escaped as U+FFFD.
  Tree cut{Branch{Item{"k", Value{std::string("two\nlines\xE2\x80")}}}};
  auto out = EmitYaml(cut);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "k: \"two\\nlines\\uFFFD\\uFFFD\"\n");
  auto back = LoadYaml(*out);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, (Tree{Branch{Item{"k", Value{std::string("two\nlines\uFFFD\uFFFD")}}}}));
}

// Comments of YAML documents: each lands in the branch or list it stands in
// and is written on a line of its own, so what is written reads back the
// same; a comment after a value moves to the line before its entry.
TEST(YamlStore, Comments) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // empty: the same as `in`
  };
  const std::vector<Case> cases = {
      {"head, nested and foot comments",
       "# top\nname: app\n# db\ndb:\n    # who\n    user: admin\n    pass: x\n    # after pass\n"
       "# end\n",
       ""},
      {"in sequences",
       "l:\n    # first\n    - a\n    - #in an item\n      b: 1\n      #after b\n    - # nested\n"
       "      - c\n    # end of list\nk: v\n",
       ""},
      {"after a value", "a: b # c\nd: e\n", "# c\na: b\nd: e\n"},
      {"after a key", "a: # c\n    b: 1\n", "# c\na:\n    b: 1\n"},
      {"after a sequence entry", "l:\n  - x # c\n  - z\n", "l:\n    # c\n    - x\n    - z\n"},
      {"in an entry's mapping", "l:\n  - a: 1 # c\n    b: 2\n",
       "l:\n    - # c\n      a: 1\n      b: 2\n"},
      {"deeper than the next key", "a:\n  b: 1\n      # deep\nc: 2\n",
       "a:\n    b: 1\n    # deep\nc: 2\n"},
      {"not comments", "s: 'q #no'\nt: \"r #no\"\nu: http://x#frag\nb: |\n    x # no\n",
       "s: 'q #no'\nt: 'r #no'\nu: http://x#frag\nb: |\n    x # no\n"},
      {"quoted value then comment", "s: 'q #no' #yes\n", "#yes\ns: 'q #no'\n"},
  };
  for (const Case& c : cases) {
    auto tree = LoadYaml(c.in);
    ASSERT_TRUE(tree.ok()) << c.name << ": " << tree.error().text();
    auto out = EmitYaml(*tree);
    ASSERT_TRUE(out.ok()) << c.name;
    const std::string& want = c.out.empty() ? c.in : c.out;
    EXPECT_EQ(*out, want) << c.name;
    auto again = LoadYaml(*out);
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(*again, *tree) << c.name;
  }
  // The items: comments between the keyed values they stand with.
  auto tree = LoadYaml("# top\na: 1 # one\nb:\n    - x\n    # after x\n");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(*tree, (Tree{Branch{
                       Item{"", Value{Comment{" top"}}},
                       Item{"", Value{Comment{" one"}}},
                       Item{"a", Value{int64_t{1}}},
                       Item{"b", Value{List{Value{std::string("x")}, Value{Comment{" after x"}}}}},
                   }}));
}

// A literal block that must state its indentation, as a sequence entry: the
// indentation is counted from the sequence's column.
TEST(YamlStore, LiteralBlockInASequenceReadsBack) {
  Tree tree{Branch{Item{"k", Value{List{Value{std::string("\n  x\ny\n")}}}}}};
  auto out = EmitYaml(tree);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "k:\n    - |2\n\n        x\n      y\n");
  auto back = LoadYaml(*out);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, tree);
}

// Scalars read with the rules SOPS applies, not YAML 1.1's.
TEST(YamlStore, ScalarTypes) {
  auto tree = LoadYaml(
      "a: yes\nb: 0o17\nc: 017\nd: 1_000\ne: .inf\nf: ~\ng: \"1\"\nh: 2024-01-01T00:00:00Z\n");
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  const Branch& b = (*tree)[0];
  EXPECT_EQ(b[0].value, Value{std::string("yes")});
  EXPECT_EQ(b[1].value, Value{int64_t{15}});
  EXPECT_EQ(b[2].value, Value{int64_t{15}});
  EXPECT_EQ(b[3].value, Value{int64_t{1000}});
  EXPECT_TRUE(std::holds_alternative<double>(b[4].value.v));
  EXPECT_EQ(b[5].value, Value{nullptr});
  EXPECT_EQ(b[6].value, Value{std::string("1")});
  EXPECT_EQ(b[7].value, Value{std::string("2024-01-01T00:00:00Z")});
  auto dup = LoadYaml("a: 1\na: 2\n");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "yaml: mapping key \"a\" already defined");
}

TEST(Shamir, CombineChecksParts) {
  std::string secret = "0123456789abcdef0123456789abcdef";
  auto parts = ShamirSplit(secret, 3, 2);
  auto two = ShamirCombine({parts[0], parts[2]});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, secret);
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{parts[0]}, "less than two parts cannot be used to reconstruct the secret"},
      {{parts[1], parts[1]}, "duplicate part detected"},
      {{parts[0], parts[1].substr(1)}, "all parts must be the same length"},
  };
  for (const Case& c : cases) {
    auto r = ShamirCombine(c.parts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Only age keys have a service yet; the others fail as that key's failure.
TEST(DataKey, UnservedKindsFailPerKey) {
  Metadata m;
  m.key_groups = {{MasterKey{"kms", "blob", {{"arn", "arn:aws:kms:us-east-1:1:key/x"}}}}};
  auto key = GetDataKey(m, AgeKeyOpener({}));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(), "Error getting data key: 1 successful groups required, got 0");
  const auto* user = key.error().Find<UserError>();
  ASSERT_NE(user, nullptr);
  EXPECT_NE(user->text.find("  arn:aws:kms:us-east-1:1:key/x: FAILED\n    - | no key service "
                            "available for kms keys\n"),
            std::string::npos)
      << user->text;
}

}  // namespace
}  // namespace platform::sops
