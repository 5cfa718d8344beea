/*
 * Formats template values as text in the style of Go's fmt. Sprintf reads the flags, width and
 * precision of each directive into a Spec and passes it with the next argument to One, which picks
 * a formatter by the value's kind. Lists and maps go through Composite, which calls One again for
 * their elements. Sprint and Sprintln need no Spec and join the values' Print texts. Mistakes in a
 * format become text in the result, so there is no error path for callers.
 */
#include "platform/template/format.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "platform/core/strings.h"

namespace platform::tmpl {
namespace {

// Options of one directive. In width and prec, -1 means not given, which differs from 0: a
// precision of 0 prints the integer 0 as no digits.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

std::string Pad(std::string s, const Spec& sp, bool numeric) {
  // Width counts characters, not bytes.
  int len = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so skipping them leaves one count per
  // character.
  for (unsigned char c : s) len += (c & 0xC0) != 0x80;
  if (sp.width <= len) return s;
  size_t n = sp.width - len;
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero) {
    // Zeros go between the sign and the digits: "-5" at width 4 becomes "-005". Text has no sign
    // to step over, so a leading '-' stays behind the zeros.
    size_t at = numeric && !s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ') ? 1 : 0;
    return s.insert(at, n, '0');
  }
  return std::string(n, ' ') + s;
}

// Values outside the Unicode range become the replacement rune, and the test comes before the
// cast, which would otherwise cut off high bits.
void AppendRune(std::string* out, int64_t r) {
  core::AppendRune(*out, r < 0 || r > 0x10FFFF ? core::kRuneError : static_cast<char32_t>(r));
}

std::string BadVerb(char verb, const Value& v) {
  if (v.is(Value::Kind::kNil) || v.is(Value::Kind::kNoValue)) {
    return fmt::format("%!{}(<nil>)", verb);
  }
  return fmt::format("%!{}({}={})", verb, v.TypeName(), v.Print());
}

std::string Integer(int64_t i, char verb, const Spec& sp) {
  bool neg = i < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN defined, where -i would overflow; its
  // magnitude comes out as 9223372036854775808.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  int base = verb == 'x' || verb == 'X'   ? 16
             : verb == 'o' || verb == 'O' ? 8
             : verb == 'b'                ? 2
                                          : 10;
  const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string d;
  // Digits come out lowest first and are put in front: 26 in base 16 gives 'a', then '1', so "1a".
  // The do loop makes sure that 0 still yields one digit.
  do {
    d.insert(d.begin(), digits[u % base]);
    u /= base;
  } while (u > 0);
  // For integers, precision is a minimum number of digits: 7 with precision 3 is "007".
  if (sp.prec >= 0 && static_cast<int>(d.size()) < sp.prec) d.insert(0, sp.prec - d.size(), '0');
  if (sp.prec == 0 && i == 0) d.clear();
  std::string_view prefix;
  if (verb == 'O') prefix = "0o";
  if (sp.sharp) {
    if (verb == 'x') prefix = "0x";
    if (verb == 'X') prefix = "0X";
    // An octal number that already starts with 0, perhaps from the precision, gets no second one.
    if (verb == 'o' && (d.empty() || d[0] != '0')) prefix = "0";
    if (verb == 'b') prefix = "0b";
  }
  std::string out = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  out.append(prefix);
  out.append(d);
  return Pad(std::move(out), sp, true);
}

std::string Float(double f, char verb, const Spec& sp) {
  std::string s;
  if (std::isinf(f) || std::isnan(f)) {
    s = std::isnan(f) ? "NaN" : (f > 0 ? (sp.plus ? "+Inf" : "Inf") : "-Inf");
    // Infinity and NaN are not digits, so the zero flag is dropped and they are padded with
    // spaces.
    Spec nz = sp;
    nz.zero = false;
    return Pad(s, nz, true);
  }
  // Without a precision these verbs take FormatFloat's text; with one, 'v' is treated as 'g'. The
  // e and f verbs default to 6 digits.
  if ((verb == 'g' || verb == 'G' || verb == 'v') && sp.prec < 0) {
    s = FormatFloat(f);
    if (verb == 'G') {
      for (char& c : s) c = c == 'e' ? 'E' : c;
    }
  } else {
    char v = verb == 'v' ? 'g' : verb == 'F' ? 'f' : verb;
    int prec = sp.prec < 0 ? 6 : sp.prec;
    char buf[512];
    switch (v) {
      case 'e':
        std::snprintf(buf, sizeof buf, "%.*e", prec, f);
        break;
      case 'E':
        std::snprintf(buf, sizeof buf, "%.*E", prec, f);
        break;
      case 'f':
        std::snprintf(buf, sizeof buf, "%.*f", prec, f);
        break;
      case 'G':
        std::snprintf(buf, sizeof buf, "%.*G", prec, f);
        break;
      default:
        std::snprintf(buf, sizeof buf, "%.*g", prec, f);
        break;
    }
    s = buf;
  }
  // signbit catches negative zero, which passes f >= 0 but is already printed with its minus.
  if (f >= 0 && !std::signbit(f)) s = (sp.plus ? "+" : sp.space ? " " : "") + s;
  return Pad(s, sp, true);
}

std::string Text(const std::string& str, char verb, const Spec& sp) {
  std::string s = str;
  if (sp.prec >= 0) {
    // Precision truncates to that many characters.
    size_t i = 0;
    int n = 0;
    // Steps over whole characters, so a multibyte one is not split: "héllo" with precision 2 keeps
    // "hé", three bytes. This comes before quoting and hex, so precision counts characters of the
    // original text.
    while (i < s.size() && n < sp.prec) {
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      ++n;
    }
    s.resize(i);
  }
  if (verb == 'q') s = core::Quote(s);
  if (verb == 'x' || verb == 'X') {
    std::string h;
    const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    for (size_t i = 0; i < s.size(); ++i) {
      // With the space flag the bytes are separated: "hi" under "% x" is "68 69".
      if (i > 0 && sp.space) h += ' ';
      unsigned char c = s[i];
      h += digits[c >> 4];
      h += digits[c & 15];
    }
    s = h;
  }
  return Pad(s, sp, false);
}

// Declared early because One and Composite call each other.
std::string One(const Value& v, char verb, const Spec& sp);

// The verb and Spec apply to each element, not to the whole: "%3d" on the list 1, 2 gives "[  1
// 2]". Map keys get the same verb, so "%d" on a map from "a" to 1 gives "map[%!d(string=a):1]".
std::string Composite(const Value& v, char verb, const Spec& sp) {
  std::string out;
  if (v.is(Value::Kind::kList)) {
    out = "[";
    for (size_t i = 0; i < v.AsList().size(); ++i) {
      if (i) out += ' ';
      out += One(v.AsList()[i], verb, sp);
    }
    return out + "]";
  }
  out = "map[";
  bool first = true;
  for (const auto& [k, e] : v.AsMap()) {
    if (!first) out += ' ';
    first = false;
    out += One(k, verb, sp) + ":" + One(e, verb, sp);
  }
  return out + "]";
}

// Chooses the formatter by kind, then by verb. 'T' is handled first because it applies to every
// kind, nil included.
std::string One(const Value& v, char verb, const Spec& sp) {
  if (verb == 'T') return Pad(v.TypeName(), sp, false);
  switch (v.kind()) {
    case Value::Kind::kNoValue:
    case Value::Kind::kNil:
      return verb == 'v' ? Pad("<nil>", sp, false) : BadVerb(verb, v);
    case Value::Kind::kBool:
      if (verb == 'v' || verb == 't') return Pad(v.AsBool() ? "true" : "false", sp, false);
      return BadVerb(verb, v);
    case Value::Kind::kInt:
      switch (verb) {
        case 'v':
        case 'd':
          return Integer(v.AsInt(), 'd', sp);
        case 'x':
        case 'X':
        case 'o':
        case 'O':
        case 'b':
          return Integer(v.AsInt(), verb, sp);
        case 'c': {
          std::string s;
          AppendRune(&s, v.AsInt());
          return Pad(s, sp, false);
        }
        case 'q': {
          std::string s;
          AppendRune(&s, v.AsInt());
          // Only the quote character itself is escaped; the code 39 prints as '\''.
          return Pad("'" + (s == "'" ? std::string("\\'") : s) + "'", sp, false);
        }
        case 'U':
          return Pad(fmt::format("U+{:04X}", v.AsInt()), sp, false);
        // Integers are not converted for float verbs: "%f" with 3 gives "%!f(int=3)".
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        default:
          return BadVerb(verb, v);
      }
    case Value::Kind::kFloat:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          return Float(v.AsFloat(), verb, sp);
        default:
          return BadVerb(verb, v);
      }
    case Value::Kind::kString:
      switch (verb) {
        case 'v':
        case 's':
        case 'q':
        case 'x':
        case 'X':
          return Text(v.AsString(), verb, sp);
        default:
          return BadVerb(verb, v);
      }
    case Value::Kind::kList:
    case Value::Kind::kMap:
      return Composite(v, verb, sp);
    case Value::Kind::kRecord:
      if (verb == 'v' || verb == 's') return Pad(v.Print(), sp, false);
      return BadVerb(verb, v);
  }
  return "";
}

}  // namespace

