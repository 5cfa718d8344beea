// The standard functions: operators, size, string tests, conversions, type.
#include "platform/cel/builtins.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "platform/cel/unicode.h"

namespace platform::cel {

using K = Value::Kind;

// Builds the shared error text from the call's name and the runtime types of the arguments, so 1 +
// "a" reports "no such overload: _+_(int, string)". The functions below end here when the argument
// count or kinds do not fit; with n equal to 0 the parentheses stay empty.
Value NoSuchOverload(const Expr& call, const Value* args, size_t n) {
  std::string types;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) types += ", ";
    types += args[i].TypeName();
  }
  return Value::Error(fmt::format("no such overload: {}({})", call.name, types));
}

namespace {

// Used for both int and uint results that do not fit in 64 bits.
Value Overflow() { return Value::Error("integer overflow"); }

// Takes the already computed sum or difference and turns it into a value or an error, so callers
// do the arithmetic in Nanos first and check afterwards.
Value CheckTimestamp(Nanos t) {
  // The cast comes before the multiplication so that the product is computed in Nanos.
  Nanos lo = static_cast<Nanos>(kMinTimestampSeconds) * 1000000000;
  // The last permitted second counts in full, hence the extra 999999999 nanoseconds; the lower
  // bound needs none because its second begins exactly there.
  Nanos hi = static_cast<Nanos>(kMaxTimestampSeconds) * 1000000000 + 999999999;
  if (t < lo || t > hi) return Value::Error("timestamp overflow");
  return Value::Timestamp(t);
}

// The range is symmetric around zero and ends exactly on the limit second: one nanosecond beyond
// it is an error.
Value CheckDuration(Nanos d) {
  Nanos limit = static_cast<Nanos>(kMaxDurationSeconds) * 1000000000;
  if (d < -limit || d > limit) return Value::Error("duration overflow");
  return Value::Duration(d);
}

// The difference of two timestamps must also fit the 64-bit nanoseconds that
// other implementations hold durations in.
Value TimestampDifference(Nanos d) {
  if (d < std::numeric_limits<int64_t>::min() || d > std::numeric_limits<int64_t>::max()) {
    return Value::Error("duration overflow");
  }
  return Value::Duration(d);
}

// Picks the overload by testing pairs of kinds in turn. Numeric kinds are not converted to one
// another, so 1 + 1u matches no branch and ends in NoSuchOverload.
Value Add(Frame& f, const Expr& e, Value* a, size_t n) {
  if (n != 2) return NoSuchOverload(e, a, n);
  const Value &x = a[0], &y = a[1];
  if (Is(x, K::kInt) && Is(y, K::kInt)) {
    int64_t r;
    // The builtin reports overflow through its return value; a plain signed addition that
    // overflowed would be undefined behavior.
    if (__builtin_add_overflow(x.AsInt(), y.AsInt(), &r)) return Overflow();
    return Value::Int(r);
  }
  if (Is(x, K::kUint) && Is(y, K::kUint)) {
    uint64_t r;
    if (__builtin_add_overflow(x.AsUint(), y.AsUint(), &r)) return Overflow();
    return Value::Uint(r);
  }
  // No overflow check here: a double sum that grows too large becomes infinity by IEEE rules.
  if (Is(x, K::kDouble) && Is(y, K::kDouble)) return Value::Double(x.AsDouble() + y.AsDouble());
  if ((Is(x, K::kString) && Is(y, K::kString)) || (Is(x, K::kBytes) && Is(y, K::kBytes))) {
    size_t len = x.AsString().size() + y.AsString().size();
    // The size is charged before the result is allocated, so an expression that has used up its
    // budget stops without building the string.
    if (!ChargeSize(f, len)) return f.abort;
    std::string s;
    s.reserve(len);
    s.append(x.AsString()).append(y.AsString());
    // AsString reads both strings and bytes, so the kind has to be chosen again here. Testing x is
    // enough because the condition above made y the same kind.
    return Is(x, K::kString) ? Value::String(std::move(s)) : Value::Bytes(std::move(s));
  }
  if (Is(x, K::kList) && Is(y, K::kList)) {
    size_t nx = x.ListSize(), ny = y.ListSize();
    // Both operands are copied into a new list, so the charge covers all nx + ny elements and not
    // just the appended ones.
    if (!ChargeSize(f, nx + ny)) return f.abort;
    ValueList items;
    items.reserve(nx + ny);
    for (size_t i = 0; i < nx; ++i) items.push_back(x.ListAt(i));
    for (size_t i = 0; i < ny; ++i) items.push_back(y.ListAt(i));
    return Value::List(std::move(items));
  }
  if (Is(x, K::kTimestamp) && Is(y, K::kDuration)) return CheckTimestamp(x.AsNanos() + y.AsNanos());
  // Addition takes a timestamp and a duration in either order; Subtract below accepts the pair
  // only with the timestamp first.
  if (Is(x, K::kDuration) && Is(y, K::kTimestamp)) return CheckTimestamp(x.AsNanos() + y.AsNanos());
  if (Is(x, K::kDuration) && Is(y, K::kDuration)) return CheckDuration(x.AsNanos() + y.AsNanos());
  return NoSuchOverload(e, a, n);
}

// Mirrors Add for numbers and times, with no string, bytes or list overloads. It needs no Frame
// since its results have a fixed size.
Value Subtract(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 2) return NoSuchOverload(e, a, n);
  const Value &x = a[0], &y = a[1];
  if (Is(x, K::kInt) && Is(y, K::kInt)) {
    int64_t r;
    if (__builtin_sub_overflow(x.AsInt(), y.AsInt(), &r)) return Overflow();
    return Value::Int(r);
  }
  if (Is(x, K::kUint) && Is(y, K::kUint)) {
    uint64_t r;
    // A uint result below zero counts as overflow and does not wrap: 1u - 2u is an error.
    if (__builtin_sub_overflow(x.AsUint(), y.AsUint(), &r)) return Overflow();
    return Value::Uint(r);
  }
  if (Is(x, K::kDouble) && Is(y, K::kDouble)) return Value::Double(x.AsDouble() - y.AsDouble());
  if (Is(x, K::kTimestamp) && Is(y, K::kDuration)) return CheckTimestamp(x.AsNanos() - y.AsNanos());
  // Two timestamps give a duration, checked against the 64-bit range by TimestampDifference and
  // not by CheckDuration.
  if (Is(x, K::kTimestamp) && Is(y, K::kTimestamp)) {
    return TimestampDifference(x.AsNanos() - y.AsNanos());
  }
  if (Is(x, K::kDuration) && Is(y, K::kDuration)) return CheckDuration(x.AsNanos() - y.AsNanos());
  return NoSuchOverload(e, a, n);
}

