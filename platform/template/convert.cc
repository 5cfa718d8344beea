/*
 * Turns template values into C++ text, numbers and lists, and decides whether a value counts as
 * empty. The conversions branch on the value's kind, and only ToList reports a kind it cannot use;
 * the numeric ones fall back to 0. No state is kept between calls.
 */
#include "platform/template/convert.h"

#include <cmath>
#include <cstdlib>

namespace platform::tmpl::internal {

using K = Value::Kind;

std::string Str(const Value& v) {
  if (v.is(K::kString)) return v.AsString();
  if (v.is(K::kNoValue)) return "<nil>";
  return v.Print();
}

std::vector<std::string> Strs(const Value& v) {
  std::vector<std::string> out;
  if (v.is(K::kList)) {
    for (const Value& e : v.AsList()) {
      if (!e.is(K::kNil) && !e.is(K::kNoValue)) out.push_back(Str(e));
    }
  } else if (!v.is(K::kNil) && !v.is(K::kNoValue)) {
    out.push_back(Str(v));
  }
  return out;
}

int64_t ToInt(const Value& v) {
  switch (v.kind()) {
    case K::kBool:
      return v.AsBool() ? 1 : 0;
    case K::kInt:
      return v.AsInt();
    case K::kFloat: {
      double f = v.AsFloat();
      // NaN fails both range tests below, and casting it or a double outside int64_t is undefined.
      // Values from 9.2e18 up, a little below 2^63, therefore become INT64_MAX, and the negative
      // side mirrors this.
      if (std::isnan(f)) return 0;
      if (f >= 9.2e18) return INT64_MAX;
      if (f <= -9.2e18) return INT64_MIN;
      return static_cast<int64_t>(f);
    }
    case K::kString: {
      const std::string& s = v.AsString();
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it, so an old value would spoil the test
      // below. Base 0 reads "0x1f" as 31 and "010" as 8, while "12abc" leaves end at 'a' and gives
      // 0.
      errno = 0;
      long long i = std::strtoll(s.c_str(), &end, 0);
      if (!s.empty() && errno == 0 && *end == '\0') return i;
      return 0;
    }
    default:
      return 0;
  }
}

double ToFloat(const Value& v) {
  switch (v.kind()) {
    case K::kBool:
      return v.AsBool() ? 1 : 0;
    case K::kInt:
      return static_cast<double>(v.AsInt());
    case K::kFloat:
      return v.AsFloat();
    case K::kString: {
      const std::string& s = v.AsString();
      char* end = nullptr;
      double f = std::strtod(s.c_str(), &end);
      if (!s.empty() && *end == '\0') return f;
      return 0;
    }
    default:
      return 0;
  }
}

bool Empty(const Value& v) {
  // A record counts as non-empty whatever Truth says of it.
  if (v.is(K::kRecord)) return false;
  return !v.Truth();
}

core::Result<Value::List> ToList(const Value& v, std::string_view name) {
  if (v.is(K::kList)) return v.AsList();
  if (v.is(K::kNil) || v.is(K::kNoValue)) return Value::List{};
  return core::Error::New(fmt::format("{}: cannot use type {} as a list", name, v.TypeName()));
}

Value StringList(const std::vector<std::string>& items) {
  Value::List out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(Value::String(s));
  return Value::FromList(std::move(out));
}

}  // namespace platform::tmpl::internal
