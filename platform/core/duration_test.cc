/*
 * Checks the text forms of durations and times through tables of inputs and expected results,
 * including the limits of int64_t, the exact error texts, and values that must survive formatting
 * and parsing again.
 */
#include "platform/core/duration.h"

#include <gtest/gtest.h>

namespace platform::core {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Covers each choice of unit, dropped trailing zeros, zero units kept below a larger one, and
// INT64_MIN, whose magnitude has no positive int64_t.
TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {milliseconds(750), "750ms"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {hours(72) + minutes(3) + milliseconds(500), "72h3m0.5s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// Beyond the canonical forms this takes a missing digit on either side of the point, a leading
// plus and both ends of the range. The last two rows differ by one in magnitude: 2^63 is valid
// only with the minus sign.
TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    Duration want;
  };
  const std::vector<Case> cases = {
      {"0", Duration(0)},
      {"5m0s", minutes(5)},
      {"1m30s", seconds(90)},
      {"1h0m0s", hours(1)},
      {"750ms", milliseconds(750)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"10us", microseconds(10)},
      {"10\xC2\xB5s", microseconds(10)},
      {"3ns", nanoseconds(3)},
      {"-1.5h", -minutes(90)},
      {"+2h45m", hours(2) + minutes(45)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The whole text is compared, so changing the wording or quoting of an error breaks this test. A
// number without a unit, an unknown unit and bad syntax each have their own message.
TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
  }
}

// The values sit around unit boundaries; 3600000000001, for instance, is written as
// "1h0m0.000000001s" and has to come back without losing the last nanosecond.
TEST(DurationTest, FormatParsesBack) {
  for (int64_t n : {1LL, 999LL, 1001LL, 123456789LL, 3600000000001LL, -7LL}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->count(), n);
  }
}

TEST(TimeTest, RFC3339) {
  // The offset moves the time back by an hour and a half, and the leap day is valid because 2024
  // is divisible by 4.
  auto t = ParseRFC3339("2024-02-29T23:59:58.5+01:30");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(FormatRFC3339(*t), "2024-02-29T22:29:58Z");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-02-29T22:29:58.5Z");
  auto epoch = ParseRFC3339("1970-01-01T00:00:00Z");
  ASSERT_TRUE(epoch.ok());
  EXPECT_EQ(epoch->time_since_epoch().count(), 0);
  auto nano = ParseRFC3339("2006-01-02T15:04:05.000000001Z");
  ASSERT_TRUE(nano.ok());
  EXPECT_EQ(FormatRFC3339Nano(*nano), "2006-01-02T15:04:05.000000001Z");
  // Without nanoseconds the fraction is cut off, not rounded.
  EXPECT_EQ(FormatRFC3339(*nano), "2006-01-02T15:04:05Z");
  // In order: no time, no zone, February 29 in a common year, month 13, a point without digits,
  // trailing text, and a year beyond what 64-bit nanoseconds can hold.
  for (const char* bad :
       {"2006-01-02", "2006-01-02T15:04:05", "2023-02-29T00:00:00Z", "2006-13-02T15:04:05Z",
        "2006-01-02T15:04:05.Z", "2006-01-02T15:04:05Zjunk", "5768-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace platform::core
