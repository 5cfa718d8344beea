/*
 * Pins down the written and the read form of Json with tables of literal texts, values and error
 * fragments. Writing is checked first, for floats, compact text and indented text, then reading
 * and its errors, and then both together by parsing a text and writing it back unchanged. Later
 * tests cover the writer options, quoting into an existing string and the reader that keeps key
 * order. Loops name the case in their failure messages, and an ASSERT guards a parse result before
 * it is dereferenced.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace platform::json {
namespace {

TEST(FormatFloat, GoForms) {
  struct Case {
    const char* name;
    double value;
    const char* want;
  };
  // The pairs 1e20 and 1e21, and 1e-6 and 1e-7, sit on either side of the switch to exponent form.
  // 1.25e-10 shows that a two-digit exponent is left whole, while 1e-7 loses its padding zero.
  const std::vector<Case> cases = {
      {"integral", 1.0, "1"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"fraction", 0.5, "0.5"},
      {"shortest", 0.1, "0.1"},
      {"third", 1.0 / 3, "0.3333333333333333"},
      {"large integral", 1e20, "100000000000000000000"},
      {"exponent at 1e21", 1e21, "1e+21"},
      {"large exponent", 1.5e300, "1.5e+300"},
      {"small fixed", 1e-6, "0.000001"},
      {"small exponent", 1e-7, "1e-7"},
      {"small exponent two digits", 1.25e-10, "1.25e-10"},
      {"negative small", -2.5e-8, "-2.5e-8"},
      {"max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"nan", std::nan(""), "null"},
      {"inf", std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.value), c.want) << c.name;
  }
}

TEST(Fields, WrongTypesReadAsTheDefault) {
  // Built with the library's own parser, so these checks don't depend on Parse.
  const Json obj = Json::parse(
      R"({"s":"x","n":5,"b":true,"a":[1],"big":18446744073709551615,"neg":-3,"f":1.5})");
  struct Case {
    std::string key;
    std::string want_string;
    bool want_bool;
    int64_t want_int;
  };
  // The integer default is 7, which no field holds, so a 7 means the default was used. "big" gives
  // it although it is an integer, because it lies beyond int64, and "f" because 1.5 is not an
  // integer kind.
  const std::vector<Case> cases = {
      {"s", "x", false, 7}, {"n", "-", false, 5},       {"b", "-", true, 7},
      {"a", "-", false, 7}, {"big", "-", false, 7},     {"neg", "-", false, -3},
      {"f", "-", false, 7}, {"missing", "-", false, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringField(obj, c.key, "-"), c.want_string) << c.key;
    EXPECT_EQ(BoolField(obj, c.key), c.want_bool) << c.key;
    EXPECT_EQ(IntField(obj, c.key, 7), c.want_int) << c.key;
  }
  // A number, an array, a string and null: the helpers must give the default for each instead of
  // throwing.
  for (const Json& not_object : {Json(5), Json::array({1}), Json("s"), Json()}) {
    EXPECT_EQ(StringField(not_object, "s", "-"), "-");
    EXPECT_EQ(IntField(not_object, "n", 7), 7);
  }
}

TEST(Dump, CompactGoStyle) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"null", Json(), "null"},
      {"bools", Json::array({true, false}), "[true,false]"},
      {"integral float", Json::object({{"a", 1.0}}), R"({"a":1})"},
      {"ints", Json::array({-5, 18446744073709551615ull}), "[-5,18446744073709551615]"},
      {"sorted keys", Json::object({{"b", 1}, {"a", Json::array()}, {"c", Json::object()}}),
       R"({"a":[],"b":1,"c":{}})"},
      {"escapes", Json("q\"b\\n\nr\rt\t\x01\x1f"), R"("q\"b\\n\nr\rt\t\u0001\u001f")"},
      {"backspace formfeed", Json("\b\f"), R"("\b\f")"},
      {"utf8 kept", Json("h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"),
       "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"line separators",
       Json("a\xe2\x80\xa8"
            "b\xe2\x80\xa9"),
       R"("a\u2028b\u2029")"},
      {"invalid byte",
       Json(std::string("a\xff"
                        "b")),
       R"("a\ufffdb")"},
      {"truncated sequence", Json(std::string("a\xe2\x82")), R"("a\ufffd\ufffd")"},
      {"overlong", Json(std::string("\xc0\xaf")), R"("\ufffd\ufffd")"},
      {"surrogate", Json(std::string("\xed\xa0\x80")), R"("\ufffd\ufffd\ufffd")"},
      {"invalid key", Json::object({{std::string("k\xfe"), 1}}), R"({"k\ufffd":1})"},
      {"html untouched", Json("<a&b>"), R"("<a&b>")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dump(c.value), c.want) << c.name;
  }
}

TEST(DumpIndent, MarshalIndentLayout) {
  // Holds an empty object, a whole float and keys out of order, so one text shows that {} stays on
  // its line, 2.0 is written as 2, and the members come out sorted.
  Json v = Json::object({{"b", Json::array({1, 2.0})}, {"a", Json::object()}, {"c", "x"}});
  EXPECT_EQ(DumpIndent(v, 2),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": \"x\"\n"
            "}");
  // Empty containers and plain values contain no line break, whatever the indent.
  EXPECT_EQ(DumpIndent(Json::array(), 4), "[]");
  EXPECT_EQ(DumpIndent(Json(3), 4), "3");
}

TEST(Parse, Values) {
  struct Case {
    const char* name;
    std::string text;
    Json want;
  };
  // Whole numbers beyond 64 bits are read as doubles: 18446744073709551615 still fits uint64, and
  // one more does not. For repeated keys the last value wins even when they are apart: b, a, b, a,
  // a with values 1 to 5 leaves a as 5 and b as 3.
  const std::vector<Case> cases = {
      {"object", R"({"a": [1, 2.5, "x", null, true]})",
       Json::object({{"a", Json::array({1, 2.5, "x", nullptr, true})}})},
      {"unicode escape", R"("\u00e9\ud83d\ude00")", Json("\xc3\xa9\xf0\x9f\x98\x80")},
      {"big unsigned", "18446744073709551615", Json(18446744073709551615ull)},
      {"beyond uint64", "18446744073709551616", Json(18446744073709551616.0)},
      {"duplicate keys last wins", R"({"a":1,"a":2})", Json::object({{"a", 2}})},
      {"keys out of order", R"({"b":1,"a":{"z":1,"y":2},"c":3})",
       Json::object({{"a", {{"y", 2}, {"z", 1}}}, {"b", 1}, {"c", 3}})},
      {"repeated keys out of order keep the last", R"({"b":1,"a":2,"b":3,"a":4,"a":5})",
       Json::object({{"a", 5}, {"b", 3}})},
      {"invalid utf8 replaced", std::string("\"a\xff\""), Json("a\xef\xbf\xbd")},
      {"surrounding space", " \n 7 \t", Json(7)},
      {"escapes", R"("\"\\\/\b\f\n\r\t")", Json("\"\\/\b\f\n\r\t")},
      {"surrogate pair", R"("\ud83d\ude00")", Json("\xf0\x9f\x98\x80")},
      {"lone high surrogate", R"("a\ud800b")",
       Json("a\xef\xbf\xbd"
            "b")},
      {"lone low surrogate", R"("\udc00")", Json("\xef\xbf\xbd")},
      {"high then non-low", R"("\ud800\u0041")",
       Json("\xef\xbf\xbd"
            "A")},
      {"raw utf8", "\"\xe2\x82\xac\"", Json("\xe2\x82\xac")},
      {"truncated utf8", "\"\xe2\x82\"", Json("\xef\xbf\xbd\xef\xbf\xbd")},
      {"negative", "-12", Json(-12)},
      {"int64 min", "-9223372036854775808", Json(std::numeric_limits<int64_t>::min())},
      {"below int64", "-9223372036854775809", Json(-9223372036854775809.0)},
      {"negative zero", "-0", Json(0)},
      {"exponent", "1E+2", Json(100.0)},
      {"fraction", "-0.125", Json(-0.125)},
      {"underflow", "1e-400", Json(0.0)},
      {"nested empties", R"({"a":{},"b":[],"c":[{}]})",
       Json::object(
           {{"a", Json::object()}, {"b", Json::array()}, {"c", Json::array({Json::object()})}})},
  };
  for (const Case& c : cases) {
    Result<Json> got = Parse(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    // Json equality compares numbers across kinds, so an integer 2 equals 2.0. This checks the
    // value and not how it is stored.
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Parse, Errors) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_substr;
  };
  // Positions count from 1: in "{} x" the x is the fourth character, hence column 4. In "01" the 0
  // is already a complete value, so the error is about what follows it and not about the number.
  const std::vector<Case> cases = {
      {"empty", "", "unexpected end of input"},
      {"trailing garbage", "{} x", "line 1, column 4"},
      {"unterminated", R"({"a": )", "unexpected end of input"},
      {"bad literal", "[tru]", "invalid literal"},
      {"second line", "{\n\"a\" 1}", "line 2"},
      {"too deep", std::string(10001, '[') + std::string(10001, ']'), "max depth"},
      {"trailing comma", "[1,]", "looking for beginning of value"},
      {"trailing comma in object", R"({"a":1,})", "beginning of object key"},
      {"single quotes", "{'a':1}", "beginning of object key"},
      {"missing colon", R"({"a" 1})", "after object key"},
      {"control character", "\"a\nb\"", "invalid control character"},
      {"bad escape", R"("\x41")", "in string escape code"},
      {"bad unicode escape", R"("\u12G4")", "invalid \\u escape"},
      {"leading zero", "01", "after top-level value"},
      {"bare minus", "-", "invalid number"},
      {"dot without digits", "1.", "invalid number"},
      {"exponent without digits", "1e", "invalid number"},
      {"overflow", "1e400", "number out of range"},
      {"unterminated string", "\"abc", "unexpected end of input"},
      {"nan", "NaN", "looking for beginning of value"},
  };
  for (const Case& c : cases) {
    Result<Json> got = Parse(c.text);
    ASSERT_FALSE(got.ok()) << c.name;
    // Matches just a part of the message, so the wording around it can change without touching the
    // table.
    EXPECT_NE(got.error().text().find(c.want_substr), std::string::npos)
        << c.name << ": " << got.error().text();
    // The library's own exception text must not show through in the error callers see.
    EXPECT_EQ(got.error().text().find("json.exception"), std::string::npos) << c.name;
    // Callers can tell bad input from other failures by this kind, so a depth or range error must
    // carry it as well.
    EXPECT_TRUE(got.error().Is(core::ErrorKind::kInvalid)) << c.name;
  }
}

TEST(Parse, DeepButAllowed) {
  // Half of the 10000 levels that Parse accepts, because Dump recurses once per level and the text
  // is written back here too.
  std::string text = std::string(5000, '[') + std::string(5000, ']');
  Result<Json> got = Parse(text);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Dump(*got), text);
}

TEST(DumpParse, RoundTrip) {
  // Just texts already in Dump's form come back unchanged: sorted keys, no spaces, shortest
  // numbers. "1.0", for example, would return as "1". The last one is above int64 but within
  // uint64, and as a double it would lose its final digits.
  const std::vector<std::string> texts = {
      R"({"a":{"b":[1,-2,0.25,1e+21,1e-7,"s",null,false]},"c":""})",
      R"(["\u0000","\"\\",{"":{}}])",
      R"(12345678901234567890)",
  };
  for (const std::string& t : texts) {
    Result<Json> got = Parse(t);
    ASSERT_TRUE(got.ok()) << t;
    EXPECT_EQ(Dump(*got), t);
  }
}

}  // namespace
}  // namespace platform::json

namespace platform::json {
namespace {

TEST(DumpOptions, GoMarshalForms) {
  Json v = Json::object({{"html", "<a href=\"x\">&</a>"}, {"list", Json::array({1.0, "x"})}});
  struct Case {
    const char* name;
    const char* indent;  // nullptr: compact
    bool escape_html;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"compact", nullptr, false, R"({"html":"<a href=\"x\">&</a>","list":[1,"x"]})"},
      {"escape html", nullptr, true,
       R"({"html":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","list":[1,"x"]})"},
      {"tab indent", "\t", false,
       "{\n\t\"html\": \"<a href=\\\"x\\\">&</a>\",\n\t\"list\": [\n\t\t1,\n\t\t\"x\"\n\t]\n}"},
      {"empty indent", "", false,
       "{\n\"html\": \"<a href=\\\"x\\\">&</a>\",\n\"list\": [\n1,\n\"x\"\n]\n}"},
  };
  for (const Case& c : cases) {
    DumpOptions opts;
    // The indent is left unset for nullptr, which selects the compact form. An empty string does
    // set it, and then lines break without indentation and a space still follows the colon.
    if (c.indent != nullptr) opts.indent = c.indent;
    opts.escape_html = c.escape_html;
    EXPECT_EQ(Dump(v, opts), c.want) << c.name;
  }
}

TEST(AppendQuoted, EscapesLikeDump) {
  // Starts with text in the string to show that AppendQuoted adds to it and doesn't replace it.
  std::string out = "msg=";
  AppendQuoted(out, "a\"b\n<\xff>");
  EXPECT_EQ(out, R"(msg="a\"b\n<\ufffd>")");
  out.clear();
  // The same characters with escape_html set; without it, < and > passed through unchanged above.
  AppendQuoted(out, "<&>", true);
  EXPECT_EQ(out, R"("\u003c\u0026\u003e")");
}

TEST(ParseOrdered, KeepsKeyOrderAndNumberKinds) {
  // "z" is given twice, and must keep its first place with its last value, 4.
  Result<OrderedJson> got = ParseOrdered(R"({"z":1,"a":{"y":2.0,"b":[3]},"m":"s","z":4})");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(DumpOrdered(*got), R"({"z":4,"a":{"y":2,"b":[3]},"m":"s"})");
  EXPECT_TRUE((*got)["z"].is_number_integer());
  // The text can't show this, since 2.0 is written as "2", so the kind is checked on the value.
  EXPECT_TRUE((*got)["a"]["y"].is_number_float());
  DumpOptions indent;
  indent.indent = "  ";
  EXPECT_EQ(DumpOrdered(OrderedJson::parse(R"({"b":1,"a":[]})"), indent),
            "{\n  \"b\": 1,\n  \"a\": []\n}");
  Result<OrderedJson> bad = ParseOrdered(R"({"a":})");
  ASSERT_FALSE(bad.ok());
  // Column 6 is the closing brace, the first character that can't start a value: the five before
  // it are the opening brace, the quoted key and the colon.
  EXPECT_NE(bad.error().text().find("line 1, column 6"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace platform::json