// Multiplication is defined for two operands of the same numeric kind; durations cannot be scaled.
Value Multiply(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 2) return NoSuchOverload(e, a, n);
  const Value &x = a[0], &y = a[1];
  if (Is(x, K::kInt) && Is(y, K::kInt)) {
    int64_t r;
    if (__builtin_mul_overflow(x.AsInt(), y.AsInt(), &r)) return Overflow();
    return Value::Int(r);
  }
  if (Is(x, K::kUint) && Is(y, K::kUint)) {
    uint64_t r;
    if (__builtin_mul_overflow(x.AsUint(), y.AsUint(), &r)) return Overflow();
    return Value::Uint(r);
  }
  if (Is(x, K::kDouble) && Is(y, K::kDouble)) return Value::Double(x.AsDouble() * y.AsDouble());
  return NoSuchOverload(e, a, n);
}

// Integer division by zero is an error value, while double division follows IEEE rules and gives
// an infinity or NaN.
Value Divide(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 2) return NoSuchOverload(e, a, n);
  const Value &x = a[0], &y = a[1];
  if (Is(x, K::kInt) && Is(y, K::kInt)) {
    if (y.AsInt() == 0) return Value::Error("division by zero");
    // The one signed quotient that does not fit: -2^63 / -1 would be 2^63, one more than the
    // largest int64. Dividing anyway would be undefined behavior.
    if (x.AsInt() == std::numeric_limits<int64_t>::min() && y.AsInt() == -1) return Overflow();
    // C++ division truncates toward zero, so -7 / 2 is -3.
    return Value::Int(x.AsInt() / y.AsInt());
  }
  if (Is(x, K::kUint) && Is(y, K::kUint)) {
    if (y.AsUint() == 0) return Value::Error("division by zero");
    return Value::Uint(x.AsUint() / y.AsUint());
  }
  if (Is(x, K::kDouble) && Is(y, K::kDouble)) return Value::Double(x.AsDouble() / y.AsDouble());
  return NoSuchOverload(e, a, n);
}

