/*
 * Checks the scalar rules with tables of input and expected result, one loop per table, so a new
 * spelling needs one more row. ResolvePlain and ResolveTagged are compared by JSON type as well as
 * by value, since the type is what the rules decide. Refused input has its own cases: tag
 * mismatches are matched by their error text, while unsupported keys need only fail. The tests
 * share no state and need no set order.
 */
#include "platform/yaml/resolve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace platform::yaml {
namespace {

using core::Result;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows that look alike often mark a boundary: "0123" is octal 83 but "08" is the float 8.0, and
// "1e-400" is zero while "1e400" stays text.
TEST(ResolvePlain, Table) {
  struct Case {
    const char* text;
    Json want;
  };
  // The JSON type of the expected value matters: 1000 demands an integer and 1000.0 a float.
  // Numbers above the int64 range are wrapped with a ull literal to make them unsigned.
  const std::vector<Case> cases = {
      // Booleans, YAML 1.1 spellings.
      {"y", true},
      {"Y", true},
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"on", true},
      {"On", true},
      {"ON", true},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"n", false},
      {"N", false},
      {"no", false},
      {"No", false},
      {"NO", false},
      {"off", false},
      {"Off", false},
      {"OFF", false},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      // Near misses stay text.
      {"yEs", "yEs"},
      {"tRue", "tRue"},
      {"nil", "nil"},
      {"none", "none"},
      {"oN", "oN"},
      // Nulls.
      {"", nullptr},
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"nULL", "nULL"},
      // Integers.
      {"0", 0},
      {"7", 7},
      {"-7", -7},
      {"+7", 7},
      {"1_000", 1000},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"+0x10", 16},
      {"0o14", 12},
      {"0O14", 12},
      {"0123", 83},
      {"00", 0},
      {"0b101", 5},
      {"-0b101", -5},
      {"0b1_0", 2},
      {"0x_1F", 31},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", Json(9223372036854775808ull)},
      {"18446744073709551615", Json(18446744073709551615ull)},
      {"0xFFFFFFFFFFFFFFFF", Json(18446744073709551615ull)},
      // Floats.
      {"1.0", 1.0},
      {"1.5", 1.5},
      {"-0.5", -0.5},
      {"+.5", 0.5},
      {".5", 0.5},
      {"1.", 1.0},
      {"1e3", 1000.0},
      {"1E3", 1000.0},
      {"1.5e-3", 0.0015},
      {"-1e+2", -100.0},
      {".5e1", 5.0},
      {"1_0.5", 10.5},
      {"08", 8.0},
      {"09.5", 9.5},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"+18446744073709551616", 18446744073709551616.0},
      {"1e-400", 0.0},
      {".inf", kInf},
      {".Inf", kInf},
      {".INF", kInf},
      {"+.inf", kInf},
      {"-.inf", -kInf},
      {"-.INF", -kInf},
      // Text: dates, versions, odd numbers.
      {"2001-12-14", "2001-12-14"},
      {"1.2.3", "1.2.3"},
      {"0x", "0x"},
      {"0xG", "0xG"},
      {"1e", "1e"},
      {"e3", "e3"},
      {".", "."},
      {"-", "-"},
      {"+", "+"},
      {"._5", "._5"},
      {"1e400", "1e400"},
      {"1:20", "1:20"},
      {"0o", "0o"},
      {"0b2", "0b2"},
      {"_1", "_1"},
      {"-.nan", "-.nan"},
      {".5_0", ".5_0"},
      {"12abc", "12abc"},
      {"v1", "v1"},
      {"<<", "<<"},
      {"hello world", "hello world"},
      {"0x1p3", "0x1p3"},
  };
  for (const Case& c : cases) {
    Json got = ResolvePlain(c.text);
    // The type is checked apart from the value, so that an integer 1 cannot pass where the float
    // 1.0 is wanted. The message shows the input and what it became.
    EXPECT_EQ(got.type(), c.want.type()) << c.text << " -> " << got.dump();
    EXPECT_EQ(got, c.want) << c.text << " -> " << got.dump();
  }
}

// NaN is unequal to itself, so these spellings cannot be rows of the table above, which compares
// with EXPECT_EQ.
TEST(ResolvePlain, NaN) {
  for (const char* text : {".nan", ".NaN", ".NAN"}) {
    Json got = ResolvePlain(text);
    // Stops here on a wrong type, because get<double>() below needs a number.
    ASSERT_TRUE(got.is_number_float()) << text;
    EXPECT_TRUE(std::isnan(got.get<double>())) << text;
  }
}

