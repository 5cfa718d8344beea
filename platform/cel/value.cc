/*
 * Builds tagged values, reads them back and compares them. Lists and maps take one of two forms: a
 * borrowed JSON node, whose elements FromJson converts on access, or an immutable shared payload
 * behind owned_. The readers choose the form by testing json_ and do not check the kind, so
 * callers must look at kind() first. Map lookup and equality depend on each other: keys of
 * different numeric kinds match through EqualValues, which in turn finds map entries with MapFind.
 * Errors are ordinary values that MakeMap, Equal and Compare pass on.
 */
#include "platform/cel/value.h"

#include <cmath>
#include <limits>

namespace platform::cel {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}

Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint;
  v.u_ = u;
  return v;
}

Value Value::Double(double d) {
  Value v;
  v.kind_ = Kind::kDouble;
  v.d_ = d;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  // The view must point into the shared heap string, not the argument. Copies of the value share
  // that string, so their views stay valid.
  auto owned = std::make_shared<const std::string>(std::move(s));
  v.sv_ = *owned;
  v.owned_ = std::move(owned);
  return v;
}

Value Value::StringView(std::string_view s) {
  Value v;
  v.kind_ = Kind::kString;
  v.sv_ = s;
  return v;
}

// Shares the storage set up by String and changes only the tag; Type and Error do the same.
Value Value::Bytes(std::string s) {
  Value v = String(std::move(s));
  v.kind_ = Kind::kBytes;
  return v;
}

Value Value::Type(std::string name) {
  Value v = String(std::move(name));
  v.kind_ = Kind::kType;
  return v;
}

Value Value::Error(std::string message) {
  Value v = String(std::move(message));
  v.kind_ = Kind::kError;
  return v;
}

Value Value::List(ValueList items) {
  Value v;
  v.kind_ = Kind::kList;
  v.owned_ = std::make_shared<const ListData>(ListData{std::move(items)});
  return v;
}

Value Value::JsonList(const Json* array) {
  Value v;
  v.kind_ = Kind::kList;
  v.json_ = array;
  return v;
}

Value Value::Map(MapEntries entries) {
  Value v;
  v.kind_ = Kind::kMap;
  v.owned_ = std::make_shared<const MapData>(MapData{std::move(entries)});
  return v;
}

Value Value::JsonMap(const Json* object) {
  Value v;
  v.kind_ = Kind::kMap;
  v.json_ = object;
  return v;
}

Value Value::Timestamp(Nanos since_epoch) {
  Value v;
  v.kind_ = Kind::kTimestamp;
  v.n_ = since_epoch;
  return v;
}

Value Value::Duration(Nanos d) {
  Value v;
  v.kind_ = Kind::kDuration;
  v.n_ = d;
  return v;
}

// The inner value is copied to the heap. An optional holding null still has a value, because
// owned_ is set.
Value Value::Optional(const Value& inner) {
  Value v;
  v.kind_ = Kind::kOptional;
  v.owned_ = std::make_shared<const Value>(inner);
  return v;
}

// An empty owned_ is what marks the absent case for OptionalHasValue.
Value Value::OptionalNone() {
  Value v;
  v.kind_ = Kind::kOptional;
  return v;
}

// Call only when OptionalHasValue is true; otherwise this dereferences null.
const Value& Value::OptionalValue() const { return *static_cast<const Value*>(owned_.get()); }

// Converts one level only. Arrays and objects keep a pointer to j, so nested elements are
// converted when they are read.
Value Value::FromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return Null();
    case Json::value_t::boolean:
      return Bool(j.get<bool>());
    case Json::value_t::number_integer:
      return Int(j.get<int64_t>());
    case Json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      // Unsigned numbers that fit become Int, so 5 has the same kind however the JSON stores it.
      // Larger ones become Double and may lose precision.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Int(static_cast<int64_t>(u));
      }
      return Double(static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return Double(j.get<double>());
    case Json::value_t::string:
      // The reference avoids a copy; a view of a temporary string would dangle.
      return StringView(j.get_ref<const std::string&>());
    case Json::value_t::binary:
      return Bytes(std::string(j.get_binary().begin(), j.get_binary().end()));
    case Json::value_t::array:
      return JsonList(&j);
    case Json::value_t::object:
      return JsonMap(&j);
  }
  return Null();
}

size_t Value::ListSize() const {
  if (json_ != nullptr) return json_->size();
  return static_cast<const ListData*>(owned_.get())->items.size();
}

