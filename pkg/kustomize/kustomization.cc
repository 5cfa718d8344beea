/*
 * Turns a parsed document into the record that the engine would hold for it, and the record back
 * into YAML. Trees of Type describe the known fields; Convert walks a value and its Type together,
 * turning scalars into text where text is wanted, dropping unknown and empty fields and stopping
 * at the first mismatch. ParseKustomization runs this on a whole file and fills in kind and
 * apiVersion, while ConvertRecord does it for the smaller records named in RecordType. The Type
 * tables are built on first use and only read afterwards.
 */
#include "pkg/kustomize/kustomization.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <memory>

#include "platform/yaml/yaml.h"

namespace pkg::kustomize {

using platform::core::Error;
using platform::core::Result;

namespace {

// The shape of a field of the engine's record.
struct Type {
  enum Kind { kString, kBool, kInt, kList, kMap, kObject, kOpaque } kind;
  // Held by pointer because a Type cannot contain itself. Copies of a Type share these children,
  // which are const for that reason.
  std::shared_ptr<const Type> elem;                           // kList, kMap values
  std::shared_ptr<const std::map<std::string, Type>> fields;  // kObject
  std::string go_name;                                        // for messages
  // A pointer field of the engine: present but empty is not absent ("target:
  // {}" selects every resource), so it is kept.
  bool keep_empty = false;
};

using Fields = std::map<std::string, Type>;

Type S() { return {Type::kString, nullptr, nullptr, "string"}; }
Type B() { return {Type::kBool, nullptr, nullptr, "bool"}; }
Type I() { return {Type::kInt, nullptr, nullptr, "int64"}; }
Type Opaque() { return {Type::kOpaque, nullptr, nullptr, "object"}; }
// The name is put together before e is moved from. List(S()) is called "[]string" in messages.
Type List(Type e) {
  std::string n = "[]" + e.go_name;
  return {Type::kList, std::make_shared<Type>(std::move(e)), nullptr, n};
}
Type Map(Type v) {
  std::string n = "map[string]" + v.go_name;
  return {Type::kMap, std::make_shared<Type>(std::move(v)), nullptr, n};
}
Type Obj(std::string name, Fields f) {
  return {Type::kObject, nullptr, std::make_shared<Fields>(std::move(f)), std::move(name)};
}
// Works on a copy, so the flag applies to this one use of the type and not to others built from
// the same selector.
Type Pointer(Type t) {
  t.keep_empty = true;
  return t;
}

// Lists each key that survives a rewrite: one that is missing here is dropped by Convert without
// an error. Opaque fields are passed through as they are, with no check of their content.
const Type& KustomizationType() {
  static const Type t = [] {
    Type selector = Obj("types.Selector", {{"group", S()},
                                           {"version", S()},
                                           {"kind", S()},
                                           {"name", S()},
                                           {"namespace", S()},
                                           {"annotationSelector", S()},
                                           {"labelSelector", S()}});
    Type patch =
        Obj("types.Patch",
            {{"path", S()}, {"patch", S()}, {"target", Pointer(selector)}, {"options", Map(B())}});
    Type image = Obj(
        "types.Image",
        {{"name", S()}, {"newName", S()}, {"tagSuffix", S()}, {"newTag", S()}, {"digest", S()}});
    Type gen_options = Obj("types.GeneratorOptions", {{"labels", Map(S())},
                                                      {"annotations", Map(S())},
                                                      {"disableNameSuffixHash", B()},
                                                      {"immutable", B()}});
    Fields generator_args = {
        {"namespace", S()},   {"name", S()},       {"behavior", S()}, {"literals", List(S())},
        {"files", List(S())}, {"envs", List(S())}, {"env", S()},      {"options", gen_options}};
    // Built before "type" is added below, so a type key in a configMapGenerator entry is unknown
    // and dropped.
    Type generator = Obj("types.GeneratorArgs", generator_args);
    // Secrets have a type of their own (TLS, docker-config, ...).
    generator_args.emplace("type", S());
    Type secret_generator = Obj("types.GeneratorArgs", generator_args);
    Type label = Obj("types.Label", {{"pairs", Map(S())},
                                     {"includeSelectors", B()},
                                     {"includeTemplates", B()},
                                     {"fields", List(Opaque())}});
    Type replica = Obj("types.Replica", {{"name", S()}, {"count", I()}});
    Type meta =
        Obj("types.ObjectMeta",
            {{"name", S()}, {"namespace", S()}, {"labels", Map(S())}, {"annotations", Map(S())}});
    return Obj("Kustomization", {{"apiVersion", S()},
                                 {"kind", S()},
                                 {"metadata", meta},
                                 {"openapi", Map(S())},
                                 {"namePrefix", S()},
                                 {"nameSuffix", S()},
                                 {"namespace", S()},
                                 {"commonLabels", Map(S())},
                                 {"labels", List(label)},
                                 {"commonAnnotations", Map(S())},
                                 {"patchesStrategicMerge", List(S())},
                                 {"patchesJson6902", List(patch)},
                                 {"patches", List(patch)},
                                 {"images", List(image)},
                                 {"imageTags", List(image)},
                                 {"replacements", List(Opaque())},
                                 {"replicas", List(replica)},
                                 {"vars", List(Opaque())},
                                 {"sortOptions", Opaque()},
                                 {"resources", List(S())},
                                 {"components", List(S())},
                                 {"crds", List(S())},
                                 {"bases", List(S())},
                                 {"configMapGenerator", List(generator)},
                                 {"secretGenerator", List(secret_generator)},
                                 {"helmGlobals", Opaque()},
                                 {"helmCharts", List(Opaque())},
                                 {"helmChartInflationGenerator", List(Opaque())},
                                 {"generatorOptions", gen_options},
                                 {"configurations", List(S())},
                                 {"generators", List(S())},
                                 {"transformers", List(S())},
                                 {"validators", List(S())},
                                 {"inventory", Opaque()},
                                 {"buildMetadata", List(S())}});
  }();
  return t;
}

// Null needs no name here, because Convert returns before it can report a mismatch for it.
const char* JsonTypeName(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

// A float as the engine's YAML reader writes it into a text field: the
// shortest form at single precision, exponent form from 1e21 on or below
// 1e-4 as Go's 'g' format does.
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Narrowing first is what gives the short form: 0.1 is written as "0.1", not with the digits
  // that only double precision would show.
  const auto f = static_cast<float>(d);
  std::string s = fmt::format("{}", f);
  const double a = std::fabs(static_cast<double>(f));
  // Zero is excluded because it lies below 1e-4 and would otherwise get an exponent.
  if (a != 0 && (a < 1e-4 || a >= 1e21)) s = fmt::format("{:e}", f);
  return s;
}

// Numbers are not empty, so a replica count of 0 is kept, while false counts as empty like "" and
// []. Only the value itself is looked at, not what it contains.
bool IsEmpty(const Json& e) {
  return e.is_null() || (e.is_string() && e.get<std::string>().empty()) ||
         (e.is_array() && e.empty()) || (e.is_object() && e.empty()) ||
         (e.is_boolean() && !e.get<bool>());
}

// Converts v to the type t; `path` names the field for messages.
Result<Json> Convert(const Json& v, const Type& t, const std::string& path) {
  auto mismatch = [&]() -> Error {
    return Error::Format("json: cannot unmarshal {} into Go struct field {} of type {}",
                         JsonTypeName(v), path, t.go_name);
  };
  if (v.is_null()) return Json();  // left out
  switch (t.kind) {
    case Type::kOpaque:
      return v;
    case Type::kString:
      if (v.is_string()) return v;
      if (v.is_boolean()) return Json(v.get<bool>() ? "true" : "false");
      // An unquoted 2024 becomes "2024".
      if (v.is_number_integer()) return Json(v.dump());
      if (v.is_number_float()) return Json(FloatText(v.get<double>()));
      return mismatch();
    case Type::kBool:
      if (v.is_boolean()) return v;
      return mismatch();
    case Type::kInt:
      if (v.is_number_integer()) return v;
      // A float without a fraction is accepted: 3.0 becomes 3, while 2.5 is a mismatch.
      if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>()) {
        return Json(static_cast<int64_t>(v.get<double>()));
      }
      return mismatch();
    case Type::kList: {
      if (!v.is_array()) return mismatch();
      Json out = Json::array();
      for (const auto& e : v) {
        // The path is handed on unchanged, so an error names the field but not the index of the
        // bad element.
        auto c = Convert(e, *t.elem, path);
        if (!c.ok()) return c.error();
        // A null element keeps its place, as "" in a list of strings and as null in other lists,
        // so the length does not change.
        out.push_back(c->is_null() && t.elem->kind == Type::kString ? Json("") : std::move(*c));
      }
      return out;
    }
    case Type::kMap: {
      if (!v.is_object()) return mismatch();
      Json out = Json::object();
      for (const auto& [k, e] : v.items()) {
        auto c = Convert(e, *t.elem, path);
        if (!c.ok()) return c.error();
        // A null value in a map of strings keeps its key with "". In a map of another type the key
        // is dropped.
        if (!c->is_null())
          out[k] = std::move(*c);
        else if (t.elem->kind == Type::kString)
          out[k] = "";
      }
      return out;
    }
    case Type::kObject: {
      if (!v.is_object()) return mismatch();
      Json out = Json::object();
      for (const auto& [k, e] : v.items()) {
        auto f = t.fields->find(k);
        if (f == t.fields->end()) continue;  // unknown keys are dropped
        // The path starts again from the name of the enclosing type, so a list given as an image's
        // newTag is reported as types.Image.newTag, without the way down to it.
        auto c = Convert(e, f->second, t.go_name + "." + k);
        if (!c.ok()) return c.error();
        // Empty fields are left out, as the engine writes them.
        if (c->is_null() ||
            (f->second.kind != Type::kOpaque && !f->second.keep_empty && IsEmpty(*c))) {
          continue;
        }
        out[k] = std::move(*c);
      }
      return out;
    }
  }
  return mismatch();
}

// The name has to be "Patch", "JSON6902Patch" or "Image", as the result of the lookup is used
// without a check. The transparent comparator allows the search with a string_view.
const Type& RecordType(std::string_view name) {
  static const std::map<std::string, Type, std::less<>> kRecords = [] {
    Type selector = Obj("Selector", {{"group", S()},
                                     {"version", S()},
                                     {"kind", S()},
                                     {"namespace", S()},
                                     {"name", S()},
                                     {"annotationSelector", S()},
                                     {"labelSelector", S()}});
    // The value is opaque so that false, 0 or "" in an operation is kept and not taken for an
    // absent field.
    Type op = Obj("JSON6902", {{"op", S()}, {"path", S()}, {"from", S()}, {"value", Opaque()}});
    std::map<std::string, Type, std::less<>> m;
    m.emplace("Patch", Obj("Patch", {{"patch", S()}, {"target", Pointer(selector)}}));
    // Here patch is a list of operations, whereas the kustomization file holds it as one string.
    m.emplace("JSON6902Patch",
              Obj("JSON6902Patch", {{"patch", List(op)}, {"target", Pointer(selector)}}));
    m.emplace("Image",
              Obj("Image", {{"name", S()}, {"newName", S()}, {"newTag", S()}, {"digest", S()}}));
    return m;
  }();
  return kRecords.find(name)->second;
}

}  // namespace

