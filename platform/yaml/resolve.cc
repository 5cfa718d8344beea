// YAML 1.1 scalar resolution. The rules follow the Go YAML reader that
// Kubernetes tooling is built on, so manifests read here mean what they
// mean to kubectl.
#include "platform/yaml/resolve.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/core/base64.h"

namespace platform::yaml {
namespace {

using core::Error;
using core::Result;

// ResolveTagged needs this prefix in full. The short spelling !!int does not match it, so a tag
// passed that way would give plain text.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Compares against ASCII digits, so the locale plays no part and a negative char needs no cast
// first.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The words that are booleans or null, keyed by their exact spelling.
// Returns false when `s` is none of them.
bool resolveWord(std::string_view s, Json* out) {
  // Words are grouped by length, so a scalar is compared only with spellings of its own size. A
  // new word must go under the case for its length or it is never matched.
  switch (s.size()) {
    case 1:
      // The comma expression stores the value through out and then yields true as the function's
      // result.
      if (s == "y" || s == "Y") return *out = true, true;
      if (s == "n" || s == "N") return *out = false, true;
      if (s == "~") return *out = nullptr, true;
      return false;
    case 2:
      if (s == "on" || s == "On" || s == "ON") return *out = true, true;
      if (s == "no" || s == "No" || s == "NO") return *out = false, true;
      return false;
    case 3:
      if (s == "yes" || s == "Yes" || s == "YES") return *out = true, true;
      if (s == "off" || s == "Off" || s == "OFF") return *out = false, true;
      return false;
    case 4:
      if (s == "true" || s == "True" || s == "TRUE") return *out = true, true;
      if (s == "null" || s == "Null" || s == "NULL") return *out = nullptr, true;
      return false;
    case 5:
      if (s == "false" || s == "False" || s == "FALSE") return *out = false, true;
      return false;
    default:
      return false;
  }
}

// Returns 99 for a character that is no hex digit. That is above the largest base parseInteger
// uses (16), so its single test d >= base refuses both foreign characters and digits too large for
// the base.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Go's strconv.ParseInt(s, 0, 64), falling back to ParseUint(s, 0, 64) for
// unsigned values beyond int64: optional sign, then 0x/0o/0b prefixes or a
// bare leading 0 for octal.
bool parseInteger(std::string_view s, Json* out) {
  if (s.empty()) return false;
  char sign = 0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0];
    s.remove_prefix(1);
    // A sign with nothing after it is text, and s[0] below needs at least one character.
    if (s.empty()) return false;
  }
  int base = 10;
  if (s[0] == '0') {
    // OR-ing 0x20 lowers the letter, so 0X and 0x are alike. A prefix counts only with something
    // after it: "0x" alone takes the octal branch, where x is refused.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      // Dropping the 0 leaves "0" empty, which gives 0, and "0123" becomes 1*64 + 2*8 + 3 = 83.
      // "08" fails here because 8 is no octal digit, and the caller then reads it as the float
      // 8.0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t mag = 0;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= base) return false;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. In
    // base 10 with mag 1844674407370955161, a next digit 5 just fits and a 6 is refused.
    if (mag > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    mag = mag * base + d;
  }
  constexpr uint64_t kMaxInt = std::numeric_limits<int64_t>::max();
  if (sign == '-') {
    // The negative range reaches one further than the positive one. The magnitude 2^63 is mapped
    // to the minimum directly, because negating it as an int64_t would overflow.
    if (mag > kMaxInt + 1) return false;
    *out = mag == kMaxInt + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
    return true;
  }
  // Values that fit are stored signed, so the unsigned JSON type appears only from 2^63 upwards.
  if (mag <= kMaxInt) {
    *out = static_cast<int64_t>(mag);
    return true;
  }
  if (sign == '+') return false;  // unsigned parsing takes no sign
  *out = mag;
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool floatSyntax(std::string_view s) {
  // This check comes before parseFloat because std::from_chars also accepts words such as inf and
  // nan, which would turn "-inf" into a number.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++frac_digits;
    // Digits may be missing on one side of the point, as in "1." or ".5", but not on both.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters make it text, which keeps "1.2.3" and "12abc" from being read as their
  // leading number.
  return i == s.size();
}

// Parses text that passed floatSyntax. Values too large for a double are
// not numbers (they stay text, as in Go); too small ones become zero.
bool parseFloat(std::string_view s, Json* out) {
  // std::from_chars accepts no leading plus, so the sign is taken off here and applied to the
  // result at the end.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // The error code is the same for too large and too small, and v is left unset, so the sign of
  // the exponent decides: 1e-400 becomes 0 while 1e400 is refused.
  if (res.ec == std::errc::result_out_of_range) {
    size_t e = s.find_first_of("eE");
    bool underflow = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    if (!underflow) return false;
    v = 0;
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return false;
  }
  *out = negative ? -v : v;
  return true;
}

// Infinity may carry a sign but NaN may not, so "-.nan" stays text.
bool isSpecialFloat(std::string_view s, Json* out) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return *out = std::nan(""), true;
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return *out = kInf, true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return *out = -kInf, true;
  return false;
}

// Resolves a plain scalar; false when it is text (and `out` is untouched).
bool resolveNonString(std::string_view s, Json* out) {
  // An empty scalar is null, and s[0] below relies on this early return.
  if (s.empty()) {
    *out = nullptr;
    return true;
  }
  char c = s[0];
  // The first character picks the candidates. A start not listed here means text at once, so "_1"
  // and "e3" are never tried as numbers.
  switch (c) {
    case 'y':
    case 'Y':
    case 'n':
    case 'N':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'o':
    case 'O':
    case '~':
      return resolveWord(s, out);
    case '.':
      if (isSpecialFloat(s, out)) return true;
      // Go's ParseFloat on the text as written: no underscores here.
      return floatSyntax(s) && parseFloat(s, out);
    case '+':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      if ((c == '+' || c == '-') && isSpecialFloat(s, out)) return true;
      std::string plain;
      // Underscores are dropped wherever they stand, so "0x_1F" is read as "0x1F" and gives 31.
      if (s.find('_') != std::string_view::npos) {
        plain.reserve(s.size());
        for (char ch : s) {
          if (ch != '_') plain.push_back(ch);
        }
        // The view now points into plain, which is why plain is declared outside the if. Only this
        // local view changes; when nothing matches, the caller still returns its text with the
        // underscores.
        s = plain;
      }
      // Integers go first, so "7" does not become a float. "1e3" fails here at the e and is then
      // accepted as a float.
      if (parseInteger(s, out)) return true;
      return floatSyntax(s) && parseFloat(s, out);
    }
    default:
      return false;
  }
}

