/*
 * Keeps an object of any kind in three parts: typed metadata, the metadata keys the typed form
 * lacks, and the JSON of everything else. FromJson splits the input into these parts and ToJson
 * joins them again, so edits made through the typed metadata or the raw content both show in the
 * output. Kind and conditions have no copy of their own; they are read from and written to the
 * content on each call.
 */
#include "pkg/runtime/reconcile/unstructured.h"

#include <array>
#include <string_view>

namespace pkg::runtime::reconcile {
namespace {

// The metadata keys ObjectMeta reads and writes.
constexpr std::array<std::string_view, 14> kModelledMetadata = {"name",
                                                                "generateName",
                                                                "namespace",
                                                                "uid",
                                                                "resourceVersion",
                                                                "generation",
                                                                "creationTimestamp",
                                                                "deletionTimestamp",
                                                                "deletionGracePeriodSeconds",
                                                                "labels",
                                                                "annotations",
                                                                "ownerReferences",
                                                                "finalizers",
                                                                "managedFields"};

// The list must keep step with ObjectMeta. If "labels" were missing from it, FromJson would also
// keep the labels as an unmodelled key, and ToJson would bring them back after a caller had
// cleared them.
bool Modelled(std::string_view key) {
  for (std::string_view k : kModelledMetadata) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

platform::core::Result<Unstructured> Unstructured::From(const Json& j) {
  Unstructured u;
  if (Error e = u.FromJson(j)) return e;
  return u;
}

// A missing apiVersion or kind is read as an empty string. "example.quarvel/v1" gives group
// "example.quarvel" and version "v1".
GroupVersionKind Unstructured::GetGroupVersionKind() const {
  return GroupVersionKind::FromAPIVersionKind(content_.value("apiVersion", ""),
                                              content_.value("kind", ""));
}

void Unstructured::SetGroupVersionKind(const GroupVersionKind& gvk) {
  content_["apiVersion"] = gvk.APIVersion();
  content_["kind"] = gvk.kind;
}

Json Unstructured::ToJson() const {
  Json j = content_;
  Json meta = other_metadata_;
  Json modelled = meta_.ToJson();
  // Typed values go in last, so they win over an unmodelled key of the same name.
  for (auto& [key, value] : modelled.items()) meta[key] = std::move(value);
  // Replaces any "metadata" a caller put into the content by hand.
  j["metadata"] = std::move(meta);
  return j;
}

Error Unstructured::FromJson(const Json& j) {
  if (!j.is_object())
    return Error::New("expected a JSON object", platform::core::ErrorKind::kInvalid);
  // Everything is read into locals and stored at the end, so a failed read leaves the object as it
  // was.
  ObjectMeta meta;
  if (Error e = platform::kube::types::ReadObjectMeta(j, &meta)) return e;
  Json other = Json::object();
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
    for (auto& [key, value] : it->items()) {
      if (!Modelled(key)) other[key] = value;
    }
  }
  content_ = j;
  // Metadata must live in one place; a copy left here would go stale after edits through
  // GetObjectMeta().
  content_.erase("metadata");
  other_metadata_ = std::move(other);
  meta_ = std::move(meta);
  return Error();
}

std::vector<conditions::Condition> Unstructured::GetConditions() const {
  std::vector<conditions::Condition> out;
  auto status = content_.find("status");
  if (status == content_.end() || !status->is_object()) return out;
  // Returns a new empty list, not `out`, which may hold entries read before the error.
  if (platform::kube::types::GetList(*status, "conditions", &out)) return {};
  return out;
}

void Unstructured::SetConditions(std::vector<conditions::Condition> conditions) {
  // Indexing creates a null entry when status is absent, so the check below covers both a missing
  // status and one of the wrong type. Other keys of an existing status object are kept.
  Json& status = content_["status"];
  if (!status.is_object()) status = Json::object();
  status["conditions"] = platform::kube::types::ListToJson(conditions);
}

}  // namespace pkg::runtime::reconcile
