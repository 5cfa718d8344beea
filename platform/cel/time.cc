// Timestamps and durations: conversions, formatting and the calendar
// accessors, in UTC or a named or numeric time zone.
#include <fmt/format.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

#include "platform/cel/builtins.h"

namespace platform::cel {
namespace {

using K = Value::Kind;
// Being a Nanos, it widens products to 128 bits; a 64-bit count of nanoseconds would overflow past
// about 9.2 billion seconds.
constexpr Nanos kSecond = 1000000000;

// Days since 1970-01-01 to civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so it never
  // shifts a later month.
  z += 719468;
  // 400 years are 146097 days. Subtracting 146096 first makes the division round down for negative
  // z.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days counted so far, so that dividing by 365 gives a year of 0 to 399
  // within the era.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t yy = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March, 0 to 11, since five of them from March span 153 days. For
  // 1970-01-01 doy is 306, so mp is 10, giving day 1, month 1 and year 1969 + 1.
  int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yy + (*m <= 2 ? 1 : 0);
}

// Inverse of CivilFromDays, using the same March-based year. It does not validate the date, so
// ParseTimestamp checks month and day first.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Rounds toward negative infinity where C++ division truncates: -1 second over 86400 is day -1,
// not day 0. Times before 1970 depend on this.
int64_t FloorDiv(Nanos a, Nanos b) {
  Nanos q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return static_cast<int64_t>(q);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads exactly n digits and writes *out only on success. It checks its own bounds, so callers may
// pass a position past the end.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// RFC 3339: YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM).
bool ParseTimestamp(std::string_view s, Nanos* out) {
  int64_t y, mo, d, h, mi, sec;
  // The length test must precede the indexing of s[4] and later bytes; 20 is the length of the
  // shortest form, as in 1970-01-01T00:00:00Z.
  if (!ParseDigits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, &mo) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, &h) || s[13] != ':' || !ParseDigits(s, 14, 2, &mi) || s[16] != ':' ||
      !ParseDigits(s, 17, 2, &sec)) {
    return false;
  }
  size_t i = 19;
  Nanos frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // Weight in nanoseconds of the first fractional digit: ".25" adds 200000000 and then 50000000.
    Nanos scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but dropped, so finer fractions are truncated, not
      // rejected.
      if (i - start < 9) {
        frac += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return false;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int64_t oh, om;
    // ParseDigits guards its own reads, but s[i + 3] needs the explicit length test.
    if (!ParseDigits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !ParseDigits(s, i + 4, 2, &om)) {
      return false;
    }
    // Seconds east of UTC, subtracted below: 12:00:00+02:00 is 10:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays. A leap second written as 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 59) return false;
  int dim = kDays[mo - 1] + (mo == 2 && IsLeap(y) ? 1 : 0);
  if (d > dim) return false;
  int64_t days = DaysFromCivil(y, static_cast<int>(mo), static_cast<int>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  *out = static_cast<Nanos>(secs) * kSecond + frac;
  return true;
}

// Go's time.ParseDuration units, with a fraction allowed on each number.
bool ParseDuration(std::string_view s, Nanos* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") {
    *out = 0;
    return true;
  }
  if (s.empty()) return false;
  Nanos total = 0;
  // Each pass consumes one number with its unit and adds it to the total, so "1h30m" sums to 5400
  // seconds.
  while (!s.empty()) {
    size_t i = 0;
    Nanos whole = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      if (whole > static_cast<Nanos>(1) << 100) return false;
      ++i;
    }
    size_t int_digits = i;
    Nanos frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Keeps at most 18 fractional digits and skips the rest. Even in hours, frac * mult then
        // stays below 3.6e30, well inside 128 bits.
        if (scale < static_cast<Nanos>(1000000000000000000)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
    }
    // A digit is needed on at least one side of the point: ".5s" and "5.s" pass, ".s" does not.
    if (int_digits == 0 && scale == 1) return false;
    // The unit runs up to the next digit or point, so a sign inside the string becomes part of the
    // unit and is rejected.
    size_t u = i;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9') && s[i] != '.') ++i;
    std::string_view unit = s.substr(u, i - u);
    Nanos mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = kSecond;
    else if (unit == "m")
      mult = 60 * kSecond;
    else if (unit == "h")
      mult = 3600 * kSecond;
    else
      return false;
    // Multiplies before dividing to keep precision: "1.5h" adds 3600 seconds plus 5 * 3600 / 10 =
    // 1800. Anything below a nanosecond is cut off.
    total += whole * mult + frac * mult / scale;
    if (total > static_cast<Nanos>(1) << 100) return false;
    s.remove_prefix(i);
  }
  *out = neg ? -total : total;
  return true;
}

