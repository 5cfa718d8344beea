// The strings extension: charAt, indexOf, lastIndexOf, lowerAscii,
// upperAscii, replace, split, substring, trim, join, reverse, strings.quote
// and format.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/cel/builtins.h"
#include "platform/cel/unicode.h"

namespace platform::cel {
namespace {

using K = Value::Kind;

// Only a signed int is taken, so a uint such as 1u is no valid index. On false, out keeps its old
// value.
bool IntArg(const Value& v, int64_t* out) {
  if (!Is(v, K::kInt)) return false;
  *out = v.AsInt();
  return true;
}

// Handlers get the receiver in a[0] and its arguments after it. Positions count code points, not
// bytes: 'héllo'.charAt(1) is é and charAt(2) is l. The index equal to the length is allowed and
// gives an empty string.
Value CharAt(Frame&, const Expr& e, Value* a, size_t n) {
  int64_t i;
  if (n != 2 || !Is(a[0], K::kString) || !IntArg(a[1], &i)) return NoSuchOverload(e, a, n);
  std::u32string s = DecodeUTF8(a[0].AsString());
  if (i < 0 || static_cast<size_t>(i) > s.size()) {
    return Value::Error(fmt::format("index out of range: {}", i));
  }
  if (static_cast<size_t>(i) == s.size()) return Value::String("");
  return Value::String(EncodeUTF8(s.substr(static_cast<size_t>(i), 1)));
}

// The start position is the lowest at which a match may begin for indexOf and the highest for
// lastIndexOf. On 'abcabc', indexOf('abc', 1) gives 3 and lastIndexOf('abc', 2) gives 0. An empty
// pattern matches at the start position itself.
template <bool kLast>
Value IndexOf(Frame&, const Expr& e, Value* a, size_t n) {
  if ((n != 2 && n != 3) || !Is(a[0], K::kString) || !Is(a[1], K::kString)) {
    return NoSuchOverload(e, a, n);
  }
  std::u32string s = DecodeUTF8(a[0].AsString());
  std::u32string t = DecodeUTF8(a[1].AsString());
  int64_t start = kLast ? static_cast<int64_t>(s.size()) : 0;
  if (n == 3) {
    if (!IntArg(a[2], &start)) return NoSuchOverload(e, a, n);
    if (start < 0 || static_cast<size_t>(start) > s.size()) {
      return Value::Error(fmt::format("index out of range: {}", start));
    }
  }
  size_t pos;
  if (kLast) {
    pos = s.rfind(t, static_cast<size_t>(start));
  } else {
    pos = s.find(t, static_cast<size_t>(start));
  }
  return Value::Int(pos == std::u32string::npos ? -1 : static_cast<int64_t>(pos));
}

// Works on bytes: in UTF-8 the bytes of non-ASCII characters lie outside both letter ranges, so é
// passes unchanged.
template <bool kUpper>
Value AsciiCase(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1 || !Is(a[0], K::kString)) return NoSuchOverload(e, a, n);
  std::string s(a[0].AsString());
  for (char& c : s) {
    if (kUpper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!kUpper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Value::String(std::move(s));
}

// A negative limit replaces every match and zero returns the text unchanged. Matching is by bytes
// and left to right: 'banana'.replace('a', 'o', 2) gives bonona.
Value Replace(Frame& f, const Expr& e, Value* a, size_t n) {
  int64_t limit = -1;
  if ((n != 3 && n != 4) || !Is(a[0], K::kString) || !Is(a[1], K::kString) ||
      !Is(a[2], K::kString) || (n == 4 && !IntArg(a[3], &limit))) {
    return NoSuchOverload(e, a, n);
  }
  std::string_view s = a[0].AsString(), from = a[1].AsString(), to = a[2].AsString();
  std::string out;
  size_t i = 0;
  int64_t done = 0;
  while (limit < 0 || done < limit) {
    if (from.empty()) {
      // Like Go: an empty pattern matches before every code point and at the end.
      if (i > s.size()) break;
      // For 'ab' with '-' this yields -a-b-, and with a limit of 2 it stops at -a-b.
      out.append(to);
      ++done;
      if (i == s.size()) {
        ++i;
        break;
      }
      size_t next = i + ByteOffsetOf(s.substr(i), 1);
      out.append(s.substr(i, next - i));
      i = next;
      if (!ChargeSize(f, out.size())) return f.abort;
      continue;
    }
    size_t p = s.find(from, i);
    if (p == std::string_view::npos) break;
    out.append(s.substr(i, p - i)).append(to);
    // Resumes after the match, so matches do not overlap and inserted text is not searched again:
    // replacing aa by b in aaa gives ba.
    i = p + from.size();
    ++done;
    if (!ChargeSize(f, to.size())) return f.abort;
  }
  if (i < s.size()) out.append(s.substr(i));
  return Value::String(std::move(out));
}

// A negative limit means no limit, zero gives an empty list, and a positive one caps the pieces,
// the last keeping the rest unsplit: 'a,b,c'.split(',', 2) gives 'a' and 'b,c'.
Value Split(Frame& f, const Expr& e, Value* a, size_t n) {
  int64_t limit = -1;
  if ((n != 2 && n != 3) || !Is(a[0], K::kString) || !Is(a[1], K::kString) ||
      (n == 3 && !IntArg(a[2], &limit))) {
    return NoSuchOverload(e, a, n);
  }
  std::string_view s = a[0].AsString(), sep = a[1].AsString();
  ValueList out;
  if (limit == 0) return Value::List({});
  // An empty separator cuts between code points, and empty text then gives an empty list. With a
  // non-empty separator, empty text gives one empty piece.
  if (sep.empty()) {
    std::u32string cps = DecodeUTF8(s);
    for (size_t i = 0; i < cps.size(); ++i) {
      if (limit > 0 && static_cast<int64_t>(out.size()) == limit - 1) {
        out.push_back(Value::String(EncodeUTF8(cps.substr(i))));
        break;
      }
      out.push_back(Value::String(EncodeUTF8(cps.substr(i, 1))));
    }
  } else {
    size_t i = 0;
    while (true) {
      if (limit > 0 && static_cast<int64_t>(out.size()) == limit - 1) {
        out.push_back(Value::String(std::string(s.substr(i))));
        break;
      }
      size_t p = s.find(sep, i);
      if (p == std::string_view::npos) {
        out.push_back(Value::String(std::string(s.substr(i))));
        break;
      }
      out.push_back(Value::String(std::string(s.substr(i, p - i))));
      // Neighbouring separators leave an empty piece: 'a,,b' gives three pieces.
      i = p + sep.size();
    }
  }
  if (!ChargeSize(f, out.size())) return f.abort;
  return Value::List(std::move(out));
}

// Takes the half-open range from start to end in code points: 'héllo'.substring(1, 3) is 'él'.
// Equal bounds give an empty string.
Value Substring(Frame&, const Expr& e, Value* a, size_t n) {
  int64_t start, end = -1;
  if ((n != 2 && n != 3) || !Is(a[0], K::kString) || !IntArg(a[1], &start) ||
      (n == 3 && !IntArg(a[2], &end))) {
    return NoSuchOverload(e, a, n);
  }
  std::u32string s = DecodeUTF8(a[0].AsString());
  auto size = static_cast<int64_t>(s.size());
  // Set only when end is omitted, so an explicit -1 stays negative and is rejected below.
  if (n == 2) end = size;
  if (start < 0 || start > size) return Value::Error(fmt::format("index out of range: {}", start));
  if (end < 0 || end > size) return Value::Error(fmt::format("index out of range: {}", end));
  if (start > end) {
    return Value::Error(fmt::format("invalid substring range. start: {}, end: {}", start, end));
  }
  return Value::String(
      EncodeUTF8(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start))));
}

// Expects decoded code points, not bytes: 0x85 and 0xA0 also occur as continuation bytes inside
// other UTF-8 characters, as in à, which ends in 0xA0.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

Value Trim(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1 || !Is(a[0], K::kString)) return NoSuchOverload(e, a, n);
  std::u32string s = DecodeUTF8(a[0].AsString());
  size_t b = 0, end = s.size();
  while (b < end && IsUnicodeSpace(s[b])) ++b;
  while (end > b && IsUnicodeSpace(s[end - 1])) --end;
  return Value::String(EncodeUTF8(s.substr(b, end - b)));
}