// Requires i < ListSize(). The JSON form builds a new Value on each call.
Value Value::ListAt(size_t i) const {
  if (json_ != nullptr) return FromJson((*json_)[i]);
  return static_cast<const ListData*>(owned_.get())->items[i];
}

size_t Value::MapSize() const {
  if (json_ != nullptr) return json_->size();
  return static_cast<const MapData*>(owned_.get())->entries.size();
}

namespace {

// Key kinds a map may store. Doubles are missing here, yet MapFind accepts them for lookup.
bool SupportedKey(const Value& k) {
  switch (k.kind()) {
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kString:
      return true;
    default:
      return false;
  }
}

// Keys match across int, uint and integral doubles, as equality does.
bool KeyEqual(const Value& a, const Value& b) {
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case Value::Kind::kString:
        return a.AsString() == b.AsString();
      case Value::Kind::kInt:
        return a.AsInt() == b.AsInt();
      case Value::Kind::kUint:
        return a.AsUint() == b.AsUint();
      case Value::Kind::kBool:
        return a.AsBool() == b.AsBool();
      default:
        return false;
    }
  }
  // Lets int 1, uint 1 and double 1.0 name the same entry.
  if (a.IsNumber() && b.IsNumber()) return EqualValues(a, b);
  return false;
}

}  // namespace

// On false, *out is written only for an unsupported key type, so a caller that must tell this from
// an absent key should pass in a non-error value.
bool Value::MapFind(const Value& key, Value* out) const {
  if (json_ != nullptr) {
    // JSON keys are strings, so a number or bool is simply absent, while a list, for example, is
    // an error.
    if (key.kind() != Kind::kString) {
      if (!SupportedKey(key) && key.kind() != Kind::kDouble) {
        *out = Error("unsupported key type");
      }
      return false;
    }
    auto it = json_->find(key.AsString());
    if (it == json_->end()) return false;
    *out = FromJson(*it);
    return true;
  }
  // A double cannot be stored as a key but may be looked up: 1.0 finds the entry for 1.
  if (!SupportedKey(key) && key.kind() != Kind::kDouble) {
    *out = Error("unsupported key type");
    return false;
  }
  // Linear search in entry order, so the cost grows with the map.
  for (const auto& [k, v] : static_cast<const MapData*>(owned_.get())->entries) {
    if (KeyEqual(k, key)) {
      *out = v;
      return true;
    }
  }
  return false;
}

std::string_view Value::TypeName() const {
  switch (kind_) {
    case Kind::kNull:
      return "null_type";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kDouble:
      return "double";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "bytes";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kTimestamp:
      return "google.protobuf.Timestamp";
    case Kind::kDuration:
      return "google.protobuf.Duration";
    case Kind::kType:
      return "type";
    case Kind::kOptional:
      return "optional_type";
    case Kind::kError:
      return "error";
  }
  return "dyn";
}

// Returns the first failure in entry order, testing key before value. Each key is compared with
// all earlier ones, so 1 and 1u count as repeated and the work is quadratic.
Value MakeMap(MapEntries entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const Value& k = entries[i].first;
    if (k.IsError()) return k;
    if (entries[i].second.IsError()) return entries[i].second;
    if (!SupportedKey(k)) return Value::Error("unsupported key type");
    for (size_t j = 0; j < i; ++j) {
      if (KeyEqual(entries[j].first, k)) return Value::Error("Failed with repeated key");
    }
  }
  return Value::Map(std::move(entries));
}