// Null gives an empty record instead of an error. The record's name also serves as the path when
// the value as a whole has the wrong type.
Result<Json> ConvertRecord(const Json& v, std::string_view record) {
  if (v.is_null()) return Json::object();
  return Convert(v, RecordType(record), std::string(record));
}

Result<Json> NormalizeKustomization(const Json& doc) {
  if (doc.is_null()) return Json::object();
  return Convert(doc, KustomizationType(), "Kustomization");
}

// Parses, normalizes and then adds the defaults, in that order. A kind or apiVersion that is null
// or "" was removed by the normalizing, so it gets the default as well.
Result<Json> ParseKustomization(std::string_view yaml_text) {
  // The engine reads its file with a later key replacing an earlier one.
  auto doc = platform::yaml::Parse(yaml_text, {.last_duplicate_key_wins = true});
  if (!doc.ok()) return doc.error();
  auto rec = NormalizeKustomization(*doc);
  if (!rec.ok()) return rec.error();
  if (!rec->contains("kind")) (*rec)["kind"] = kKustomizationKind;
  if (!rec->contains("apiVersion")) (*rec)["apiVersion"] = kKustomizationAPIVersion;
  return rec;
}

// Setting a field to an empty value is therefore enough to remove it from the output. Only the top
// level is filtered; this also drops empty opaque fields such as sortOptions: {}, which Convert
// keeps.
std::string SerializeKustomization(const Json& record) {
  Json out = Json::object();
  for (const auto& [k, v] : record.items()) {
    if (!IsEmpty(v)) out[k] = v;
  }
  return platform::yaml::Emit(out);
}

}  // namespace pkg::kustomize