Value Join(Frame& f, const Expr& e, Value* a, size_t n) {
  if ((n != 1 && n != 2) || !Is(a[0], K::kList) || (n == 2 && !Is(a[1], K::kString))) {
    return NoSuchOverload(e, a, n);
  }
  std::string_view sep = n == 2 ? a[1].AsString() : std::string_view();
  std::string out;
  size_t size = a[0].ListSize();
  for (size_t i = 0; i < size; ++i) {
    Value item = a[0].ListAt(i);
    if (!Is(item, K::kString)) return NoSuchOverload(e, a, n);
    if (i > 0) out.append(sep);
    out.append(item.AsString());
    // Counts a separator for each item, including the first, so joining 'a' and 'b' with '-' costs
    // 4 for 3 bytes.
    if (!ChargeSize(f, item.AsString().size() + sep.size())) return f.abort;
  }
  return Value::String(std::move(out));
}

// Reverses code points, so multi-byte characters stay whole, but a combining mark ends up before
// its base letter.
Value Reverse(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1 || !Is(a[0], K::kString)) return NoSuchOverload(e, a, n);
  std::u32string s = DecodeUTF8(a[0].AsString());
  std::reverse(s.begin(), s.end());
  return Value::String(EncodeUTF8(s));
}

std::string QuoteString(std::string_view in) {
  std::string out = "\"";
  for (char32_t c : DecodeUTF8(in)) {
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        AppendUTF8(out, c);
    }
  }
  return out + "\"";
}

