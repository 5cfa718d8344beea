/*
 * Carries the metadata shared by API objects between JSON and typed structs, and edits the
 * finalizer list. A typed kind can start its JSON from the header function and fill its metadata
 * through ReadObjectMeta, which hands the work to ObjectMeta and, for owners, to OwnerReference.
 * Decoding builds a fresh value and returns the first error, so a caller never gets a half-read
 * struct. Encoding metadata leaves out empty fields, except that an absent creation time is
 * written as null.
 */
#include "platform/kube/types/object.h"

#include <algorithm>

namespace platform::kube::types {

Json OwnerReference::ToJson() const {
  Json j = {{"apiVersion", api_version}, {"kind", kind}, {"name", name}, {"uid", uid}};
  // An explicit false is written and only an unset flag is left out, so the two stay distinct
  // through a round trip.
  if (controller) j["controller"] = *controller;
  if (block_owner_deletion) j["blockOwnerDeletion"] = *block_owner_deletion;
  return j;
}

Result<OwnerReference> OwnerReference::FromJson(const Json& j) {
  OwnerReference r;
  if (Error e = GetString(j, "apiVersion", &r.api_version)) return e;
  if (Error e = GetString(j, "kind", &r.kind)) return e;
  if (Error e = GetString(j, "name", &r.name)) return e;
  if (Error e = GetString(j, "uid", &r.uid)) return e;
  // A value of another type leaves the flag unset instead of failing, unlike the text fields
  // above.
  if (auto it = j.find("controller"); it != j.end() && it->is_boolean())
    r.controller = it->get<bool>();
  if (auto it = j.find("blockOwnerDeletion"); it != j.end() && it->is_boolean()) {
    r.block_owner_deletion = it->get<bool>();
  }
  return r;
}

Json ObjectMeta::ToJson() const {
  Json j = Json::object();
  PutString(j, "name", name);
  PutString(j, "generateName", generate_name);
  PutString(j, "namespace", namespace_);
  PutString(j, "uid", uid);
  PutString(j, "resourceVersion", resource_version);
  PutInt(j, "generation", generation);
  // A zero creation time is written as null, as the API server's clients do.
  j["creationTimestamp"] = TimeToJson(creation_timestamp);
  PutTime(j, "deletionTimestamp", deletion_timestamp);
  // Tested for presence, not for zero: a grace period of 0 is written, whereas PutInt drops a
  // generation of 0.
  if (deletion_grace_period_seconds)
    j["deletionGracePeriodSeconds"] = *deletion_grace_period_seconds;
  PutMap(j, "labels", labels);
  PutMap(j, "annotations", annotations);
  if (!owner_references.empty()) j["ownerReferences"] = ListToJson(owner_references);
  PutStrings(j, "finalizers", finalizers);
  if (managed_fields.is_array() && !managed_fields.empty()) j["managedFields"] = managed_fields;
  return j;
}

Result<ObjectMeta> ObjectMeta::FromJson(const Json& j) {
  ObjectMeta m;
  if (!j.is_object()) return Error::New("metadata: expected an object", core::ErrorKind::kInvalid);
  if (Error e = GetString(j, "name", &m.name)) return e;
  if (Error e = GetString(j, "generateName", &m.generate_name)) return e;
  if (Error e = GetString(j, "namespace", &m.namespace_)) return e;
  if (Error e = GetString(j, "uid", &m.uid)) return e;
  if (Error e = GetString(j, "resourceVersion", &m.resource_version)) return e;
  if (Error e = GetInt(j, "generation", &m.generation)) return e;
  if (Error e = GetTime(j, "creationTimestamp", &m.creation_timestamp)) return e;
  if (Error e = GetTime(j, "deletionTimestamp", &m.deletion_timestamp)) return e;
  if (Error e = GetOptionalInt(j, "deletionGracePeriodSeconds", &m.deletion_grace_period_seconds)) {
    return e;
  }
  if (Error e = GetMap(j, "labels", &m.labels)) return e;
  if (Error e = GetMap(j, "annotations", &m.annotations)) return e;
  if (Error e = GetList(j, "ownerReferences", &m.owner_references)) return e;
  if (Error e = GetStrings(j, "finalizers", &m.finalizers)) return e;
  // Copied whole as raw JSON; a value that is not a list is ignored without an error.
  if (auto it = j.find("managedFields"); it != j.end() && it->is_array()) m.managed_fields = *it;
  return m;
}

bool ObjectMeta::HasFinalizer(std::string_view f) const {
  return std::find(finalizers.begin(), finalizers.end(), f) != finalizers.end();
}

bool ObjectMeta::AddFinalizer(const std::string& f) {
  if (HasFinalizer(f)) return false;
  finalizers.push_back(f);
  return true;
}

bool ObjectMeta::RemoveFinalizer(std::string_view f) {
  // std::remove shifts the kept entries forward and returns the new end, so duplicates go too:
  // removing a from a, b, a leaves b and returns true. The change must be noted before erase,
  // which invalidates the iterator.
  auto it = std::remove(finalizers.begin(), finalizers.end(), f);
  bool changed = it != finalizers.end();
  finalizers.erase(it, finalizers.end());
  return changed;
}

Json ObjectHeaderJson(const GroupVersionKind& gvk, const ObjectMeta& meta) {
  return Json{{"apiVersion", gvk.APIVersion()}, {"kind", gvk.kind}, {"metadata", meta.ToJson()}};
}

Error ReadObjectMeta(const Json& j, ObjectMeta* meta) {
  if (!j.is_object()) return Error::New("expected a JSON object", core::ErrorKind::kInvalid);
  auto it = j.find("metadata");
  // Missing metadata is not an error, but it clears what meta held before.
  if (it == j.end() || it->is_null()) {
    *meta = ObjectMeta();
    return Error();
  }
  // Parsed into a separate value first, so on failure meta keeps its old content.
  auto m = ObjectMeta::FromJson(*it);
  if (!m.ok()) return m.error();
  *meta = std::move(*m);
  return Error();
}

Json ObjectReference::ToJson() const {
  Json j = Json::object();
  PutString(j, "kind", kind);
  PutString(j, "namespace", namespace_);
  PutString(j, "name", name);
  PutString(j, "uid", uid);
  PutString(j, "apiVersion", api_version);
  PutString(j, "resourceVersion", resource_version);
  PutString(j, "fieldPath", field_path);
  return j;
}

// Takes a snapshot: the values are copied and do not follow later changes to obj. field_path stays
// empty, so ToJson omits that key.
ObjectReference GetReference(const Object& obj) {
  const ObjectMeta& m = obj.GetObjectMeta();
  GroupVersionKind gvk = obj.GetGroupVersionKind();
  ObjectReference r;
  r.kind = gvk.kind;
  r.api_version = gvk.APIVersion();
  r.namespace_ = m.namespace_;
  r.name = m.name;
  r.uid = m.uid;
  r.resource_version = m.resource_version;
  return r;
}

}  // namespace platform::kube::types
