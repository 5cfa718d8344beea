/*
 * Implements the Value interface for each supported flag type on top of a variable owned by the
 * caller. Set parses the text and stores the result through the raw pointer; String reads the same
 * variable, so it also shows changes made elsewhere. The list and map types keep one extra bit, so
 * that the first Set replaces the default and later ones add to it. The concrete classes are
 * private to this code, and callers get them through the factory functions at the end.
 */
#include "platform/flags/values.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/core/strings.h"
#include "platform/flags/go_syntax.h"

namespace platform::flags {
namespace {

using core::Error;

class StringValue : public Value {
 public:
  explicit StringValue(std::string* t) : t_(t) {}
  Error Set(std::string_view text) override {
    *t_ = std::string(text);
    return {};
  }
  std::string String() const override { return *t_; }
  std::string_view Type() const override { return "string"; }
  // An empty string is the zero value, so d is compared with no text at all.
  bool IsZeroDefault(std::string_view d) const override { return d.empty(); }

 private:
  std::string* t_;
};

// The only type here that overrides IsBoolFlag, which lets the flag appear without an argument.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* t) : t_(t) {}
  Error Set(std::string_view text) override {
    auto v = core::ParseBool(text);
    if (!v.ok()) return v.error();
    *t_ = *v;
    return {};
  }
  std::string String() const override { return *t_ ? "true" : "false"; }
  std::string_view Type() const override { return "bool"; }
  bool IsBoolFlag() const override { return true; }
  bool IsZeroDefault(std::string_view d) const override { return d == "false"; }

 private:
  bool* t_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int* t) : t_(t) {}
  Error Set(std::string_view text) override {
    // The width follows the platform's int, so the range check in ParseGoInt makes the narrowing
    // cast below lossless.
    auto v = ParseGoInt(text, 8 * sizeof(int));
    if (!v.ok()) return v.error();
    *t_ = static_cast<int>(*v);
    return {};
  }
  std::string String() const override { return std::to_string(*t_); }
  std::string_view Type() const override { return "int"; }
  bool IsZeroDefault(std::string_view d) const override { return d == "0"; }

 private:
  int* t_;
};

class Uint8Value : public Value {
 public:
  explicit Uint8Value(uint8_t* t) : t_(t) {}
  Error Set(std::string_view text) override {
    // Limits the value to 255, so the cast below cannot drop bits.
    auto v = ParseGoUint(text, 8);
    if (!v.ok()) return v.error();
    *t_ = static_cast<uint8_t>(*v);
    return {};
  }
  // std::to_string promotes the byte to int, so 65 prints as "65" and not as the character 'A'.
  std::string String() const override { return std::to_string(*t_); }
  std::string_view Type() const override { return "uint8"; }
  bool IsZeroDefault(std::string_view d) const override { return d == "0"; }

 private:
  uint8_t* t_;
};

class Int64Value : public Value {
 public:
  explicit Int64Value(int64_t* t) : t_(t) {}
  Error Set(std::string_view text) override {
    auto v = ParseGoInt(text, 64);
    if (!v.ok()) return v.error();
    *t_ = *v;
    return {};
  }
  std::string String() const override { return std::to_string(*t_); }
  std::string_view Type() const override { return "int64"; }
  bool IsZeroDefault(std::string_view d) const override { return d == "0"; }

 private:
  int64_t* t_;
};

class Uint16Value : public Value {
 public:
  explicit Uint16Value(uint16_t* t) : t_(t) {}
  Error Set(std::string_view text) override {
    // Same scheme as the 8-bit type, with 65535 as the largest value.
    auto v = ParseGoUint(text, 16);
    if (!v.ok()) return v.error();
    *t_ = static_cast<uint16_t>(*v);
    return {};
  }
  std::string String() const override { return std::to_string(*t_); }
  std::string_view Type() const override { return "uint16"; }
  bool IsZeroDefault(std::string_view d) const override { return d == "0"; }

 private:
  uint16_t* t_;
};

class Float32Value : public Value {
 public:
  explicit Float32Value(float* t) : t_(t) {}
  Error Set(std::string_view text) override {
    auto v = ParseGoFloat32(text);
    if (!v.ok()) return v.error();
    *t_ = *v;
    return {};
  }
  std::string String() const override { return FormatGoFloat32(*t_); }
  std::string_view Type() const override { return "float32"; }
  // Matches what FormatGoFloat32 prints for 0. Negative zero prints as "-0" and does not count as
  // the zero default.
  bool IsZeroDefault(std::string_view d) const override { return d == "0"; }

