/*
 * Brings an object into the shape its schema gives it, in three separate walks over the
 * schema::Type tree. RoundTripper imitates a Go decode and encode: it builds a new value with zero
 * values, omitempty and canonical quantities, and collects unknown fields and the first error.
 * PruneInto and DefaultInto edit in place instead, the first erasing fields the schema does not
 * know, the second filling in defaults. RoundTrip and Prune both return the paths of unknown
 * fields, which StrictDecodingError can turn into one message.
 */
#include "platform/kube/merge/roundtrip.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/json/json.h"
#include "platform/kube/merge/quantity.h"

namespace platform::kube::merge {

using platform::core::Error;
using platform::core::ErrorKind;
using platform::core::Result;
using schema::Field;
using schema::Json;
using schema::NodeKind;
using schema::ScalarKind;
using schema::Type;

namespace {

std::string JsonTypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// The top level has an empty path, so its keys get no leading dot: "spec", then "spec.replicas".
std::string Join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// Holds the state of one walk. The unknown list and err build up over the recursive calls and are
// not reset, so each object needs a fresh instance.
class RoundTripper {
 public:
  std::vector<std::string> unknown;
  Error err;

  // The decoded-then-encoded form of `v`; nullopt when Go would omit it.
  Json Value(const Type* t, const std::string& go_type, const Json& v, const std::string& path) {
    // Without a schema the value passes through untouched, with no type check and no search for
    // unknown fields below it.
    if (t == nullptr || t->kind == NodeKind::kUntyped) return v;
    switch (t->kind) {
      case NodeKind::kStruct:
        if (v.is_null()) return nullptr;  // only reached for pointers
        if (!v.is_object()) return Mismatch(v, path, go_type);
        return Struct(t, v, path);
      case NodeKind::kMap: {
        if (v.is_null()) return nullptr;
        if (!v.is_object()) return Mismatch(v, path, go_type);
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it) {
          const Json& ev = it.value();
          // A null entry keeps its key and takes the zero value of the element type, so {"a":null}
          // in a map of strings becomes {"a":""}.
          Json decoded =
              ev.is_null() ? Zero(t->elem, false) : Value(t->elem, "", ev, Join(path, it.key()));
          out[it.key()] = std::move(decoded);
        }
        return out;
      }
      case NodeKind::kList: {
        if (v.is_null()) return nullptr;
        if (!v.is_array()) return Mismatch(v, path, go_type);
        Json out = Json::array();
        for (size_t i = 0; i < v.size(); ++i) {
          const Json& ev = v[i];
          // A null item must still fill its place, or later items would shift: [null,2] in a list
          // of integers becomes [0,2].
          out.push_back(ev.is_null() ? Zero(t->elem, false)
                                     : Value(t->elem, "", ev, fmt::format("{}[{}]", path, i)));
        }
        return out;
      }
      case NodeKind::kScalar:
        return Scalar(t, v, path, go_type);
      default:
        return v;
    }
  }

  // The zero value of a type as Go writes it (for non-pointer values).
  Json Zero(const Type* t, bool) {
    if (t == nullptr) return nullptr;
    switch (t->kind) {
      case NodeKind::kStruct:
        // Runs Struct on an empty object, so fields without omitempty appear with their own zero
        // values. Nillable fields become null without another call to Zero, which ends the
        // recursion for a type that refers to itself through a pointer.
        return Struct(t, Json::object(), "");
      case NodeKind::kScalar:
        switch (t->scalar) {
          case ScalarKind::kString:
          case ScalarKind::kBytes:
            return t->scalar == ScalarKind::kBytes ? Json(nullptr) : Json("");
          case ScalarKind::kInteger:
          case ScalarKind::kNumber:
            return 0;
          case ScalarKind::kBoolean:
            return false;
          case ScalarKind::kQuantity:
            return "0";
          case ScalarKind::kDuration:
            return "0s";
          case ScalarKind::kIntOrString:
            return 0;
          default:
            // Times end up here, so an unset time that is not nillable is written as null.
            return nullptr;
        }
      default:
        return nullptr;
    }
  }

 private:
  Json Mismatch(const Json& v, const std::string& path, const std::string& go_type) {
    // Keeps just the first error. Returning the value lets the walk go on, and RoundTrip drops the
    // built object once err is set.
    if (!err) {
      err = Error::New(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                                   JsonTypeName(v), path, go_type.empty() ? "value" : go_type),
                       ErrorKind::kBadRequest);
    }
    return v;
  }

