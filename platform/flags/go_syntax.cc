/*
 * Turns flag text into numbers and string lists and back, using Go's syntax and error wording.
 * Integer parsing drops a sign where one is allowed, then runs the digit loop in ParseUnsigned,
 * which picks the base from the prefix and checks for overflow; the signed caller applies its own
 * limits afterwards. Float parsing checks the spelling first and leaves the conversion to
 * std::from_chars. The CSV reader and writer handle one record per call. No state is kept between
 * calls, and bad input comes back as an error in the Result.
 */
#include "platform/flags/go_syntax.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/core/strings.h"

namespace platform::flags {
namespace {

using core::Error;
using core::Result;

// Folds ASCII only and ignores the locale, unlike std::tolower, so bytes of multi-byte characters
// pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Error SyntaxError(std::string_view fn, std::string_view s) {
  return Error::New(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, core::Quote(s)));
}

Error RangeError(std::string_view fn, std::string_view s) {
  return Error::New(fmt::format("strconv.{}: parsing {}: value out of range", fn, core::Quote(s)));
}

// Go's rule: '_' only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" passes while "_1" fails.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "10_", is only noticed here because no later character exposes
  // it.
  return saw != '_';
}

// The digits of an unsigned number in base 0 mode. `fn` and `whole` name the
// caller's function and input in error texts.
Result<uint64_t> ParseUnsigned(std::string_view s, int bits, std::string_view fn,
                               std::string_view whole) {
  // A lone sign also ends up here: ParseGoInt strips the "-" and passes on an empty rest.
  if (s.empty()) return SyntaxError(fn, whole);
  std::string_view digits = s;
  uint64_t base = 10;
  if (digits[0] == '0') {
    // The size test demands something after the prefix. A bare "0x" drops to the octal branch,
    // where 'x' is refused as a digit.
    if (digits.size() >= 3 && Lower(digits[1]) == 'b') {
      base = 2;
      digits.remove_prefix(2);
    } else if (digits.size() >= 3 && Lower(digits[1]) == 'o') {
      base = 8;
      digits.remove_prefix(2);
    } else if (digits.size() >= 3 && Lower(digits[1]) == 'x') {
      base = 16;
      digits.remove_prefix(2);
    } else {
      // "017" is read as octal 15. For "0" no digits remain, so the loop is skipped and n stays 0.
      base = 8;
      digits.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 8 bits give 255.
  const uint64_t max_value =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // Smallest n for which n * base no longer fits in 64 bits; for base 10 that is
  // 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : digits) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters map to 10 through 35 whatever the base, and the comparison with base below refuses
      // those that are too large.
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return SyntaxError(fn, whole);
    }
    if (d >= base) return SyntaxError(fn, whole);
    if (n >= cutoff) return RangeError(fn, whole);
    n *= base;
    uint64_t next = n + d;
    // The product fits, but adding d can still wrap around, which shows as next < n. The second
    // test applies the narrower width: for 8 bits, 25 * 10 + 6 = 256 exceeds 255.
    if (next < n || next > max_value) return RangeError(fn, whole);
    n = next;
  }
  // Checks `s`, not `digits`, because the rule needs to see the base prefix. A range error found
  // in the loop comes before this one.
  if (underscores && !UnderscoreOK(s)) return SyntaxError(fn, whole);
  return n;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Go's decimal float syntax: digits with one optional '.', then an optional
// exponent; at least one mantissa digit.
bool DecimalFloatSyntax(std::string_view s) {
  size_t i = 0;
  int mantissa_digits = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      ++mantissa_digits;
    } else if (s[i] == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  // Refuses "." and ".e5", and also words such as "inf", which from_chars would accept by itself.
  if (mantissa_digits == 0) return false;
  if (i == s.size()) return true;
  if (Lower(s[i]) != 'e') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // An exponent needs a digit, so "1e" and "1e+" fail.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

Result<int64_t> ParseGoInt(std::string_view s, int bits) {
  constexpr std::string_view kFn = "ParseInt";
  if (s.empty()) return SyntaxError(kFn, s);
  std::string_view rest = s;
  bool negative = false;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // The magnitude is parsed at full width and narrowed below. Passing the whole `s` keeps the sign
  // in error texts.
  auto un = ParseUnsigned(rest, 64, kFn, s);
  if (!un.ok()) return un.error();
  // `bits` must be from 1 to 64 for this shift to be defined. With 32 the cutoff is 2147483648: a
  // positive value must stay below it, a negative one may equal it.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!negative && *un >= cutoff) return RangeError(kFn, s);
  if (negative && *un > cutoff) return RangeError(kFn, s);
  // Negating as unsigned avoids signed overflow for the minimum, whose magnitude has no positive
  // int64_t form.
  if (negative) return static_cast<int64_t>(0 - *un);
  return static_cast<int64_t>(*un);
}

Result<uint64_t> ParseGoUint(std::string_view s, int bits) {
  return ParseUnsigned(s, bits, "ParseUint", s);
}

Result<float> ParseGoFloat32(std::string_view s) {
  constexpr std::string_view kFn = "ParseFloat";
  std::string_view rest = s;
  bool negative = false;
  bool signed_ = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    signed_ = true;
    rest.remove_prefix(1);
  }
  if (EqualFold(rest, "inf") || EqualFold(rest, "infinity")) {
    float inf = std::numeric_limits<float>::infinity();
    return negative ? -inf : inf;
  }
  // With a sign, "nan" falls through to the decimal check and fails there for lack of digits.
  if (EqualFold(rest, "nan") && !signed_) return std::numeric_limits<float>::quiet_NaN();

  std::chars_format format = std::chars_format::general;
  if (rest.size() > 2 && rest[0] == '0' && Lower(rest[1]) == 'x') {
    // Hexadecimal mantissa; Go requires the binary exponent.
    rest.remove_prefix(2);
    // from_chars would take "0x1" without complaint, so the missing exponent has to be caught
    // here.
    if (rest.find_first_of("pP") == std::string_view::npos) return SyntaxError(kFn, s);
    format = std::chars_format::hex;
  } else if (!DecimalFloatSyntax(rest)) {
    return SyntaxError(kFn, s);
  }
  float f = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), f, format);
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow rounds to zero as in Go.
    double d = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), d, format);
    if (std::fabs(d) >= 1) return RangeError(kFn, s);
    f = 0;
  } else if (ec != std::errc() || end != rest.data() + rest.size()) {
    // from_chars stops at the first character it cannot use. "0x1p" converts only the 1 and leaves
    // `end` at the 'p', which makes the input invalid.
    return SyntaxError(kFn, s);
  }
  return negative ? -f : f;
}