 private:
  float* t_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(core::Duration* t) : t_(t) {}
  Error Set(std::string_view text) override {
    auto v = core::ParseDuration(text);
    if (!v.ok()) return v.error();
    *t_ = *v;
    return {};
  }
  std::string String() const override { return core::FormatDuration(*t_); }
  std::string_view Type() const override { return "duration"; }
  // Accepts the bare "0" as well as the form with a unit.
  bool IsZeroDefault(std::string_view d) const override { return d == "0" || d == "0s"; }

 private:
  core::Duration* t_;
};

// A flag that may be repeated, with each text split as a CSV record. With default [a], setting
// "b,c" and then "d" leaves [b, c, d].
class StringSliceValue : public Value {
 public:
  explicit StringSliceValue(std::vector<std::string>* t) : t_(t) {}
  Error Set(std::string_view text) override {
    std::vector<std::string> items;
    // Empty text means no items. ReadCSVRecord would return one empty string for it, so it is not
    // called.
    if (!text.empty()) {
      auto record = ReadCSVRecord(text);
      if (!record.ok()) return record.error();
      items = std::move(record).value();
    }
    if (!changed_) {
      *t_ = std::move(items);
    } else {
      t_->insert(t_->end(), items.begin(), items.end());
    }
    // Set only after parsing has succeeded, so a failed first Set leaves the default in place and
    // the next one still replaces it.
    changed_ = true;
    return {};
  }
  // Items with commas or quotes are written in CSV quotes, so ["a,b",c] shows two items.
  std::string String() const override { return fmt::format("[{}]", WriteCSVRecord(*t_)); }
  std::string_view Type() const override { return "stringSlice"; }
  bool IsZeroDefault(std::string_view d) const override { return d == "[]"; }

 private:
  std::vector<std::string>* t_;
  bool changed_ = false;
};

// Each occurrence adds its whole text as one item: commas are not separators.
class StringArrayValue : public Value {
 public:
  explicit StringArrayValue(std::vector<std::string>* t) : t_(t) {}
  Error Set(std::string_view text) override {
    // Drops the default on the first use only. Set has no failing path, and an empty text adds an
    // empty item, unlike in StringSliceValue.
    if (!changed_) t_->clear();
    t_->emplace_back(text);
    changed_ = true;
    return {};
  }
  // An item containing a comma is quoted here, which tells it apart from two items.
  std::string String() const override { return fmt::format("[{}]", WriteCSVRecord(*t_)); }
  std::string_view Type() const override { return "stringArray"; }
  bool IsZeroDefault(std::string_view d) const override { return d == "[]"; }

 private:
  std::vector<std::string>* t_;
  bool changed_ = false;
};