// Defined for int and uint but not for doubles, a rule that Arithmetic in the checker repeats.
Value Modulo(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 2) return NoSuchOverload(e, a, n);
  const Value &x = a[0], &y = a[1];
  if (Is(x, K::kInt) && Is(y, K::kInt)) {
    if (y.AsInt() == 0) return Value::Error("modulus by zero");
    // The mathematical remainder would be 0, but C++ leaves the operation undefined because the
    // matching quotient overflows, so it is reported like the division.
    if (x.AsInt() == std::numeric_limits<int64_t>::min() && y.AsInt() == -1) return Overflow();
    // The remainder takes the sign of the dividend: -7 % 2 is -1.
    return Value::Int(x.AsInt() % y.AsInt());
  }
  if (Is(x, K::kUint) && Is(y, K::kUint)) {
    if (y.AsUint() == 0) return Value::Error("modulus by zero");
    return Value::Uint(x.AsUint() % y.AsUint());
  }
  return NoSuchOverload(e, a, n);
}

// Works on int and double; a uint operand is refused, even zero.
Value Negate(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1) return NoSuchOverload(e, a, n);
  if (Is(a[0], K::kInt)) {
    // -2^63 has no positive counterpart in int64.
    if (a[0].AsInt() == std::numeric_limits<int64_t>::min()) return Overflow();
    return Value::Int(-a[0].AsInt());
  }
  if (Is(a[0], K::kDouble)) return Value::Double(-a[0].AsDouble());
  return NoSuchOverload(e, a, n);
}

Value Not(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1 || !Is(a[0], K::kBool)) return NoSuchOverload(e, a, n);
  return Value::Bool(!a[0].AsBool());
}

// With two arguments there is no overload error from here: values of unrelated kinds are handed to
// EqualValues like any others.
Value Eq(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 2) return NoSuchOverload(e, a, n);
  return Value::Bool(EqualValues(a[0], a[1]));
}

Value Ne(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 2) return NoSuchOverload(e, a, n);
  // Negates the same EqualValues call that Eq makes, so the two operators stay exact opposites.
  return Value::Bool(!EqualValues(a[0], a[1]));
}

// One body serves the four ordering operators. Compare's answer is read as a sign (negative, zero,
// positive), with 2 set aside as a special case, and kOp picks the test applied to it.
template <int kOp>  // 0 <, 1 <=, 2 >, 3 >=
Value Relation(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 2) return NoSuchOverload(e, a, n);
  Value c = Compare(a[0], a[1]);
  // Compare's own error is replaced by one that names this operator and both operand types.
  if (c.IsError()) return NoSuchOverload(e, a, n);
  int64_t r = c.AsInt();
  // Must come before the switch: 2 makes all four operators false, and without this line it would
  // count as "greater" for > and >=.
  if (r == 2) return Value::Bool(false);
  switch (kOp) {
    case 0:
      return Value::Bool(r < 0);
    case 1:
      return Value::Bool(r <= 0);
    case 2:
      return Value::Bool(r > 0);
    default:
      return Value::Bool(r >= 0);
  }
}

// Searches a list element by element, or looks up a map key. The container is the second argument,
// as in "x in c".
Value In(Frame& f, const Expr& e, Value* a, size_t n) {
  if (n != 2) return NoSuchOverload(e, a, n);
  const Value& c = a[1];
  if (Is(c, K::kList)) {
    size_t size = c.ListSize();
    for (size_t i = 0; i < size; ++i) {
      // Charged per element inspected, so a match near the front is cheap and a long scan can be
      // cut off midway.
      if (!f.Charge(1)) return f.abort;
      if (EqualValues(a[0], c.ListAt(i))) return Value::Bool(true);
    }
    return Value::Bool(false);
  }
  if (Is(c, K::kMap)) {
    Value out;
    // The value found is not needed. A lookup that fails for whatever reason gives false here,
    // whereas Index also looks for an error left in the output value.
    if (c.MapFind(a[0], &out)) return Value::Bool(true);
    return Value::Bool(false);
  }
  return NoSuchOverload(e, a, n);
}