Value Quote(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1 || !Is(a[0], K::kString)) return NoSuchOverload(e, a, n);
  return Value::String(QuoteString(a[0].AsString()));
}

// ---- format ----

std::string FormatSpecialDouble(double d) {
  // NaN is tested first because it compares false with 0 and would otherwise print as -Infinity.
  // Callers rule out finite values beforehand.
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "Infinity" : "-Infinity";
}

Value FormatError(std::string_view msg) {
  return Value::Error(fmt::format("error during formatting: {}", msg));
}

// %s of any supported value; lists and maps recursively, map keys sorted.
bool FormatAsString(const Value& v, std::string* out) {
  // Strings nested in lists and maps are not quoted, so ['a', 1] prints as [a, 1]. On failure out
  // may hold partial text; Format drops it by returning the error.
  switch (v.kind()) {
    case K::kDouble:
      if (!std::isfinite(v.AsDouble())) {
        *out += FormatSpecialDouble(v.AsDouble());
        return true;
      }
      *out += FormatDouble(v.AsDouble());
      return true;
    case K::kBytes:
    case K::kString:
      *out += v.AsString();
      return true;
    case K::kList: {
      *out += "[";
      for (size_t i = 0; i < v.ListSize(); ++i) {
        if (i > 0) *out += ", ";
        if (!FormatAsString(v.ListAt(i), out)) return false;
      }
      *out += "]";
      return true;
    }
    case K::kMap: {
      std::vector<std::pair<std::string, std::string>> entries;
      bool ok = true;
      // ok is overwritten at each entry, so returning false has to end the walk for a failure to
      // be kept.
      v.MapForEach([&](const Value& k, const Value& val) {
        std::string ks, vs;
        ok = FormatAsString(k, &ks) && FormatAsString(val, &vs);
        entries.emplace_back(std::move(ks), std::move(vs));
        return ok;
      });
      if (!ok) return false;
      // Orders by the formatted key text, not by value, so key 10 comes before key 9. This makes
      // the output independent of the map's own order.
      std::sort(entries.begin(), entries.end());
      *out += "{";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) *out += ", ";
        *out += entries[i].first + ": " + entries[i].second;
      }
      *out += "}";
      return true;
    }
    default: {
      Value s = ToStringValue(v);
      if (s.IsError()) return false;
      *out += s.AsString();
      return true;
    }
  }
}