// False means the text would change its type when read back, or could do so in an older reader.
// "1:20" is false although ResolvePlain keeps it as text, while "1:70" is true because 70 is no
// valid base 60 group.
TEST(ReadsAsString, Table) {
  struct Case {
    const char* text;
    bool want;
  };
  // "12345-01-01" has five year digits and so is no date, whereas "2001-1-2 3:04:05" is one with
  // single-digit month, day and hour.
  const std::vector<Case> cases = {
      {"nginx", true},
      {"yes", false},
      {"1", false},
      {"", false},
      {"~", false},
      {"1.0", false},
      {"1_000", false},
      {"0755", false},
      {"1:20", false},
      {"-1:20:30.5", false},
      {"1:70", true},
      {"2001-12-14", false},
      {"2001-12-14T21:59:43.10-05:00", false},
      {"2001-1-2 3:04:05", false},
      {"12345-01-01", true},
      {"<<", false},
      {"=", false},
      {"v1.2.3", true},
      {"a:b", true},
      {".inf", false},
      {"1e3", false},
      {"0x1F", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadsAsString(c.text), c.want) << c.text;
  }
}

TEST(ResolveTagged, Table) {
  // Tags are given in the full form, since ResolveTagged looks for this prefix and treats other
  // tags as unknown.
  const std::string t = "tag:yaml.org,2002:";
  struct Case {
    std::string tag;
    const char* text;
    Json want;
  };
  // The same text gives different results by tag: "1" is text under str, 1.0 under float, and text
  // again under the unknown "!custom". The binary row has a line break inside its base64 data.
  const std::vector<Case> cases = {
      {t + "str", "1", "1"},
      {t + "str", "yes", "yes"},
      {t + "str", "", ""},
      {t + "int", "0x10", 16},
      {t + "int", "42", 42},
      {t + "float", "1", 1.0},
      {t + "float", "2.5", 2.5},
      {t + "bool", "yes", true},
      {t + "bool", "false", false},
      {t + "null", "~", nullptr},
      {t + "null", "", nullptr},
      {t + "binary", "aGVs\nbG8=", "hello"},
      {t + "timestamp", "2001-12-14", "2001-12-14"},
      {t + "map", "x", "x"},
      {"!custom", "1", "1"},
  };
  for (const Case& c : cases) {
    Result<Json> got = ResolveTagged(c.tag, c.text);
    // The result is dereferenced below, so a failure must end the test here.
    ASSERT_TRUE(got.ok()) << c.tag << " " << c.text << ": " << got.error().text();
    EXPECT_EQ(got->type(), c.want.type()) << c.tag << " " << c.text;
    EXPECT_EQ(*got, c.want) << c.tag << " " << c.text;
  }
}

// The error names the type that was found and the type that was asked for. "1.5" under int is
// refused rather than cut to 1.
TEST(ResolveTagged, Mismatches) {
  const std::string t = "tag:yaml.org,2002:";
  struct Case {
    std::string tag;
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {t + "int", "abc", "cannot decode !!str as a !!int"},
      {t + "int", "1.5", "cannot decode !!float as a !!int"},
      {t + "bool", "1", "cannot decode !!int as a !!bool"},
      {t + "null", "x", "cannot decode !!str as a !!null"},
      {t + "float", "true", "cannot decode !!bool as a !!float"},
      {t + "binary", "a$b", "invalid base64"},
      {t + "timestamp", "soon", "cannot decode !!str as a !!timestamp"},
  };
  for (const Case& c : cases) {
    Result<Json> got = ResolveTagged(c.tag, c.text);
    ASSERT_FALSE(got.ok()) << c.tag << " " << c.text;
    // Looks for a part of the message, so text around it may change without breaking the test.
    EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
  }
}

TEST(KeyString, Table) {
  struct Case {
    Json key;
    const char* want;
  };
  // Pairs of rows stand on both sides of a change of layout: 123456 is written out but 1e6 becomes
  // "1e+06", and 0.0001 is written out but 1e-5 becomes "1e-05". A whole float such as 1000.0
  // loses its point.
  const std::vector<Case> cases = {
      {"name", "name"},     {true, "true"},
      {false, "false"},     {1, "1"},
      {-20, "-20"},         {Json(18446744073709551615ull), "18446744073709551615"},
      {1.5, "1.5"},         {1000.0, "1000"},
      {0.1, "0.1"},         {1e6, "1e+06"},
      {123456.0, "123456"}, {1e-5, "1e-05"},
      {0.0001, "0.0001"},   {kInf, ".inf"},
      {-kInf, "-.inf"},     {std::nan(""), ".nan"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = KeyString(c.key);
    ASSERT_TRUE(got.ok()) << c.key.dump();
    EXPECT_EQ(*got, c.want) << c.key.dump();
  }
  // A null key and a mapping as a key have no text form and must give an error, not an empty
  // string.
  EXPECT_FALSE(KeyString(Json()).ok());
  EXPECT_FALSE(KeyString(Json::object()).ok());
}

}  // namespace
}  // namespace platform::yaml
