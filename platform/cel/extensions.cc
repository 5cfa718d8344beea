// The sets, encoders and optional-value libraries.
#include <fmt/format.h>

#include "platform/cel/builtins.h"
#include "platform/core/base64.h"

namespace platform::cel {
namespace {

using K = Value::Kind;

// Linear scan that charges one unit per comparison: a match at index 2 costs 3 units, a miss costs
// the size of the list. The return value only says whether a match was found; exceeding the cost
// limit shows up in f.aborted instead.
bool ListContains(Frame& f, const Value& list, const Value& v) {
  size_t n = list.ListSize();
  for (size_t i = 0; i < n; ++i) {
    f.Charge(1);
    if (EqualValues(list.ListAt(i), v)) return true;
  }
  return false;
}

// True when every element of `sub` is in `list`.
bool ContainsAll(Frame& f, const Value& list, const Value& sub) {
  // The cost can reach the product of both sizes: 3 elements checked against a list of 4 may
  // charge 12 units. An empty `sub` runs no iterations and gives true.
  size_t n = sub.ListSize();
  for (size_t i = 0; i < n; ++i) {
    if (!ListContains(f, list, sub.ListAt(i))) return false;
  }
  return true;
}

Value SetsContains(Frame& f, const Expr& e, Value* a, size_t n) {
  if (n != 2 || !Is(a[0], K::kList) || !Is(a[1], K::kList)) return NoSuchOverload(e, a, n);
  bool r = ContainsAll(f, a[0], a[1]);
  // The scan returns a plain bool, so an abort during it has to be picked up here, or a stopped
  // evaluation would yield an ordinary answer.
  return f.aborted ? f.abort : Value::Bool(r);
}

Value SetsEquivalent(Frame& f, const Expr& e, Value* a, size_t n) {
  if (n != 2 || !Is(a[0], K::kList) || !Is(a[1], K::kList)) return NoSuchOverload(e, a, n);
  // Containment in both directions ignores order and repeats, so [1, 2, 2] and [2, 1] are
  // equivalent. If the first scan fails, the second is neither run nor charged.
  bool r = ContainsAll(f, a[0], a[1]) && ContainsAll(f, a[1], a[0]);
  return f.aborted ? f.abort : Value::Bool(r);
}

Value SetsIntersects(Frame& f, const Expr& e, Value* a, size_t n) {
  if (n != 2 || !Is(a[0], K::kList) || !Is(a[1], K::kList)) return NoSuchOverload(e, a, n);
  size_t size = a[1].ListSize();
  for (size_t i = 0; i < size; ++i) {
    if (ListContains(f, a[0], a[1].ListAt(i))) return Value::Bool(true);
  }
  return f.aborted ? f.abort : Value::Bool(false);
}

Value Base64Encode(Frame& f, const Expr& e, Value* a, size_t n) {
  if (n != 1 || !Is(a[0], K::kBytes)) return NoSuchOverload(e, a, n);
  // Charged before encoding, so input over the limit stops before the work is done. 80 bytes cost
  // 1 + 80 / 8 = 11 units.
  if (!ChargeSize(f, a[0].AsString().size())) return f.abort;
  return Value::String(core::Base64Encode(a[0].AsString()));
}

Value Base64Decode(Frame& f, const Expr& e, Value* a, size_t n) {
  if (n != 1 || !Is(a[0], K::kString)) return NoSuchOverload(e, a, n);
  if (!ChargeSize(f, a[0].AsString().size())) return f.abort;
  auto out = core::Base64Decode(a[0].AsString());
  if (!out.ok()) return Value::Error("illegal base64 data");
  return Value::Bytes(std::move(*out));
}

Value OptionalOf(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1) return NoSuchOverload(e, a, n);
  return Value::Optional(a[0]);
}

Value OptionalNone(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 0) return NoSuchOverload(e, a, n);
  return Value::OptionalNone();
}

// Kinds without a case, such as optionals, count as non-zero, so OptionalOfNonZero wraps them even
// when they hold nothing.
bool IsZeroValue(const Value& v) {
  switch (v.kind()) {
    case K::kNull:
      return true;
    case K::kBool:
      return !v.AsBool();
    case K::kInt:
      return v.AsInt() == 0;
    case K::kUint:
      return v.AsUint() == 0;
    case K::kDouble:
      return v.AsDouble() == 0;
    case K::kString:
    case K::kBytes:
      return v.AsString().empty();
    case K::kList:
      return v.ListSize() == 0;
    case K::kMap:
      return v.MapSize() == 0;
    case K::kTimestamp:
    case K::kDuration:
      return v.AsNanos() == 0;
    default:
      return false;
  }
}

Value OptionalOfNonZero(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1) return NoSuchOverload(e, a, n);
  return IsZeroValue(a[0]) ? Value::OptionalNone() : Value::Optional(a[0]);
}

Value HasValue(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1 || !Is(a[0], K::kOptional)) return NoSuchOverload(e, a, n);
  return Value::Bool(a[0].OptionalHasValue());
}

Value OptionalValue(Frame&, const Expr& e, Value* a, size_t n) {
  if (n != 1 || !Is(a[0], K::kOptional)) return NoSuchOverload(e, a, n);
  if (!a[0].OptionalHasValue()) return Value::Error("optional.none() dereference");
  return a[0].OptionalValue();
}

}  // namespace

std::vector<Builtin> ExtensionBuiltins() {
  // These entries leave `special` at kNone, so EvalCall evaluates the arguments first and returns
  // early on an error; the functions are not called with error arguments from there. The table
  // holds no argument counts, which is why each function tests `n` itself before reading `a`.
  return {
      {"sets.contains", SetsContains},
      {"sets.equivalent", SetsEquivalent},
      {"sets.intersects", SetsIntersects},
      {"base64.encode", Base64Encode},
      {"base64.decode", Base64Decode},
      {"optional.of", OptionalOf},
      {"optional.none", OptionalNone},
      {"optional.ofNonZeroValue", OptionalOfNonZero},
      {"hasValue", HasValue},
      {"value", OptionalValue},
  };
}

}  // namespace platform::cel
