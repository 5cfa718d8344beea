// Declarative JSON codecs for API records. A record lists its fields once:
//
//   struct Ref {
//     std::string name;
//     std::string ns;
//     static constexpr auto Fields() {
//       return std::make_tuple(Required("name", &Ref::name), Optional("namespace", &Ref::ns));
//     }
//   };
//
// and EncodeRecord/DecodeRecord read and write it with the API conventions:
// optional keys are left out when empty (optional<> members: when absent),
// required keys are always written, unknown keys are ignored on reading,
// durations and times use their text forms. Inline(...) embeds another
// record's keys at the same level.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/kube/types/codec.h"

namespace platform::kube::types {

// Affects writing only: on reading, a missing required key gives the default value just like a
// missing optional one, so a caller that needs the key has to check.
enum class Presence { kRequired, kOptional };

template <typename C, typename M>
struct FieldDef {
  const char* key;
  M C::*member;
  Presence presence;
};

template <typename C, typename M>
struct InlineDef {
  M C::*member;
};

template <typename C, typename M>
constexpr FieldDef<C, M> Required(const char* key, M C::*member) {
  return {key, member, Presence::kRequired};
}
template <typename C, typename M>
constexpr FieldDef<C, M> Optional(const char* key, M C::*member) {
  return {key, member, Presence::kOptional};
}
template <typename C, typename M>
constexpr InlineDef<C, M> Inline(M C::*member) {
  return {member};
}

template <typename T>
concept DeclaredRecord = requires {
  T::Fields();
};

// For types with hand-written codecs. A type that meets both concepts uses its Fields() list,
// because Encode and Decode test for DeclaredRecord first.
template <typename T>
concept CodedRecord = requires(const T& t, const Json& j) {
  { t.ToJson() } -> std::convertible_to<Json>;
  { T::FromJson(j) } -> std::same_as<Result<T>>;
};

// Declared ahead because Encode and Decode call these for nested records, and these call back into
// them for their fields.
template <DeclaredRecord T>
Json EncodeRecord(const T& r);
template <DeclaredRecord T>
Error DecodeRecord(const Json& j, T* r);

namespace record_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// Whether a value counts as empty for an optional key.
template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    // Presence decides, not the value: an optional int holding 0 is written, while a plain int of
    // 0 is left out.
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       std::is_same_v<T, StringMap>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else {
    // To leave out an unset nested record, its member has to be a std::optional.
    return false;  // structs are never empty
  }
}

template <typename T>
Json Encode(const T& v) {
  if constexpr (IsOptional<T>::value) {
    // A required key with no value is written as null; for an optional key EncodeField has already
    // returned.
    return v ? Encode(*v) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, Duration>) {
    return core::FormatDuration(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return core::FormatRFC3339(v);
  } else if constexpr (IsVector<T>::value) {
    Json a = Json::array();
    for (const auto& item : v) a.push_back(Encode(item));
    return a;
  } else if constexpr (DeclaredRecord<T>) {
    return EncodeRecord(v);
  } else if constexpr (CodedRecord<T>) {
    return v.ToJson();
  } else {
    return Json(v);
  }
}

// Picks the codec from the member's type at compile time and recurses for optionals, list items
// and nested records. The key serves error messages only. Null is accepted for every supported
// type: it clears an optional and gives other types their default value.
template <typename T>
Error Decode(const Json& j, T* out, const char* key) {
  auto wrong = [&](const char* want) {
    return Error::New(fmt::format("{}: expected {}", key, want), core::ErrorKind::kInvalid);
  };
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out->reset();
      return Error();
    }
    // Decoded into a local first, so a failed read leaves the optional as it was.
    typename T::value_type v{};
    if (Error e = Decode(j, &v, key)) return e;
    *out = std::move(v);
    return Error();
  } else {
    if (j.is_null()) {
      *out = T{};
      return Error();
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return wrong("a string");
      *out = j.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return wrong("a boolean");
      *out = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      // Stricter than GetInt: a number in float form such as 5.0 is rejected here.
      if (!j.is_number_integer()) return wrong("an integer");
      *out = j.get<T>();
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return wrong("a number");
      *out = j.get<T>();
    } else if constexpr (std::is_same_v<T, Duration>) {
      if (!j.is_string()) return wrong("a duration text");
      auto d = core::ParseDuration(j.get<std::string>());
      if (!d.ok()) return Error::Wrap(d.error(), key);
      *out = *d;
    } else if constexpr (std::is_same_v<T, Time>) {
      auto t = TimeFromJson(j);
      if (!t.ok()) return Error::Wrap(t.error(), key);
      *out = t->value_or(Time{});
    } else if constexpr (std::is_same_v<T, StringMap>) {
      if (!j.is_object()) return wrong("a map of strings");
      out->clear();
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it->is_string()) return wrong("a map of strings");
        (*out)[it.key()] = it->template get<std::string>();
      }
    } else if constexpr (std::is_same_v<T, Json>) {
      *out = j;
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return wrong("a list");
      out->clear();
      for (const Json& item : j) {
        // A null item becomes a default value and is not dropped, so a list of "a" and null reads
        // as two strings, the second empty; GetStrings rejects the same list.
        typename T::value_type v{};
        if (Error e = Decode(item, &v, key)) return e;
        out->push_back(std::move(v));
      }
    } else if constexpr (DeclaredRecord<T>) {
      if (!j.is_object()) return wrong("an object");
      if (Error e = DecodeRecord(j, out)) return Error::Wrap(e, key);
    } else if constexpr (CodedRecord<T>) {
      auto r = T::FromJson(j);
      if (!r.ok()) return Error::Wrap(r.error(), key);
      *out = std::move(*r);
    } else {
      // The condition depends on T, so it fails only when this branch is compiled for a type that
      // no branch above handles.
      static_assert(sizeof(T) == 0, "no JSON codec for this member type");
    }
    return Error();
  }
}

