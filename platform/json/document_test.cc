/*
 * Holds Document and its views to the behaviour of Json, with Parse and Dump as the reference: a
 * text is read both ways, then the values, the text written back and the error texts are compared.
 * Another test starts from a Json built in code and goes through FromJson, where number kinds can
 * be checked that the written text doesn't show. The View tests read a parsed Document from its
 * root and pin down what an absent key or a value of another type gives. The Document stays in
 * scope for as long as its views are read.
 */
#include "platform/json/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::json {
namespace {

// Gives `depth` arrays, one inside the other, with the innermost empty: nested(2) is "[[]]". A
// depth of zero gives an empty string, which is not a JSON text.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every text reads as a Document exactly as it reads as Json: the same
// value, the same text out, the same error.
TEST(Document, ReadsAsParseDoes) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"null", "null"},
      {"booleans", "[true,false]"},
      {"small ints", "[0,1,-1,127,-128,300]"},
      {"int64 bounds", "[9223372036854775807,-9223372036854775808]"},
      {"uint64 beyond int64", "[9223372036854775808,18446744073709551615]"},
      {"beyond 64 bits reads as float", "[18446744073709551616,-9223372036854775809]"},
      {"floats", "[1.5,-0.25,0.1,1.0,-0.0,3.0e0]"},
      {"exponents", "[1e21,1E-7,2.5e+300,1e-400,-1e-400]"},
      {"escapes", R"(["a\"b\\c\/d\b\f\n\r\t","\u0041\u00e9\u4e2d","\ud83d\ude00","<&>"])"},
      {"unpaired surrogates", R"(["\ud800","\udc00x","\ud800\u0041"])"},
      {"control escapes out", "[\"\\u0001\\u001f\"]"},
      {"invalid utf-8",
       "[\"a\xff"
       "b\",\"\xc3\",\"\xe2\x82\",\"\xed\xa0\x80\"]"},
      {"valid utf-8", "[\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\"]"},
      {"line separators", "[\"\xe2\x80\xa8\xe2\x80\xa9\"]"},
      {"nested empties", R"({"a":{},"b":[],"c":[{},[[]],{"d":{}}],"":""})"},
      {"keys out of order", R"({"b":1,"a":2,"c":{"z":1,"y":[1,{"q":1,"p":2}]}})"},
      {"duplicate keys keep the last", R"({"a":1,"b":2,"a":3,"b":{"x":1},"c":0,"a":[5]})"},
      {"duplicate keys in order", R"({"a":1,"a":2})"},
      {"keys in byte order", R"({"b":1,"B":2,"a":3,"_":4,"é":5,"aa":6,"a\u0000":7})"},
      {"whitespace", " \t\r\n{ \"a\" : [ 1 , 2 ] } \n"},
      {"long string", "[\"" + std::string(20000, 'x') + "\"]"},
      {"long key", "{\"" + std::string(200, 'k') + "\":1,\"a\":2}"},
      {"long keys out of order",
       "{\"b\":1,\"" + std::string(300, 'a') + "\":[\"" + std::string(130, 'v') + "\"],\"a\":3}"},
      {"escaped keys compare decoded", R"({"b":1,"\u0061":2,"\u0062":3})"},
      {"deep", nested(500)},
  };
  for (const Case& c : cases) {
    auto want = Parse(c.text);
    // The ASSERTs leave the test at the first text that fails to read, because the lines below
    // dereference both results.
    ASSERT_TRUE(want.ok()) << c.name << ": " << want.error().text();
    auto doc = Document::Parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.name << ": " << doc.error().text();
    // Three routes must agree: the Document written as text, the Document turned into Json, and a
    // Document built from the Json. Json equality takes 1 and 1.0 as equal and Dump writes both as
    // "1", so number kinds need the separate test further down.
    EXPECT_EQ(Dump(*doc), Dump(*want)) << c.name;
    EXPECT_EQ(doc->ToJson(), *want) << c.name;
    EXPECT_EQ(Dump(Document::FromJson(*want)), Dump(*want)) << c.name;
  }
}