// YYYY-M-D, optionally followed by a time: text that older readers take
// for a timestamp.
bool looksLikeTimestamp(std::string_view s) {
  size_t i = 0;
  // Consumes up to max digits from i and reports whether there were at least min. For
  // "12345-01-01" it stops after 1234, and the missing dash then refuses the text.
  auto digits = [&](size_t min, size_t max) {
    size_t start = i;
    while (i < s.size() && isDigit(s[i]) && i - start < max) ++i;
    return i - start >= min;
  };
  if (!digits(4, 4) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2)) return false;
  // What follows the separator is not examined; a date and a T, space or tab are enough.
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ' || s[i] == '\t';
}

// ResolveTagged compares these names, less their two exclamation marks, with the requested tag and
// prints them in its error.
std::string_view tagName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "!!null";
    case Json::value_t::boolean:
      return "!!bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "!!int";
    case Json::value_t::number_float:
      return "!!float";
    default:
      return "!!str";
  }
}

}  // namespace

bool IsBase60Float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !isDigit(s[i])) return false;
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    size_t start = i;
    while (i < s.size() && isDigit(s[i]) && i - start < 2) ++i;
    size_t n = i - start;
    if (n == 0 || (n == 2 && s[start] > '5')) return false;
    ++groups;
  }
  // Without a colon group this is an ordinary number, which is not sexagesimal.
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