template <typename C, typename M>
void EncodeField(const C& r, Json& j, const FieldDef<C, M>& f) {
  const M& v = r.*(f.member);
  if (f.presence == Presence::kOptional && IsEmpty(v)) return;
  j[f.key] = Encode(v);
}

template <typename C, typename M>
void EncodeField(const C& r, Json& j, const InlineDef<C, M>& f) {
  // The inner record's keys are copied into j and replace equal keys written earlier, so the order
  // in Fields() decides which value wins.
  Json inner = Encode(r.*(f.member));
  for (auto it = inner.begin(); it != inner.end(); ++it) j[it.key()] = *it;
}

template <typename C, typename M>
Error DecodeField(const Json& j, C* r, const FieldDef<C, M>& f) {
  auto it = j.find(f.key);
  if (it == j.end()) {
    // Resets rather than skips, so a reused record keeps no stale value. This also overrides a
    // default set in the record: a member declared as int n = 3 reads as 0 when its key is
    // missing.
    r->*(f.member) = M{};
    return Error();
  }
  return Decode(*it, &(r->*(f.member)), f.key);
}

template <typename C, typename M>
Error DecodeField(const Json& j, C* r, const InlineDef<C, M>& f) {
  // Passes the whole parent object, because the inner record's keys sit at the same level as the
  // outer ones.
  return Decode(j, &(r->*(f.member)), "inline");
}

}  // namespace record_detail

template <DeclaredRecord T>
Json EncodeRecord(const T& r) {
  Json j = Json::object();
  std::apply([&](const auto&... f) { (record_detail::EncodeField(r, j, f), ...); }, T::Fields());
  return j;
}

template <DeclaredRecord T>
Error DecodeRecord(const Json& j, T* r) {
  if (!j.is_object()) return Error::New("expected a JSON object", core::ErrorKind::kInvalid);
  // Fields are decoded in the order of Fields(). Once err is set the rest are not decoded, so
  // after a failure r has new values before the failing field and old ones beyond it.
  Error err;
  std::apply(
      [&](const auto&... f) { ((err = err ? err : record_detail::DecodeField(j, r, f)), ...); },
      T::Fields());
  return err;
}

template <DeclaredRecord T>
Result<T> DecodeRecord(const Json& j) {
  // Works on a fresh value, so a failure returns the error alone and no half-filled record.
  T r{};
  if (Error e = DecodeRecord(j, &r)) return e;
  return r;
}

}  // namespace platform::kube::types
