// Key-value pairs attached to log entries. Values are strings, numbers,
// booleans, durations (printed as "1m30s"), errors (printed as their text)
// or JSON values.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/json/json.h"

namespace platform::log {

class FieldValue {
 public:
  using Variant = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string,
                               core::Duration, core::Error, platform::json::Json>;

  FieldValue() : v_(nullptr) {}
  FieldValue(std::nullptr_t) : v_(nullptr) {}               // NOLINT
  FieldValue(bool b) : v_(b) {}                             // NOLINT
  FieldValue(const char* s) : v_(std::string(s)) {}         // NOLINT
  FieldValue(std::string s) : v_(std::move(s)) {}           // NOLINT
  FieldValue(std::string_view s) : v_(std::string(s)) {}    // NOLINT
  FieldValue(float f) : v_(static_cast<double>(f)) {}       // NOLINT
  FieldValue(double f) : v_(f) {}                           // NOLINT
  FieldValue(const core::Error& e) : v_(e) {}               // NOLINT
  FieldValue(platform::json::Json j) : v_(std::move(j)) {}  // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) FieldValue(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FieldValue(T i) : v_(static_cast<uint64_t>(i)) {}  // NOLINT
  template <typename Rep, typename Period>
  FieldValue(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<core::Duration>(d)) {}

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

struct Field {
  std::string key;
  FieldValue value;
};

// A borrowed list of fields: `{{"name", n}, {"namespace", ns}}` or a vector.
class KeyValues {
 public:
  KeyValues() = default;
  KeyValues(std::initializer_list<Field> fields)  // NOLINT
      : fields_(fields.begin(), fields.size()) {}
  KeyValues(const std::vector<Field>& fields) : fields_(fields) {}  // NOLINT

  std::span<const Field> span() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::span<const Field> fields_;
};

}  // namespace platform::log