// The depth limit is Parse's; the deepest text is walked through views (the
// writers recurse, and an instrumented build's frames would not fit).
TEST(Document, ReadsTheDeepestTextParseReads) {
  auto doc = Document::Parse(nested(10000));
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  int depth = 0;
  for (View v = doc->root(); v.is_array(); ++depth) {
    // The empty innermost array hands on a default View, which is not an array and so ends the
    // loop after that array has been counted. For "[[]]" the root brings depth to 1, the inner
    // array to 2, and the loop stops.
    v = v.size() == 0 ? View() : *v.elements().begin();
  }
  EXPECT_EQ(depth, 10000);
  EXPECT_TRUE(Parse(nested(10000)).ok());
}

// nested(10001) is one level deeper than the text accepted in the test above, so the two tests
// together fix the limit at exactly 10000 for both readers.
TEST(Document, RefusesWhatParseRefuses) {
  const std::vector<std::string> texts = {
      "",         "[1,]",      "{\"a\"}",   "{\"a\":1,}", "{1:2}",      "[1 2]",       "01",
      "1.",       "-",         "1e",        "1e999",      "tru",        "nul",         "\"abc",
      "\"a\\x\"", "\"\\u12\"", "\"a\x01\"", "[1]x",       "{\"a\":1}}", nested(10001),
  };
  for (const std::string& text : texts) {
    auto want = Parse(text);
    ASSERT_FALSE(want.ok()) << text;
    auto doc = Document::Parse(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_EQ(doc.error().text(), want.error().text()) << text;
  }
}

TEST(Document, FromJsonKeepsNumberKindsAndBuiltValues) {
  Json v = Json::object();
  v["i"] = int64_t{-5};
  v["u"] = uint64_t{18446744073709551615u};
  v["f"] = 2.0;
  // The length is passed because construction from a plain C string would stop at the zero byte
  // and keep just "a". The size check of 3 below depends on it.
  v["s"] = std::string("a\0b", 3);
  v["o"] = Json::object();
  v["a"] = Json::array({nullptr, true, "x"});
  Document doc = Document::FromJson(v);
  EXPECT_EQ(doc.ToJson(), v);
  EXPECT_EQ(Dump(doc), Dump(v));
  // The kinds are asked for directly because 2.0 is written as "2" and compares equal to the
  // integer 2. The value -5 must be an integer without being unsigned.
  EXPECT_TRUE(doc.root()["i"].is_number_integer());
  EXPECT_FALSE(doc.root()["i"].is_number_unsigned());
  EXPECT_TRUE(doc.root()["u"].is_number_unsigned());
  EXPECT_TRUE(doc.root()["f"].is_number_float());
  EXPECT_EQ(doc.root()["s"].str().size(), 3u);
  EXPECT_LE(doc.bytes(), Dump(v).size() + 64);
}

TEST(Document, DefaultAndMovedFromAreNull) {
  Document empty;
  EXPECT_TRUE(empty.root().is_null());
  EXPECT_EQ(Dump(empty), "null");
  auto doc = Document::Parse(R"({"a":1})");
  ASSERT_TRUE(doc.ok());
  // The Result still holds the Document that was moved from, so its emptied state can be looked at
  // through `doc` afterwards.
  Document moved = std::move(*doc);
  EXPECT_EQ(Dump(moved), R"({"a":1})");
  EXPECT_EQ(doc->bytes(), 0u);  // NOLINT: a moved-from Document is null
  EXPECT_TRUE(doc->root().is_null());
}

TEST(View, Lookups) {
  auto doc = Document::Parse(
      R"({"s":"x","n":5,"neg":-3,"f":1.5,"b":true,"z":null,"a":[1,"two",{}],"o":{"k":"v"},
          "big":18446744073709551615})");
  ASSERT_TRUE(doc.ok());
  View root = doc->root();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.size(), 9u);

  struct Case {
    std::string key;
    bool present;
    Json::value_t type;
  };
  // The absent keys fall at different places among the sorted ones: "" and "0" come before "a",
  // "missing" lies between "f" and "n", and "zz" comes after "z".
  const std::vector<Case> cases = {
      {"s", true, Json::value_t::string},
      {"n", true, Json::value_t::number_unsigned},
      {"neg", true, Json::value_t::number_integer},
      {"f", true, Json::value_t::number_float},
      {"b", true, Json::value_t::boolean},
      {"z", true, Json::value_t::null},
      {"a", true, Json::value_t::array},
      {"o", true, Json::value_t::object},
      {"missing", false, Json::value_t::null},
      {"", false, Json::value_t::null},
      {"zz", false, Json::value_t::null},
      {"0", false, Json::value_t::null},
  };
  for (const Case& c : cases) {
    // find tells an absent key from a null value: its View is valid for "z" and invalid for
    // "missing". operator[] gives a valid null View for both, so callers that care about the
    // difference need find.
    EXPECT_EQ(root.find(c.key).valid(), c.present) << c.key;
    EXPECT_EQ(static_cast<bool>(root.find(c.key)), c.present) << c.key;
    EXPECT_TRUE(root[c.key].valid()) << c.key;
    EXPECT_EQ(root[c.key].type(), c.type) << c.key;
  }

  EXPECT_EQ(root["s"].str(), "x");
  EXPECT_EQ(root["n"].int64(), 5);
  EXPECT_EQ(root["neg"].int64(), -3);
  EXPECT_EQ(root["big"].uint64(), 18446744073709551615u);
  EXPECT_DOUBLE_EQ(root["f"].number(), 1.5);
  EXPECT_DOUBLE_EQ(root["n"].number(), 5.0);
  EXPECT_TRUE(root["b"].boolean());
  EXPECT_EQ(root["o"]["k"].str(), "v");

  // Other types read as their zero value.
  EXPECT_EQ(root["n"].str(), "");
  EXPECT_EQ(root["s"].int64(), 0);
  EXPECT_FALSE(root["s"].boolean());
  EXPECT_EQ(root["s"].size(), 0u);
  EXPECT_FALSE(root["s"].find("x").valid());
  EXPECT_FALSE(root["a"].find("x").valid());
  // The first lookup gives null and a lookup on null gives null again, so a chain over absent keys
  // needs no check between its steps.
  EXPECT_TRUE(root["missing"]["deeper"].is_null());
  // A value of the wrong kind gives an empty range, so a loop over it runs zero times.
  EXPECT_EQ(root["s"].elements().begin(), root["s"].elements().end());
  EXPECT_EQ(root["a"].members().begin(), root["a"].members().end());

  std::vector<std::string> elements;
  for (View e : root["a"].elements()) elements.push_back(Dump(e.ToJson()));
  EXPECT_EQ(elements, (std::vector<std::string>{"1", "\"two\"", "{}"}));

  std::vector<std::string> keys;
  for (auto [key, value] : root.members()) {
    keys.emplace_back(key);
    EXPECT_TRUE(value.valid());
  }
  // Members come in byte order of their keys, not in text order: "s" is first in the text and
  // eighth here.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "big", "f", "n", "neg", "o", "s", "z"}));
}

// The Json results serve as the reference, and the Fields test in json_test.cc pins those to
// literal values for the same text. No field holds 7 or "-", so a returned default can't be
// mistaken for a field's value.
TEST(View, FieldsReadAsTheJsonFieldsDo) {
  const std::string text =
      R"({"s":"x","n":5,"b":true,"a":[1],"big":18446744073709551615,"neg":-3,"f":1.5})";
  auto doc = Document::Parse(text);
  ASSERT_TRUE(doc.ok());
  const Json obj = *Parse(text);
  for (const std::string key : {"s", "n", "b", "a", "big", "neg", "f", "missing"}) {
    EXPECT_EQ(StringField(doc->root(), key, "-"), StringField(obj, key, "-")) << key;
    EXPECT_EQ(BoolField(doc->root(), key), BoolField(obj, key)) << key;
    EXPECT_EQ(IntField(doc->root(), key, 7), IntField(obj, key, 7)) << key;
  }
  auto list = Document::Parse("[1]");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(StringField(list->root(), "s", "d"), "d");
}

}  // namespace
}  // namespace platform::json
