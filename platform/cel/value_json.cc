/*
 * Converts between CEL values and JSON objects that hold exactly one field, whose name tells the
 * type. Reading picks a case by that field name, writing by the value's kind. Both directions call
 * themselves for list items and for map keys and values, so one bad element fails the whole
 * conversion. Timestamps and durations travel as an object with a type URL and a text. Error
 * values met on the way come out as failed Results and not as Values.
 */
#include "platform/cel/value_json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "platform/cel/builtins.h"
#include "platform/core/base64.h"

namespace platform::cel {
namespace {

using core::Error;
using core::Result;

constexpr std::string_view kTimestampType = "type.googleapis.com/google.protobuf.Timestamp";
constexpr std::string_view kDurationType = "type.googleapis.com/google.protobuf.Duration";

// Takes a JSON integer or a string, since the protobuf JSON form writes 64-bit integers as
// strings. The parse must use up the whole text: "12x" stops at the x and fails, as do an empty
// string, a number outside the range of T, and the text "-1" when T is unsigned.
template <typename T>
Result<T> ParseIntText(const Json& j) {
  if (j.is_number_integer()) return j.get<T>();
  if (!j.is_string()) return Error::New("expected an integer");
  const std::string& s = j.get_ref<const std::string&>();
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return Error::Format("invalid integer {}", s);
  return v;
}

Result<Nanos> ParseSecondsText(std::string_view s) {
  // "123.321456789s"
  if (s.empty() || s.back() != 's') return Error::Format("invalid duration {}", s);
  s.remove_suffix(1);
  // The sign is taken off first and applied to the sum at the end, because a whole part of "-0"
  // parsed as an integer would lose it. "-0.5s" gives 0 seconds plus 500000000 nanoseconds, then
  // -500000000.
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), secs);
  if (ec != std::errc() || p != whole.data() + whole.size())
    return Error::Format("invalid duration {}", s);
  Nanos n = static_cast<Nanos>(secs) * 1000000000;
  if (dot != std::string_view::npos) {
    std::string frac(s.substr(dot + 1));
    // Padding on the right turns the digits after the dot into nanoseconds: "5" becomes
    // "500000000" and "001" becomes "001000000". Digits past the ninth are cut off.
    frac.resize(9, '0');
    n += std::stoll(frac);
  }
  return neg ? -n : n;
}

}  // namespace

Result<Value> ValueFromProtoJson(const Json& j) {
  // An empty object fails here too, which is how a map entry without a key or a value is refused
  // further down.
  if (!j.is_object() || j.size() != 1) return Error::New("expected an object with one value field");
  auto first = j.begin();
  const std::string& key = first.key();
  const Json& v = first.value();
  if (key == "nullValue") return Value::Null();
  if (key == "boolValue") return Value::Bool(v.get<bool>());
  if (key == "int64Value") {
    auto i = ParseIntText<int64_t>(v);
    if (!i.ok()) return i.error();
    return Value::Int(*i);
  }
  if (key == "uint64Value") {
    auto u = ParseIntText<uint64_t>(v);
    if (!u.ok()) return u.error();
    return Value::Uint(*u);
  }
  if (key == "doubleValue") {
    if (v.is_number()) return Value::Double(v.get<double>());
    std::string s = v.get<std::string>();
    if (s == "NaN") return Value::Double(NAN);
    if (s == "Infinity") return Value::Double(INFINITY);
    if (s == "-Infinity") return Value::Double(-INFINITY);
    return Value::Double(std::stod(s));
  }
  if (key == "stringValue") return Value::String(v.get<std::string>());
  if (key == "bytesValue") {
    auto b = core::Base64Decode(v.get<std::string>());
    if (!b.ok()) return Error::New("illegal base64 data");
    return Value::Bytes(std::move(*b));
  }
  if (key == "typeValue") return Value::Type(v.get<std::string>());
  if (key == "listValue") {
    ValueList items;
    if (v.contains("values")) {
      for (const Json& e : v["values"]) {
        auto item = ValueFromProtoJson(e);
        if (!item.ok()) return item.error();
        items.push_back(*item);
      }
    }
    return Value::List(std::move(items));
  }
  if (key == "mapValue") {
    MapEntries entries;
    if (v.contains("entries")) {
      for (const Json& e : v["entries"]) {
        auto k = ValueFromProtoJson(e.value("key", Json::object()));
        if (!k.ok()) return k.error();
        auto val = ValueFromProtoJson(e.value("value", Json::object()));
        if (!val.ok()) return val.error();
        entries.emplace_back(*k, *val);
      }
    }
    // A failure in MakeMap comes back as an error Value, so it is turned into a failed Result
    // before it can pass for a map.
    Value m = MakeMap(std::move(entries));
    if (m.IsError()) return Error::New(std::string(m.AsString()));
    return m;
  }
  if (key == "objectValue") {
    std::string type = v.value("@type", "");
    std::string text = v.value("value", "");
    if (type == kDurationType) {
      auto d = ParseSecondsText(text);
      if (!d.ok()) return d.error();
      return Value::Duration(*d);
    }
    if (type == kTimestampType) {
      MapActivation none;
      // Reuse the language's own parser for RFC 3339.
      Expr call;
      call.name = "timestamp";
      const Builtin* b = FindBuiltin("timestamp");
      core::Context ctx = core::Context::Background();
      // The builtin runs outside any expression here, so it gets a frame with no variables and an
      // array of one argument.
      Frame f(none, ctx, 1000);
      Value arg = Value::String(text);
      Value t = b->fn(f, call, &arg, 1);
      if (t.IsError()) return Error::New(std::string(t.AsString()));
      return t;
    }
    return Error::Format("unsupported object type {}", type);
  }
  return Error::Format("unsupported value field {}", key);
}

