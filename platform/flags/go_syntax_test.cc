/*
 * Runs the parsers, the formatter and the CSV functions over tables of named cases. In the parsing
 * tables an empty error text means success and the result is compared; otherwise the full error
 * text must match, so a change in wording fails the test. The writer is tested by reading its
 * output back. SCOPED_TRACE adds the case name to failures in the parsing loops.
 */
#include "platform/flags/go_syntax.h"

#include <gtest/gtest.h>

#include <cmath>

namespace platform::flags {
namespace {

// Shared by the signed and unsigned tests. `want` is ignored when `error` is set.
struct IntCase {
  std::string name;
  std::string input;
  int bits;
  int64_t want;
  std::string error;  // empty: success
};

TEST(GoSyntax, ParseGoInt) {
  // The 32-bit rows sit on both sides of the limit: magnitude 2147483648 is allowed with a minus
  // sign and refused without one. "huge" does not fit in 64 bits, so it fails in the digit loop
  // before the signed limits are looked at.
  const std::vector<IntCase> cases = {
      {"decimal", "300", 64, 300, ""},
      {"negative", "-42", 64, -42, ""},
      {"plus", "+7", 64, 7, ""},
      {"hex", "0x1F", 64, 31, ""},
      {"octal_prefix", "0o17", 64, 15, ""},
      {"octal_leading_zero", "017", 64, 15, ""},
      {"binary", "0b101", 64, 5, ""},
      {"underscores", "1_000", 64, 1000, ""},
      {"zero", "0", 64, 0, ""},
      {"min32", "-2147483648", 32, -2147483648LL, ""},
      {"max32_plus_one", "2147483648", 32, 0,
       "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"empty", "", 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"letters", "abc", 64, 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"bad_octal", "08", 64, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"bad_underscore", "1__0", 64, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"trailing_underscore", "10_", 64, 0, "strconv.ParseInt: parsing \"10_\": invalid syntax"},
      {"huge", "99999999999999999999", 64, 0,
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"space", " 1", 64, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseGoInt(c.input, c.bits);
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test function, so later rows do not run; a failed EXPECT
      // lets the loop go on.
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(GoSyntax, ParseGoUint8) {
  // 255 is the largest 8-bit value, given in decimal and as 0xff (15 * 16 + 15). Both signs are
  // syntax errors, since the unsigned parser treats them as non-digits.
  const std::vector<IntCase> cases = {
      {"max", "255", 8, 255, ""},
      {"hex", "0xff", 8, 255, ""},
      {"over", "256", 8, 0, "strconv.ParseUint: parsing \"256\": value out of range"},
      {"negative", "-1", 8, 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"plus", "+1", 8, 0, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"fraction", "1.5", 8, 0, "strconv.ParseUint: parsing \"1.5\": invalid syntax"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseGoUint(c.input, c.bits);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      // The cast matches the signed type of `want`; the values here are small enough not to
      // change.
      EXPECT_EQ(static_cast<int64_t>(*got), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(GoSyntax, ParseGoFloat32) {
  struct Case {
    std::string name;
    std::string input;
    float want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"integer", "50", 50.0f, ""},
      {"fraction", "0.25", 0.25f, ""},
      {"leading_dot", ".5", 0.5f, ""},
      {"exponent", "1e3", 1000.0f, ""},
      {"signed", "-2.5", -2.5f, ""},
      {"hex", "0x1p-2", 0.25f, ""},
      {"underflow_is_zero", "1e-60", 0.0f, ""},
      {"overflow", "1e39", 0, "strconv.ParseFloat: parsing \"1e39\": value out of range"},
      {"letters", "fast", 0, "strconv.ParseFloat: parsing \"fast\": invalid syntax"},
      {"empty", "", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"dangling_exponent", "1e", 0, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseGoFloat32(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      // Exact comparison works because the expected values, such as 0.25 and -2.5, have exact
      // binary forms. A new row with 0.1 needs the float literal 0.1f, not a double.
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // Covers the sign and the mixed-case spelling together, since names are matched without regard
  // to case.
  auto inf = ParseGoFloat32("-Inf");
  ASSERT_TRUE(inf.ok());
  EXPECT_TRUE(std::isinf(*inf) && *inf < 0);
}

TEST(GoSyntax, FormatGoFloat32) {
  // The rows bracket both switches to exponent form: 100000 against 1e6, and 0.0001 against
  // 0.00001.
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0f, "0"},           {50.0f, "50"},         {0.5f, "0.5"},
      {100000.0f, "100000"}, {1e6f, "1e+06"},       {1234567.0f, "1.234567e+06"},
      {0.0001f, "0.0001"},   {0.00001f, "1e-05"},   {-2.5f, "-2.5"},
      {0.1f, "0.1"},         {3.14159f, "3.14159"},
  };
  // There is no SCOPED_TRACE here, so the expected text is streamed to identify the row.
  for (const auto& [f, want] : cases) EXPECT_EQ(FormatGoFloat32(f), want) << want;
  EXPECT_EQ(FormatGoFloat32(std::numeric_limits<float>::infinity()), "+Inf");
}

TEST(GoSyntax, ReadCSVRecord) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> want;
    std::string error;
  };
  // Error columns are byte positions counted from 1. A bare quote is reported where it stands, so
  // "x,a\"b" gives 4. An unterminated field is reported one past the last character, so four
  // characters give 5. Text after a closing quote is reported at that quote.
  const std::vector<Case> cases = {
      {"plain", "a,b,c", {"a", "b", "c"}, ""},
      {"single", "a", {"a"}, ""},
      {"empty_fields", "a,,b,", {"a", "", "b", ""}, ""},
      {"quoted_comma", "\"a,b\",c", {"a,b", "c"}, ""},
      {"doubled_quote", "\"say \"\"hi\"\"\"", {"say \"hi\""}, ""},
      {"spaces_kept", " a, b", {" a", " b"}, ""},
      {"first_record_only", "a,b\nc", {"a", "b"}, ""},
      {"bare_quote", "a\"b", {}, "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"bare_quote_second_field",
       "x,a\"b",
       {},
       "parse error on line 1, column 4: bare \" in non-quoted-field"},
      {"unterminated",
       "\"abc",
       {},
       "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"text_after_quote",
       "\"a\"b",
       {},
       "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadCSVRecord(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      // Compares the whole vector, so a missing or extra empty field also fails.
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(GoSyntax, WriteCSVRecordRoundTrips) {
  // The rows cover the reasons for quoting: a comma, a quote, a leading space and a newline.
  // Unquoted, the newline would end the record when it is read back.
  const std::vector<std::vector<std::string>> cases = {
      {"a", "b"}, {"a,b", "c"}, {"say \"hi\""}, {" lead", "x"}, {""}, {"multi\nline"},
  };
  for (const auto& fields : cases) {
    std::string written = WriteCSVRecord(fields);
    auto back = ReadCSVRecord(written);
    ASSERT_TRUE(back.ok()) << written;
    // A single empty field is written as nothing at all, so this row checks the written text
    // instead of the fields read back.
    if (fields == std::vector<std::string>{""}) {
      EXPECT_EQ(written, "");
      continue;
    }
    EXPECT_EQ(*back, fields) << written;
  }
  // Pins the exact output: a writer that quoted every field would still pass the round trips
  // above.
  EXPECT_EQ(WriteCSVRecord({"a,b", "c"}), "\"a,b\",c");
}

}  // namespace
}  // namespace platform::flags
