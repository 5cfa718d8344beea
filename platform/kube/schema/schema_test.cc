/*
 * Checks the type model from both of its sources: the compiled built-in kinds and a
 * CustomResourceDefinition schema read from JSON. The built-in tests look up a kind by group,
 * version and kind, step down its fields with a small path helper, and compare list types, merge
 * keys, scalars and encoding flags. The OpenAPI test parses a schema with several x-kubernetes
 * markers and reads the result back through ChildType. Types are compared by pointer where sharing
 * matters.
 */
#include "platform/kube/schema/schema.h"

#include <gtest/gtest.h>

namespace platform::kube::schema {
namespace {

// Steps into a list's items just before the next key is looked up, so a path names fields only and
// a path that ends at a list returns the list itself. With {"spec", "containers", "ports"},
// "containers" yields the list, and the next round moves to its elem before asking for "ports". A
// key that is not allowed gives nullptr, which the following round passes on instead of
// dereferencing.
const Type* Walk(const Type* t, std::initializer_list<std::string_view> path) {
  for (std::string_view p : path) {
    if (t == nullptr) return nullptr;
    if (t->kind == NodeKind::kList) t = t->elem;
    t = ChildType(t, p);
  }
  return t;
}

TEST(BuiltinSchema, FindsKinds) {
  struct Case {
    std::string name;
    GroupVersionKind gvk;
    bool has_status;
    bool cluster_scoped;
  };
  // The core group is the empty string. The rows cover all four combinations of the two flags, so
  // a model that swapped has_status and cluster_scoped would fail.
  std::vector<Case> cases = {
      {"deployment", {"apps", "v1", "Deployment"}, true, false},
      {"configmap", {"", "v1", "ConfigMap"}, false, false},
      {"namespace", {"", "v1", "Namespace"}, true, true},
      {"clusterrole", {"rbac.authorization.k8s.io", "v1", "ClusterRole"}, false, true},
      {"job", {"batch", "v1", "Job"}, true, false},
  };
  for (const Case& c : cases) {
    const KindInfo* k = FindBuiltinKind(c.gvk);
    // Fatal, because the checks below dereference k.
    ASSERT_NE(k, nullptr) << c.name;
    EXPECT_EQ(k->has_status, c.has_status) << c.name;
    EXPECT_EQ(k->cluster_scoped, c.cluster_scoped) << c.name;
    EXPECT_EQ(k->type->kind, NodeKind::kStruct) << c.name;
  }
  EXPECT_EQ(FindBuiltinKind({"apps", "v1", "Deploymnet"}), nullptr);
}

TEST(BuiltinSchema, FieldFacts) {
  const Type* deploy = FindBuiltinKind({"apps", "v1", "Deployment"})->type;
  const Type* pod = FindBuiltinKind({"", "v1", "Pod"})->type;
  const Type* svc = FindBuiltinKind({"", "v1", "Service"})->type;

  // TypeMeta is inlined: kind and apiVersion are fields of the object.
  EXPECT_NE(deploy->FindField("kind"), nullptr);
  EXPECT_NE(deploy->FindField("apiVersion"), nullptr);
  ASSERT_NE(deploy->FindField("metadata"), nullptr);
  EXPECT_TRUE(deploy->FindField("metadata")->NeverEmpty());
  EXPECT_TRUE(deploy->FindField("spec")->NeverEmpty());

  const Type* spec = Walk(deploy, {"spec"});
  ASSERT_NE(spec, nullptr);
  const Field* replicas = spec->FindField("replicas");
  ASSERT_NE(replicas, nullptr);
  // The pointer lets an unset count differ from an explicit 0, so the field is nillable and
  // omitempty at once.
  EXPECT_TRUE(replicas->nillable);
  EXPECT_TRUE(replicas->omitempty);
  EXPECT_EQ(replicas->type->scalar, ScalarKind::kInteger);
  EXPECT_EQ(replicas->go_type, "*int32");

  const Field* selector = spec->FindField("selector");
  // Asked of the field rather than its type, because a field may override the atomicity of the
  // struct it holds.
  EXPECT_TRUE(selector->Atomic());
  EXPECT_EQ(selector->type->go_name, "v1.LabelSelector");

  const Type* containers = Walk(pod, {"spec", "containers"});
  ASSERT_NE(containers, nullptr);
  EXPECT_EQ(containers->kind, NodeKind::kList);
  EXPECT_EQ(containers->list_type, ListType::kMap);
  EXPECT_EQ(containers->keys, std::vector<std::string>{"name"});

  const Type* ports = Walk(pod, {"spec", "containers", "ports"});
  ASSERT_NE(ports, nullptr);
  // The two keys together identify an item, so 53/TCP and 53/UDP are separate entries. An item
  // without a protocol still needs a full key, hence the TCP default; containerPort has no default
  // and yields JSON null.
  EXPECT_EQ(ports->keys, (std::vector<std::string>{"containerPort", "protocol"}));
  EXPECT_EQ(ListKeyDefault(ports, "protocol"), Json("TCP"));
  EXPECT_TRUE(ListKeyDefault(ports, "containerPort").is_null());

  const Type* svc_ports = Walk(svc, {"spec", "ports"});
  EXPECT_EQ(svc_ports->keys, (std::vector<std::string>{"port", "protocol"}));
  EXPECT_EQ(Walk(svc, {"spec", "ports", "targetPort"})->scalar, ScalarKind::kIntOrString);

  const Type* finalizers = Walk(pod, {"metadata", "finalizers"});
  // Finalizers are plain strings and can form a set; owner references are objects and need a key
  // field, here uid.
  EXPECT_EQ(finalizers->list_type, ListType::kSet);
  const Type* owners = Walk(pod, {"metadata", "ownerReferences"});
  EXPECT_EQ(owners->list_type, ListType::kMap);
  EXPECT_EQ(owners->keys, std::vector<std::string>{"uid"});
  const Type* labels = Walk(pod, {"metadata", "labels"});
  EXPECT_EQ(labels->kind, NodeKind::kMap);
  EXPECT_FALSE(labels->atomic);
  EXPECT_EQ(Walk(pod, {"metadata", "creationTimestamp"})->scalar, ScalarKind::kTime);
  // limits is a map, so elem is the type of its values, whatever the resource name.
  EXPECT_EQ(Walk(pod, {"spec", "containers", "resources", "limits"})->elem->scalar,
            ScalarKind::kQuantity);
  // Lists without markers are atomic.
  EXPECT_EQ(Walk(pod, {"spec", "containers", "args"})->list_type, ListType::kAtomic);
  // The one field-level override: PersistentVolumeSpec.claimRef is granular.
  const Type* pv = FindBuiltinKind({"", "v1", "PersistentVolume"})->type;
  // Looks up the Field, since the override is stored there; Walk would return only the Type.
  const Field* claim = Walk(pv, {"spec"})->FindField("claimRef");
  ASSERT_NE(claim, nullptr);
  EXPECT_FALSE(claim->Atomic());
  // Unknown keys have no type.
  EXPECT_EQ(Walk(deploy, {"spec", "replica"}), nullptr);
}

TEST(OpenAPIV3, ReadsStructuralSchema) {
  // "port" declares no "type": the int-or-string marker alone has to settle its scalar. The root
  // leaves out apiVersion and metadata, so finding them below shows that the reader adds them.
  Json crd = Json::parse(R"({
    "type": "object",
    "properties": {
      "spec": {
        "type": "object",
        "properties": {
          "replicas": {"type": "integer", "default": 1},
          "port": {"x-kubernetes-int-or-string": true},
          "tags": {"type": "array", "items": {"type": "string"}, "x-kubernetes-list-type": "set"},
          "items": {"type": "array", "x-kubernetes-list-type": "map",
                    "x-kubernetes-list-map-keys": ["name", "zone"],
                    "items": {"type": "object", "properties": {"name": {"type": "string"},
                                                               "zone": {"type": "string"}}}},
          "selector": {"type": "object", "x-kubernetes-map-type": "atomic",
                       "additionalProperties": {"type": "string"}},
          "config": {"type": "object", "x-kubernetes-preserve-unknown-fields": true},
          "template": {"type": "object", "x-kubernetes-embedded-resource": true,
                       "x-kubernetes-preserve-unknown-fields": true}
        }
      },
      "status": {"type": "object", "properties": {"ready": {"type": "boolean"}}}
    }
  })");
  auto s = FromOpenAPIV3(crd);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // The types belong to the schema, so s must outlive root and the pointers reached from it.
  const Type* root = (*s)->root();
  EXPECT_NE(root->FindField("apiVersion"), nullptr);
  EXPECT_EQ(root->FindField("metadata")->type, ObjectMetaType());
  const Type* spec = ChildType(root, "spec");
  EXPECT_EQ(ChildType(spec, "replicas")->scalar, ScalarKind::kInteger);
  EXPECT_EQ(ChildType(spec, "replicas")->default_value, Json(1));
  EXPECT_EQ(ChildType(spec, "port")->scalar, ScalarKind::kIntOrString);
  EXPECT_EQ(ChildType(spec, "tags")->list_type, ListType::kSet);
  EXPECT_EQ(ChildType(spec, "items")->keys, (std::vector<std::string>{"name", "zone"}));
  EXPECT_EQ(ChildType(spec, "selector")->kind, NodeKind::kMap);
  EXPECT_TRUE(ChildType(spec, "selector")->atomic);
  const Type* config = ChildType(spec, "config");
  EXPECT_TRUE(config->preserve_unknown);
  EXPECT_EQ(ChildType(config, "anything")->kind, NodeKind::kUntyped);
  const Type* tmpl = ChildType(spec, "template");
  EXPECT_TRUE(tmpl->embedded_resource);
  // The schema declares no metadata under template. Without the embedded-resource marker, the
  // preserve-unknown one would make this key untyped.
  EXPECT_EQ(ChildType(tmpl, "metadata"), ObjectMetaType());
  EXPECT_EQ(ChildType(spec, "unknown"), nullptr);

  // An unknown type name nested in a property must fail the entire read, not just leave that field
  // untyped.
  EXPECT_FALSE(
      FromOpenAPIV3(Json::parse(R"({"type":"object","properties":{"a":{"type":"frob"}}})")).ok());
}

}  // namespace
}  // namespace platform::kube::schema
