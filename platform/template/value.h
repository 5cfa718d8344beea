// The values templates work on: no value, nil, booleans, integers, floats,
// texts, lists, maps and records (named fields plus niladic methods). Lists
// and maps are shared by reference, as in the language the templates come
// from, so functions such as "set" change the map they were given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::tmpl {

class Value;

// A record: fields in declared order, methods without arguments, and an
// optional text form that printing uses instead of the fields.
struct Record {
  std::string type_name;  // shown in "can't evaluate field X in type T"
  std::vector<std::pair<std::string, Value>> fields;
  std::map<std::string, std::function<Value()>> methods;
  std::optional<std::string> text;

  const Value* Field(std::string_view name) const;
};

class Value {
 public:
  enum class Kind { kNoValue, kNil, kBool, kInt, kFloat, kString, kList, kMap, kRecord };
  using List = std::vector<Value>;
  // Keys of any kind in one total order: kinds first, then values; records
  // compare field by field. Ranges over maps visit keys in this order.
  struct KeyLess {
    bool operator()(const Value& a, const Value& b) const;
  };
  using Map = std::map<Value, Value, KeyLess>;

  Value() = default;  // no value: what a missing map key gives
  static Value Nil();
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Float(double f);
  static Value String(std::string s);
  static Value FromList(List l);
  static Value FromMap(Map m);
  static Value FromRecord(Record r);
  // A map of texts; the usual shape of user-given values.
  static Value FromStringMap(const std::map<std::string, std::string>& m);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<List>>(v_); }
  List& MutableList() const { return *std::get<std::shared_ptr<List>>(v_); }
  const Map& AsMap() const { return *std::get<std::shared_ptr<Map>>(v_); }
  Map& MutableMap() const { return *std::get<std::shared_ptr<Map>>(v_); }
  const Record& AsRecord() const { return *std::get<std::shared_ptr<const Record>>(v_); }

  // Truth as "if" sees it: false, 0, "", nil, no value and empty lists and
  // maps are false.
  bool Truth() const;
  // The "%v" form: texts as they are, lists "[a b]", maps "map[k:v]" with
  // sorted keys, records "{f1 f2}" or their text form, nil "<nil>".
  std::string Print() const;
  // The type name "%T" and "typeOf" show.
  std::string TypeName() const;

 private:
  struct NoValue {};
  struct NilValue {};
  std::variant<NoValue, NilValue, bool, int64_t, double, std::string, std::shared_ptr<List>,
               std::shared_ptr<Map>, std::shared_ptr<const Record>>
      v_;
};

// Total order used for map keys and "sortAlpha"-like helpers: <0, 0, >0.
int CompareKeys(const Value& a, const Value& b);

// Go's shortest "%v" form of a float64 ("1.5", "1e+06", "+Inf", "NaN").
std::string FormatFloat(double f);

}  // namespace platform::tmpl