// Runtime form of the [] operator: handles optional operands here and leaves plain lists and maps
// to Index.
Value IndexFn(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 2) return NoSuchOverload(e, a, n);
  if (Is(a[0], K::kOptional)) {
    // Indexing an optional value is optional indexing.
    if (!a[0].OptionalHasValue()) return a[0];
    // The contained value is indexed as usual and the outcome wrapped again, so a chain of
    // indexing steps stays optional.
    Value out = Index(a[0].OptionalValue(), a[1]);
    if (!out.IsError()) return Value::Optional(out);
    // A missing element is recognized by the error text that Index writes: "no such key: ..." or
    // "index '5' out of range ...". Rewording those messages without changing these prefixes would
    // turn an empty optional into an error. Other errors, such as an unsupported index type, pass
    // through.
    std::string_view msg = out.AsString();
    if (msg.rfind("no such key", 0) == 0 || msg.rfind("index '", 0) == 0)
      return Value::OptionalNone();
    return out;
  }
  if (!Is(a[0], K::kList) && !Is(a[0], K::kMap)) return NoSuchOverload(e, a, n);
  return Index(a[0], a[1]);
}

// The unit depends on the kind: code points for strings, bytes for bytes, elements for lists,
// entries for maps. The character U+00E9 has size 1 as a string and 2 as bytes.
Value Size(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1) return NoSuchOverload(e, a, n);
  switch (a[0].kind()) {
    case K::kString:
      return Value::Int(static_cast<int64_t>(CountCodePoints(a[0].AsString())));
    case K::kBytes:
      return Value::Int(static_cast<int64_t>(a[0].AsString().size()));
    case K::kList:
      return Value::Int(static_cast<int64_t>(a[0].ListSize()));
    case K::kMap:
      return Value::Int(static_cast<int64_t>(a[0].MapSize()));
    default:
      return NoSuchOverload(e, a, n);
  }
}

// The first argument is the text and the second the piece looked for. An empty piece gives true
// for all three tests.
template <int kOp>  // 0 contains, 1 startsWith, 2 endsWith
Value StringTest(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 2 || !Is(a[0], K::kString) || !Is(a[1], K::kString)) return NoSuchOverload(e, a, n);
  std::string_view s = a[0].AsString(), t = a[1].AsString();
  switch (kOp) {
    case 0:
      return Value::Bool(s.find(t) != std::string_view::npos);
    case 1:
      // substr clamps the length, so a text shorter than the prefix simply compares unequal.
      return Value::Bool(s.substr(0, t.size()) == t);
    default:
      // The length test has to come first: with a longer suffix the unsigned subtraction would
      // wrap around and substr would throw.
      return Value::Bool(s.size() >= t.size() && s.substr(s.size() - t.size()) == t);
  }
}

// Searches for the pattern anywhere in the text; a pattern that must cover the whole text needs ^
// and $.
Value Matches(Frame& f, const Expr& e, Value* a, size_t n) {
  if (n != 2 || !Is(a[0], K::kString) || !Is(a[1], K::kString)) return NoSuchOverload(e, a, n);
  // Matching is linear in the text; compiling a pattern costs more.
  if (!ChargeSize(f, a[0].AsString().size())) return f.abort;
  // A pattern already compiled and attached to the call node is used directly, which skips the
  // compile charge and the error path below.
  if (e.regex) return Value::Bool(RE2::PartialMatch(a[0].AsString(), *e.regex));
  // Compiling costs a fixed 100 plus 10 per pattern byte, so a 20-byte pattern is charged 300, and
  // that happens before the work starts.
  if (!f.Charge(100 + a[1].AsString().size() * 10)) return f.abort;
  RE2::Options opts;
  // RE2 logs bad patterns by default; here the failure is returned as an error value instead.
  opts.set_log_errors(false);
  // Caps the memory RE2 may spend on this pattern at 8 MiB; a pattern too large for that fails to
  // compile and is reported below.
  opts.set_max_mem(8 << 20);
  RE2 re(a[1].AsString(), opts);
  if (!re.ok()) {
    return Value::Error(fmt::format("invalid regular expression: {}", re.error()));
  }
  return Value::Bool(RE2::PartialMatch(a[0].AsString(), re));
}

Value TypeOf(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1) return NoSuchOverload(e, a, n);
  return Value::Type(std::string(a[0].TypeName()));
}

// Does nothing at run time. Its effect is in the checker, where the call's type becomes dyn and
// later type mismatches are no longer reported.
Value Dyn(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1) return NoSuchOverload(e, a, n);
  return a[0];
}

Value RangeError() { return Value::Error("range error"); }

