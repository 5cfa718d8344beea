// Runtime values of the expression language. A value is small and cheap to
// copy: scalars inline, strings, lists and maps either borrowed from the JSON
// document being evaluated (no copy) or owned through shared pointers.
// Values that borrow from JSON are valid only while that document lives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"

namespace platform::cel {

using Json = platform::json::Json;

class Value;
using ValueList = std::vector<Value>;
using MapEntries = std::vector<std::pair<Value, Value>>;

// Timestamps and durations in nanoseconds; 128 bits hold the whole CEL range.
using Nanos = __int128;

inline constexpr int64_t kMinTimestampSeconds = -62135596800;  // 0001-01-01T00:00:00Z
inline constexpr int64_t kMaxTimestampSeconds = 253402300799;  // 9999-12-31T23:59:59Z
inline constexpr int64_t kMaxDurationSeconds = 315576000000;   // 10000 years

class Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kInt,
    kUint,
    kDouble,
    kString,
    kBytes,
    kList,
    kMap,
    kTimestamp,
    kDuration,
    kType,
    kOptional,
    kError,
  };

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  static Value Double(double d);
  static Value String(std::string s);
  // Borrows: `s` must outlive the value.
  static Value StringView(std::string_view s);
  static Value Bytes(std::string s);
  static Value List(ValueList items);
  // Borrows a JSON array.
  static Value JsonList(const Json* array);
  // Entries must have unique keys; see MakeMap for checked construction.
  static Value Map(MapEntries entries);
  // Borrows a JSON object.
  static Value JsonMap(const Json* object);
  static Value Timestamp(Nanos since_epoch);
  static Value Duration(Nanos d);
  static Value Type(std::string name);
  static Value Optional(const Value& v);
  static Value OptionalNone();
  static Value Error(std::string message);
  // A JSON value as a CEL value (borrowing strings, arrays and objects).
  static Value FromJson(const Json& j);

  Kind kind() const { return kind_; }
  bool IsError() const { return kind_ == Kind::kError; }
  bool IsNumber() const {
    return kind_ == Kind::kInt || kind_ == Kind::kUint || kind_ == Kind::kDouble;
  }

  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsDouble() const { return d_; }
  Nanos AsNanos() const { return n_; }
  // Strings, bytes, type names and error messages.
  std::string_view AsString() const { return sv_; }

  // Lists.
  size_t ListSize() const;
  Value ListAt(size_t i) const;

  // Maps. Find returns false when the key is absent; an unsupported key type
  // yields an error value in *out.
  size_t MapSize() const;
  bool MapFind(const Value& key, Value* out) const;
  // Calls fn(key, value) for each entry in order; stops when fn returns false.
  template <typename Fn>
  void MapForEach(Fn&& fn) const;
  bool MapIsJson() const { return json_ != nullptr; }
  // The JSON array or object a list or map borrows, or nullptr.
  const Json* BorrowedJson() const { return json_; }

  // Optionals.
  bool OptionalHasValue() const { return static_cast<bool>(owned_); }
  const Value& OptionalValue() const;

  // The name of the value's runtime type ("int", "list", "google.protobuf.Timestamp").
  std::string_view TypeName() const;

  // Kept for sharing lists and maps between values.
  struct ListData;
  struct MapData;

 private:
  Kind kind_ = Kind::kNull;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double d_;
    Nanos n_ = 0;
  };
  std::string_view sv_;
  const Json* json_ = nullptr;         // borrowed list or map
  std::shared_ptr<const void> owned_;  // string, list, map or optional payload
};

struct Value::ListData {
  ValueList items;
};
struct Value::MapData {
  MapEntries entries;
};

// Builds a map literal, failing on keys of unsupported types ("unsupported key
// type") or repeated keys ("Failed with repeated key").
Value MakeMap(MapEntries entries);

// CEL heterogeneous equality: numbers compare by value across int, uint and
// double; values of different kinds are unequal. Returns an error value when
// an operand is an error.
Value Equal(const Value& a, const Value& b);
bool EqualValues(const Value& a, const Value& b);

// Ordering for <, <=, >, >=: -1, 0, 1, or 2 when unordered (NaN), or an
// error when the kinds cannot be compared.
Value Compare(const Value& a, const Value& b);

template <typename Fn>
void Value::MapForEach(Fn&& fn) const {
  if (json_ != nullptr) {
    for (auto it = json_->begin(); it != json_->end(); ++it) {
      if (!fn(Value::StringView(it.key()), Value::FromJson(it.value()))) return;
    }
    return;
  }
  const auto* m = static_cast<const MapData*>(owned_.get());
  for (const auto& [k, v] : m->entries) {
    if (!fn(k, v)) return;
  }
}

}  // namespace platform::cel