  Json Scalar(const Type* t, const Json& v, const std::string& path, const std::string& go_type) {
    if (v.is_null()) return nullptr;
    switch (t->scalar) {
      case ScalarKind::kString:
      case ScalarKind::kBytes:
      case ScalarKind::kTime:
      case ScalarKind::kMicroTime:
      case ScalarKind::kDuration:
        if (!v.is_string()) return Mismatch(v, path, go_type);
        return v;
      case ScalarKind::kInteger:
        if (v.is_number_integer()) return v;
        if (v.is_number_float()) {
          double d = v.get<double>();
          // Accepts a float that holds a whole number, so 3.0 becomes 3 while 1.5 is a mismatch.
          // The bound keeps the cast within int64_t, whose maximum is about 9.22e18.
          if (std::floor(d) == d && std::abs(d) < 9.2e18) return static_cast<int64_t>(d);
        }
        return Mismatch(v, path, go_type);
      case ScalarKind::kNumber:
        if (!v.is_number()) return Mismatch(v, path, go_type);
        return v;
      case ScalarKind::kBoolean:
        if (!v.is_boolean()) return Mismatch(v, path, go_type);
        return v;
      case ScalarKind::kQuantity: {
        std::string text;
        if (v.is_string()) {
          text = v.get<std::string>();
        } else if (v.is_number()) {
          // A bare number is read through its JSON text, so 0.5 becomes the string "500m".
          text = v.dump();
        } else {
          return Mismatch(v, path, go_type);
        }
        auto c = CanonicalQuantity(text);
        if (!c.ok()) {
          if (!err) err = Error::New(c.error().text(), ErrorKind::kBadRequest);
          return v;
        }
        return *c;
      }
      case ScalarKind::kIntOrString:
        // Unlike kInteger, a float is refused here even when it is whole.
        if (v.is_string() || v.is_number_integer()) return v;
        return Mismatch(v, path, go_type);
      case ScalarKind::kRaw:
        return v;
    }
    return v;
  }

  // Whether Go's omitempty drops an encoded value.
  static bool EmptyForOmit(const Field& f, const Json& encoded) {
    // A nillable field can tell unset from zero: a pointer to 0 is kept, while a plain integer
    // field with omitempty drops its 0.
    if (f.nillable) {
      if (encoded.is_null()) return true;
      // Slices, maps and bytes of length zero are empty; pointers are not.
      if (f.go_type.rfind("[]", 0) == 0 || f.go_type.rfind("map[", 0) == 0) {
        if ((encoded.is_array() || encoded.is_object() || encoded.is_string()) && encoded.empty()) {
          return true;
        }
        // Bytes are encoded as a string, so their emptiness is tested on the text.
        if (encoded.is_string() && encoded.get<std::string>().empty()) return true;
      }
      return false;
    }
    // Go's omitempty has no effect on struct values, so an empty struct stays as {}.
    if (f.type->kind == NodeKind::kStruct) return false;
    if (f.type->kind != NodeKind::kScalar) return encoded.is_null();
    switch (f.type->scalar) {
      case ScalarKind::kString:
        return encoded == "";
      case ScalarKind::kInteger:
      case ScalarKind::kNumber:
        return encoded.is_number() && encoded.get<double>() == 0;
      case ScalarKind::kBoolean:
        return encoded == false;
      default:
        return false;  // struct-backed scalars are never empty
    }
  }

  // Builds the output from the schema's fields, not from the input's keys. A key the schema lacks
  // therefore never reaches the output and is only recorded by the second loop.
  Json Struct(const Type* t, const Json& v, const std::string& path) {
    Json out = Json::object();
    for (const Field& f : t->fields) {
      auto it = v.find(f.name);
      Json encoded;
      // An explicit null counts as a missing field, and both take the same zero value or null.
      if (it == v.end() || it->is_null()) {
        encoded = f.nillable ? Json(nullptr) : Zero(f.type, false);
      } else {
        encoded = Value(f.type, f.go_type, *it, Join(path, f.name));
      }
      // Tests the encoded value, so a field sent as "" and one not sent at all are dropped alike.
      if (f.omitempty && EmptyForOmit(f, encoded)) continue;
      out[f.name] = std::move(encoded);
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Nested values were walked above, so their unknown fields come before those of this struct.
      if (t->FindField(it.key()) == nullptr) unknown.push_back(Join(path, it.key()));
    }
    return out;
  }
};

