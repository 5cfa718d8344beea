/*
 * Maintains a bounded, newest-first list of reconcile outcomes, along with artifact checks, the
 * annotation lookup and the printable names of references. Upsert either refreshes a matching
 * entry or builds a new one, then trims the tail. The list goes to and from JSON entry by entry,
 * and reading reports a wrong shape or a bad entry through its Result.
 */
#include "pkg/apis/meta/meta.h"

#include <fmt/format.h>

#include <algorithm>

namespace pkg::apis::meta {

using namespace platform::kube::types;  // NOLINT: codec helpers

bool HasRevision(const Artifact* a, std::string_view revision) {
  return a != nullptr && a->revision == revision;
}

bool HasDigest(const Artifact* a, std::string_view digest) {
  return a != nullptr && a->digest == digest;
}

void History::Upsert(const std::string& digest, Time timestamp, Duration duration,
                     const std::string& status, const StringMap& metadata) {
  // Both fields must match, so one digest can hold a Ready entry and a Failed entry side by side.
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Snapshot& s) {
    return s.digest == digest && s.last_reconciled_status == status;
  });
  if (it != entries.end()) {
    it->last_reconciled = timestamp;
    it->last_reconciled_duration = duration;
    it->metadata = metadata;
    it->total_reconciliations++;
    // first_reconciled keeps its old value. The rotation shifts the entries before the match back
    // by one: for d6 d5 d4 d3 d2 with a match on d4, the result is d4 d6 d5 d3 d2.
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
  // The newest entry is in front by now, so cutting the tail drops the oldest.
  if (entries.size() > kHistoryMaxSize) entries.resize(kHistoryMaxSize);
}

void History::Sort() {
  std::stable_sort(entries.begin(), entries.end(), [](const Snapshot& a, const Snapshot& b) {
    // An unset time compares lower than a set one, so such entries go last; equal times keep their
    // order.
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
  // The flag tells a missing annotation from one that is present with an empty value.
  if (it == annotations.end()) return {"", false};
  return {it->second, true};
}

std::string NamespacedObjectReference::String() const {
  return namespace_.empty() ? name : namespace_ + "/" + name;
}

std::string CrossNamespaceSourceReference::String() const {
  if (!namespace_.empty()) return fmt::format("{}/{}/{}", kind, namespace_, name);
  return fmt::format("{}/{}", kind, name);
}

}  // namespace pkg::apis::meta