Json ResolvePlain(std::string_view text) {
  Json out;
  if (resolveNonString(text, &out)) return out;
  return Json(std::string(text));
}

bool ReadsAsString(std::string_view text) {
  Json ignored;
  if (resolveNonString(text, &ignored)) return false;
  // Both resolve to text here, yet a reader may give them a special meaning, so they must be
  // quoted.
  if (text == "<<" || text == "=") return false;  // merge key and YAML 1.1 value key
  char c = text.empty() ? 0 : text[0];
  if ((isDigit(c) || c == '+' || c == '-') && (IsBase60Float(text) || looksLikeTimestamp(text))) {
    return false;
  }
  return true;
}

Result<Json> ResolveTagged(std::string_view tag, std::string_view text) {
  if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) return Json(std::string(text));
  std::string_view name = tag.substr(kTagPrefix.size());
  // Returns before any resolution, so "yes" and the empty scalar stay text under !!str.
  if (name == "str") return Json(std::string(text));
  if (name == "binary") {
    Result<std::string> data = core::Base64DecodeStd(text, " \r\n");
    if (!data.ok()) return Error::New("!!binary value contains invalid base64 data");
    return Json(std::move(data).value());
  }
  if (name != "null" && name != "bool" && name != "int" && name != "float" && name != "timestamp") {
    return Json(std::string(text));  // !!map, !!seq and the like on a scalar: keep the text
  }
  // The text is first resolved as if it had no tag; the tag then only checks or converts the
  // outcome.
  Json v;
  if (!resolveNonString(text, &v)) v = std::string(text);
  std::string_view got = tagName(v);
  if (got.substr(2) == name) return v;
  // An integer is widened for !!float, so "1" gives 1.0. The reverse is refused: "1.5" is no
  // !!int.
  if (name == "float" && v.is_number_integer()) return Json(v.get<double>());
  // tagName has no timestamp name, so a date passes only through this test and is kept as text.
  if (name == "timestamp" && v.is_string() && looksLikeTimestamp(text)) return v;
  // The text itself stays out of the message: it may be a secret.
  return Error::New(fmt::format("cannot decode {} as a !!{}", got, name));
}

Result<std::string> KeyString(const Json& key) {
  switch (key.type()) {
    case Json::value_t::string:
      return key.get<std::string>();
    case Json::value_t::boolean:
      return std::string(key.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return std::to_string(key.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(key.get<uint64_t>());
    case Json::value_t::number_float: {
      double d = key.get<double>();
      if (std::isnan(d)) return std::string(".nan");
      if (std::isinf(d)) return std::string(d > 0 ? ".inf" : "-.inf");
      // Go's strconv.FormatFloat(d, 'g', -1, 32); beyond single precision
      // that is an infinity.
      float f = static_cast<float>(d);
      if (std::isinf(f)) return std::string(f > 0 ? ".inf" : "-.inf");
      char buf[64];
      // Scientific form comes first because it shows the decimal exponent, which decides the
      // layout below.
      auto sci = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
      std::string_view text(buf, sci.ptr - buf);
      int exp = 0;
      size_t e = text.find('e');
      std::string_view digits = text.substr(e + 1);
      // std::from_chars would stop at the plus in "1e+06" and leave exp at 0.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::from_chars(digits.data(), digits.data() + digits.size(), exp);
      // Exponents from -4 to 5 are written out: 123456 has exponent 5 and prints in full, while
      // 1000000 has 6 and stays "1e+06".
      if (exp < -4 || exp >= 6) return std::string(text);
      auto fixed = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed);
      return std::string(buf, fixed.ptr - buf);
    }
    case Json::value_t::null:
      return Error::New("unsupported map key: null");
    default:
      return Error::New("unsupported map key: a mapping or sequence");
  }
}

}  // namespace platform::yaml
