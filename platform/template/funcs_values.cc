// Defaults, conversions, arithmetic, type tests and semantic versions.
#include <fmt/format.h>

#include <cmath>

#include "platform/semver/constraint.h"
#include "platform/semver/version.h"
#include "platform/template/convert.h"

namespace platform::tmpl::internal {
namespace {

using core::Error;
using core::Result;
using K = Value::Kind;

// Names the kind of a value for kindOf and kindIs. The absent value and nil share "invalid", so
// these two functions can't tell them apart. The switch has no default, which lets a compiler warn
// when a new kind is added without a name.
std::string KindOf(const Value& v) {
  switch (v.kind()) {
    case K::kNoValue:
    case K::kNil:
      return "invalid";
    case K::kBool:
      return "bool";
    case K::kInt:
      return "int";
    case K::kFloat:
      return "float64";
    case K::kString:
      return "string";
    case K::kList:
      return "slice";
    case K::kMap:
      return "map";
    case K::kRecord:
      return "struct";
  }
  return "invalid";
}

// An integer operation over all arguments, left to right.
template <typename Op>
Function Fold(int min, Op op) {
  return Fn(min, -1, [op](const Args& a) -> Result<Value> {
    // The first argument seeds the result and is read without a size check, so at least one
    // argument must be guaranteed by the minimum count.
    int64_t acc = ToInt(a[0]);
    for (size_t i = 1; i < a.size(); ++i) acc = op(acc, ToInt(a[i]));
    return Value::Int(acc);
  });
}

// Exposes a version to templates as a record with callable members. Each lambda captures its own
// copy of a field, so the record stays usable after v is gone. The printed text is the normalized
// form, so "1.2" shows as 1.2.0, while Original returns what the version stored as its source
// text.
Value SemverRecord(const semver::Version& v) {
  Record r;
  r.type_name = "*semver.Version";
  r.text = v.String();
  r.methods["Major"] = [m = v.major] { return Value::Int(static_cast<int64_t>(m)); };
  r.methods["Minor"] = [m = v.minor] { return Value::Int(static_cast<int64_t>(m)); };
  r.methods["Patch"] = [m = v.patch] { return Value::Int(static_cast<int64_t>(m)); };
  r.methods["Prerelease"] = [p = v.prerelease] { return Value::String(p); };
  r.methods["Metadata"] = [m = v.metadata] { return Value::String(m); };
  r.methods["Original"] = [o = v.original] { return Value::String(o); };
  r.methods["String"] = [s = v.String()] { return Value::String(s); };
  return Value::FromRecord(std::move(r));
}

}  // namespace

void AddValueFunctions(FuncMap& m) {
  m["default"] = Fn(1, 2, [](const Args& a) -> Result<Value> {
    // The tested value comes last so that it can be piped in. With a single argument there is
    // nothing to test and the default itself is returned.
    if (a.size() < 2 || Empty(a[1])) return a[0];
    return a[1];
  });
  m["empty"] = Fn(1, 1, [](const Args& a) -> Result<Value> { return Value::Bool(Empty(a[0])); });
  m["coalesce"] = Fn(0, -1, [](const Args& a) -> Result<Value> {
    for (const Value& v : a) {
      if (!Empty(v)) return v;
    }
    return Value::Nil();
  });
  // The condition is the last argument, so it can come from a pipeline: ternary "y" "n" true gives
  // y.
  m["ternary"] =
      Fn(3, 3, [](const Args& a) -> Result<Value> { return a[2].Truth() ? a[0] : a[1]; });
  m["all"] = Fn(0, -1, [](const Args& a) -> Result<Value> {
    for (const Value& v : a) {
      if (Empty(v)) return Value::Bool(false);
    }
    // Reached with no arguments too, so all of nothing is true, while any of nothing is false.
    return Value::Bool(true);
  });
  m["any"] = Fn(0, -1, [](const Args& a) -> Result<Value> {
    for (const Value& v : a) {
      if (!Empty(v)) return Value::Bool(true);
    }
    return Value::Bool(false);
  });
  m["fail"] = Fn(1, 1, [](const Args& a) -> Result<Value> { return Error::New(Str(a[0])); });

  m["atoi"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    std::string s = Str(a[0]);
    // Skips one leading sign, so i is the index of the first character that must be a digit.
    size_t i = s.empty() || (s[0] != '-' && s[0] != '+') ? 0 : 1;
    // False for an empty string and for a sign alone; both then yield 0.
    bool digits = i < s.size();
    for (size_t k = i; k < s.size(); ++k) digits = digits && s[k] >= '0' && s[k] <= '9';
    // Only pure decimal text is converted: "42" gives 42, "+42" loses its plus first, and "x" or
    // "0x10" gives 0 instead of an error.
    return Value::Int(digits ? ToInt(Value::String(s.substr(s[0] == '+' ? 1 : 0))) : 0);
  });
  m["int"] = Fn(1, 1, [](const Args& a) -> Result<Value> { return Value::Int(ToInt(a[0])); });
  // Copies the entry made just above, so it has to come after it.
  m["int64"] = m["int"];
  m["float64"] =
      Fn(1, 1, [](const Args& a) -> Result<Value> { return Value::Float(ToFloat(a[0])); });