// Both limits are inclusive, and failure is returned as an error value.
Value CheckDurationRange(Nanos d) {
  Nanos limit = static_cast<Nanos>(kMaxDurationSeconds) * kSecond;
  if (d < -limit || d > limit) return Value::Error("duration out of range");
  return Value::Duration(d);
}

// The upper test is against the start of the following second, so fractions within the last
// allowed second still pass.
Value CheckTimestampRange(Nanos t) {
  if (t < static_cast<Nanos>(kMinTimestampSeconds) * kSecond ||
      t >= (static_cast<Nanos>(kMaxTimestampSeconds) + 1) * kSecond) {
    return Value::Error("timestamp out of range");
  }
  return Value::Timestamp(t);
}

Value TimestampFn(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1) return NoSuchOverload(e, a, n);
  if (Is(a[0], K::kTimestamp)) return a[0];
  // An int counts seconds since the epoch. Widening it before the multiplication lets any int64
  // reach the range check intact.
  if (Is(a[0], K::kInt)) return CheckTimestampRange(static_cast<Nanos>(a[0].AsInt()) * kSecond);
  if (!Is(a[0], K::kString)) return NoSuchOverload(e, a, n);
  Nanos t;
  if (!ParseTimestamp(a[0].AsString(), &t)) {
    return Value::Error(fmt::format("cannot parse timestamp '{}'", a[0].AsString()));
  }
  // A well-formed string can still be out of range: 0001-01-01T00:00:00+01:00 lies an hour before
  // the minimum.
  return CheckTimestampRange(t);
}

Value DurationFn(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1) return NoSuchOverload(e, a, n);
  if (Is(a[0], K::kDuration)) return a[0];
  // An int counts nanoseconds here, unlike the seconds in TimestampFn: 1000000000 gives one
  // second.
  if (Is(a[0], K::kInt)) return CheckDurationRange(static_cast<Nanos>(a[0].AsInt()));
  if (!Is(a[0], K::kString)) return NoSuchOverload(e, a, n);
  Nanos d;
  if (!ParseDuration(a[0].AsString(), &d)) {
    return Value::Error(fmt::format("cannot parse duration '{}'", a[0].AsString()));
  }
  return CheckDurationRange(d);
}

// Offset from UTC in seconds of zone `tz` at instant `t`; false when unknown.
bool ZoneOffset(std::string_view tz, Nanos t, int64_t* offset) {
  if (tz.empty() || tz == "UTC" || tz == "Z") {
    *offset = 0;
    return true;
  }
  // Numeric offsets are handled without ICU. The size test guards tz[2] and admits the unsigned
  // form "02:00".
  if (tz[0] == '+' || tz[0] == '-' || (tz.size() == 5 && tz[2] == ':')) {
    // Recurses once at most, because the prefixed string is six characters long.
    if (tz.size() == 5) return ZoneOffset(fmt::format("+{}", tz), t, offset);
    int64_t h, m;
    if (tz.size() != 6 || !ParseDigits(tz, 1, 2, &h) || tz[3] != ':' ||
        !ParseDigits(tz, 4, 2, &m)) {
      return false;
    }
    *offset = (h * 3600 + m * 60) * (tz[0] == '-' ? -1 : 1);
    return true;
  }
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(tz.data(), static_cast<int32_t>(tz.size())))));
  // ICU answers an unrecognised name with its unknown zone, which behaves like GMT, so without
  // this test a misspelled name would pass as UTC.
  if (!zone || *zone == icu::TimeZone::getUnknown()) return false;
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0, dst = 0;
  // UDate is in milliseconds, and false says the instant is UTC, not local time. The standard and
  // daylight parts come back in milliseconds and are summed.
  zone->getOffset(static_cast<UDate>(FloorDiv(t, 1000000)), false, raw, dst, status);
  if (U_FAILURE(status)) return false;
  *offset = (raw + dst) / 1000;
  return true;
}

// Template argument of Accessor, so each field gets its own plain function for the builtin table.
// kDate counts from 1 and kDayOfMonth from 0.
enum class Field {
  kYear,
  kMonth,
  kDate,
  kDayOfMonth,
  kDayOfWeek,
  kDayOfYear,
  kHours,
  kMinutes,
  kSeconds,
  kMillis
};