// Erases unknown fields from v and adds their paths to unknown. A value whose JSON type does not
// fit the schema is left alone, since type errors are not reported here.
void PruneInto(const Type* t, Json& v, const std::string& path, bool root,
               std::vector<std::string>& unknown) {
  if (t == nullptr || t->kind == NodeKind::kUntyped || t->kind == NodeKind::kScalar) return;
  if (t->kind == NodeKind::kList) {
    if (!v.is_array()) return;
    for (size_t i = 0; i < v.size(); ++i)
      PruneInto(t->elem, v[i], fmt::format("{}[{}]", path, i), false, unknown);
    return;
  }
  if (!v.is_object()) return;
  if (t->kind == NodeKind::kMap) {
    for (auto it = v.begin(); it != v.end(); ++it)
      PruneInto(t->elem, it.value(), Join(path, it.key()), false, unknown);
    return;
  }
  // The top object and embedded resources keep apiVersion and kind even when the schema does not
  // list them. The recursive calls pass false for root, so deeper objects need the
  // embedded_resource flag.
  bool keep_meta = root || t->embedded_resource;
  for (auto it = v.begin(); it != v.end();) {
    const std::string& k = it.key();
    const Field* f = t->FindField(k);
    if (f != nullptr) {
      PruneInto(f->type, it.value(), Join(path, k), false, unknown);
      ++it;
    } else if (t->elem != nullptr) {
      // An object type may also carry an element schema, which then governs the keys that are not
      // named fields.
      PruneInto(t->elem, it.value(), Join(path, k), false, unknown);
      ++it;
    } else if (t->preserve_unknown || (keep_meta && (k == "apiVersion" || k == "kind"))) {
      // The kept value is not walked, so nothing inside it is pruned either.
      ++it;
    } else {
      // The path must be recorded before the erase, because k refers to the key being removed. The
      // erase returns the next position, so this branch does not advance the iterator itself.
      unknown.push_back(Join(path, k));
      it = v.erase(it);
    }
  }
}

// Fills defaults from the top down. A missing parent without a default is not created, so defaults
// below it do not appear.
void DefaultInto(const Type* t, Json& v) {
  if (t == nullptr) return;
  if (t->kind == NodeKind::kList) {
    if (v.is_array()) {
      for (Json& item : v) DefaultInto(t->elem, item);
    }
    return;
  }
  if (!v.is_object()) return;
  if (t->kind == NodeKind::kMap) {
    for (auto it = v.begin(); it != v.end(); ++it) DefaultInto(t->elem, it.value());
    return;
  }
  if (t->kind != NodeKind::kStruct) return;
  for (const Field& f : t->fields) {
    auto it = v.find(f.name);
    // A null counts as absent unless the type is nullable, where it is a real value and stays.
    bool absent = it == v.end() || (it->is_null() && !f.type->nullable);
    if (absent && f.type->has_default) {
      v[f.name] = f.type->default_value;
    } else if (it != v.end() && it->is_null() && !f.type->nullable) {
      // A null that the type does not allow and no default can replace is removed.
      v.erase(f.name);
      continue;
    }
    // Looks the field up again, since it may have just been inserted. A default is walked too:
    // with {} as the default of a, and 1 as that of a.b, an empty object becomes {"a":{"b":1}}.
    auto cur = v.find(f.name);
    if (cur != v.end()) DefaultInto(f.type, *cur);
  }
  if (t->elem != nullptr) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (t->FindField(it.key()) == nullptr) DefaultInto(t->elem, it.value());
    }
  }
}

}  // namespace

void DefaultFromSchema(const Type* type, Json& obj) { DefaultInto(type, obj); }

// Dumping the path as JSON adds the quotes and escapes special characters, as in: unknown field
// "spec.foo".
std::string UnknownFieldText(const std::string& path) {
  return "unknown field " + Json(path).dump();
}

// Two paths give: strict decoding error: unknown field "a", unknown field "b". An empty list gives
// the prefix alone, so check for unknown fields first.
std::string StrictDecodingError(const std::vector<std::string>& unknown_fields) {
  std::string out = "strict decoding error: ";
  for (size_t i = 0; i < unknown_fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += UnknownFieldText(unknown_fields[i]);
  }
  return out;
}

// A type mismatch or an unreadable quantity fails the call, and the unknown fields found so far
// are not returned. Unknown fields alone are no error; the caller decides what they mean.
Result<RoundTripResult> RoundTrip(const Type* type, const Json& obj) {
  RoundTripper rt;
  RoundTripResult out;
  try {
    out.object = rt.Value(type, "", obj, "");
  } catch (const platform::json::Json::exception& e) {
    // Exceptions of the JSON library stop here and become an ordinary bad request error.
    return Error::New(e.what(), ErrorKind::kBadRequest);
  }
  if (rt.err) return rt.err;
  out.unknown_fields = std::move(rt.unknown);
  return out;
}

// Works on a copy, so the caller's object keeps its unknown fields. It cannot fail.
RoundTripResult Prune(const Type* type, const Json& obj) {
  RoundTripResult out;
  out.object = obj;
  PruneInto(type, out.object, "", true, out.unknown_fields);
  // Sorting makes the reported order independent of the order of the walk.
  std::sort(out.unknown_fields.begin(), out.unknown_fields.end());
  return out;
}

}  // namespace platform::kube::merge
