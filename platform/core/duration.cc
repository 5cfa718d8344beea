/*
 * Converts durations and times to text and back, all on a base of 64-bit nanoseconds. Parsing a
 * duration sums number-and-unit terms as an unsigned magnitude and applies the sign last;
 * formatting appends characters back to front and reverses the buffer once at the end. Times pass
 * a fixed-position syntax check, a day count and an offset correction on the way in, and a
 * calendar split on the way out. Malformed input comes back as a kInvalid error that quotes it.
 */
#include "platform/core/duration.h"

#include <cstdint>
#include <limits>

#include "platform/core/strings.h"

namespace platform::core {
namespace {

Error InvalidDuration(std::string_view s) {
  return Error::New(fmt::format("time: invalid duration {}", Quote(s)), ErrorKind::kInvalid);
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};
// Names are matched byte for byte, so both look-alike spellings of mu need an entry.
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                          // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
};

// Writes v's fraction of `prec` digits, dropping trailing zeros, into the
// reversed buffer; returns v with the fraction removed.
uint64_t FormatFraction(std::string& rev, uint64_t v, int prec) {
  // Digits come lowest first, so this stays false through the trailing zeros. 1100 with prec 3
  // skips two zeros, writes 1 and the point, and returns 1, which reads "1.1" once reversed.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void FormatInt(std::string& rev, uint64_t v) {
  // The loop below writes nothing for zero, but forms such as "5m0s" need the digit.
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Bare zero, signed or not, is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  uint64_t total = 0;
  // One more than int64_t can hold: it is the magnitude of INT64_MIN, so it has to pass until the
  // sign is applied.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Checked before the multiplication, while v * 10 + 9 still fits in 64 unsigned bits. The
      // flag stays set even if later digits wrap v.
      if (v > (kMax - 1) / 10 + 1) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return InvalidDuration(orig);
    bool pre = i > 0;
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past this precision are consumed but ignored. scale grows only with the digits
        // kept, so frac / scale stays the right ratio.
        if (frac < (uint64_t{1} << 62) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return InvalidDuration(orig);
    s.remove_prefix(i);
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) {
      return Error::New(fmt::format("time: missing unit in duration {}", Quote(orig)),
                        ErrorKind::kInvalid);
    }
    // The name runs to the next digit or point, so "ms" is not split into "m" and "s", and "1h-5m"
    // fails on the unit "h-".
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return Error::New(
          fmt::format("time: unknown unit {} in duration {}", Quote(unit_name), Quote(orig)),
          ErrorKind::kInvalid);
    }
    // Dividing the limit keeps the product from overflowing. For hours the quotient is 2562047, so
    // "3000000h" stops here.
    if (v > kMax / unit->ns) return InvalidDuration(orig);
    v *= unit->ns;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, which adds 5 * 360000000000 ns, or 30 minutes. The
      // cast drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit->ns) / scale));
      if (v > kMax) return InvalidDuration(orig);
    }
    total += v;
    if (total > kMax) return InvalidDuration(orig);
  }
  // A total of 2^63 cannot be negated as int64_t, so this computes -(2^63 - 1) - 1, which is
  // INT64_MIN. A total of 0 still gives 0.
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Unsigned subtraction yields the magnitude even for INT64_MIN, whose negation does not fit in
  // int64_t.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string rev;
  if (u < 1000000000) {
    int prec = 0;
    rev += 's';
    if (u < 1000) {
      rev += 'n';
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FormatFraction(rev, u, prec);
    FormatInt(rev, u);
  } else {
    rev += 's';
    // Takes off nine digits, leaving whole seconds in u. 90 seconds then writes 30 and carries 1
    // minute, for "1m30s". Zero units below the largest are kept, as in "1h0m0s".
    u = FormatFraction(rev, u, 9);
    FormatInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      FormatInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        FormatInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end of a year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string FormatUTC(Time t, bool nanos) {
  using namespace std::chrono;
  // floor rounds towards the earlier day, so a time before 1970 still has a non-negative time of
  // day: -1 ns falls at the end of 1969-12-31.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  auto in_day = t - days;
  auto secs = duration_cast<seconds>(in_day);
  int64_t frac = (in_day - secs).count();
  hh_mm_ss<seconds> hms{secs};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos && frac > 0) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

// Reads exactly n digits at pos; *out is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(Time t) { return FormatUTC(t, false); }
std::string FormatRFC3339Nano(Time t) { return FormatUTC(t, true); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Error::New(fmt::format("parsing time {} as RFC 3339: invalid syntax", Quote(s)),
                      ErrorKind::kInvalid);
  };
  int year, month, day, hour, minute, second;
  // Digits checks its own bounds, and the size test must come before the indexed reads. 20
  // characters is the shortest form, ending in a lone Z.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &hour) || s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' ||
      !Digits(s, 17, 2, &second)) {
    return bad();
  }
  static const int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested first because it indexes kDaysIn. February is listed with 29 days, so
  // common years need the extra leap test.
  if (month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000000 ns. After nine digits scale reaches 0, so further ones
    // are accepted but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // Subtracted later to reach UTC: +01:30 is 5400 seconds, which turns 23:59:58 into 22:29:58Z.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  // Times outside what nanoseconds since 1970 in 64 bits hold (about
  // 1678 to 2262) are refused rather than wrapped.
  int64_t total = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return bad();
  }
  return Time(std::chrono::nanoseconds(total));
}

Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace platform::core