template <Field kField>
Value Accessor(Frame& f, const Expr& e, Value* a, size_t n) {
  if (n < 1 || n > 2) return NoSuchOverload(e, a, n);
  // A duration yields its whole length in the unit, truncated toward zero: 90 minutes gives 1 hour
  // or 90 minutes. Milliseconds are only the remainder, so 1.5 seconds gives 500.
  if (Is(a[0], K::kDuration) && n == 1) {
    Nanos d = a[0].AsNanos();
    switch (kField) {
      case Field::kHours:
        return Value::Int(static_cast<int64_t>(d / (3600 * kSecond)));
      case Field::kMinutes:
        return Value::Int(static_cast<int64_t>(d / (60 * kSecond)));
      case Field::kSeconds:
        return Value::Int(static_cast<int64_t>(d / kSecond));
      case Field::kMillis:
        return Value::Int(static_cast<int64_t>((d / 1000000) % 1000));
      default:
        return NoSuchOverload(e, a, n);
    }
  }
  // A duration given with a zone argument also ends here and is refused.
  if (!Is(a[0], K::kTimestamp) || (n == 2 && !Is(a[1], K::kString))) return NoSuchOverload(e, a, n);
  Nanos t = a[0].AsNanos();
  int64_t offset = 0;
  // Charged before the lookup, so no zone is resolved once Charge returns false.
  if (n == 2 && !f.Charge(100)) return f.abort;  // time zone lookups are not cheap
  if (n == 2 && !ZoneOffset(a[1].AsString(), t, &offset)) {
    return Value::Error(fmt::format("unknown time zone '{}'", a[1].AsString()));
  }
  // Shifts to local wall time before splitting. At t = 0 with offset -3600, secs is -3600, days is
  // -1 and sod is 82800, which is 23:00 on the previous day.
  int64_t secs = FloorDiv(t, kSecond) + offset;
  int64_t days = FloorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  int64_t y;
  int m, d;
  CivilFromDays(days, &y, &m, &d);
  switch (kField) {
    case Field::kYear:
      return Value::Int(y);
    case Field::kMonth:
      // Months count from 0, so January is 0.
      return Value::Int(m - 1);
    case Field::kDate:
      return Value::Int(d);
    case Field::kDayOfMonth:
      return Value::Int(d - 1);
    case Field::kDayOfWeek: {
      // Sunday is 0. The remainder can be negative before 1970: day -5 gives -1, corrected to 6, a
      // Saturday.
      int64_t w = (days + 4) % 7;  // 1970-01-01 was a Thursday
      return Value::Int(w < 0 ? w + 7 : w);
    }
    case Field::kDayOfYear:
      // Counts from 0, so 1 January is 0.
      return Value::Int(days - DaysFromCivil(y, 1, 1));
    case Field::kHours:
      return Value::Int(sod / 3600);
    case Field::kMinutes:
      return Value::Int((sod / 60) % 60);
    case Field::kSeconds:
      return Value::Int(sod % 60);
    case Field::kMillis:
      // Zone offsets are whole seconds, so t is used directly. Flooring keeps the result between 0
      // and 999 before 1970.
      return Value::Int(
          static_cast<int64_t>((t - static_cast<Nanos>(FloorDiv(t, kSecond)) * kSecond) / 1000000));
  }
  return NoSuchOverload(e, a, n);
}

}  // namespace

// Flooring keeps the fraction positive: -500000000 splits into second -1 and 500000000 ns, printed
// as 1969-12-31T23:59:59.5Z.
std::string FormatTimestamp(Nanos t) {
  int64_t secs = FloorDiv(t, kSecond);
  auto nanos = static_cast<int64_t>(t - static_cast<Nanos>(secs) * kSecond);
  int64_t days = FloorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  int64_t y;
  int m, d;
  CivilFromDays(days, &y, &m, &d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, sod / 3600,
                                (sod / 60) % 60, sod % 60);
  if (nanos != 0) {
    // Padding to nine digits preserves leading zeros: 5000000 becomes "005000000", then ".005".
    // The trimming stops because nanos is not zero.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

// The sign is printed separately, since for -0.5 seconds the whole part is 0 and would lose it;
// the result is "-0.5s".
std::string FormatDurationSeconds(Nanos d) {
  bool neg = d < 0;
  Nanos a = neg ? -d : d;
  auto secs = static_cast<int64_t>(a / kSecond);
  auto nanos = static_cast<int64_t>(a % kSecond);
  std::string out = (neg ? "-" : "") + std::to_string(secs);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "s";
}

std::vector<Builtin> TimeBuiltins() {
  return {
      {"timestamp", TimestampFn},
      {"duration", DurationFn},
      {"getFullYear", Accessor<Field::kYear>},
      {"getMonth", Accessor<Field::kMonth>},
      {"getDate", Accessor<Field::kDate>},
      {"getDayOfMonth", Accessor<Field::kDayOfMonth>},
      {"getDayOfWeek", Accessor<Field::kDayOfWeek>},
      {"getDayOfYear", Accessor<Field::kDayOfYear>},
      {"getHours", Accessor<Field::kHours>},
      {"getMinutes", Accessor<Field::kMinutes>},
      {"getSeconds", Accessor<Field::kSeconds>},
      {"getMilliseconds", Accessor<Field::kMillis>},
  };
}

}  // namespace platform::cel