std::string FormatGoFloat32(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same float.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  // sci is "[-]d[.ddd]e[+-]xx": split into sign, digits and exponent.
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  if (digits == "0") return out + "0";
  const int nd = static_cast<int>(digits.size());
  // Exponent form starts below 1e-4 and from 1e6 up: 100000 stays plain, 1e6 becomes "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    return out + fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  }
  const int dp = exp + 1;  // digits before the decimal point
  // 0.0001 has digits "1" and exp -4, so dp is -3 and three zeros go between "0." and the digit.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    return out + digits;
  }
  // The digits end before the decimal point: 50 has digits "5" and dp 2, so one zero is added.
  if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
    return out;
  }
  out.append(digits, 0, static_cast<size_t>(dp));
  out += '.';
  out.append(digits, static_cast<size_t>(dp));
  return out;
}

// Reads up to the first line end outside quotes and ignores whatever follows it. Empty input
// yields one empty field, not an empty list.
Result<std::vector<std::string>> ReadCSVRecord(std::string_view s) {
  // Blank lines before the record are skipped, as encoding/csv does.
  while (!s.empty() && (s[0] == '\n' || s.starts_with("\r\n"))) {
    s.remove_prefix(s[0] == '\n' ? 1 : 2);
  }
  std::vector<std::string> fields;
  int line = 1;
  int col = 1;
  size_t i = 0;
  // Columns count bytes from 1. The longer wording is used once a quoted field has moved the
  // position past the first line.
  auto parse_error = [](int start_line, int at_line, int at_col, std::string_view what) {
    if (start_line != at_line) {
      return Error::New(fmt::format("record on line {}; parse error on line {}, column {}: {}",
                                    start_line, at_line, at_col, what));
    }
    return Error::New(fmt::format("parse error on line {}, column {}: {}", at_line, at_col, what));
  };
  constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
  constexpr std::string_view kQuote = "extraneous or missing \" in quoted-field";
  while (true) {
    // Only a quote in the very first position opens a quoted field; after a leading space it is a
    // bare quote and an error. After a final comma i equals s.size(), and this branch adds the
    // last empty field.
    if (i >= s.size() || s[i] != '"') {
      size_t end = s.find_first_of(",\n", i);
      if (end == std::string_view::npos) end = s.size();
      std::string_view field = s.substr(i, end - i);
      if (field.ends_with('\r') && end < s.size() && s[end] == '\n') field.remove_suffix(1);
      if (end == s.size() && field.ends_with('\r')) field.remove_suffix(1);
      if (size_t q = field.find('"'); q != std::string_view::npos) {
        return parse_error(1, line, col + static_cast<int>(q), kBareQuote);
      }
      fields.emplace_back(field);
      if (end < s.size() && s[end] == ',') {
        col += static_cast<int>(end - i) + 1;
        i = end + 1;
        continue;
      }
      return fields;
    }
    // Quoted field: may hold commas, doubled quotes and line ends.
    std::string field;
    ++i;
    ++col;
    while (true) {
      size_t q = s.find('"', i);
      if (q == std::string_view::npos) {
        for (; i < s.size(); ++i) {
          field += s[i];
          if (s[i] == '\n') {
            ++line;
            col = 1;
          } else {
            ++col;
          }
        }
        return parse_error(1, line, col, kQuote);
      }
      for (; i < q; ++i) {
        field += s[i];
        if (s[i] == '\n') {
          ++line;
          col = 1;
        } else {
          ++col;
        }
      }
      i = q + 1;
      ++col;
      if (i < s.size() && s[i] == '"') {
        // A doubled quote stands for one quote character, and the field goes on.
        field += '"';
        ++i;
        ++col;
      } else if (i < s.size() && s[i] == ',') {
        ++i;
        ++col;
        fields.push_back(std::move(field));
        break;
      } else if (i == s.size() || s[i] == '\n' || s.substr(i).starts_with("\r\n")) {
        fields.push_back(std::move(field));
        return fields;
      } else {
        // col has already moved past the closing quote, so col - 1 points at it: `"a"b` reports
        // column 3.
        return parse_error(1, line, col - 1, kQuote);
      }
    }
  }
}

std::string WriteCSVRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t n = 0; n < fields.size(); ++n) {
    if (n > 0) out += ',';
    const std::string& f = fields[n];
    // Leading blanks are quoted along with separators, quotes and line ends. An empty field stays
    // bare, so a list holding one empty string is written as "".
    bool quote = !f.empty() && (f == "\\." || f.find_first_of("\n\r\",") != std::string::npos ||
                                f[0] == ' ' || f[0] == '\t' || f[0] == '\v' || f[0] == '\f');
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace platform::flags
