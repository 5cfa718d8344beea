// Typed Kubernetes object metadata and the interface every typed API kind of
// the project implements, so generic code (status patching, events, metrics)
// can work on any of them and convert them to and from JSON.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/types/codec.h"
#include "platform/kube/types/gvk.h"

namespace platform::kube::types {

struct OwnerReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;

  Json ToJson() const;
  static Result<OwnerReference> FromJson(const Json& j);
  bool operator==(const OwnerReference&) const = default;
};

struct ObjectMeta {
  std::string name;
  std::string generate_name;
  std::string namespace_;
  std::string uid;
  std::string resource_version;
  int64_t generation = 0;
  std::optional<Time> creation_timestamp;
  std::optional<Time> deletion_timestamp;
  std::optional<int64_t> deletion_grace_period_seconds;
  StringMap labels;
  StringMap annotations;
  std::vector<OwnerReference> owner_references;
  std::vector<std::string> finalizers;
  Json managed_fields;  // kept as sent by the server; null when absent

  Json ToJson() const;
  static Result<ObjectMeta> FromJson(const Json& j);
  bool operator==(const ObjectMeta&) const = default;

  bool HasFinalizer(std::string_view f) const;
  // Adds the finalizer when missing; returns true when the list changed.
  bool AddFinalizer(const std::string& f);
  bool RemoveFinalizer(std::string_view f);
};

// A typed API object. Implementations hold ObjectMeta and their own fields,
// and convert to JSON with "apiVersion" and "kind" always filled.
class Object {
 public:
  virtual ~Object() = default;
  virtual GroupVersionKind GetGroupVersionKind() const = 0;
  virtual const ObjectMeta& GetObjectMeta() const = 0;
  virtual ObjectMeta& GetObjectMeta() = 0;
  virtual Json ToJson() const = 0;
  // Replaces this object's content with the JSON's; unknown keys are ignored.
  virtual Error FromJson(const Json& j) = 0;
  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;

  const std::string& GetName() const { return GetObjectMeta().name; }
  const std::string& GetNamespace() const { return GetObjectMeta().namespace_; }
  int64_t GetGeneration() const { return GetObjectMeta().generation; }
};

// Fills "apiVersion", "kind" and "metadata" of an object's JSON.
Json ObjectHeaderJson(const GroupVersionKind& gvk, const ObjectMeta& meta);
// Reads "metadata" of an object's JSON.
Error ReadObjectMeta(const Json& j, ObjectMeta* meta);

// An object's reference as events and metrics use it.
struct ObjectReference {
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string uid;
  std::string api_version;
  std::string resource_version;
  std::string field_path;

  Json ToJson() const;  // empty members are left out
};
ObjectReference GetReference(const Object& obj);

}  // namespace platform::kube::types
