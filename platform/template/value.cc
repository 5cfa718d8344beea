/*
 * Builds template values, tests them for truth, prints them and puts them in order. The factories
 * fill the variant `v_`, and the index of its active alternative is the kind, so the order of
 * `Kind` must match the order of the variant's types. Truth, Print, TypeName and CompareKeys each
 * switch on that kind before they call the matching accessor, since std::get throws on a wrong
 * one. CompareKeys also drives KeyLess, and so decides which map keys are the same and in what
 * order Print lists them.
 */
#include "platform/template/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace platform::tmpl {

// Scans in declared order, so the first of two fields with the same name wins; methods are not
// looked at. The pointer leads into `fields` and holds only while that vector is unchanged.
const Value* Record::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Differs from a default-constructed Value, which is kNoValue and prints "<no value>"; both are
// false and share the type name "<nil>".
Value Value::Nil() {
  Value v;
  v.v_ = NilValue{};
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.v_ = b;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.v_ = i;
  return v;
}
Value Value::Float(double f) {
  Value v;
  v.v_ = f;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}
Value Value::FromList(List l) {
  Value v;
  // Copies of this Value share one list, so a change through MutableList shows in all of them.
  v.v_ = std::make_shared<List>(std::move(l));
  return v;
}
Value Value::FromMap(Map m) {
  Value v;
  v.v_ = std::make_shared<Map>(std::move(m));
  return v;
}
Value Value::FromRecord(Record r) {
  Value v;
  // The record is const, so unlike a list or map it cannot be changed through the Values that
  // share it.
  v.v_ = std::make_shared<const Record>(std::move(r));
  return v;
}
Value Value::FromStringMap(const std::map<std::string, std::string>& m) {
  Map out;
  for (const auto& [k, v] : m) out.emplace(String(k), String(v));
  return FromMap(std::move(out));
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::kNoValue:
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return AsBool();
    case Kind::kInt:
      return AsInt() != 0;
    case Kind::kFloat:
      // NaN is unequal to 0 and so counts as true; -0 is false.
      return AsFloat() != 0;
    case Kind::kString:
      return !AsString().empty();
    case Kind::kList:
      return !AsList().empty();
    case Kind::kMap:
      return !AsMap().empty();
    case Kind::kRecord:
      return true;
  }
  return false;
}

// NaN, infinities and zero leave early because the rest relies on a nonzero leading digit and a
// numeric exponent.
std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  // Shortest round-trip digits, then Go's %g layout: an exponent when it is
  // below -4 or at least 6 (the rule for the shortest precision).
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as `f`. It adds no
  // terminating NUL, hence the string is built up to res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "d.ddde[+-]XX"
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // 1234567 has exponent 6 and becomes "1.234567e+06"; 100000 has exponent 5 and stays "100000".
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + eb;
  }
  // 0.00123 has digits "123" and exponent -3: two zeros after the point, then the digits.
  if (exp < 0) return out + "0." + std::string(-exp - 1, '0') + digits;
  // All digits lie before the point: 1200 has digits "12" and exponent 3, so 3 + 1 - 2 = 2 zeros
  // are added.
  if (static_cast<int>(digits.size()) <= exp + 1) {
    return out + digits + std::string(exp + 1 - digits.size(), '0');
  }
  return out + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
}

std::string Value::Print() const {
  switch (kind()) {
    case Kind::kNoValue:
      return "<no value>";
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return AsBool() ? "true" : "false";
    case Kind::kInt:
      return std::to_string(AsInt());
    case Kind::kFloat:
      return FormatFloat(AsFloat());
    case Kind::kString:
      return AsString();
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < AsList().size(); ++i) {
        if (i > 0) out += ' ';
        out += AsList()[i].Print();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k.Print() + ":" + v.Print();
      }
      return out + "]";
    }
    case Kind::kRecord: {
      const Record& r = AsRecord();
      // The text form replaces the braces as well as the fields.
      if (r.text) return *r.text;
      std::string out = "{";
      for (size_t i = 0; i < r.fields.size(); ++i) {
        if (i > 0) out += ' ';
        out += r.fields[i].second.Print();
      }
      return out + "}";
    }
  }
  return "";
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNoValue:
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kRecord:
      return AsRecord().type_name;
  }
  return "";
}

// Kinds are compared first and numbers are not converted, so Int(5) sorts before Float(1.5), and
// Int(1) and Float(1) are different keys.
int CompareKeys(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
  auto three = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (a.kind()) {
    case Value::Kind::kNoValue:
    case Value::Kind::kNil:
      return 0;
    case Value::Kind::kBool:
      return three(a.AsBool(), b.AsBool());
    case Value::Kind::kInt:
      return three(a.AsInt(), b.AsInt());
    case Value::Kind::kFloat:
      return three(a.AsFloat(), b.AsFloat());
    case Value::Kind::kString:
      return a.AsString().compare(b.AsString()) < 0 ? -1 : (a.AsString() == b.AsString() ? 0 : 1);
    case Value::Kind::kList: {
      const auto& x = a.AsList();
      const auto& y = b.AsList();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        // The first unequal element decides; if one list is a prefix of the other, the shorter
        // comes first: [1] < [1 0] < [2].
        if (int c = CompareKeys(x[i], y[i])) return c;
      }
      return three(x.size(), y.size());
    }
    case Value::Kind::kMap:
      // Maps compare by address: copies of one Value are the same key, while two separately built
      // maps with equal entries are not.
      return three(&a.AsMap(), &b.AsMap());
    case Value::Kind::kRecord: {
      // Only field values count, in declared order; type name, field names, methods and text form
      // play no part.
      const auto& x = a.AsRecord().fields;
      const auto& y = b.AsRecord().fields;
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = CompareKeys(x[i].second, y[i].second)) return c;
      }
      return three(x.size(), y.size());
    }
  }
  return 0;
}

bool Value::KeyLess::operator()(const Value& a, const Value& b) const {
  return CompareKeys(a, b) < 0;
}

}  // namespace platform::tmpl