// Converts to int by source kind, with an error value when the number does not fit or the text is
// not a complete decimal integer.
Value ToInt(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1) return NoSuchOverload(e, a, n);
  const Value& v = a[0];
  switch (v.kind()) {
    case K::kInt:
      return v;
    case K::kUint:
      // The limit is cast to unsigned so that both sides compare as uint64.
      if (v.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return RangeError();
      return Value::Int(static_cast<int64_t>(v.AsUint()));
    case K::kDouble: {
      double d = v.AsDouble();
      // The upper literal rounds to 2^63 as a double, so the strict comparison keeps out the first
      // value that would not fit. The condition is written in negated form because NaN fails both
      // comparisons and must be refused too.
      if (!(d > -9223372036854775808.0 && d < 9223372036854775807.0)) return RangeError();
      // The cast drops the fraction toward zero: -1.9 becomes -1.
      return Value::Int(static_cast<int64_t>(d));
    }
    case K::kString: {
      std::string_view s = v.AsString();
      int64_t r = 0;
      // from_chars takes no leading space or plus sign and stops at the first non-digit. Comparing
      // p with the end is what refuses "12x"; ec covers missing digits and values out of range.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), r);
      if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
        return Value::Error(fmt::format("cannot convert '{}' to int", s));
      }
      return Value::Int(r);
    }
    case K::kTimestamp: {
      Nanos t = v.AsNanos();
      Nanos secs = t / 1000000000;
      // Division truncates toward zero, so times before the epoch with a fraction need one second
      // less: -1500000000 ns gives -1, then -2.
      if (t < 0 && secs * 1000000000 != t) --secs;  // floor
      return Value::Int(static_cast<int64_t>(secs));
    }
    default:
      return NoSuchOverload(e, a, n);
  }
}

// Follows ToInt, but has no timestamp overload and refuses negative ints with a range error.
Value ToUint(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1) return NoSuchOverload(e, a, n);
  const Value& v = a[0];
  switch (v.kind()) {
    case K::kUint:
      return v;
    case K::kInt:
      if (v.AsInt() < 0) return RangeError();
      return Value::Uint(static_cast<uint64_t>(v.AsInt()));
    case K::kDouble: {
      double d = v.AsDouble();
      // The fraction is dropped toward zero, so anything above -1.0 is acceptable: -0.5 becomes 0.
      // The upper bound is 2^64, the first value that does not fit, and NaN is refused as in
      // ToInt.
      if (!(d > -1.0 && d < 18446744073709551616.0)) return RangeError();
      return Value::Uint(static_cast<uint64_t>(d));
    }
    case K::kString: {
      std::string_view s = v.AsString();
      uint64_t r = 0;
      // For an unsigned target from_chars does not accept a minus sign, so "-1" ends in the error
      // below.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), r);
      if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
        return Value::Error(fmt::format("cannot convert '{}' to uint", s));
      }
      return Value::Uint(r);
    }
    default:
      return NoSuchOverload(e, a, n);
  }
}

// Widens ints and uints, which can round above 2^53, and parses strings, taking the names of
// infinity and NaN in any letter case.
Value ToDouble(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1) return NoSuchOverload(e, a, n);
  const Value& v = a[0];
  switch (v.kind()) {
    case K::kDouble:
      return v;
    case K::kInt:
      return Value::Double(static_cast<double>(v.AsInt()));
    case K::kUint:
      return Value::Double(static_cast<double>(v.AsUint()));
    case K::kString: {
      // strtod needs a terminated string, which a string_view does not promise, hence the copy.
      std::string s(v.AsString());
      std::string lower;
      for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view body = lower;
      // The sign is removed only for comparing the names; lower keeps it, so "-Infinity" still
      // yields negative infinity.
      if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
      if (body == "inf" || body == "infinity") {
        return Value::Double(lower[0] == '-' ? -INFINITY : INFINITY);
      }
      if (body == "nan") return Value::Double(NAN);
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // strtod would also read hexadecimal input such as "0x10", so any text containing an x is
      // turned down.
      bool hex = lower.find('x') != std::string::npos;
      if (s.empty() || end != s.c_str() + s.size() || hex) {
        return Value::Error(fmt::format("cannot convert '{}' to double", s));
      }
      return Value::Double(d);
    }
    default:
      return NoSuchOverload(e, a, n);
  }
}

