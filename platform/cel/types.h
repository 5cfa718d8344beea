// Static types used by the checker, printed the way the language names them:
// bool, int, uint, double, string, bytes, null_type, dyn, list(T), map(K, V).
#pragma once

#include <string>
#include <vector>

namespace platform::cel {

struct Type {
  enum class Kind {
    kDyn,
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
  };
  Kind kind = Kind::kDyn;
  std::vector<Type> params;  // list: [elem]; map: [key, value]; optional: [value]

  static Type Dyn() { return {Kind::kDyn, {}}; }
  static Type Of(Kind k) { return {k, {}}; }
  static Type List(Type elem) { return {Kind::kList, {std::move(elem)}}; }
  static Type Map(Type key, Type value) { return {Kind::kMap, {std::move(key), std::move(value)}}; }
  static Type Optional(Type v) { return {Kind::kOptional, {std::move(v)}}; }
  // google.protobuf.Struct: a JSON object.
  static Type Struct() { return Map(Of(Kind::kString), Dyn()); }

  bool IsDyn() const { return kind == Kind::kDyn; }
  std::string ToString() const;
  bool operator==(const Type& o) const { return kind == o.kind && params == o.params; }
};

}  // namespace platform::cel
