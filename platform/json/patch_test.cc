/*
 * Checks merge patches, JSON patches and pointer escaping through the public functions, mostly
 * with tables of JSON texts. Each text goes through J into a Json, the function under test runs on
 * it, and the result is compared as a value, so spacing in the texts does not matter. Success and
 * failure of JSON patches have separate tables, because a failure is judged by a part of its
 * message and by its kind. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"

namespace platform::json {
namespace {

// A text that does not parse marks the test as failed but does not stop it: the caller goes on
// with a null Json. A typing error in a table therefore shows up with the text and the parse
// error.
Json J(const char* text) {
  Result<Json> v = Parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().text();
  return v.ok() ? *v : Json();
}

// Each case is checked both ways: the patch has to be the expected one, and applying it to `from`
// has to give `to` again.
TEST(MergePatch, CreateAndApply) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    // The smallest patch expected, with unchanged members left out; "{}" means that nothing
    // differs.
    const char* want_patch;
  };
  // The cases cover a changed, removed and added key, recursion into nested objects, and the pairs
  // where one side is no object and the value is replaced whole. In "nested", x is equal and left
  // out, y is gone and becomes null, and z is new.
  const std::vector<Case> cases = {
      {"identical", R"({"a":1})", R"({"a":1})", "{}"},
      {"changed scalar", R"({"a":1,"b":"x"})", R"({"a":2,"b":"x"})", R"({"a":2})"},
      {"removed key", R"({"a":1,"b":2})", R"({"a":1})", R"({"b":null})"},
      {"added key", R"({"a":1})", R"({"a":1,"c":{"d":true}})", R"({"c":{"d":true}})"},
      {"nested", R"({"m":{"x":1,"y":2}})", R"({"m":{"x":1,"z":3}})", R"({"m":{"y":null,"z":3}})"},
      {"array replaced whole", R"({"l":[1,2,3]})", R"({"l":[1,3]})", R"({"l":[1,3]})"},
      {"object to scalar", R"({"o":{"a":1}})", R"({"o":"s"})", R"({"o":"s"})"},
      {"scalar to object", R"({"o":5})", R"({"o":{"a":1}})", R"({"o":{"a":1}})"},
      {"int equals float", R"({"n":1})", R"({"n":1.0})", "{}"},
      {"non-object target", R"([1])", R"({"a":1})", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    Json from = J(c.from), to = J(c.to);
    Json patch = CreateMergePatch(from, to);
    // Both sides are Json values, and Dump only serves the failure message.
    EXPECT_EQ(patch, J(c.want_patch)) << c.name << ": " << Dump(patch);
    // Numbers compare by value here, so "int equals float" holds although the empty patch leaves 1
    // where `to` has 1.0.
    EXPECT_EQ(ApplyMergePatch(from, patch), to) << c.name;
  }
}

// The examples of RFC 7386, appendix A.
TEST(MergePatch, ApplyRfcExamples) {
  // There is no `from` and `to` pair here, since some patches hold nulls for keys the target
  // lacks, which CreateMergePatch would not produce.
  struct Case {
    const char* target;
    const char* patch;
    const char* want;
  };
  // Besides plain sets and removals, these pin down that a patch that is no object replaces the
  // target, that a null already in the target survives when the patch does not name it, and that
  // nulls nested under a new key vanish.
  const std::vector<Case> cases = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"a":"foo"})", "null", "null"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {"{}", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
  };
  for (const Case& c : cases) {
    // The table entries have no names, so a failure prints the target and the patch instead.
    EXPECT_EQ(ApplyMergePatch(J(c.target), J(c.patch)), J(c.want)) << c.target << " + " << c.patch;
  }
}

// Patches that have to succeed, each applied to a fresh document.
TEST(JsonPatch, Apply) {
  struct Case {
    const char* name;
    const char* doc;
    const char* patch;
    const char* want;
  };
  // Several cases guard a boundary: index 1 in a list of one element appends just as "-" does, "/"
  // names the empty key and not the root, and "0" is a key when the parent is an object. "escape
  // order" needs "~01" to decode to the key "~1"; decoding it to "/" would find no key. "sequence"
  // passes only if each operation sees the result of the one before.
  const std::vector<Case> cases = {
      {"add key", R"({"a":1})", R"([{"op":"add","path":"/b","value":[2]}])", R"({"a":1,"b":[2]})"},
      {"add replaces key", R"({"a":1})", R"([{"op":"add","path":"/a","value":2}])", R"({"a":2})"},
      {"add null value", R"({})", R"([{"op":"add","path":"/a","value":null}])", R"({"a":null})"},
      {"add insert", R"({"l":[1,3]})", R"([{"op":"add","path":"/l/1","value":2}])",
       R"({"l":[1,2,3]})"},
      {"add at end index", R"({"l":[1]})", R"([{"op":"add","path":"/l/1","value":2}])",
       R"({"l":[1,2]})"},
      {"add dash appends", R"({"l":[1]})", R"([{"op":"add","path":"/l/-","value":2}])",
       R"({"l":[1,2]})"},
      {"add root", R"({"a":1})", R"([{"op":"add","path":"","value":[1]}])", "[1]"},
      {"remove key", R"({"a":1,"b":2})", R"([{"op":"remove","path":"/a"}])", R"({"b":2})"},
      {"remove element", R"([1,2,3])", R"([{"op":"remove","path":"/1"}])", "[1,3]"},
      {"replace", R"({"a":{"b":1}})", R"([{"op":"replace","path":"/a/b","value":"x"}])",
       R"({"a":{"b":"x"}})"},
      {"replace root", R"({"a":1})", R"([{"op":"replace","path":"","value":2}])", "2"},
      {"move", R"({"a":{"b":1},"c":[]})", R"([{"op":"move","from":"/a/b","path":"/c/0"}])",
       R"({"a":{},"c":[1]})"},
      {"move onto itself", R"({"a":1})", R"([{"op":"move","from":"/a","path":"/a"}])",
       R"({"a":1})"},
      {"move within array", R"([1,2,3])", R"([{"op":"move","from":"/0","path":"/-"}])", "[2,3,1]"},
      {"copy", R"({"a":{"b":[1]}})", R"([{"op":"copy","from":"/a","path":"/c"}])",
       R"({"a":{"b":[1]},"c":{"b":[1]}})"},
      {"test passes", R"({"a":[1,{"b":2}]})",
       R"([{"op":"test","path":"/a","value":[1,{"b":2.0}]}])", R"({"a":[1,{"b":2}]})"},
      {"escaped tokens", R"({"a/b":{"c~d":1}})",
       R"([{"op":"replace","path":"/a~1b/c~0d","value":2}])", R"({"a/b":{"c~d":2}})"},
      {"escape order", R"({"~1":1})", R"([{"op":"remove","path":"/~01"}])", "{}"},
      {"empty key", R"({"":1})", R"([{"op":"replace","path":"/","value":2}])", R"({"":2})"},
      {"numeric object key", R"({"0":1})", R"([{"op":"replace","path":"/0","value":2}])",
       R"({"0":2})"},
      {"sequence", R"({})",
       R"([{"op":"add","path":"/m","value":{}},{"op":"add","path":"/m/k","value":1},
           {"op":"test","path":"/m/k","value":1}])",
       R"({"m":{"k":1}})"},
      {"empty patch", R"({"a":1})", "[]", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    Result<Json> got = ApplyJsonPatch(J(c.doc), J(c.patch));
    // ASSERT, not EXPECT, because the next line dereferences the result, which holds no value
    // after an error.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, J(c.want)) << c.name << ": " << Dump(*got);
  }
}

// Patches that have to fail, each for the reason its message names.
TEST(JsonPatch, Errors) {
  struct Case {
    const char* name;
    const char* doc;
    const char* patch;
    // Only a part of the message, so the wording around it can change without breaking the case.
    const char* want_substr;
  };
  // Where a check could be hidden by an earlier one, the case gets past that first: "bad escape"
  // has a valid leading slash, and "into scalar" has a parent that exists but cannot hold members.
  // "second op" removes the same key twice, so the first removal succeeds and the error has to
  // count from zero and name operation 1.
  const std::vector<Case> cases = {
      {"not a list", "{}", R"({"op":"add"})", "must be a list"},
      {"unknown op", "{}", R"([{"op":"frob","path":"/a"}])", "unknown operation \"frob\""},
      {"missing op", "{}", R"([{"path":"/a"}])", "missing \"op\""},
      {"missing path", "{}", R"([{"op":"remove"}])", "missing \"path\""},
      {"missing value", "{}", R"([{"op":"add","path":"/a"}])", "missing \"value\""},
      {"bad pointer", "{}", R"([{"op":"add","path":"a","value":1}])", "invalid JSON pointer"},
      {"bad escape", R"({"a":1})", R"([{"op":"remove","path":"/~2"}])", "invalid escape"},
      {"missing parent", "{}", R"([{"op":"add","path":"/a/b","value":1}])", "missing parent"},
      {"remove missing", R"({"a":1})", R"([{"op":"remove","path":"/b"}])", "missing key \"b\""},
      {"remove root", R"({"a":1})", R"([{"op":"remove","path":""}])", "whole document"},
      {"index past end", "[1]", R"([{"op":"add","path":"/2","value":1}])", "out of bounds"},
      {"leading zero", "[1,2]", R"([{"op":"remove","path":"/01"}])", "invalid array index"},
      {"negative index", "[1,2]", R"([{"op":"remove","path":"/-1"}])", "invalid array index"},
      {"dash on remove", "[1]", R"([{"op":"remove","path":"/-"}])", "refers to no element"},
      {"replace missing", R"({"a":1})", R"([{"op":"replace","path":"/b","value":1}])",
       "missing value"},
      {"test fails", R"({"a":1})", R"([{"op":"test","path":"/a","value":"1"}])", "testing value"},
      {"test missing", R"({})", R"([{"op":"test","path":"/a","value":1}])", "missing value"},
      {"move into child", R"({"a":{}})", R"([{"op":"move","from":"/a","path":"/a/b"}])",
       "into itself"},
      {"copy missing", R"({})", R"([{"op":"copy","from":"/x","path":"/y"}])", "missing value"},
      {"into scalar", R"({"a":1})", R"([{"op":"add","path":"/a/b","value":1}])",
       "neither an object nor an array"},
      {"second op", R"({"a":1})", R"([{"op":"remove","path":"/a"},{"op":"remove","path":"/a"}])",
       "operation 1 (remove \"/a\")"},
  };
  for (const Case& c : cases) {
    Json doc = J(c.doc);
    Result<Json> got = ApplyJsonPatch(doc, J(c.patch));
    // The error is read below, so a patch that wrongly succeeds has to end the test here.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().text().find(c.want_substr), std::string::npos)
        << c.name << ": " << got.error().text();
    // The kind has to survive the wrapping that adds the operation's number and path.
    EXPECT_TRUE(got.error().Is(core::ErrorKind::kInvalid)) << c.name;
  }
}

// A failed "test" is the case to watch, as it has both the expected and the current value at hand.
// This one fails because the key is missing, and the expected value must still not reach the
// message.
TEST(JsonPatch, ValuesStayOutOfErrors) {
  Result<Json> got = ApplyJsonPatch(
      J(R"({"data":{}})"), J(R"([{"op":"test","path":"/data/password","value":"hunter2"}])"));
  ASSERT_FALSE(got.ok());
  // npos means the value occurs nowhere in the text; on failure the full message is printed.
  EXPECT_EQ(got.error().text().find("hunter2"), std::string::npos) << got.error().text();
}

// Checks each pair in both directions, so the two functions have to stay inverse to each other.
TEST(PointerToken, EscapeUnescape) {
  struct Case {
    const char* raw;
    const char* escaped;
  };
  // "~/" and "/~1" hold both special characters and break if the replacements are done in the
  // wrong order: "/~1" has to become "~1~01", where the second '~' comes from the input and the
  // first from the slash.
  const std::vector<Case> cases = {
      {"plain", "plain"}, {"a/b", "a~1b"}, {"m~n", "m~0n"},
      {"~/", "~0~1"},     {"", ""},        {"/~1", "~1~01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapePointerToken(c.raw), c.escaped) << c.raw;
    Result<std::string> back = UnescapePointerToken(c.escaped);
    // Stops before the dereference below if the escaped form is refused.
    ASSERT_TRUE(back.ok()) << c.escaped;
    EXPECT_EQ(*back, c.raw);
  }
  // A '~' counts as an escape only before 0 or 1: at the end of the token or before another
  // character it is an error, not a literal.
  EXPECT_FALSE(UnescapePointerToken("a~").ok());
  EXPECT_FALSE(UnescapePointerToken("a~x").ok());
}

}  // namespace
}  // namespace platform::json