// ToStringValue has no call node and reports unsupported kinds with the bare text "no such
// overload". That exact text is matched here and replaced by the full message; its other errors,
// such as invalid UTF-8, pass unchanged.
Value ToStringFn(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1) return NoSuchOverload(e, a, n);
  Value r = ToStringValue(a[0]);
  if (r.IsError() && r.AsString() == "no such overload") return NoSuchOverload(e, a, n);
  return r;
}

// A string becomes bytes by copying its contents unchanged, with no re-encoding.
Value ToBytes(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1) return NoSuchOverload(e, a, n);
  if (Is(a[0], K::kBytes)) return a[0];
  if (Is(a[0], K::kString)) return Value::Bytes(std::string(a[0].AsString()));
  return NoSuchOverload(e, a, n);
}

Value ToBool(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1) return NoSuchOverload(e, a, n);
  if (Is(a[0], K::kBool)) return a[0];
  if (Is(a[0], K::kString)) {
    std::string_view s = a[0].AsString();
    // Just the listed spellings are accepted; a mixed form such as "tRUE" is a conversion error.
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
      return Value::Bool(true);
    }
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
      return Value::Bool(false);
    }
    return Value::Error(fmt::format("cannot convert '{}' to bool", s));
  }
  return NoSuchOverload(e, a, n);
}

}  // namespace

// Looks up a list position or a map key and returns an error value on failure. It has no call
// node, so it writes the operator name "_[_]" into its messages itself. IndexFn depends on the
// wording of two of them.
Value Index(const Value& operand, const Value& index) {
  // An index that is itself an error is passed on so that its original message survives.
  if (index.IsError()) return index;
  if (Is(operand, K::kList)) {
    int64_t i;
    if (Is(index, K::kInt)) {
      i = index.AsInt();
    } else if (Is(index, K::kUint)) {
      if (index.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value::Error("index out of range");
      }
      i = static_cast<int64_t>(index.AsUint());
    } else if (Is(index, K::kDouble)) {
      double d = index.AsDouble();
      if (d != std::trunc(d) || !(d > -9.3e18 && d < 9.3e18)) {
        return Value::Error(fmt::format("unsupported index value: {}", FormatDouble(d)));
      }
      i = static_cast<int64_t>(d);
    } else {
      return Value::Error(fmt::format("no such overload: _[_](list, {})", index.TypeName()));
    }
    // The negative case is tested first, because the cast to size_t would turn -1 into a huge
    // number. There is no counting from the end.
    if (i < 0 || static_cast<size_t>(i) >= operand.ListSize()) {
      return Value::Error(
          fmt::format("index '{}' out of range in list of size '{}'", i, operand.ListSize()));
    }
    return operand.ListAt(static_cast<size_t>(i));
  }
  if (Is(operand, K::kMap)) {
    Value out;
    // MapFind has three outcomes: found, not found with an error left in out, and plainly missing.
    // The error must be looked at before the lookup is reported as a missing key.
    if (operand.MapFind(index, &out)) return out;
    if (out.IsError()) return out;
    // Keys that cannot be written as text, such as a list, appear as "?" in the message.
    Value key = ToStringValue(index);
    return Value::Error(fmt::format("no such key: {}", key.IsError() ? "?" : key.AsString()));
  }
  return Value::Error(
      fmt::format("no such overload: _[_]({}, {})", operand.TypeName(), index.TypeName()));
}

// Finds the shortest digits that read back as the same double, then lays them out by hand. Whole
// numbers get no decimal point: 3.0 prints as "3".
std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest digits that round-trip in Go's %g layout: exponent form below
  // 1e-4 and from 1e6 on, as other implementations of the language print.
  char buf[64];
  // prec counts significant digits, and %e puts one of them before the point, hence prec - 1.
  // Seventeen digits are enough to round-trip any double, so buf is usable even after the last
  // pass.
  int prec = 1;
  for (; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  // buf holds d.ddddde±XX; split mantissa digits and exponent.
  std::string s(buf);
  // Taking the sign from the text and not from a comparison keeps it for negative zero, which
  // prints as "-0".
  bool neg = s[0] == '-';
  if (neg) s = s.substr(1);
  size_t epos = s.find('e');
  std::string mant = s.substr(0, epos);
  // The exponent follows the "e" with its sign, so "1.5e+03" gives 3.
  int exp = std::atoi(s.c_str() + epos + 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  int nd = static_cast<int>(digits.size());
  // The exponent alone decides the layout: 1234567.0 has exponent 6 and prints as "1.234567e+06",
  // while 123456.0 has 5 and stays plain.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int ae = std::abs(exp);
    // The exponent has at least two digits, so 1e7 ends in "e+07".
    if (ae < 10) out += "0";
    out += std::to_string(ae);
    return out;
  }
  // For 0.00015 the digits are "15" and the exponent -4, which gives three zeros after the point.
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    return out;
  }
  // All digits lie before the point, so the rest is filled with zeros: 1500 has digits "15" and
  // exponent 3 and gets two.
  if (nd <= exp + 1) {
    out += digits + std::string(static_cast<size_t>(exp + 1 - nd), '0');
    return out;
  }
  // Here more digits exist than the integer part needs, so at least one follows the point: "125"
  // with exponent 1 becomes "12.5".
  out += digits.substr(0, static_cast<size_t>(exp + 1)) + "." +
         digits.substr(static_cast<size_t>(exp + 1));
  return out;
}

