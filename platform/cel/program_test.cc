/*
 * Exercises the expression engine end to end, mostly through tables of source text and exact
 * expected output. Evaluation cases go through Eval, which compiles, runs against JSON variables
 * and flattens value or failure into one string; report and type cases stop after Compile. The
 * remaining tests pin limits, cancellation, dotted name lookup and borrowing from JSON. The tables
 * compare error texts in full, so rewording a message breaks them.
 */
#include "platform/cel/program.h"

#include <gtest/gtest.h>

#include "platform/cel/value_json.h"

namespace platform::cel {
namespace {

using core::Context;

// Evaluates in parse-only mode over a JSON object's members; the value as
// its cel.expr.Value JSON, or "error: <text>".
std::string Eval(const std::string& expr, const std::string& vars = "{}",
                 const EnvOptions& opts = {}) {
  // A compile failure gets its own prefix, so a case expecting an evaluation error cannot pass on
  // a parse error.
  auto p = Program::Compile(expr, opts);
  if (!p.ok()) return "compile: " + p.error().text();
  // The result may borrow from doc, so doc and act stay alive until the value has been turned into
  // JSON text below.
  Json doc = Json::parse(vars);
  JsonActivation act(doc);
  auto ctx = Context::Background();
  auto v = (*p)->Evaluate(ctx, act);
  if (!v.ok()) return "error: " + v.error().text();
  auto j = ValueToProtoJson(*v);
  return j.ok() ? j->dump() : "unprintable";
}

struct Case {
  std::string name;
  std::string expr;
  std::string vars;
  std::string want;
};

// The error-absorbing cases turn on [0, 1]: 1 / 0 fails, then 1 / 1 decides. exists finds a true
// and all finds a false, which settle the result; when 1 / 1 == 1 satisfies all, nothing outweighs
// the error and it is reported.
TEST(Program, Semantics) {
  // In the optionals case o.a is empty, so the sum is 7 + 1 + 2 = 10. In the time zone case 02:00
  // UTC is 21:00 of the previous day in New York. The smallest int parses although its digits
  // alone are out of range, so the minus sign must belong to the literal.
  std::vector<Case> cases = {
      {"int overflow", "9223372036854775807 + 1", "{}", "error: integer overflow"},
      {"uint underflow", "0u - 1u", "{}", "error: integer overflow"},
      {"min int literal", "-9223372036854775808", "{}", R"({"int64Value":"-9223372036854775808"})"},
      {"negating min int", "-(-9223372036854775808)", "{}", "error: integer overflow"},
      {"modulo by zero", "5 % 0", "{}", "error: modulus by zero"},
      {"mixed int uint arithmetic", "1 + 1u", "{}", "error: no such overload: _+_(int, uint)"},
      {"heterogeneous equality", "1 == 1.0 && 1u == 1 && !(1 == '1')", "{}",
       R"({"boolValue":true})"},
      {"cross-type ordering", "1 < 1.5 && 2u > 1 && -1 < 0u", "{}", R"({"boolValue":true})"},
      {"string size counts code points", "size('héllo')", "{}", R"({"int64Value":"5"})"},
      {"json integers are ints", "type(n) == int && type(f) == double", R"({"n":3,"f":1.5})",
       R"({"boolValue":true})"},
      {"json null", "x == null", R"({"x":null})", R"({"boolValue":true})"},
      {"exists absorbs errors", "[0, 1].exists(i, 1 / i == 1)", "{}", R"({"boolValue":true})"},
      {"all absorbs errors", "[0, 1].all(i, 1 / i == 5)", "{}", R"({"boolValue":false})"},
      {"all reports error otherwise", "[0, 1].all(i, 1 / i == 1)", "{}", "error: division by zero"},
      {"exists_one", "[1, 2, 3].exists_one(i, i > 2)", "{}", R"({"boolValue":true})"},
      {"map with filter", "[1, 2, 3].map(i, i > 1, i * 10)", "{}",
       R"({"listValue":{"values":[{"int64Value":"20"},{"int64Value":"30"}]}})"},
      {"macro over map keys", "{'a': 1, 'b': 2}.all(k, k in ['a', 'b'])", "{}",
       R"({"boolValue":true})"},
      {"has on json", "has(o.a) && !has(o.b)", R"({"o":{"a":1}})", R"({"boolValue":true})"},
      {"has on non-map", "has(o.a.b)", R"({"o":{"a":1}})",
       "error: type 'int' does not support field selection"},
      {"index out of range", "[1][1]", "{}", "error: index '1' out of range in list of size '1'"},
      {"regex", "'abc-123'.matches('^[a-z]+-[0-9]+$') && matches('x', 'x')", "{}",
       R"({"boolValue":true})"},
      {"bad regex", "'a'.matches(r)", R"({"r":"("})",
       "error: invalid regular expression: missing ): ("},
      {"timestamps",
       "timestamp('2024-03-01T10:00:00Z') - duration('1h') < timestamp('2024-03-01T10:00:00Z')",
       "{}", R"({"boolValue":true})"},
      {"time zone", "timestamp('2024-01-01T02:00:00Z').getHours('America/New_York')", "{}",
       R"({"int64Value":"21"})"},
      {"unknown time zone", "timestamp('2024-01-01T02:00:00Z').getHours('Mars/Olympus')", "{}",
       "error: unknown time zone 'Mars/Olympus'"},
      {"strings extension", "'a,b,c'.split(',').join('-') + ' ' + '  x '.trim().upperAscii()", "{}",
       R"({"stringValue":"a-b-c X"})"},
      {"sets extension",
       "sets.contains([1, 2, 3], [2]) && sets.intersects([1], [1.0]) && sets.equivalent([1, 1], "
       "[1])",
       "{}", R"({"boolValue":true})"},
      {"base64", "base64.decode(base64.encode(b'hi')) == b'hi'", "{}", R"({"boolValue":true})"},
      {"optionals", "o.?a.?b.orValue(7) + optional.none().orValue(1) + [?optional.of(2)][0]",
       R"({"o":{"a":{}}})", R"({"int64Value":"10"})"},
      {"optional index", "{'k': 1}[?'x'].hasValue() || [1][?3].hasValue()", "{}",
       R"({"boolValue":false})"},
      {"repeated map key", "{1: 'a', 1u: 'b'}", "{}", "error: Failed with repeated key"},
      {"unknown function", "nope(1)", "{}", "error: no such overload: nope"},
      {"double to string",
       "[string(1.5), string(100000.0), string(1e6), string(0.0001), string(1e-5)]", "{}",
       R"({"listValue":{"values":[{"stringValue":"1.5"},{"stringValue":"100000"},{"stringValue":"1e+06"},{"stringValue":"0.0001"},{"stringValue":"1e-05"}]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expr, c.vars), c.want) << c.name << ": " << c.expr;
}

// Columns count from 1 and the dots before the caret number one less: in a.b +* 1 the star is
// column 6, after five dots. An unexpected end of input points one past the last character, so
// column 7 for a line of six.
TEST(Program, IssueReports) {
  std::vector<Case> cases = {
      {"mismatched input", "a.b +* 1", "",
       "ERROR: <input>:1:6: Syntax error: mismatched input '*'\n | a.b +* 1\n | .....^"},
      {"second line", "a &&\n  b ==", "",
       "ERROR: <input>:2:7: Syntax error: mismatched input '<EOF>' expecting {'[', '{', '(', '.', "
       "'-', '!', 'true', 'false', 'null', NUM_FLOAT, NUM_INT, NUM_UINT, STRING, BYTES, "
       "IDENTIFIER}\n |   b ==\n | ......^"},
      {"reserved word", "if", "", "ERROR: <input>:1:1: reserved identifier: if\n | if\n | ^"},
      {"bad escape", "'\\q'", "",
       "ERROR: <input>:1:2: Syntax error: invalid escape sequence\n | '\\q'\n | .^"},
      {"int literal range", "9223372036854775808", "",
       "ERROR: <input>:1:1: invalid int literal\n | 9223372036854775808\n | ^"},
      {"has needs selection", "has(a)", "",
       "ERROR: <input>:1:4: invalid argument to has() macro\n | has(a)\n | ...^"},
      {"macro variable", "[1].all(1, true)", "",
       "ERROR: <input>:1:9: argument must be a simple name\n | [1].all(1, true)\n | ........^"},
      {"unterminated string", "'abc", "",
       "ERROR: <input>:1:1: Syntax error: token recognition error at: unterminated string\n | "
       "'abc\n | ^"},
  };
  for (const auto& c : cases) {
    auto p = Program::Compile(c.expr, {});
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().text(), c.want) << c.name;
  }
}

// Backslashes are doubled for C++, so the raw string case hands the parser a single backslash and
// n, which it must keep as two characters. Octal 377 is the one byte 255, or /w== in base64, and
// the u suffix also applies to hex, hence the int and uint mismatch.
TEST(Program, LiteralForms) {
  std::vector<Case> cases = {
      {"hex", "0x1F + 0x1u", "{}", "error: no such overload: _+_(int, uint)"},
      {"hex int", "0x1F", "{}", R"({"int64Value":"31"})"},
      {"exponent double", "1e3", "{}", R"({"doubleValue":1000.0})"},
      {"raw string", "r'a\\n'", "{}", R"({"stringValue":"a\\n"})"},
      {"triple quoted", "'''a\nb'''", "{}", R"({"stringValue":"a\nb"})"},
      {"unicode escape", "'\\u00e9'", "{}", R"({"stringValue":"é"})"},
      {"bytes octal", "b'\\377'", "{}", R"({"bytesValue":"/w=="})"},
      {"comment", "1 // one\n+ 2", "{}", R"({"int64Value":"3"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expr, c.vars), c.want) << c.name;
}

TEST(Program, LimitsStopHostileExpressions) {
  EnvOptions opts;
  opts.limits.max_cost = 100000;
  // Nested comprehensions: quadratic work is cut off by the cost limit.
  std::string items = "{\"l\":[";
  // A thousand items make the nested all need up to 1000 * 1000 = 1,000,000 inner steps, ten times
  // the budget of 100,000.
  for (int i = 0; i < 1000; ++i) items += (i ? "," : "") + std::to_string(i);
  items += "]}";
  EXPECT_EQ(Eval("l.all(i, l.all(j, i + j >= 0))", items, opts),
            "error: operation cancelled: actual cost limit exceeded");
  // Doubling a string fills memory unless its size is charged.
  EXPECT_EQ(Eval("l.map(i, l.map(j, 'xxxxxxxxxxxxxxxx' + 'yyyyyyyyyyyyyyyy'))", items, opts),
            "error: operation cancelled: actual cost limit exceeded");
  // Deep nesting is refused by the parser rather than overflowing the stack.
  std::string deep(300, '(');
  // 300 parentheses exceed the default depth of 250.
  deep += "1" + std::string(300, ')');
  auto p = Program::Compile(deep, {});
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().text().find("expression recursion limit exceeded: 250"), std::string::npos);
  // Prefix operators nest without brackets, so a long run of them must hit a limit as well.
  std::string negations(1000, '!');
  EXPECT_FALSE(Program::Compile(negations + "true", {}).ok());
  // Over-long sources are refused.
  EnvOptions small;
  small.limits.max_code_points = 10;
  auto long_src = Program::Compile("1 + 2 + 3 + 4", small);
  ASSERT_FALSE(long_src.ok());
  // The source has 13 characters against a limit of 10. This message carries no position or source
  // line.
  EXPECT_EQ(long_src.error().text(),
            "expression code point size exceeds limit: size: 13, limit 10");
}

// The depth limit applies to expression text, not to variables, so equality has to cope with 5000
// nested arrays by itself. Both variables hold the same data, yet false is expected: the test pins
// that comparison gives up on such depth. The shallow case shows ordinary nesting still compares
// by content.
TEST(Program, DeeplyNestedInputDoesNotExhaustTheStack) {
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  std::string vars = "{\"a\":" + deep + ",\"b\":" + deep + "}";
  EXPECT_EQ(Eval("a == b", vars), R"({"boolValue":false})");
  EXPECT_EQ(Eval("[[1]] == [[1]]"), R"({"boolValue":true})");
}

// Cancelling before Evaluate keeps the outcome independent of timing. The nested loops would take
// 9,000,000 inner steps and run into the cost limit, whose message differs, so the text shows
// which stop acted.
TEST(Program, CancellationInterruptsComprehension) {
  auto p = Program::Compile("l.all(i, l.all(j, i + j >= 0))", {});
  ASSERT_TRUE(p.ok());
  Json doc = {{"l", Json::array()}};
  for (int i = 0; i < 3000; ++i) doc["l"].push_back(i);
  JsonActivation act(doc);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto v = (*p)->Evaluate(ctx, act);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "operation interrupted");
}

struct TypeCase {
  std::string name;
  std::string expr;
  std::string want;  // the type, or the error text
};

// A struct variable has fields of unknown type, so selecting from self gives dyn. Operator errors
// point at the operator, column 3 in n + 'a', and a bad predicate at the predicate itself, column
// 12.
TEST(Checker, TypesOverStructVariables) {
  EnvOptions opts;
  opts.check = true;
  opts.variables["self"] = Type::Struct();
  opts.variables["n"] = Type::Of(Type::Kind::kInt);
  std::vector<TypeCase> cases = {
      {"selection is dyn", "self.status.ready", "dyn"},
      {"comparison is bool", "self.status.ready == true", "bool"},
      {"size is int", "size(self)", "int"},
      {"struct is a map", "self", "map(string, dyn)"},
      {"list literal", "[1, 2]", "list(int)"},
      {"map literal", "{'a': 1.5}", "map(string, double)"},
      {"macro", "[1, 2].map(x, x * 2)", "list(int)"},
      {"filter keeps element type", "['a'].filter(x, x != '')", "list(string)"},
      {"exists is bool", "self.items.exists(x, x.ready)", "bool"},
      {"ternary join", "n > 1 ? 'a' : 'b'", "string"},
      {"optional", "self.?a", "optional_type(dyn)"},
      {"bad arithmetic", "n + 'a'",
       "ERROR: <input>:1:3: found no matching overload for '_+_' applied to '(int, string)'\n | n "
       "+ "
       "'a'\n | ..^"},
      {"undeclared", "other",
       "ERROR: <input>:1:1: undeclared reference to 'other' (in container '')\n | other\n | ^"},
      {"non-bool predicate", "[1].all(x, x)",
       "ERROR: <input>:1:12: expected type 'bool' but found 'int'\n | [1].all(x, x)\n | "
       "...........^"},
  };
  for (const auto& c : cases) {
    auto p = Program::Compile(c.expr, opts);
    std::string got = p.ok() ? (*p)->output_type().ToString() : p.error().text();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The JSON offers two answers for a.b: a member with the dot in its name, worth 1, and a nested
// member, worth 2. One compiled program yields either; the activation's flag decides, with the
// dotted member winning when it is on.
TEST(Program, QualifiedNames) {
  auto p = Program::Compile("a.b", {});
  ASSERT_TRUE(p.ok());
  Json doc = Json::parse(R"({"a.b":1,"a":{"b":2}})");
  auto ctx = Context::Background();
  auto dotted = (*p)->Evaluate(ctx, JsonActivation(doc, /*dotted_names=*/true));
  ASSERT_TRUE(dotted.ok());
  EXPECT_EQ(dotted->AsInt(), 1);
  auto plain = (*p)->Evaluate(ctx, JsonActivation(doc));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->AsInt(), 2);
}

TEST(Value, BorrowsFromJsonWithoutCopying) {
  Json doc = Json::parse(R"({"s":"text","l":[1,2],"m":{"k":"v"}})");
  JsonActivation act(doc);
  Value s, l, m;
  ASSERT_TRUE(act.Find("s", &s));
  ASSERT_TRUE(act.Find("l", &l));
  ASSERT_TRUE(act.Find("m", &m));
  // Compares addresses, not contents: a copy would hold equal text at another address. Borrowing
  // also means doc must outlive the values and stay unchanged while they are used.
  EXPECT_EQ(s.AsString().data(), doc["s"].get_ref<const std::string&>().data());
  EXPECT_EQ(l.ListSize(), 2u);
  EXPECT_TRUE(m.MapIsJson());
  Value v;
  ASSERT_TRUE(m.MapFind(Value::String("k"), &v));
  EXPECT_EQ(v.AsString(), "v");
}

}  // namespace
}  // namespace platform::cel