// Collects key=value pairs over repeated uses. A later value for the same key replaces the earlier
// one, within one text and across calls.
class StringToStringValue : public Value {
 public:
  explicit StringToStringValue(std::map<std::string, std::string>* t) : t_(t) {}
  Error Set(std::string_view text) override {
    std::vector<std::string> pairs;
    // The number of '=' signs decides how the text is read. With one, the whole text is a single
    // pair: "a=1,2" stores "1,2" under a, and "a=1,b" stores "1,b". With more, it is split as CSV,
    // so "a=1,b=2" gives two pairs.
    size_t equals = std::count(text.begin(), text.end(), '=');
    if (equals == 0) return Error::Format("{} must be formatted as key=value", text);
    if (equals == 1) {
      // A single pair may hold commas in its value.
      std::string_view pair = text;
      while (pair.starts_with('"')) pair.remove_prefix(1);
      while (pair.ends_with('"')) pair.remove_suffix(1);
      pairs.emplace_back(pair);
    } else {
      // To keep a comma in a value when there are several pairs, the pair must be quoted:
      // `"a=1,2",b=3` stores "1,2" under a.
      auto record = ReadCSVRecord(text);
      if (!record.ok()) return record.error();
      pairs = std::move(record).value();
    }
    // Pairs are gathered here first, so an error in a later one, such as the c in "a=1,b=2,c",
    // leaves the target untouched.
    std::map<std::string, std::string> parsed;
    for (const std::string& pair : pairs) {
      size_t eq = pair.find('=');
      if (eq == std::string::npos) return Error::Format("{} must be formatted as key=value", pair);
      // Splits at the first '=' only: "a=b=c" stores "b=c" under a.
      parsed[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    if (!changed_) t_->clear();
    for (auto& [k, v] : parsed) (*t_)[k] = v;
    changed_ = true;
    return {};
  }
  std::string String() const override {
    std::vector<std::string> records;
    // std::map iterates in key order, so the output does not depend on the order in which pairs
    // were set.
    for (const auto& [k, v] : *t_) records.push_back(fmt::format("{}={}", k, v));
    return fmt::format("[{}]", WriteCSVRecord(records));
  }
  std::string_view Type() const override { return "stringToString"; }
  // pflag prints even an empty map's default, "[]".
  bool IsZeroDefault(std::string_view d) const override { return d.empty() || d == "0"; }

 private:
  std::map<std::string, std::string>* t_;
  bool changed_ = false;
};

// Parses comma-separated key=bool pairs with no quoting, so neither a key nor a value can contain
// a comma. Repeated uses merge into the map.
class MapStringBoolValue : public Value {
 public:
  explicit MapStringBoolValue(std::map<std::string, bool>* t) : t_(t) {}
  Error Set(std::string_view text) override {
    // The default is dropped before any pair is parsed, so even an empty text on first use leaves
    // an empty map.
    if (!initialized_) {
      t_->clear();
      initialized_ = true;
    }
    for (const std::string& item : core::Split(text, ",")) {
      std::string_view s = core::TrimSpace(item);
      // Blank items are skipped, which permits a trailing or doubled comma as in
      // "a=true,,b=false,".
      if (s.empty()) continue;
      size_t eq = s.find('=');
      // Pairs are stored one at a time, so those ahead of a malformed item are already in the map
      // when the error returns.
      if (eq == std::string_view::npos) return Error::New("malformed pair, expect string=bool");
      std::string_view key = core::TrimSpace(s.substr(0, eq));
      std::string_view value = core::TrimSpace(s.substr(eq + 1));
      auto b = core::ParseBool(value);
      if (!b.ok()) return Error::Format("invalid value of {}: {}, err: {}", key, value, b.error());
      (*t_)[std::string(key)] = *b;
    }
    return {};
  }
  std::string String() const override {
    std::vector<std::string> pairs;
    // fmt prints a bool as true or false, giving text such as "a=true,b=false" in key order.
    for (const auto& [k, v] : *t_) pairs.push_back(fmt::format("{}={}", k, v));
    return core::Join(pairs, ",");
  }
  std::string_view Type() const override { return "mapStringBool"; }
  // An empty map prints as empty text without brackets, so that is the zero form here.
  bool IsZeroDefault(std::string_view d) const override { return d.empty(); }

 private:
  std::map<std::string, bool>* t_;
  bool initialized_ = false;
};

}  // namespace

// Each factory gives the caller ownership of the Value but not of the target. The pointer must be
// non-null and must outlive the Value, since Set and String dereference it on use. The target's
// current content serves as the default, because constructing the Value does not change it.
std::unique_ptr<Value> NewStringValue(std::string* t) { return std::make_unique<StringValue>(t); }
std::unique_ptr<Value> NewBoolValue(bool* t) { return std::make_unique<BoolValue>(t); }
std::unique_ptr<Value> NewIntValue(int* t) { return std::make_unique<IntValue>(t); }
std::unique_ptr<Value> NewUint8Value(uint8_t* t) { return std::make_unique<Uint8Value>(t); }
std::unique_ptr<Value> NewInt64Value(int64_t* t) { return std::make_unique<Int64Value>(t); }
std::unique_ptr<Value> NewUint16Value(uint16_t* t) { return std::make_unique<Uint16Value>(t); }
std::unique_ptr<Value> NewFloat32Value(float* t) { return std::make_unique<Float32Value>(t); }
std::unique_ptr<Value> NewDurationValue(core::Duration* t) {
  return std::make_unique<DurationValue>(t);
}
// For the list and map types, create one Value per flag and keep it: the record of whether a first
// Set has happened lives in the object, so a second Value on the same target would replace its
// content again.
std::unique_ptr<Value> NewStringSliceValue(std::vector<std::string>* t) {
  return std::make_unique<StringSliceValue>(t);
}
std::unique_ptr<Value> NewStringArrayValue(std::vector<std::string>* t) {
  return std::make_unique<StringArrayValue>(t);
}
std::unique_ptr<Value> NewStringToStringValue(std::map<std::string, std::string>* t) {
  return std::make_unique<StringToStringValue>(t);
}
std::unique_ptr<Value> NewMapStringBoolValue(std::map<std::string, bool>* t) {
  return std::make_unique<MapStringBoolValue>(t);
}

}  // namespace platform::flags