Result<Json> ValueToProtoJson(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      return Json{{"nullValue", nullptr}};
    case K::kBool:
      return Json{{"boolValue", v.AsBool()}};
    case K::kInt:
      // Written as text because many JSON readers hold numbers as doubles, which are exact only up
      // to 2^53: 9007199254740993 would come back as 9007199254740992. ParseIntText reads the text
      // form again.
      return Json{{"int64Value", std::to_string(v.AsInt())}};
    case K::kUint:
      return Json{{"uint64Value", std::to_string(v.AsUint())}};
    case K::kDouble: {
      double d = v.AsDouble();
      // JSON has no literals for NaN and the infinities. These strings are the ones that
      // ValueFromProtoJson maps back.
      if (std::isnan(d)) return Json{{"doubleValue", "NaN"}};
      if (std::isinf(d)) return Json{{"doubleValue", d > 0 ? "Infinity" : "-Infinity"}};
      return Json{{"doubleValue", d}};
    }
    case K::kString:
      return Json{{"stringValue", std::string(v.AsString())}};
    case K::kBytes:
      return Json{{"bytesValue", core::Base64Encode(v.AsString())}};
    case K::kType:
      return Json{{"typeValue", std::string(v.AsString())}};
    case K::kList: {
      // Starting from an array makes an empty list come out as [] and not as null.
      Json values = Json::array();
      for (size_t i = 0; i < v.ListSize(); ++i) {
        auto e = ValueToProtoJson(v.ListAt(i));
        if (!e.ok()) return e.error();
        values.push_back(*e);
      }
      return Json{{"listValue", {{"values", values}}}};
    }
    case K::kMap: {
      Json entries = Json::array();
      // The callback can only return a bool, so its failure is kept here and returned after the
      // walk. If both key and value fail, the key's error is the one reported.
      Error err;
      v.MapForEach([&](const Value& k, const Value& val) {
        auto kj = ValueToProtoJson(k);
        auto vj = ValueToProtoJson(val);
        if (!kj.ok() || !vj.ok()) {
          err = kj.ok() ? vj.error() : kj.error();
          return false;
        }
        entries.push_back({{"key", *kj}, {"value", *vj}});
        return true;
      });
      if (err) return err;
      return Json{{"mapValue", {{"entries", entries}}}};
    }
    case K::kTimestamp:
      return Json{
          {"objectValue", {{"@type", kTimestampType}, {"value", FormatTimestamp(v.AsNanos())}}}};
    case K::kDuration:
      return Json{{"objectValue",
                   {{"@type", kDurationType}, {"value", FormatDurationSeconds(v.AsNanos())}}}};
    case K::kOptional:
      return Error::New("optional values have no cel.expr.Value form");
    case K::kError:
      return Error::New(std::string(v.AsString()));
  }
  return Error::New("unsupported value");
}

}  // namespace platform::cel
