/*
 * Checks the YAML that Emit and EmitDocuments write in two ways. The layout, long key, float and
 * separator tests compare the output with exact expected text, so a changed space or quote fails
 * them. The round-trip tests pass the output to Parse or ParseDocuments and compare values, which
 * covers far more inputs without fixing their style. J supplies most of the structured inputs from
 * JSON text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/yaml/yaml.h"

namespace platform::yaml {
namespace {

// A non-void function cannot use ASSERT, so bad JSON records a failure and the test goes on with a
// null value.
Json J(const char* text) {
  Result<Json> v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Json();
}

TEST(Emit, Layout) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  };
  // Inputs give keys out of order where sorting matters. In "lists in lists" the inner list
  // continues the line of the outer "- " and its later items stand two columns in, giving "- - a"
  // and then "  - b"; the empty list has no items to place and is written as "[]". The key n is
  // expected in quotes because YAML 1.1 readers may take a bare n or y as a boolean.
  const std::vector<Case> cases = {
      {"sorted keys, nested map", R"({"b":1,"a":{"d":true,"c":null}})",
       "a:\n  c: null\n  d: true\nb: 1\n"},
      {"list at key indentation", R"({"items":["x","w"],"z":{"l":[1,2]}})",
       "items:\n- x\n- w\nz:\n  l:\n  - 1\n  - 2\n"},
      {"maps in lists", R"({"containers":[{"name":"web","image":"nginx","ports":[{"p":80}]}]})",
       "containers:\n- image: nginx\n  name: web\n  ports:\n  - p: 80\n"},
      {"lists in lists", R"([["a","b"],[],["c"]])", "- - a\n  - b\n- []\n- - c\n"},
      {"empty containers", R"({"m":{},"l":[]})", "l: []\nm: {}\n"},
      {"numbers Go-style", R"({"f":1.0,"g":0.5,"h":1e21,"i":-3,"j":1e-7})",
       "f: 1\ng: 0.5\nh: 1e+21\ni: -3\nj: 1e-7\n"},
      {"top-level scalar", R"("text")", "text\n"},
      {"top-level empty map", "{}", "{}\n"},
      {"top-level null", "null", "null\n"},
      {"quoting of typed text",
       R"({"a":"yes","b":"1","c":"true","d":"null","e":"","f":"~","g":"1.0","h":"0755",
           "i":"1:20","j":"2001-12-14","k":"y","l":"<<","m":"off","n":"1e3","o":".inf"})",
       "a: \"yes\"\nb: \"1\"\nc: \"true\"\nd: \"null\"\ne: \"\"\nf: \"~\"\ng: \"1.0\"\n"
       "h: \"0755\"\ni: \"1:20\"\nj: \"2001-12-14\"\nk: \"y\"\nl: \"<<\"\nm: \"off\"\n"
       "\"n\": \"1e3\"\no: \".inf\"\n"},
      {"quoted keys", R"({"y":1,"1":2,"":3,"a b":4})", "\"\": 3\n\"1\": 2\na b: 4\n\"y\": 1\n"},
      {"single quotes for indicators",
       R"({"a":"*x","b":"a: b","c":" lead","d":"trail ","e":"#c","f":"a #c","g":"-","h":"- x",
           "i":"it's","j":"{x}","k":"@x","l":"---","m":"? x","n":"x:"})",
       "a: '*x'\nb: 'a: b'\nc: ' lead'\nd: 'trail '\ne: '#c'\nf: 'a #c'\ng: '-'\nh: '- x'\n"
       "i: it's\nj: '{x}'\nk: '@x'\nl: '---'\nm: '? x'\n\"n\": 'x:'\n"},
      {"plain where safe", R"({"a":"nginx:1.25","b":"a:b","c":"x#y","d":"-x","e":"http://h/p?q=1",
           "f":"héllo","g":"a'b"})",
       "a: nginx:1.25\nb: a:b\nc: x#y\nd: -x\ne: http://h/p?q=1\nf: héllo\ng: a'b\n"},
      {"double quotes for controls", R"({"a":"a\tb","b":"bell\u0007","c":"q\"'","d":"x\r"})",
       "a: \"a\\tb\"\nb: \"bell\\a\"\nc: q\"'\nd: \"x\\r\"\n"},
      {"literal blocks", R"({"a":"l1\nl2\n","b":"l1\nl2","c":"x\n\n","d":{"e":["p\nq"]}})",
       "a: |\n  l1\n  l2\nb: |-\n  l1\n  l2\nc: |+\n  x\n\nd:\n  e:\n  - |-\n    p\n    q\n"},
      {"literal with empty line", R"({"a":"x\n\ny"})", "a: |-\n  x\n\n  y\n"},
      {"multi-line needing quotes", R"({"a":"x \ny","b":" x\ny","c":"a\tb\nc","d":"x\ny "})",
       "a: \"x \\ny\"\nb: \" x\\ny\"\nc: \"a\\tb\\nc\"\nd: \"x\\ny \"\n"},
      {"multi-line key", R"({"a\nb":1})", "\"a\\nb\": 1\n"},
  };
  // EXPECT rather than ASSERT, so one wrong case does not hide the ones after it.
  for (const Case& c : cases) {
    EXPECT_EQ(Emit(J(c.json)), c.want) << c.name;
  }
}

TEST(Emit, LongKeysAreExplicit) {
  // One character over the emitter's limit of 1024 for a key written without "? ".
  std::string key(1025, 'k');
  // The mapping sits inside a list so that its first key continues the "- " line. The ":" then has
  // to return to the mapping's own column, 2, and the list under the key starts at that same
  // column.
  Json v = Json::object({{"m", Json::array({Json::object({{key, Json::array({1})}, {"z", 2}})})}});
  EXPECT_EQ(Emit(v), "m:\n- ? " + key + "\n  :\n  - 1\n  z: 2\n");
  Result<Json> back = Parse(Emit(v));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, v);
  // Exactly 1024 characters still takes the short form, which pins the limit from the other side.
  EXPECT_EQ(Emit(Json::object({{std::string(1024, 'k'), 1}})), std::string(1024, 'k') + ": 1\n");
}

// JSON text cannot express these numbers, so the object is built directly. The values stay
// unquoted to read as floats, unlike the text ".inf" in Layout. There is no read-back here, as NaN
// does not equal itself.
TEST(Emit, SpecialFloats) {
  Json v = Json::object({{"n", std::nan("")},
                         {"p", std::numeric_limits<double>::infinity()},
                         {"m", -std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(Emit(v), "m: -.inf\n\"n\": .nan\np: .inf\n");
}

TEST(EmitDocuments, Separators) {
  // The separator stands only between documents, with none before the first or after the last;
  // each document already ends its own line.
  EXPECT_EQ(EmitDocuments({J(R"({"a":1})"), J("[1]"), J(R"("s")")}), "a: 1\n---\n- 1\n---\ns\n");
  EXPECT_EQ(EmitDocuments({}), "");
}

// Whatever is emitted reads back as the same value.
TEST(Emit, RoundTrip) {
  // Covers words that look like other types, indicators in leading and inner positions, blanks
  // around line breaks, and characters that need escapes. Each string must be valid UTF-8, since
  // the emitter repairs invalid text first and the result could not compare equal. The byte order
  // mark is a separate literal because a hex escape would otherwise take in the "b" of "bom".
  const std::vector<std::string> strings = {
      "",
      " ",
      "  ",
      "a",
      "yes",
      "No",
      "ON",
      "~",
      "null",
      "true",
      "1",
      "-1",
      "+1",
      "0x1F",
      "0o17",
      "0b11",
      "1_0",
      "1.5",
      ".5",
      "1e3",
      ".inf",
      "-.Inf",
      ".nan",
      "1:20",
      "2001-12-14",
      "<<",
      "=",
      "-",
      "--",
      "---",
      "...",
      "- a",
      "-a",
      "?",
      "? a",
      ":",
      "a:",
      "a: b",
      "a:b",
      "#",
      "a #b",
      "a#b",
      "[",
      "]",
      "{",
      "}",
      ",",
      "a,b",
      "&a",
      "*a",
      "!a",
      "|",
      ">",
      "'",
      "\"",
      "%",
      "@",
      "`",
      "it's",
      "say \"hi\"",
      " lead",
      "trail ",
      "a\tb",
      "\t",
      "a\nb",
      "a\nb\n",
      "a\n\nb",
      "\n",
      "\n\n",
      "\na",
      "a\n",
      "a\n\n",
      " a\nb",
      "a \nb",
      "a\n b",
      "a\n\tb",
      "x\r\ny",
      "\x01\x7f",
      "caf\xc3\xa9",
      "\xe2\x80\xa8",
      "\xc2\x85",
      "\xc2\xa0"
      "x",
      "\xef\xbb\xbf"
      "bom",
      "\xf0\x9f\x98\x80",
      "\\",
      "a\\nb",
      "{{ .Values }}",
      "${VAR}",
      "key: value\nother: 1\n",
      "- item\n- item\n",
      "   indented\n  less\n",
      "# comment\n",
      std::string(300, 'x'),
      "multi\nline\n  with indent\n\ttab\n",
  };
  std::vector<Json> values;
  // The position matters as well as the text: a key may not become a literal block, and a block's
  // indentation depends on its depth. Each string is therefore tried at top level, as key and
  // value, as a list item, and nested inside a list.
  for (const std::string& s : strings) {
    values.push_back(s);
    values.push_back(Json::object({{s, s}}));
    values.push_back(Json::array({s, Json::object({{"k", s}, {"l", Json::array({s})}})}));
  }
  // The long integers are one above the signed 64-bit range, which needs an unsigned number, and
  // the lowest signed value; the last float is the largest finite double.
  for (const char* text : {
           "0",
           "-0.5",
           "1e21",
           "1e-7",
           "12345678901234567890",
           "-9223372036854775808",
           "1.7976931348623157e308",
           "[[[]]]",
           "[{}]",
           R"({"a":[[1,{"b":[]}]]})",
           R"([null,true,false,{"x":null}])",
       }) {
    values.push_back(J(text));
  }
  for (const Json& v : values) {
    std::string yaml = Emit(v);
    Result<Json> back = Parse(yaml);
    // ASSERT because `*back` is read next; a mere mismatch below lets the remaining values run.
    ASSERT_TRUE(back.ok()) << json::Dump(v) << "\n" << yaml << "\n" << back.error().text();
    EXPECT_EQ(*back, v) << json::Dump(v) << "\n--- emitted:\n" << yaml;
  }
}

TEST(EmitDocuments, RoundTrip) {
  // The first document is written as "data:", "  k: |", "    v", "kind: A", so a literal block
  // must end at a key before the separator is reached. The number and order of documents must
  // survive too.
  std::vector<Json> docs = {J(R"({"kind":"A","data":{"k":"v\n"}})"), J(R"(["x"])"),
                            J(R"({"n":1})")};
  Result<std::vector<Json>> back = ParseDocuments(EmitDocuments(docs));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, docs);
}

}  // namespace
}  // namespace platform::yaml