std::string Sprint(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_text = args[i].is(Value::Kind::kString);
    // A space goes between two neighbours only if neither is a string: 1, 2, "a", 3 prints as "1
    // 2a3". Sprintln puts one between all neighbours.
    if (i > 0 && !is_text && !args[i - 1].is(Value::Kind::kString)) out += ' ';
    out += args[i].is(Value::Kind::kNoValue) ? "<nil>" : args[i].Print();
  }
  return out;
}

std::string Sprintln(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i].is(Value::Kind::kNoValue) ? "<nil>" : args[i].Print();
  }
  return out + "\n";
}

// Scans the format once, with "arg" as the next unused argument. A '*' and a verb each take from
// the same sequence, in the order they appear, so "%*d" with 5 and 42 pads 42 to width 5.
std::string Sprintf(std::string_view f, const std::vector<Value>& args) {
  std::string out;
  size_t arg = 0;
  for (size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      out += f[i++];
      continue;
    }
    ++i;
    Spec sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-')
        sp.minus = true, sp.zero = false;
      else if (c == '+')
        sp.plus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = !sp.minus;
      else
        break;
    }
    auto number = [&](int* n) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (arg < args.size() && args[arg].is(Value::Kind::kInt)) {
          *n = static_cast<int>(args[arg++].AsInt());
        }
        return;
      }
      int v = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // Capping after every digit keeps the next step small, at most 10000009, so a long run of
        // digits can't overflow the int.
        v = (v < 0 ? 0 : v) * 10 + (f[i++] - '0');
        if (v > 1000000) v = 1000000;  // Go's limit on widths and precisions
      }
      *n = v;
    };
    number(&sp.width);
    // A negative width from '*' means left alignment: -5 acts as the minus flag with width 5.
    if (sp.width < -1) {
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      number(&sp.prec);
      // A dot without digits leaves -1 here and means precision 0, as in "%.f".
      if (sp.prec < 0) sp.prec = 0;
    }
    if (i >= f.size()) {
      // The loop ends but the check for unused arguments still runs, so "%" with the argument 1
      // gives "%!(NOVERB)%!(EXTRA int=1)".
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // "%%" is decided before an argument is looked for, so it uses none up.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (arg >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    out += One(args[arg++], verb, sp);
  }
  if (arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = arg; k < args.size(); ++k) {
      if (k > arg) out += ", ";
      const Value& v = args[k];
      out += v.is(Value::Kind::kNil) || v.is(Value::Kind::kNoValue)
                 ? "<nil>"
                 : v.TypeName() + "=" + v.Print();
    }
    out += ")";
  }
  return out;
}

}  // namespace platform::tmpl
