/*
 * Checks the YAML reader through Parse, ParseDocuments and ForEachDocument. The value tests hold
 * YAML text beside the same value written as JSON; J reads the JSON side, so their results lean on
 * json::Parse being right. The failure tests look for a part of the error text, and some also
 * check the error's kind or its ReadError detail. The last tests build large inputs that fall on
 * either side of the alias and depth limits. The tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/yaml/yaml.h"

namespace platform::yaml {
namespace {

// Reads the expected side of a comparison. It returns a value, so it cannot use ASSERT; text that
// is not valid JSON is reported with EXPECT and becomes null, and the calling test goes on.
Json J(const char* text) {
  Result<Json> v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Json();
}

TEST(Parse, Documents) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // JSON
  };
  const std::vector<Case> cases = {
      {"scalars by rule",
       "a: yes\nb: off\nc: ~\nd:\ne: 0x1F\nf: 0123\ng: 1_000\nh: 1.0\ni: 1e3\nj: 2001-12-14\n"
       "k: 1:20\nl: nginx:1.0\n",
       R"({"a":true,"b":false,"c":null,"d":null,"e":31,"f":83,"g":1000,"h":1.0,"i":1000.0,
           "j":"2001-12-14","k":"1:20","l":"nginx:1.0"})"},
      {"single-quote escapes",
       "a: 'it''s'\nb: 'x''''y'\nc: ''''''\nd: 'p''q''r'\n'k''''k': 1\n"
       "e: 'a\n  b\n\n   c ''\n  d'\nf: 'l1  \n\n\n  l2'\n",
       R"({"a":"it's","b":"x''y","c":"''","d":"p'q'r","k''k":1,"e":"a b\nc ' d","f":"l1\n\nl2"})"},
      {"double-quote escapes",
       "a: \"\\0\\a\\b\\t\\\t\\n\\v\\f\\r\\e\\ \\\"\\/\\\\\"\n"
       "b: \"\\N\\_\\L\\P\\x41\\u00e9\\U0001F600\"\n"
       "c: \"fold\n  ed  \n\n   lines\"\n"
       "d: \"joined\\\n    line\"\n"
       "e: \"kept \\ \n  x\"\n"
       "f: \"0\\ \n  1an0'2\\rn\"\n",
       R"({"a":"\u0000\u0007\b\t\t\n\u000b\f\r\u001b \"/\\",
           "b":"\u0085\u00a0\u2028\u2029A\u00e9\ud83d\ude00",
           "c":"fold ed\nlines","d":"joinedline","e":"kept   x","f":"0  1an0'2\rn"})"},
      {"plain text with a line separator", "-/\xe2\x80\xa8\xe2\x80\xa8null",
       R"("-/\u2028\u2028null")"},
      {"multi-line plain text", "b: x\n  y\n\n  z\n", R"({"b":"x y\nz"})"},
      {"quoted are text", "a: 'yes'\nb: \"1\"\nc: \"\"\nd: ''\ne: \"~\"\n",
       R"({"a":"yes","b":"1","c":"","d":"","e":"~"})"},
      {"block scalars", "lit: |\n  a\n  b\nfold: >-\n  p\n  q\nkeep: |+\n  x\n\nnum: |\n  1\n",
       R"({"lit":"a\nb\n","fold":"p q","keep":"x\n\n","num":"1\n"})"},
      {"tags",
       "a: !!str 1\nb: !!int \"7\"\nc: !!float 2\nd: !!bool \"yes\"\ne: !custom 5\n"
       "f: !!null ''\ng: !!binary aGk=\nh: ! 12\n",
       R"({"a":"1","b":7,"c":2.0,"d":true,"e":"5","f":null,"g":"hi","h":"12"})"},
      {"double quoted escapes", R"(a: "tab\there\u00e9\x41\n")", R"({"a":"tab\there\u00e9A\n"})"},
      {"sequences", "- 1\n- [a, 'b', {c: d}]\n- - x\n  - z\n- {}\n- []\n",
       R"([1,["a","b",{"c":"d"}],["x","z"],{},[]])"},
      {"flow mapping", "{a: 1, b: [true, null], 'c': \"d\"}", R"({"a":1,"b":[true,null],"c":"d"})"},
      {"non-text keys", "1: a\ntrue: b\n1.5: c\n0x10: d\nno: e\n~x: f\n1e3: g\n",
       R"({"1":"a","true":"b","1.5":"c","16":"d","false":"e","~x":"f","1000":"g"})"},
      {"anchors and aliases", "a: &x {k: v, l: [1]}\nb: *x\nc: &s text\nd: *s\ne: [*s, *x]\n",
       R"({"a":{"k":"v","l":[1]},"b":{"k":"v","l":[1]},"c":"text","d":"text",
           "e":["text",{"k":"v","l":[1]}]})"},
      {"merge key", "base: &b {a: 1, b: 2}\nobj:\n  <<: *b\n  b: 3\n  c: 4\n",
       R"({"base":{"a":1,"b":2},"obj":{"a":1,"b":3,"c":4}})"},
      {"explicit key before merge wins", "base: &b {a: 1, b: 2}\nobj:\n  b: 3\n  <<: *b\n",
       R"({"base":{"a":1,"b":2},"obj":{"a":1,"b":3}})"},
      {"merge list, earlier wins", "x: &x {a: 1}\nw: &w {a: 2, b: 2}\nz:\n  <<: [*x, *w]\n  c: 3\n",
       R"({"x":{"a":1},"w":{"a":2,"b":2},"z":{"a":1,"b":2,"c":3}})"},
      {"inline merge", "z:\n  <<: {a: 1}\n  b: 2\n", R"({"z":{"a":1,"b":2}})"},
      {"quoted merge is a key", "z:\n  '<<': 1\n", R"({"z":{"<<":1}})"},
      {"anchored merged map", "a: &a\n  <<: {x: 1}\n  w: 2\nb: *a\n",
       R"({"a":{"x":1,"w":2},"b":{"x":1,"w":2}})"},
      {"deep", "a:\n  b:\n    c:\n    - d: [e]\n      f: g\n",
       R"({"a":{"b":{"c":[{"d":["e"],"f":"g"}]}}})"},
      {"printable text of all kinds",
       "\xef\xbb\xbf"
       "a: \"x\\ty\"\r\nb: 'caf\xc3\xa9 \xf0\x9f\x98\x80'\r\nc:\tx\r\n",
       R"({"a":"x\ty","b":"caf\u00e9 \ud83d\ude00","c":"x"})"},
      {"comments and directives", "%YAML 1.1\n---\n# c\na: 1 # trailing\n", R"({"a":1})"},
      {"kubernetes manifest",
       "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n  labels: {app: web}\n"
       "spec:\n  replicas: 3\n  template:\n    spec:\n      containers:\n      - name: web\n"
       "        image: nginx:1.25\n        ports:\n        - containerPort: 80\n"
       "        env:\n        - name: DEBUG\n          value: \"true\"\n",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web",
           "labels":{"app":"web"}},"spec":{"replicas":3,"template":{"spec":{"containers":[
           {"name":"web","image":"nginx:1.25","ports":[{"containerPort":80}],
            "env":[{"name":"DEBUG","value":"true"}]}]}}}})"},
  };
  for (const Case& c : cases) {
    Result<Json> got = Parse(c.yaml);
    // ASSERT, because the next line dereferences the result. The row's name is printed since the
    // failing source line is the same for the whole table.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, J(c.want)) << c.name << ": " << json::Dump(*got);
  }
}

// The API server reads JSON apply bodies with the JSON reader and YAML ones
// with this reader; both must give the same value for any JSON text.
TEST(Parse, JsonTextReadsAsTheJsonReaderReadsIt) {
  // The numbers sit at the edges of the integer types: 18446744073709551615 is the largest
  // unsigned 64-bit value, the pair in the second text are the signed limits, and
  // 12345678901234567890123 fits neither. The quoted "yes", "0x1F" and "~" must stay strings,
  // though unquoted they would resolve to other types.
  const std::vector<const char*> texts = {
      R"({"a":1,"b":-2,"c":1.5,"d":1e3,"e":-0.0,"f":18446744073709551615,"g":1E-7})",
      R"({"n":9223372036854775807,"m":-9223372036854775808,"x":12345678901234567890123})",
      R"({"s":"yes","t":"0x1F","u":"~","v":"","w":"a\"b\\c\/d\u00e9\n\t"})",
      R"({"b":true,"f":false,"z":null,"e":{},"l":[],"nested":[{"k":[1,"2",[3]]}]})",
      R"( [ {"z":1,"a":2} , "x" , 0 ] )",
      R"({"metadata":{"name":"web","labels":{"app":"web"}},"spec":{"replicas":3}})",
  };
  for (const char* text : texts) {
    // The strict JSON reader is the right partner here: Parse refuses repeated keys by default,
    // while json::Parse accepts them, as the loop below shows.
    auto by_json = json::ParseUniqueKeys(text);
    auto by_yaml = Parse(text);
    ASSERT_TRUE(by_json.ok()) << text << ": " << by_json.error().text();
    ASSERT_TRUE(by_yaml.ok()) << text << ": " << by_yaml.error().text();
    EXPECT_EQ(json::Dump(*by_json), json::Dump(*by_yaml)) << text;
    EXPECT_EQ(*by_json, *by_yaml) << text;  // number types too
  }
  // The second text repeats "b" inside a nested object with another key in between, so a check of
  // the top level or of neighbouring keys alone would not find it.
  for (const char* repeated : {R"({"a":1,"a":2})", R"({"o":{"b":1,"a":2,"b":3}})"}) {
    EXPECT_FALSE(json::ParseUniqueKeys(repeated).ok()) << repeated;
    EXPECT_FALSE(Parse(repeated).ok()) << repeated;
    // Shows that the text is otherwise well-formed JSON, so the refusals above come from the
    // repeated key.
    EXPECT_TRUE(json::Parse(repeated).ok()) << repeated;
  }
}

// Looks at the stored type, not just the value: 1.0 must stay a float though it is whole,
// 18446744073709551615 is too big for a signed 64-bit integer, and the quoted '1' must not be
// resolved as a number.
TEST(Parse, TypesAreKept) {
  Result<Json> got = Parse("i: 1\nf: 1.0\nu: 18446744073709551615\ns: '1'\n");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE((*got)["i"].is_number_integer());
  EXPECT_TRUE((*got)["f"].is_number_float());
  EXPECT_TRUE((*got)["u"].is_number_unsigned());
  EXPECT_TRUE((*got)["s"].is_string());
}

TEST(ParseDocuments, StreamSkipsEmptyDocuments) {
  const char* stream =
      "---\n"
      "a: 1\n"
      "---\n"
      "# only a comment\n"
      "---\n"
      "~\n"
      "---\n"
      "- x\n"
      "...\n"
      "---\n"
      "b: &r 2\n"
      "---\n"
      "c: 3\n";
  Result<std::vector<Json>> got = ParseDocuments(stream);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The stream holds six documents. The one with just a comment and the one holding "~" both read
  // as null, and the reader passes no null document to its callback, so four remain.
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0], J(R"({"a":1})"));
  EXPECT_EQ((*got)[1], J(R"(["x"])"));
  EXPECT_EQ((*got)[2], J(R"({"b":2})"));
  EXPECT_EQ((*got)[3], J(R"({"c":3})"));

  // Empty text is a success with no documents, not an error.
  Result<std::vector<Json>> none = ParseDocuments("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(ParseDocuments, AnchorsAreScopedToTheirDocument) {
  // The reader clears its anchors at each document start, so "x" is unknown in the second
  // document. The error replaces the whole result; the first document, already read, is not
  // returned.
  Result<std::vector<Json>> got = ParseDocuments("a: &x 1\n---\nb: *x\n");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("unknown anchor 'x'"), std::string::npos) << got.error().text();
}

TEST(ForEachDocument, StopsOnCallbackError) {
  int seen = 0;
  // The callback fails on its second call. Reading must end there, which leaves `seen` at 2
  // although a third document follows.
  Error err = ForEachDocument("a: 1\n---\nb: 2\n---\nc: 3\n",
                              [&](Json&&) { return ++seen == 2 ? Error::New("enough") : Error(); });
  EXPECT_EQ(seen, 2);
  // The callback's error comes back as it was given, without a "yaml:" prefix or a position.
  EXPECT_EQ(core::ToString(err), "enough");
}

TEST(Parse, SingleDocumentOnly) {
  // With no document the callback never runs, so the result keeps its initial null and the call
  // succeeds.
  Result<Json> empty = Parse("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->is_null());
  Result<Json> two = Parse("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two.ok());
  EXPECT_NE(two.error().text().find("single document"), std::string::npos);
}

TEST(Parse, Errors) {
  struct Case {
    const char* name;
    // A std::string, not a char pointer, so that the "nul byte" row can carry a zero byte; its
    // length of 7 is given explicitly because a plain literal would end at that byte.
    std::string yaml;
    const char* want;  // a substring of the error
  };
  // Positions count from 1 and columns count characters. In "a: !!int abc" the mark is that of the
  // value, column 10, not of its tag. The key "1" in quotes is marked just after the opening
  // quote, hence column 2, and it clashes with the number 1 because keys are compared after
  // conversion to strings. The last row is U+FFFE, one past the end of the allowed range at
  // U+FFFD.
  const std::vector<Case> cases = {
      {"duplicate key", "a: 1\nb: 2\na: 3\n",
       "yaml: line 3, column 1: key \"a\" already set in map"},
      {"duplicate after conversion", "1: a\n\"1\": b\n", "line 2, column 2: key \"1\" already set"},
      {"duplicate nested", "x:\n  - k: 1\n    k: 2\n", "line 3, column 5: key \"k\" already set"},
      {"duplicate flow", "{a: 1, a: 2}", "key \"a\" already set in map"},
      {"unclosed flow", "a: [1, 2\n", "yaml: line"},
      {"bad nesting", "a: b: c\n", "yaml: line 1, column 5"},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "yaml: line 3"},
      {"unknown alias", "a: *nope\n", "line 1, column 5: unknown anchor 'nope' referenced"},
      {"merge of scalar", "a:\n  <<: 1\n", "map merge requires map or sequence of maps"},
      {"merge of list of scalars", "a:\n  <<: [1]\n", "map merge requires map"},
      {"mapping as key", "? {a: 1}\n: 2\n", "mapping keys must be scalars"},
      {"null key", "~: 1\n", "unsupported map key: null"},
      {"tag mismatch", "a: !!int abc\n", "line 1, column 10: cannot decode !!str as a !!int"},
      {"tab indentation", "a:\n\tb: 1\n", "yaml: line 2"},
      {"invalid utf8", "a: 1\nb: x\xff\n", "yaml: line 2, column 5: invalid UTF-8"},
      {"invalid utf8 after a directive", "%\xed", "yaml: line 1, column 2: invalid UTF-8"},
      {"truncated utf8", "a: \xc3", "line 1, column 4: invalid UTF-8"},
      {"block scalar libfyaml misreads", "x:\n  a: |\n  e\n   \n   \n     ",
       "invalid block scalar"},
      {"bad escape", "a: \"\\q\"\n", "line 1, column 5: "},
      {"nul byte", std::string("a: b\0c\n", 7),
       "line 1, column 5: control characters are not allowed"},
      {"escape byte", "a: \x1b[0m\n", "line 1, column 4: control characters are not allowed"},
      {"delete", "a: \x7f\n", "control characters are not allowed"},
      {"C1 control", "a: \xc2\x80\n", "control characters are not allowed"},
      {"non-character", "a: \xef\xbf\xbe\n", "control characters are not allowed"},
  };
  for (const Case& c : cases) {
    // ParseDocuments has no limit on the number of documents, so Parse's own "single document"
    // error cannot stand in for the expected one.
    Result<std::vector<Json>> got = ParseDocuments(c.yaml);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().text().find(c.want), std::string::npos)
        << c.name << ": " << got.error().text();
    EXPECT_TRUE(got.error().Is(core::ErrorKind::kInvalid)) << c.name;
  }
}

TEST(Parse, ErrorDetail) {
  Result<Json> dup = Parse("a: 1\nb:\n  c: 1\n  c: 2\n");
  ASSERT_FALSE(dup.ok());
  const ReadError* d = dup.error().Find<ReadError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->line, 4);
  EXPECT_EQ(d->column, 3);
  EXPECT_EQ(d->duplicate_key, "c");
  EXPECT_EQ(d->message, "key \"c\" already set in map");

  Result<Json> syntax = Parse("a: [1\n");
  ASSERT_FALSE(syntax.ok());
  const ReadError* s = syntax.error().Find<ReadError>();
  ASSERT_NE(s, nullptr);
  // The exact place of a syntax error is libfyaml's choice, so the test asks just for a known
  // line; 0 would mean unknown. The empty duplicate_key below tells this error apart from a
  // repeated key.
  EXPECT_GT(s->line, 0);
  EXPECT_TRUE(s->duplicate_key.empty());
  EXPECT_FALSE(s->message.empty());
}

// Sequence "a" counts 11 nodes, itself and ten scalars, and each later one holds ten aliases of
// the one before: 111, 1111 and so on, up to 1,111,111,111 for "i". Up to "e" the aliases add
// 123,440 nodes; in "f" each adds 111,111, so the eighth brings the sum to 1,012,328 and passes
// the million. The text itself has given 17 nodes by then, so the tenfold limit of 170 is long
// exceeded too.
TEST(Parse, ExcessiveAliasingIsRefused) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    char prev = static_cast<char>(c - 1);
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        c, prev);
  }
  Result<Json> got = Parse(bomb);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("excessive aliasing"), std::string::npos) << got.error().text();
}

TEST(Parse, DepthLimit) {
  std::string ok = std::string(9999, '[') + std::string(9999, ']');
  EXPECT_TRUE(Parse(ok).ok());
  // The depth is checked before a container is opened, so 10000 may be open at once and the
  // 10001st bracket is the one refused.
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  Result<Json> got = Parse(deep);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("exceeded max depth of 10000"), std::string::npos)
      << got.error().text();
}

TEST(Parse, ManyAliasesOfSmallValuesAreFine) {
  std::string text = "base: &b {app: web, tier: front}\nitems:\n";
  // Each alias adds 3 nodes, the mapping and its two values, 60,000 in all. That is far more than
  // ten times the 5 nodes of the text itself, but under a million, and a refusal needs both limits
  // to be passed.
  for (int i = 0; i < 20000; ++i) text += "- *b\n";
  Result<Json> got = Parse(text);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)["items"].size(), 20000u);
}

}  // namespace
}  // namespace platform::yaml