Value ToStringValue(const Value& v) {
  switch (v.kind()) {
    case K::kString:
      return v;
    case K::kInt:
      return Value::String(std::to_string(v.AsInt()));
    case K::kUint:
      return Value::String(std::to_string(v.AsUint()));
    case K::kDouble:
      return Value::String(FormatDouble(v.AsDouble()));
    case K::kBool:
      return Value::String(v.AsBool() ? "true" : "false");
    case K::kBytes: {
      std::string_view b = v.AsString();
      std::u32string cps = DecodeUTF8(b);
      // The bytes count as UTF-8 if decoding and encoding them again gives the same bytes back.
      if (EncodeUTF8(cps) != b) return Value::Error("invalid UTF-8");
      return Value::String(std::string(b));
    }
    case K::kTimestamp:
      return Value::String(FormatTimestamp(v.AsNanos()));
    case K::kDuration:
      return Value::String(FormatDurationSeconds(v.AsNanos()));
    case K::kType:
      return Value::String(std::string(v.AsString()));
    case K::kNull:
      return Value::String("null");
    default:
      // Lists, maps and optionals end up here. ToStringFn and Index both test for the error, so it
      // must stay an error value.
      return Value::Error("no such overload");
  }
}

// Entries with a null function carry a Special tag instead, and a caller has to look at the tag
// before calling through the pointer. The checker keeps its own signatures: an ordinary function
// added here also needs an entry in Signatures in checker.cc, or checking reports it as
// undeclared.
std::vector<Builtin> StandardBuiltins() {
  return {
      {"_&&_", nullptr, Special::kAnd},
      {"_||_", nullptr, Special::kOr},
      {"_?_:_", nullptr, Special::kConditional},
      {"_?._", nullptr, Special::kOptSelect},
      {"_[?_]", nullptr, Special::kOptIndex},
      {"or", nullptr, Special::kOr_},
      {"orValue", nullptr, Special::kOrValue},
      {"_+_", Add},
      {"_-_", Subtract},
      {"_*_", Multiply},
      {"_/_", Divide},
      {"_%_", Modulo},
      {"-_", Negate},
      {"!_", Not},
      {"_==_", Eq},
      {"_!=_", Ne},
      {"_<_", Relation<0>},
      {"_<=_", Relation<1>},
      {"_>_", Relation<2>},
      {"_>=_", Relation<3>},
      {"@in", In},
      {"_[_]", IndexFn},
      {"size", Size},
      {"contains", StringTest<0>},
      {"startsWith", StringTest<1>},
      {"endsWith", StringTest<2>},
      {"matches", Matches},
      {"type", TypeOf},
      {"dyn", Dyn},
      {"int", ToInt},
      {"uint", ToUint},
      {"double", ToDouble},
      {"string", ToStringFn},
      {"bytes", ToBytes},
      {"bool", ToBool},
  };
}

// Finds a builtin by its exact name, or returns null. The table is built once, on first use, and
// is not changed afterwards, so returned pointers stay valid for the life of the process.
const Builtin* FindBuiltin(std::string_view name) {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, Builtin>();
    for (auto list : {StandardBuiltins(), TimeBuiltins(), StringBuiltins(), ExtensionBuiltins()}) {
      // emplace keeps an existing entry, so when two tables define the same name, the one earlier
      // in the list wins.
      for (const Builtin& b : list) t->emplace(b.name, b);
    }
    return t;
  }();
  auto it = table->find(name);
  return it == table->end() ? nullptr : &it->second;
}

}  // namespace platform::cel
