/*
 * Parses a resource quantity and prints it in canonical form. The text becomes a Decimal, an
 * integer mantissa with a power of ten, so no step uses floating point and no precision is lost
 * down to nano. The suffix picks the output Format: binary quantities try the Ki to Ei suffixes
 * first and fall back to decimal, and the others go straight to FormatDecimal.
 */
#include "platform/kube/merge/quantity.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace platform::kube::merge {

using platform::core::Error;
using platform::core::ErrorKind;
using platform::core::Result;

namespace {

// The notation of the input, which the output keeps where it can: "1000" prints as "1k" but "1e3"
// stays "1e3".
enum class Format { kDecimalSI, kBinarySI, kDecimalExponent };

// Serves only as error text. The parser checks the characters itself and is stricter: "1.2.3" fits
// this pattern but is refused.
constexpr char kSyntaxError[] =
    "quantities must match the regular expression "
    "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";

// value = mantissa * 10^scale.
struct Decimal {
  // "0.5" is held as mantissa 5 with scale -1.
  __int128 mantissa = 0;
  int scale = 0;
};

// Divides instead of multiplying, so the check itself cannot overflow. The limit of 2^120 lies
// below the type's maximum, which leaves room to add a digit and to change the sign.
bool MulOverflows(__int128 a, __int128 b) {
  constexpr __int128 kLimit = static_cast<__int128>(1) << 120;
  if (a == 0 || b == 0) return false;
  __int128 ab = a < 0 ? -a : a, bb = b < 0 ? -b : b;
  return ab > kLimit / bb;
}

std::string Int128ToString(__int128 v) {
  // The loop below yields no digits for zero, so zero needs its own answer.
  if (v == 0) return "0";
  bool neg = v < 0;
  if (neg) v = -v;
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return neg ? "-" + s : s;
}

std::string DecimalSuffix(int exponent, Format format) {
  if (exponent == 0) return "";
  if (format == Format::kDecimalExponent) return fmt::format("e{}", exponent);
  switch (exponent) {
    case -9:
      return "n";
    case -6:
      return "u";
    case -3:
      return "m";
    case 3:
      return "k";
    case 6:
      return "M";
    case 9:
      return "G";
    case 12:
      return "T";
    case 15:
      return "P";
    case 18:
      return "E";
    default:
      return fmt::format("e{}", exponent);
  }
}

// Strips trailing zeros, then moves the exponent down to a multiple of three. "1500m" goes from
// 1500 and -3 to 15 and -1, then back to 1500 and -3; "1000" becomes 1 and 3, hence "1k".
std::string FormatDecimal(Decimal d, Format format) {
  // Needed for more than the text: zero is divisible by ten forever, so the loop below would not
  // end.
  if (d.mantissa == 0) return "0";
  __int128 amount = d.mantissa;
  int exponent = d.scale;
  while (amount % 10 == 0) {
    amount /= 10;
    ++exponent;
  }
  // Exponents are multiples of three; the mantissa stays an integer.
  int mod = ((exponent % 3) + 3) % 3;
  if (mod == 1) {
    amount *= 10;
    exponent -= 1;
  } else if (mod == 2) {
    amount *= 100;
    exponent -= 2;
  }
  // "1000E" is reduced to 1 with exponent 21, and this brings it back to 1000 and 18. Exponent
  // notation skips the step and can print e21.
  if (format == Format::kDecimalSI && exponent > 18) {
    // No SI suffix above exa: keep the amount in E.
    while (exponent > 18) {
      amount *= 1000;
      exponent -= 3;
    }
  }
  return Int128ToString(amount) + DecimalSuffix(exponent, format);
}

}  // namespace

