// Type model of Kubernetes objects: what each JSON field is (struct, map,
// list, scalar and which scalar), how lists and maps merge (atomic, set, map
// with keys; granular or atomic), and the encoding facts the typed round trip
// needs (omitempty, pointers, structs that are never empty).
//
// Two sources feed the same model: the built-in kinds, compiled from the
// Kubernetes API type definitions at build time, and the structural
// openAPIV3Schema of a CustomResourceDefinition version.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json.h"
#include "platform/kube/types/gvk.h"

namespace platform::kube::schema {

using Json = platform::json::Json;

using platform::kube::GroupVersionKind;

enum class NodeKind {
  kScalar,  // a leaf value
  kStruct,  // an object with declared fields
  kMap,     // an object whose keys are free (labels, data)
  kList,
  kUntyped,  // anything; shape deduced from the value (objects granular, lists atomic)
};

enum class ScalarKind {
  kString,
  kInteger,
  kNumber,
  kBoolean,
  kBytes,        // base64 string
  kIntOrString,  // integer or string
  kQuantity,     // resource quantity, canonicalised on the round trip
  kTime,         // RFC 3339, whole seconds; zero value is null
  kMicroTime,    // RFC 3339 with microseconds
  kDuration,     // Go duration text
  kRaw,          // arbitrary JSON kept as one atomic value (RawExtension)
};

enum class ListType { kAtomic, kSet, kMap };

struct Type;

struct Field {
  std::string name;     // JSON key
  std::string go_name;  // Go field name, for Go-syntax value printing
  std::string go_type;  // Go type expression ("*int32", "[]v1.Container")
  const Type* type = nullptr;
  bool omitempty = false;
  bool nillable = false;        // pointer, slice, map: may be absent/null; else a value
  std::string patch_strategy;   // "merge", "retainKeys", "merge,retainKeys"
  std::string patch_merge_key;  // strategic merge key of list items
  // Field-level override of the struct's atomicity (structType marker).
  enum class StructOverride { kNone, kAtomic, kGranular } struct_override = StructOverride::kNone;

  // A struct value (not pointer): Go always writes it, even when empty.
  bool NeverEmpty() const;
  // Whether the value at this field merges atomically.
  bool Atomic() const;
};

struct Type {
  NodeKind kind = NodeKind::kUntyped;
  ScalarKind scalar = ScalarKind::kString;  // kScalar only
  std::string id;       // type id ("k8s.io/api/apps/v1.DeploymentSpec") or "" for anonymous
  std::string go_name;  // "v1.LabelSelector" for structs
  bool atomic = false;  // struct/map: replaced as a whole; list: see list_type

  // kStruct: declared fields in declaration order.
  std::vector<Field> fields;
  // kStruct from a CRD schema: undeclared keys are kept (preserve-unknown-fields).
  bool preserve_unknown = false;
  // x-kubernetes-embedded-resource: apiVersion/kind/metadata inside.
  bool embedded_resource = false;

  // kMap: type of the values; kList: type of the items. For kStruct with
  // additionalProperties, the type of undeclared keys.
  const Type* elem = nullptr;

  // kList
  ListType list_type = ListType::kAtomic;
  std::vector<std::string> keys;  // ListType::kMap

  // CRD schemas only.
  bool nullable = false;
  Json default_value;  // null when none
  bool has_default = false;

  const Field* FindField(std::string_view name) const;
  bool IsScalar() const { return kind == NodeKind::kScalar; }
};

// A built-in kind.
struct KindInfo {
  GroupVersionKind gvk;
  const Type* type = nullptr;
  bool has_status = false;
  bool cluster_scoped = false;  // +genclient:nonNamespaced
  std::string list_kind;
};

// Owns a set of types. Built-in types live in one process-wide registry; CRD
// schemas own their own types and point into the built-in registry for
// ObjectMeta.
class Schema {
 public:
  Schema() = default;
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  const Type* root() const { return root_; }

  // Storage used by the readers.
  Type* NewType();
  void set_root(const Type* t) { root_ = t; }

 private:
  std::deque<Type> types_;
  const Type* root_ = nullptr;
};

// The built-in kinds, loaded once from the compiled model.
const KindInfo* FindBuiltinKind(const GroupVersionKind& gvk);
const std::vector<KindInfo>& BuiltinKinds();
// A built-in struct type by id ("k8s.io/apimachinery/pkg/apis/meta/v1.ObjectMeta").
const Type* FindBuiltinType(std::string_view id);
const Type* ObjectMetaType();
// A shared untyped type (deduced shape).
const Type* UntypedType();

// Reads a CustomResourceDefinition version's openAPIV3Schema into a schema
// whose root is the custom resource object: apiVersion, kind and metadata
// (ObjectMeta) are added at the root. Errors name the offending schema path.
platform::core::Result<std::shared_ptr<const Schema>> FromOpenAPIV3(const Json& openapi_schema);

// The type of a field of a struct (or the value type of a map, or the
// undeclared-field type of a preserve-unknown struct); nullptr when the
// key is not allowed there.
const Type* ChildType(const Type* parent, std::string_view key);

// Key fields that have a schema default used to build list keys
// (port "protocol" defaults to "TCP"). Null when the field has none.
Json ListKeyDefault(const Type* list, std::string_view key);

}  // namespace platform::kube::schema
