/*
 * Builds trees of Type nodes that describe the shape and merge behaviour of Kubernetes objects,
 * from two sources. The built-in kinds come from an embedded JSON model, parsed on first use into
 * a registry that lives until the process ends. Custom resources come from an OpenAPI v3 schema,
 * which FromOpenAPIV3 turns into a Schema of its own. Nodes belong to the Schema that allocated
 * them and point to each other with raw pointers, so a Schema must outlive every use of its types.
 * Custom trees may also point into the registry, which is never freed. ChildType and
 * ListKeyDefault work on trees from either source.
 */
#include "platform/kube/schema/schema.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <unordered_map>

namespace platform::kube::schema {
namespace internal {
extern const std::string_view kBuiltinModel;
}  // namespace internal

using platform::core::Error;
using platform::core::Result;

// Mirrors Go's encoding/json, where omitempty has no effect on a struct value but does drop a nil
// pointer. Fields read from a custom resource's properties are nillable, so this is false for
// them.
bool Field::NeverEmpty() const {
  return !nillable && type != nullptr && type->kind == NodeKind::kStruct;
}

// For a struct the field's override wins over the type's own flag; for other kinds the override is
// ignored. A field without a type counts as not atomic.
bool Field::Atomic() const {
  if (type == nullptr) return false;
  if (type->kind == NodeKind::kStruct) {
    if (struct_override == StructOverride::kAtomic) return true;
    if (struct_override == StructOverride::kGranular) return false;
  }
  return type->atomic;
}

// The pointer refers to an element of the fields vector, so adding a field afterwards can
// invalidate it.
const Field* Type::FindField(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Callers keep the returned pointer while they allocate more nodes, so types_ must be a container
// that leaves its elements in place as it grows. With a std::vector the earlier pointers would
// dangle.
Type* Schema::NewType() { return &types_.emplace_back(); }

namespace {

// The schema owns the nodes; the maps and the untyped pointer only refer to them.
struct Registry {
  Schema schema;
  std::unordered_map<std::string, Type*> by_id;
  std::vector<KindInfo> kinds;
  Type* untyped = nullptr;
  std::map<std::string, Type*> scalars;
  // Field-level struct overrides need their own copy of the struct type.
  std::map<std::string, Type*> struct_variants;
};

ScalarKind ScalarFromName(const std::string& s) {
  static const std::map<std::string, ScalarKind> kNames = {
      {"string", ScalarKind::kString},
      {"integer", ScalarKind::kInteger},
      {"number", ScalarKind::kNumber},
      {"boolean", ScalarKind::kBoolean},
      {"bytes", ScalarKind::kBytes},
      {"int-or-string", ScalarKind::kIntOrString},
      {"quantity", ScalarKind::kQuantity},
      {"time", ScalarKind::kTime},
      {"microtime", ScalarKind::kMicroTime},
      {"duration", ScalarKind::kDuration},
      {"raw", ScalarKind::kRaw},
  };
  auto it = kNames.find(s);
  // An unknown name falls back to a string instead of failing.
  return it == kNames.end() ? ScalarKind::kString : it->second;
}

const Type* BuildExpr(Registry& r, const Json& e);

// Every use of a scalar name shares one node, so changing a node obtained here would change all
// fields of that scalar. "any" maps to the single untyped node and is not cached as a scalar.
const Type* ScalarType(Registry& r, const std::string& name) {
  if (name == "any") return r.untyped;
  auto it = r.scalars.find(name);
  if (it != r.scalars.end()) return it->second;
  Type* t = r.schema.NewType();
  t->kind = NodeKind::kScalar;
  t->scalar = ScalarFromName(name);
  t->atomic = true;
  r.scalars[name] = t;
  return t;
}

// Turns one type expression of the model into a node, choosing by the key present: "s" scalar, "r"
// reference to a struct, "l" list, "m" map, otherwise untyped. For example {"l": {"s": "string"},
// "lt": "set"} gives a new list node that is not atomic and whose elem is the shared string node.
const Type* BuildExpr(Registry& r, const Json& e) {
  if (e.contains("s")) return ScalarType(r, e["s"].get<std::string>());
  // The struct may still have no fields at this point; only its address is needed. An id that was
  // not allocated beforehand makes at() throw.
  if (e.contains("r")) return r.by_id.at(e["r"].get<std::string>());
  if (e.contains("l")) {
    Type* t = r.schema.NewType();
    t->kind = NodeKind::kList;
    t->elem = BuildExpr(r, e["l"]);
    // A list without "lt", or with a value other than map or set, is atomic. Maps below have the
    // opposite default and are atomic only when marked so.
    std::string lt = e.value("lt", "atomic");
    t->list_type = lt == "map" ? ListType::kMap : lt == "set" ? ListType::kSet : ListType::kAtomic;
    t->atomic = t->list_type == ListType::kAtomic;
    if (e.contains("k")) t->keys = e["k"].get<std::vector<std::string>>();
    return t;
  }
  if (e.contains("m")) {
    Type* t = r.schema.NewType();
    t->kind = NodeKind::kMap;
    t->elem = BuildExpr(r, e["m"]);
    t->atomic = e.value("mt", "") == "atomic";
    return t;
  }
  return r.untyped;
}

Registry* LoadRegistry() {
  auto* r = new Registry();
  Type* untyped = r->schema.NewType();
  untyped->kind = NodeKind::kUntyped;
  r->untyped = untyped;
  Json model = Json::parse(internal::kBuiltinModel);
  const Json& types = model["types"];
  // Two passes: allocate every struct, then fill fields (types refer to each other).
  for (auto it = types.begin(); it != types.end(); ++it) {
    // References are resolved through by_id, so each struct needs its entry before any field is
    // built; this also allows structs that refer to themselves or to each other.
    Type* t = r->schema.NewType();
    t->kind = NodeKind::kStruct;
    t->id = it.key();
    t->go_name = it.value().value("go", "");
    t->atomic = it.value().value("a", 0) == 1;
    r->by_id[it.key()] = t;
  }
  for (auto it = types.begin(); it != types.end(); ++it) {
    Type* t = r->by_id[it.key()];
    for (const Json& f : it.value()["f"]) {
      Field field;
      field.name = f["n"].get<std::string>();
      field.go_name = f.value("g", "");
      field.go_type = f.value("gt", "");
      field.type = BuildExpr(*r, f["t"]);
      field.omitempty = f.value("o", 0) == 1;
      field.nillable = f.value("p", 0) == 1;
      field.patch_strategy = f.value("ps", "");
      field.patch_merge_key = f.value("pk", "");
      std::string st = f.value("st", "");
      if (st == "atomic") field.struct_override = Field::StructOverride::kAtomic;
      if (st == "granular") field.struct_override = Field::StructOverride::kGranular;
      // A copy is made only if the override changes the outcome: "atomic" on a struct that is not
      // atomic needs one, "granular" on the same struct does not. Setting the flag on the shared
      // struct instead would change every other field of that type.
      if (field.type->kind == NodeKind::kStruct &&
          field.struct_override != Field::StructOverride::kNone &&
          field.type->atomic != (st == "atomic")) {
        // A field that merges differently from its type gets its own copy.
        std::string key = field.type->id + "#" + st;
        // The key joins the type id and the override, so fields that ask for the same variant of a
        // type share one copy.
        auto v = r->struct_variants.find(key);
        if (v == r->struct_variants.end()) {
          Type* copy = r->schema.NewType();
          *copy = *field.type;
          copy->atomic = st == "atomic";
          v = r->struct_variants.emplace(key, copy).first;
        }
        field.type = v->second;
      }
      t->fields.push_back(std::move(field));
    }
  }
  for (const Json& k : model["kinds"]) {
    KindInfo info;
    info.gvk = {k["g"].get<std::string>(), k["v"].get<std::string>(), k["k"].get<std::string>()};
    // Must run after the types are allocated, since a kind refers to its struct by id and an
    // unknown id throws.
    info.type = r->by_id.at(k["t"].get<std::string>());
    info.has_status = k.value("st", 0) == 1;
    info.cluster_scoped = k.value("cs", 0) == 1;
    info.list_kind = k.value("lk", "");
    r->kinds.push_back(std::move(info));
  }
  return r;
}

Registry& GetRegistry() {
  // Initialisation of a function-local static runs once even when threads race for it. The
  // registry is never deleted, so pointers handed out from it stay valid until the process exits.
  static Registry* r = LoadRegistry();
  return *r;
}

}  // namespace

// The returned pointer may be kept: the list of kinds does not change once it is loaded. An
// unknown kind gives nullptr.
const KindInfo* FindBuiltinKind(const GroupVersionKind& gvk) {
  for (const KindInfo& k : GetRegistry().kinds) {
    if (k.gvk == gvk) return &k;
  }
  return nullptr;
}

const std::vector<KindInfo>& BuiltinKinds() { return GetRegistry().kinds; }

const Type* FindBuiltinType(std::string_view id) {
  auto& r = GetRegistry();
  auto it = r.by_id.find(std::string(id));
  return it == r.by_id.end() ? nullptr : it->second;
}

const Type* ObjectMetaType() {
  static const Type* t = FindBuiltinType("k8s.io/apimachinery/pkg/apis/meta/v1.ObjectMeta");
  return t;
}

const Type* UntypedType() { return GetRegistry().untyped; }

// Goes one step down, from an object's type to the type of the value under a key. nullptr means
// the key is not known there. Lists and scalars give nullptr as well; the type of a list's items
// is read from elem instead.
const Type* ChildType(const Type* parent, std::string_view key) {
  if (parent == nullptr) return nullptr;
  switch (parent->kind) {
    case NodeKind::kStruct: {
      // The order matters: a declared field wins over the type for additional properties, and that
      // wins over preserved unknown keys. With a declared "a" and string additional properties,
      // "a" gets its own type and "b" the string type.
      if (const Field* f = parent->FindField(key)) return f->type;
      if (parent->elem != nullptr) return parent->elem;
      if (parent->preserve_unknown) return UntypedType();
      return nullptr;
    }
    case NodeKind::kMap:
      return parent->elem;
    case NodeKind::kUntyped:
      // Everything below an untyped value is untyped too, so a walk can go on to any depth.
      return parent;
    default:
      return nullptr;
  }
}

// Gives the value that stands for a key missing from a list item, so that items can still be
// matched by their keys. An item keyed by port and protocol that leaves out protocol counts as
// "TCP". A JSON null means there is no default.
Json ListKeyDefault(const Type* list, std::string_view key) {
  // The Kubernetes OpenAPI declares "TCP" as the default of every port
  // protocol field; it is the only list key with a default.
  if (list != nullptr && list->elem != nullptr && key == "protocol" &&
      list->elem->kind == NodeKind::kStruct && list->elem->FindField("protocol") != nullptr) {
    return "TCP";
  }
  // Only types read from an OpenAPI schema can carry a default here, because loading the built-in
  // model does not set has_default.
  if (list != nullptr && list->elem != nullptr && list->elem->kind == NodeKind::kStruct) {
    const Field* f = list->elem->FindField(key);
    if (f != nullptr && f->type->has_default) return f->type->default_value;
  }
  return nullptr;
}

// ---- CRD structural schemas ----

namespace {

// Translates an OpenAPI v3 schema recursively into nodes allocated in the given Schema, which must
// outlive the reader. The first error ends the whole translation.
class OpenAPIReader {
 public:
  explicit OpenAPIReader(Schema* s) : schema_(s) {}

  // The path grows with each level and serves only error messages, for example
  // openAPIV3Schema.properties[spec].properties[ports].items. On success the result is a node
  // newly allocated by this call, not a shared one.
  Result<const Type*> Read(const Json& node, const std::string& path) {
    if (!node.is_object()) {
      return Error::New(fmt::format("{}: schema must be an object", path),
                        platform::core::ErrorKind::kInvalid);
    }
    Type* t = schema_->NewType();
    t->nullable = node.value("nullable", false);
    if (node.contains("default")) {
      t->default_value = node["default"];
      t->has_default = true;
    }
    t->preserve_unknown = node.value("x-kubernetes-preserve-unknown-fields", false);
    t->embedded_resource = node.value("x-kubernetes-embedded-resource", false);
    std::string type = node.value("type", "");
    // Checked before "type", so this marker decides the kind whatever type the node also declares.
    if (node.value("x-kubernetes-int-or-string", false)) {
      t->kind = NodeKind::kScalar;
      t->scalar = ScalarKind::kIntOrString;
      t->atomic = true;
      return t;
    }
    // A node without a type still counts as an object if it has properties or
    // additionalProperties.
    if (type == "object" ||
        (type.empty() && (node.contains("properties") || node.contains("additionalProperties")))) {
      bool has_props = node.contains("properties");
      const Json* add =
          node.contains("additionalProperties") ? &node["additionalProperties"] : nullptr;
      t->atomic = node.value("x-kubernetes-map-type", "") == "atomic";
      // Only a schema under additionalProperties makes a map. A boolean there is not an object, so
      // such a node goes on as a struct.
      if (!has_props && add != nullptr && add->is_object()) {
        t->kind = NodeKind::kMap;
        auto elem = Read(*add, path + ".additionalProperties");
        if (!elem.ok()) return elem.error();
        t->elem = *elem;
        return t;
      }
      t->kind = NodeKind::kStruct;
      if (has_props) {
        for (auto it = node["properties"].begin(); it != node["properties"].end(); ++it) {
          Field f;
          f.name = it.key();
          f.go_name = it.key();
          auto ft = Read(it.value(), path + ".properties[" + it.key() + "]");
          if (!ft.ok()) return ft.error();
          f.type = *ft;
          // There is no Go type behind these fields, so each one is treated as a pointer that may
          // be absent.
          f.omitempty = true;
          f.nillable = true;
          t->fields.push_back(std::move(f));
        }
      }
      // Declared properties and additional ones can occur together: elem then holds the type for
      // keys that match no field, which ChildType tries second.
      if (add != nullptr && add->is_object()) {
        auto elem = Read(*add, path + ".additionalProperties");
        if (!elem.ok()) return elem.error();
        t->elem = *elem;
      }
      if (t->embedded_resource) AddEmbeddedResourceFields(t);
      if (!has_props && add == nullptr && !t->preserve_unknown && !t->embedded_resource) {
        // An object without properties keeps nothing but is still a struct.
      }
      return t;
    }
    if (type == "array") {
      t->kind = NodeKind::kList;
      // As in the built-in model, a list without a list type is atomic, and so is one with an
      // unknown value.
      std::string lt = node.value("x-kubernetes-list-type", "atomic");
      t->list_type = lt == "map"   ? ListType::kMap
                     : lt == "set" ? ListType::kSet
                                   : ListType::kAtomic;
      t->atomic = t->list_type == ListType::kAtomic;
      if (node.contains("x-kubernetes-list-map-keys")) {
        t->keys = node["x-kubernetes-list-map-keys"].get<std::vector<std::string>>();
      }
      if (node.contains("items")) {
        auto elem = Read(node["items"], path + ".items");
        if (!elem.ok()) return elem.error();
        t->elem = *elem;
      } else {
        t->elem = UntypedType();
      }
      return t;
    }
    // Without a type, a node that preserves unknown fields or embeds a resource becomes an open
    // struct, and ChildType then yields the untyped node for undeclared keys. Any other node
    // without a type is untyped itself.
    if (type.empty()) {
      if (t->preserve_unknown || t->embedded_resource) {
        t->kind = NodeKind::kStruct;
        t->preserve_unknown = true;
        if (t->embedded_resource) AddEmbeddedResourceFields(t);
        return t;
      }
      t->kind = NodeKind::kUntyped;
      return t;
    }
    t->kind = NodeKind::kScalar;
    t->atomic = true;
    if (type == "string") {
      std::string format = node.value("format", "");
      // Only the format "byte" changes the kind; any other format, such as date-time, stays a
      // plain string.
      t->scalar = format == "byte" ? ScalarKind::kBytes : ScalarKind::kString;
    } else if (type == "integer") {
      t->scalar = ScalarKind::kInteger;
    } else if (type == "number") {
      t->scalar = ScalarKind::kNumber;
    } else if (type == "boolean") {
      t->scalar = ScalarKind::kBoolean;
    } else {
      return Error::New(fmt::format("{}.type: Unsupported value: \"{}\"", path, type),
                        platform::core::ErrorKind::kInvalid);
    }
    return t;
  }

  // Can run twice on the same type without adding duplicates, as happens when the root is itself
  // marked as an embedded resource. A declared apiVersion or kind keeps its own type.
  void AddEmbeddedResourceFields(Type* t) {
    const Type* string_type = ScalarString();
    for (const char* name : {"apiVersion", "kind"}) {
      if (t->FindField(name) == nullptr) {
        Field f;
        f.name = name;
        f.go_name = name;
        f.type = string_type;
        f.omitempty = true;
        t->fields.push_back(std::move(f));
      }
    }
    if (t->FindField("metadata") == nullptr) {
      Field f;
      f.name = "metadata";
      f.go_name = "ObjectMeta";
      f.type = ObjectMetaType();
      f.omitempty = true;
      t->fields.push_back(std::move(f));
    } else {
      // A declared metadata field stays in its position, but its type is replaced by the built-in
      // ObjectMeta, whatever the schema said about it.
      for (Field& f : t->fields) {
        if (f.name == "metadata") f.type = ObjectMetaType();
      }
    }
  }

  // Creates the string node on first use and shares it among all fields this reader adds.
  const Type* ScalarString() {
    if (string_ == nullptr) {
      Type* s = schema_->NewType();
      s->kind = NodeKind::kScalar;
      s->scalar = ScalarKind::kString;
      s->atomic = true;
      string_ = s;
    }
    return string_;
  }

 private:
  Schema* schema_;
  const Type* string_ = nullptr;
};

}  // namespace

Result<std::shared_ptr<const Schema>> FromOpenAPIV3(const Json& openapi_schema) {
  auto s = std::make_shared<Schema>();
  OpenAPIReader reader(s.get());
  auto root = reader.Read(openapi_schema, "openAPIV3Schema");
  if (!root.ok()) return root.error();
  // Casting const away is permitted because Read allocated this node as a mutable object in s; the
  // registry's shared types are not touched.
  Type* obj = const_cast<Type*>(*root);
  // A root that has only an additionalProperties schema becomes a map and is refused here, as are
  // scalars, lists and untyped roots.
  if (obj->kind != NodeKind::kStruct) {
    return Error::New("openAPIV3Schema: the root must be an object",
                      platform::core::ErrorKind::kInvalid);
  }
  // apiVersion, kind and metadata always exist on a custom resource.
  reader.AddEmbeddedResourceFields(obj);
  s->set_root(obj);
  // The returned pointer keeps every node of the tree alive; a bare Type pointer taken from it is
  // valid only as long as some copy of it exists.
  return std::shared_ptr<const Schema>(s);
}

}  // namespace platform::kube::schema