// Collects digits from the lowest up and then reverses them: 10 in base 2 gathers 0101 and becomes
// 1010. T must be unsigned, since a negative remainder would index before the digit table.
template <typename T>
std::string ToBase(T v, int base, bool upper) {
  if (v == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (v != 0) {
    s += digits[v % static_cast<T>(base)];
    v /= static_cast<T>(base);
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// Returns a default Value for success and an error as a mere marker, which FormatClause replaces
// with a message fitting its verb.
Value FormatInteger(const Value& v, int base, bool upper, std::string* out) {
  if (Is(v, K::kInt)) {
    int64_t i = v.AsInt();
    // Negating in unsigned arithmetic also covers the smallest int, whose magnitude
    // 9223372036854775808 does not fit in int64_t.
    uint64_t mag = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    *out += (i < 0 ? "-" : "") + ToBase(mag, base, upper);
    return Value();
  }
  if (Is(v, K::kUint)) {
    *out += ToBase(v.AsUint(), base, upper);
    return Value();
  }
  return Value::Error("");
}

// Appends the formatted text to out; the returned Value only tells success from error. A precision
// of -1 means none was given, and only f and e use it, so %.2d prints like %d.
Value FormatClause(char verb, int precision, const Value& v, std::string* out) {
  std::string_view type = v.TypeName();
  switch (verb) {
    case 's':
      if (!FormatAsString(v, out)) {
        return FormatError(
            "string clause can only be used on strings, bools, bytes, ints, doubles, maps, lists, "
            "types, durations, and timestamps");
      }
      return Value();
    case 'd':
      if (Is(v, K::kDouble) && !std::isfinite(v.AsDouble())) {
        *out += FormatSpecialDouble(v.AsDouble());
        return Value();
      }
      if (FormatInteger(v, 10, false, out).IsError()) {
        return FormatError(
            fmt::format("decimal clause can only be used on integers, was given {}", type));
      }
      return Value();
    case 'f':
    case 'e': {
      if (!Is(v, K::kDouble)) {
        return FormatError(fmt::format("{} clause can only be used on doubles, was given {}",
                                       verb == 'f' ? "fixed-point" : "scientific", type));
      }
      double d = v.AsDouble();
      if (!std::isfinite(d)) {
        *out += FormatSpecialDouble(d);
        return Value();
      }
      int p = precision < 0 ? 6 : precision;
      *out += verb == 'f' ? fmt::format("{:.{}f}", d, p) : fmt::format("{:.{}e}", d, p);
      return Value();
    }
    case 'b':
      if (Is(v, K::kBool)) {
        *out += v.AsBool() ? "1" : "0";
        return Value();
      }
      if (FormatInteger(v, 2, false, out).IsError()) {
        return FormatError(
            fmt::format("only integers and bools can be formatted as binary, was given {}", type));
      }
      return Value();
    case 'o':
      if (FormatInteger(v, 8, false, out).IsError()) {
        return FormatError(
            fmt::format("octal clause can only be used on integers, was given {}", type));
      }
      return Value();
    case 'x':
    case 'X': {
      bool upper = verb == 'X';
      if (Is(v, K::kString) || Is(v, K::kBytes)) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        // unsigned char keeps the shift from giving a negative index for bytes of 0x80 and above.
        // Each byte prints as exactly two digits, so 'hi' becomes 6869.
        for (unsigned char c : v.AsString()) {
          *out += digits[c >> 4];
          *out += digits[c & 15];
        }
        return Value();
      }
      if (FormatInteger(v, 16, upper, out).IsError()) {
        return FormatError(fmt::format(
            "only integers, byte buffers, and strings can be formatted as hex, was given {}",
            type));
      }
      return Value();
    }
    default:
      return Value::Error(fmt::format(
          "could not parse formatting clause: unrecognized formatting clause \"{}\"", verb));
  }
}

// Copies text byte by byte, which works because % never occurs inside a multi-byte UTF-8
// character. Clauses take list items in order, %% takes none, and items left over at the end are
// ignored.
Value Format(Frame& f, const Expr& e, Value* a, size_t n) {
  if (n != 2 || !Is(a[0], K::kString) || !Is(a[1], K::kList)) return NoSuchOverload(e, a, n);
  std::string_view s = a[0].AsString();
  const Value& args = a[1];
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    ++i;
    if (i >= s.size()) {
      return Value::Error("could not parse formatting clause: unexpected end of string");
    }
    if (s[i] == '%') {
      out += '%';
      continue;
    }
    int precision = -1;
    if (s[i] == '.') {
      ++i;
      precision = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // The cap of 1000 bounds the output and keeps precision * 10 from overflowing on a long
        // run of digits.
        precision = std::min(precision * 10 + (s[i] - '0'), 1000);
        ++i;
      }
      if (i >= s.size()) {
        return Value::Error("could not parse formatting clause: unexpected end of string");
      }
    }
    char verb = s[i];
    // Refuses an unknown verb before an argument is taken, so this error wins over a missing
    // argument. The letters must match the cases in FormatClause: one listed only there would be
    // formatted against the default Value passed here.
    if (std::string_view("sdfeboxX").find(verb) == std::string_view::npos) {
      return FormatClause(verb, precision, Value(), &out);
    }
    if (next >= args.ListSize()) {
      return Value::Error(fmt::format("index {} out of range", next));
    }
    Value r = FormatClause(verb, precision, args.ListAt(next++), &out);
    if (r.IsError()) return r;
    // Charges the whole output so far, so three clauses adding 10 bytes each cost 10 + 20 + 30 =
    // 60.
    if (!ChargeSize(f, out.size())) return f.abort;
  }
  return Value::String(std::move(out));
}

}  // namespace

// Each handler checks its own argument count and types, so one entry per name covers the forms
// with and without optional arguments.
std::vector<Builtin> StringBuiltins() {
  return {
      {"charAt", CharAt},
      {"indexOf", IndexOf<false>},
      {"lastIndexOf", IndexOf<true>},
      {"lowerAscii", AsciiCase<false>},
      {"upperAscii", AsciiCase<true>},
      {"replace", Replace},
      {"split", Split},
      {"substring", Substring},
      {"trim", Trim},
      {"join", Join},
      {"reverse", Reverse},
      {"strings.quote", Quote},
      {"format", Format},
  };
}

}  // namespace platform::cel