Result<std::string> CanonicalQuantity(std::string_view text) {
  auto fail = [] { return Error::New(kSyntaxError, ErrorKind::kInvalid); };
  std::string_view s = text;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return fail();
  bool negative = false;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') {
    negative = s[i] == '-';
    ++i;
  }
  Decimal d;
  bool digits = false, dot = false;
  for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.'); ++i) {
    if (s[i] == '.') {
      if (dot) return fail();
      dot = true;
      continue;
    }
    digits = true;
    if (MulOverflows(d.mantissa, 10))
      return Error::New("quantity is too large", ErrorKind::kInvalid);
    d.mantissa = d.mantissa * 10 + (s[i] - '0');
    // Each digit after the dot lowers the scale by one, so "1.5" gives 15 and -1.
    if (dot) --d.scale;
  }
  if (!digits) return fail();
  std::string_view suffix = s.substr(i);
  Format format = Format::kDecimalSI;
  int binary_power = 0;
  if (suffix.empty()) {
  } else if (suffix.size() == 2 && suffix[1] == 'i') {
    static constexpr std::string_view kBin = "KMGTPE";
    auto p = kBin.find(suffix[0]);
    if (p == std::string_view::npos) return fail();
    format = Format::kBinarySI;
    binary_power = static_cast<int>(p) + 1;
  } else if (suffix.size() == 1 &&
             std::string_view("numkMGTPE").find(suffix[0]) != std::string_view::npos) {
    // A lone "E" ends up here as 10^18; "1E3" is longer and is read as an exponent further down.
    static const std::pair<char, int> kSI[] = {{'n', -9}, {'u', -6}, {'m', -3}, {'k', 3}, {'M', 6},
                                               {'G', 9},  {'T', 12}, {'P', 15}, {'E', 18}};
    for (const auto& [c, e] : kSI) {
      if (suffix[0] == c) d.scale += e;
    }
  } else if (suffix[0] == 'e' || suffix[0] == 'E') {
    std::string_view exp = suffix.substr(1);
    bool neg_exp = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      neg_exp = exp[0] == '-';
      exp.remove_prefix(1);
    }
    // Four digits at most, so the int below cannot overflow.
    if (exp.empty() || exp.size() > 4) return fail();
    int e = 0;
    for (char c : exp) {
      if (c < '0' || c > '9') return fail();
      e = e * 10 + (c - '0');
    }
    d.scale += neg_exp ? -e : e;
    format = Format::kDecimalExponent;
  } else {
    return fail();
  }
  // 1024 is no power of ten, so binary suffixes go into the mantissa: "1.5Gi" is 15 * 1024^3 with
  // scale -1.
  for (int p = 0; p < binary_power; ++p) {
    if (MulOverflows(d.mantissa, 1024))
      return Error::New("quantity is too large", ErrorKind::kInvalid);
    d.mantissa *= 1024;
  }
  if (d.scale > 30) return Error::New("quantity is too large", ErrorKind::kInvalid);
  if (negative) d.mantissa = -d.mantissa;
  // Precision stops at nano; smaller amounts round up (away from zero).
  while (d.scale < -9) {
    bool inexact = d.mantissa % 10 != 0;
    d.mantissa /= 10;
    // "0.1n" is 1 with scale -10; the division leaves 0 and the step makes it 1, hence "1n". The
    // negative flag is needed because a small negative mantissa divides to 0 and loses its sign.
    if (inexact) d.mantissa += d.mantissa < 0 || negative ? -1 : 1;
    ++d.scale;
  }
  // Zero drops its suffix, so "0Gi" prints as "0".
  if (d.mantissa == 0) return std::string("0");

  if (format == Format::kBinarySI) {
    // Small or fractional values print in decimal.
    __int128 integral = d.mantissa;
    bool exact = true;
    // Removes the fractional digits one at a time; any that is not zero means the value is no
    // whole number.
    for (int sc = d.scale; sc < 0; ++sc) {
      if (integral % 10 != 0) exact = false;
      integral /= 10;
    }
    for (int sc = d.scale; sc > 0; --sc) integral *= 10;
    __int128 abs = integral < 0 ? -integral : integral;
    // "0.5Ki" is 5120 with scale -1, a whole 512, which is below 1024 and prints as "512".
    if (!exact || abs < 1024) {
      format = Format::kDecimalSI;
    } else {
      int power = 0;
      // "1024Mi" divides three times and gives "1Gi", while "1536Mi" stops at 1536 after two. The
      // cap of 6 matches the last entry of kSuffix.
      while (integral % 1024 == 0 && power < 6) {
        integral /= 1024;
        ++power;
      }
      static constexpr const char* kSuffix[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
      return Int128ToString(integral) + kSuffix[power];
    }
  }
  return FormatDecimal(d, format);
}

}  // namespace platform::kube::merge