  m["add"] = Fold(0, [](int64_t x, int64_t y) {
    // The sum is formed on unsigned values because signed overflow is undefined in C++, while
    // unsigned arithmetic wraps.
    return static_cast<int64_t>(static_cast<uint64_t>(x) + static_cast<uint64_t>(y));
  });
  // Raises the minimum given to Fold from 0 to 1, which the fold needs because it reads the first
  // argument unconditionally.
  m["add"].min_args = 1;
  m["mul"] = Fold(1, [](int64_t x, int64_t y) {
    return static_cast<int64_t>(static_cast<uint64_t>(x) * static_cast<uint64_t>(y));
  });
  m["max"] = Fold(1, [](int64_t x, int64_t y) { return std::max(x, y); });
  m["min"] = Fold(1, [](int64_t x, int64_t y) { return std::min(x, y); });
  // Integer arithmetic wraps around on overflow, as the language's int64 does.
  m["add1"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    return Value::Int(static_cast<int64_t>(static_cast<uint64_t>(ToInt(a[0])) + 1));
  });
  m["sub"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    return Value::Int(static_cast<int64_t>(static_cast<uint64_t>(ToInt(a[0])) -
                                           static_cast<uint64_t>(ToInt(a[1]))));
  });
  auto divide = [](bool mod) {
    return Fn(2, 2, [mod](const Args& a) -> Result<Value> {
      int64_t x = ToInt(a[0]), y = ToInt(a[1]);
      if (y == 0) return Error::New("integer divide by zero");
      // Handled apart because the smallest int64 divided by -1 doesn't fit and would be undefined.
      // Negating as unsigned wraps it back to itself, and the remainder by -1 is 0.
      if (y == -1) return Value::Int(mod ? 0 : static_cast<int64_t>(0 - static_cast<uint64_t>(x)));
      // C++ division truncates toward zero: -7 and 2 give -3 with remainder -1.
      return Value::Int(mod ? x % y : x / y);
    });
  };
  m["div"] = divide(false);
  m["mod"] = divide(true);
  m["floor"] = Fn(
      1, 1, [](const Args& a) -> Result<Value> { return Value::Float(std::floor(ToFloat(a[0]))); });
  m["ceil"] = Fn(
      1, 1, [](const Args& a) -> Result<Value> { return Value::Float(std::ceil(ToFloat(a[0]))); });
  m["round"] = Fn(2, 3, [](const Args& a) -> Result<Value> {
    // The optional third argument is the fraction from which the value is rounded up.
    double on = a.size() > 2 ? ToFloat(a[2]) : 0.5;
    double pow = std::pow(10, ToFloat(a[1]));
    double digit = pow * ToFloat(a[0]);
    double whole = 0;
    double frac = std::modf(digit, &whole);
    // For 3.14159 and 2 places, digit is 314.159 and its fraction 0.159 is below 0.5, so floor
    // gives 314 and the result is 3.14.
    return Value::Float((frac >= on ? std::ceil(digit) : std::floor(digit)) / pow);
  });

  m["typeOf"] =
      Fn(1, 1, [](const Args& a) -> Result<Value> { return Value::String(a[0].TypeName()); });
  m["kindOf"] =
      Fn(1, 1, [](const Args& a) -> Result<Value> { return Value::String(KindOf(a[0])); });
  m["kindIs"] = Fn(
      2, 2, [](const Args& a) -> Result<Value> { return Value::Bool(KindOf(a[1]) == Str(a[0])); });

  m["semver"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    auto v = semver::ParseLenient(Str(a[0]));
    if (!v.ok()) return v.error();
    return SemverRecord(*v);
  });
  m["semverCompare"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    // The constraint is parsed before the version, so when both are malformed the constraint's
    // error is the one reported.
    auto c = semver::Constraints::Parse(Str(a[0]));
    if (!c.ok()) return c.error();
    auto v = semver::ParseLenient(Str(a[1]));
    if (!v.ok()) return v.error();
    return Value::Bool(c->Check(*v));
  });
}

}  // namespace platform::tmpl::internal