namespace {

// -1, 0, 1 for ordered numbers, 2 when a NaN is involved.
int CompareNumbers(const Value& a, const Value& b) {
  using K = Value::Kind;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (a.kind() == K::kInt && b.kind() == K::kInt) return cmp(a.AsInt(), b.AsInt());
  if (a.kind() == K::kUint && b.kind() == K::kUint) return cmp(a.AsUint(), b.AsUint());
  if (a.kind() == K::kInt && b.kind() == K::kUint) {
    // Without this, -1 would be cast to 18446744073709551615 and rank above other uints.
    if (a.AsInt() < 0) return -1;
    return cmp(static_cast<uint64_t>(a.AsInt()), b.AsUint());
  }
  // Swapping reverses the sign. No double is involved, so the unordered result 2 cannot occur.
  if (a.kind() == K::kUint && b.kind() == K::kInt) return -CompareNumbers(b, a);
  // At least one double.
  if (a.kind() == K::kDouble && b.kind() == K::kDouble) {
    double x = a.AsDouble(), y = b.AsDouble();
    if (std::isnan(x) || std::isnan(y)) return 2;
    return cmp(x, y);
  }
  // Here a is an integer; swapping puts the double first. The 2 for NaN must not be negated.
  if (b.kind() == K::kDouble) {
    int r = CompareNumbers(b, a);
    return r == 2 ? 2 : -r;
  }
  // a double, b int or uint: the integer converts to double, as other
  // implementations of the language compare.
  double x = a.AsDouble();
  if (std::isnan(x)) return 2;
  // Integers beyond 2^53 may round: 9007199254740993 compares equal to the double
  // 9007199254740992.
  double y = b.kind() == K::kInt ? static_cast<double>(b.AsInt()) : static_cast<double>(b.AsUint());
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

namespace {

// Nesting beyond this is compared as unequal rather than recursing further,
// so hostile input cannot exhaust the stack.
constexpr int kMaxEqualityDepth = 1000;
bool EqualAt(const Value& a, const Value& b, int depth);

}  // namespace

bool EqualValues(const Value& a, const Value& b) { return EqualAt(a, b, 0); }

namespace {

bool EqualAt(const Value& a, const Value& b, int depth) {
  using K = Value::Kind;
  if (depth > kMaxEqualityDepth) return false;
  // Must precede the kind check, since int 1 and double 1.0 differ in kind. NaN compares as 2, so
  // it is unequal even to itself.
  if (a.IsNumber() && b.IsNumber()) return CompareNumbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::kNull:
      return true;
    case K::kBool:
      return a.AsBool() == b.AsBool();
    case K::kString:
    case K::kBytes:
    case K::kType:
      // The kinds already match here, so a string never equals bytes with the same content.
      return a.AsString() == b.AsString();
    case K::kTimestamp:
    case K::kDuration:
      return a.AsNanos() == b.AsNanos();
    case K::kList: {
      size_t n = a.ListSize();
      if (n != b.ListSize()) return false;
      for (size_t i = 0; i < n; ++i) {
        if (!EqualAt(a.ListAt(i), b.ListAt(i), depth + 1)) return false;
      }
      return true;
    }
    case K::kMap: {
      // With equal sizes and unique keys, finding every entry of a in b is enough; order does not
      // matter.
      if (a.MapSize() != b.MapSize()) return false;
      bool eq = true;
      a.MapForEach([&](const Value& k, const Value& v) {
        Value other;
        // A failed lookup counts as unequal, even if it left an error in other. Returning eq stops
        // the walk at the first mismatch.
        if (!b.MapFind(k, &other) || !EqualAt(v, other, depth + 1)) eq = false;
        return eq;
      });
      return eq;
    }
    case K::kOptional:
      if (a.OptionalHasValue() != b.OptionalHasValue()) return false;
      // Two empty optionals are equal.
      return !a.OptionalHasValue() || EqualAt(a.OptionalValue(), b.OptionalValue(), depth + 1);
    default:
      // Reached for errors, which are unequal even to themselves; Equal returns them before
      // getting here.
      return false;
  }
}

}  // namespace

// When both operands are errors, the left one is returned.
Value Equal(const Value& a, const Value& b) {
  if (a.IsError()) return a;
  if (b.IsError()) return b;
  return Value::Bool(EqualValues(a, b));
}

Value Compare(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.IsError()) return a;
  if (b.IsError()) return b;
  // NaN yields Int 2, so callers must test for it and not just for a positive result.
  if (a.IsNumber() && b.IsNumber()) return Value::Int(CompareNumbers(a, b));
  if (a.kind() == b.kind()) {
    // False sorts before true. Strings compare byte by byte, which for valid UTF-8 is also code
    // point order.
    auto cmp = [](auto x, auto y) { return Value::Int(x < y ? -1 : (x > y ? 1 : 0)); };
    switch (a.kind()) {
      case K::kBool:
        return cmp(a.AsBool(), b.AsBool());
      case K::kString:
      case K::kBytes:
        return cmp(a.AsString(), b.AsString());
      case K::kTimestamp:
      case K::kDuration:
        return cmp(a.AsNanos(), b.AsNanos());
      default:
        break;
    }
  }
  // Reached for mixed kinds and for kinds without an order, such as lists, maps and null. The
  // message uses "<" whichever operator was asked for.
  return Value::Error(std::string("no such overload: ") + std::string(a.TypeName()) + " < " +
                      std::string(b.TypeName()));
}

}  // namespace platform::cel
