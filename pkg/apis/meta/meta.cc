#include "pkg/apis/meta/meta.h"

#include <algorithm>

namespace pkg::apis::meta {

using namespace platform::kube::types;  // NOLINT: codec helpers

Json Artifact::ToJson() const {
  Json j = Json::object();
  PutString(j, "digest", digest);
  j["path"] = path;
  j["url"] = url;
  j["revision"] = revision;
  j["lastUpdateTime"] = TimeToJson(last_update_time);
  if (size) j["size"] = *size;
  PutMap(j, "metadata", metadata);
  return j;
}

Result<Artifact> Artifact::FromJson(const Json& j) {
  Artifact a;
  if (Error e = GetString(j, "digest", &a.digest)) return e;
  if (Error e = GetString(j, "path", &a.path)) return e;
  if (Error e = GetString(j, "url", &a.url)) return e;
  if (Error e = GetString(j, "revision", &a.revision)) return e;
  if (Error e = GetTime(j, "lastUpdateTime", &a.last_update_time)) return e;
  if (Error e = GetOptionalInt(j, "size", &a.size)) return e;
  if (Error e = GetMap(j, "metadata", &a.metadata)) return e;
  return a;
}

bool HasRevision(const Artifact* a, std::string_view revision) {
  return a != nullptr && a->revision == revision;
}

bool HasDigest(const Artifact* a, std::string_view digest) {
  return a != nullptr && a->digest == digest;
}

Json Snapshot::ToJson() const {
  Json j = Json::object();
  j["digest"] = digest;
  j["firstReconciled"] = TimeToJson(first_reconciled);
  j["lastReconciled"] = TimeToJson(last_reconciled);
  j["lastReconciledDuration"] = platform::core::FormatDuration(last_reconciled_duration);
  j["lastReconciledStatus"] = last_reconciled_status;
  j["totalReconciliations"] = total_reconciliations;
  PutMap(j, "metadata", metadata);
  return j;
}

Result<Snapshot> Snapshot::FromJson(const Json& j) {
  Snapshot s;
  std::optional<Duration> d;
  if (Error e = GetString(j, "digest", &s.digest)) return e;
  if (Error e = GetTime(j, "firstReconciled", &s.first_reconciled)) return e;
  if (Error e = GetTime(j, "lastReconciled", &s.last_reconciled)) return e;
  if (Error e = GetDuration(j, "lastReconciledDuration", &d)) return e;
  if (Error e = GetString(j, "lastReconciledStatus", &s.last_reconciled_status)) return e;
  if (Error e = GetInt(j, "totalReconciliations", &s.total_reconciliations)) return e;
  if (Error e = GetMap(j, "metadata", &s.metadata)) return e;
  s.last_reconciled_duration = d.value_or(Duration(0));
  return s;
}

void History::Upsert(const std::string& digest, Time timestamp, Duration duration,
                     const std::string& status, const StringMap& metadata) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Snapshot& s) {
    return s.digest == digest && s.last_reconciled_status == status;
  });
  if (it != entries.end()) {
    it->last_reconciled = timestamp;
    it->last_reconciled_duration = duration;
    it->metadata = metadata;
    it->total_reconciliations++;
    std::rotate(entries.begin(), it, it + 1);
  } else {
    Snapshot s;
    s.digest = digest;
    s.last_reconciled_status = status;
    s.first_reconciled = timestamp;
    s.last_reconciled = timestamp;
    s.last_reconciled_duration = duration;
    s.total_reconciliations = 1;
    s.metadata = metadata;
    entries.insert(entries.begin(), std::move(s));
  }
  if (entries.size() > kHistoryMaxSize) entries.resize(kHistoryMaxSize);
}

void History::Sort() {
  std::stable_sort(entries.begin(), entries.end(), [](const Snapshot& a, const Snapshot& b) {
    return a.last_reconciled > b.last_reconciled;
  });
}

Json History::ToJson() const { return ListToJson(entries); }

Result<History> History::FromJson(const Json& j) {
  History h;
  if (j.is_null()) return h;
  if (!j.is_array())
    return Error::New("history: expected a list", platform::core::ErrorKind::kInvalid);
  for (const Json& item : j) {
    auto s = Snapshot::FromJson(item);
    if (!s.ok()) return s.error();
    h.entries.push_back(std::move(*s));
  }
  return h;
}

void ReconcileRequestStatus::ToJson(Json& status) const {
  PutString(status, "lastHandledReconcileAt", last_handled_reconcile_at);
}

Error ReconcileRequestStatus::FromJson(const Json& status) {
  return GetString(status, "lastHandledReconcileAt", &last_handled_reconcile_at);
}

std::pair<std::string, bool> ReconcileAnnotationValue(const StringMap& annotations) {
  auto it = annotations.find(kReconcileRequestAnnotation);
  if (it == annotations.end()) return {"", false};
  return {it->second, true};
}

Json LocalObjectReference::ToJson() const { return Json{{"name", name}}; }

Result<LocalObjectReference> LocalObjectReference::FromJson(const Json& j) {
  LocalObjectReference r;
  if (Error e = GetString(j, "name", &r.name)) return e;
  return r;
}

std::string NamespacedObjectReference::String() const {
  return namespace_.empty() ? name : namespace_ + "/" + name;
}

Json NamespacedObjectReference::ToJson() const {
  Json j{{"name", name}};
  PutString(j, "namespace", namespace_);
  return j;
}

Result<NamespacedObjectReference> NamespacedObjectReference::FromJson(const Json& j) {
  NamespacedObjectReference r;
  if (Error e = GetString(j, "name", &r.name)) return e;
  if (Error e = GetString(j, "namespace", &r.namespace_)) return e;
  return r;
}

Json NamespacedObjectKindReference::ToJson() const {
  Json j = Json::object();
  PutString(j, "apiVersion", api_version);
  j["kind"] = kind;
  j["name"] = name;
  PutString(j, "namespace", namespace_);
  return j;
}

Result<NamespacedObjectKindReference> NamespacedObjectKindReference::FromJson(const Json& j) {
  NamespacedObjectKindReference r;
  if (Error e = GetString(j, "apiVersion", &r.api_version)) return e;
  if (Error e = GetString(j, "kind", &r.kind)) return e;
  if (Error e = GetString(j, "name", &r.name)) return e;
  if (Error e = GetString(j, "namespace", &r.namespace_)) return e;
  return r;
}

Json SecretKeyReference::ToJson() const {
  Json j{{"name", name}};
  PutString(j, "key", key);
  return j;
}

Result<SecretKeyReference> SecretKeyReference::FromJson(const Json& j) {
  SecretKeyReference r;
  if (Error e = GetString(j, "name", &r.name)) return e;
  if (Error e = GetString(j, "key", &r.key)) return e;
  return r;
}

Json KubeConfigReference::ToJson() const {
  Json j = Json::object();
  if (config_map_ref) j["configMapRef"] = config_map_ref->ToJson();
  if (secret_ref) j["secretRef"] = secret_ref->ToJson();
  return j;
}

Result<KubeConfigReference> KubeConfigReference::FromJson(const Json& j) {
  KubeConfigReference r;
  if (Error e = GetRecord(j, "configMapRef", &r.config_map_ref)) return e;
  if (Error e = GetRecord(j, "secretRef", &r.secret_ref)) return e;
  return r;
}

}  // namespace pkg::apis::meta
