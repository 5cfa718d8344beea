// Records shared by the custom resources of every program and by the source
// kinds: artifacts, reconciliation history, reconcile requests and object
// references. Their JSON keys and optionality are a stored format.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/kube/types/codec.h"
#include "platform/kube/types/record.h"

namespace pkg::apis::meta {

using platform::core::Duration;
using platform::core::Error;
using platform::core::Result;
using platform::core::Time;
using platform::kube::types::Json;
using platform::kube::types::Optional;
using platform::kube::types::Required;
using platform::kube::types::StringMap;

// The annotation that asks for a reconcile outside the interval.
inline constexpr const char* kReconcileRequestAnnotation = "reconcile.quarvel/requestedAt";
// The artifact metadata key that carries the origin revision.
inline constexpr const char* kOriginRevisionKey = "org.opencontainers.image.revision";

// Locates an artifact and identifies its content by revision and, when known, by digest. Fields
// pairs JSON keys with members for the codec, so a new member must be listed there as well or it
// will not be stored.
struct Artifact {
  std::string digest;
  std::string path;
  std::string url;
  std::string revision;
  // Optional in C++ yet a required key in JSON: when unset, lastUpdateTime is still written, as
  // null.
  std::optional<Time> last_update_time;
  // The optional wrapper keeps a known size of 0 apart from an unknown size: 0 is written out,
  // while an unset value leaves the key out.
  std::optional<int64_t> size;
  StringMap metadata;

  static constexpr auto Fields() {
    using T = Artifact;
    // The key strings are what saved objects contain, so renaming one cuts the code off from
    // existing data. Optional drops an empty digest or metadata map from the output, while
    // Required writes its key regardless.
    return std::make_tuple(Optional("digest", &T::digest), Required("path", &T::path),
                           Required("url", &T::url), Required("revision", &T::revision),
                           Required("lastUpdateTime", &T::last_update_time),
                           Optional("size", &T::size), Optional("metadata", &T::metadata));
  }
  // Compares every member, so two artifacts with the same digest but different update times are
  // unequal. Use HasDigest or HasRevision to compare by content.
  bool operator==(const Artifact&) const = default;
  Json ToJson() const { return platform::kube::types::EncodeRecord(*this); }
  // Keys that Fields does not name are ignored, and an absent size stays unset instead of becoming
  // 0.
  static Result<Artifact> FromJson(const Json& j) {
    return platform::kube::types::DecodeRecord<Artifact>(j);
  }
};
// False for a missing artifact.
bool HasRevision(const Artifact* a, std::string_view revision);
// Also false when the artifact is null, so a caller can pass a pointer that may be empty.
bool HasDigest(const Artifact* a, std::string_view digest);

// One history entry, standing for repeated reconciles that ended with the same digest and status.
// Upsert creates it with both times equal and later moves only last_reconciled, so the two times
// span the runs it counts.
struct Snapshot {
  std::string digest;
  std::optional<Time> first_reconciled;
  std::optional<Time> last_reconciled;
  // The length of the latest run, not a sum over the counted runs. In JSON it is text: 2500 ms
  // becomes "2.5s".
  Duration last_reconciled_duration{};
  std::string last_reconciled_status;
  // Upsert starts this at 1. An entry that was trimmed away and turns up again starts over at 1,
  // because its old count left with it.
  int64_t total_reconciliations = 0;
  StringMap metadata;

  static constexpr auto Fields() {
    using T = Snapshot;
    return std::make_tuple(Required("digest", &T::digest),
                           Required("firstReconciled", &T::first_reconciled),
                           Required("lastReconciled", &T::last_reconciled),
                           Required("lastReconciledDuration", &T::last_reconciled_duration),
                           Required("lastReconciledStatus", &T::last_reconciled_status),
                           Required("totalReconciliations", &T::total_reconciliations),
                           Optional("metadata", &T::metadata));
  }
  bool operator==(const Snapshot&) const = default;
  Json ToJson() const { return platform::kube::types::EncodeRecord(*this); }
  static Result<Snapshot> FromJson(const Json& j) {
    return platform::kube::types::DecodeRecord<Snapshot>(j);
  }
};

// Upsert applies this cap after each change by cutting from the back, so whatever stands last is
// lost.
inline constexpr size_t kHistoryMaxSize = 5;

// Reconciliation history, newest first, at most kHistoryMaxSize entries.
class History {
 public:
  // Latest and the trimming in Upsert both rely on the newest entry being in front. Code that
  // edits the vector directly has to keep that order or call Sort afterwards.
  std::vector<Snapshot> entries;

  // Records one reconcile: the entry with the same digest and status moves to
  // the front with its count raised, or a new entry goes in front.
  void Upsert(const std::string& digest, Time timestamp, Duration duration,
              const std::string& status, const StringMap& metadata);
  // Null when there are no entries. The pointer refers into the vector, so fetch it again after
  // Upsert or Sort: an insert may reallocate, and a rotation puts another snapshot at the same
  // address.
  const Snapshot* Latest() const { return entries.empty() ? nullptr : &entries.front(); }
  // Orders entries by LastReconciled, latest first.
  void Sort();

  // Order counts: the same snapshots in another order compare unequal.
  bool operator==(const History&) const = default;
  Json ToJson() const;
  // Null gives an empty history and another non-list value gives a kInvalid error. The first bad
  // entry ends the decoding with its error, so no partial history is returned.
  static Result<History> FromJson(const Json& j);
};

// ToJson and FromJson work on a status object that the caller supplies instead of building one of
// their own, so this value can sit beside other status keys.
struct ReconcileRequestStatus {
  std::string last_handled_reconcile_at;

  static constexpr auto Fields() {
    return std::make_tuple(platform::kube::types::Optional(
        "lastHandledReconcileAt", &ReconcileRequestStatus::last_handled_reconcile_at));
  }

  const std::string& GetLastHandledReconcileRequest() const { return last_handled_reconcile_at; }
  void SetLastHandledReconcileRequest(std::string v) { last_handled_reconcile_at = std::move(v); }
  // Adds "lastHandledReconcileAt" to a status object when set.
  void ToJson(Json& status) const;
  // Fills this object in place and returns just an Error, unlike the static FromJson functions of
  // the other records, which return a new value.
  Error FromJson(const Json& status);
  bool operator==(const ReconcileRequestStatus&) const = default;
};

// The value of the reconcile-request annotation and whether it is present.
std::pair<std::string, bool> ReconcileAnnotationValue(const StringMap& annotations);

// Carries no namespace, so whoever resolves the reference has to supply one.
struct LocalObjectReference {
  std::string name;
  static constexpr auto Fields() {
    using T = LocalObjectReference;
    return std::make_tuple(Required("name", &T::name));
  }
  bool operator==(const LocalObjectReference&) const = default;
  Json ToJson() const { return platform::kube::types::EncodeRecord(*this); }
  static Result<LocalObjectReference> FromJson(const Json& j) {
    return platform::kube::types::DecodeRecord<LocalObjectReference>(j);
  }
};

// Member order matters here: brace initialisation takes the name first, as in {"app", "ns"},
// although String prints "ns/app".
struct NamespacedObjectReference {
  std::string name;
  std::string namespace_;
  // "namespace/name", or the name alone without a namespace.
  std::string String() const;
  static constexpr auto Fields() {
    using T = NamespacedObjectReference;
    return std::make_tuple(Required("name", &T::name), Optional("namespace", &T::namespace_));
  }
  bool operator==(const NamespacedObjectReference&) const = default;
  // Compares members in declaration order, so name decides before namespace_: {"a", "z"} sorts
  // before {"b", "a"}. Swapping the members would change the order of sorted containers keyed by
  // this type.
  auto operator<=>(const NamespacedObjectReference&) const = default;
  Json ToJson() const { return platform::kube::types::EncodeRecord(*this); }
  static Result<NamespacedObjectReference> FromJson(const Json& j) {
    return platform::kube::types::DecodeRecord<NamespacedObjectReference>(j);
  }
};

// Kind and name are required keys, while the API version and namespace may be left empty and then
// do not appear in the JSON.
struct NamespacedObjectKindReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string namespace_;
  static constexpr auto Fields() {
    using T = NamespacedObjectKindReference;
    return std::make_tuple(Optional("apiVersion", &T::api_version), Required("kind", &T::kind),
                           Required("name", &T::name), Optional("namespace", &T::namespace_));
  }
  bool operator==(const NamespacedObjectKindReference&) const = default;
  Json ToJson() const { return platform::kube::types::EncodeRecord(*this); }
  static Result<NamespacedObjectKindReference> FromJson(const Json& j) {
    return platform::kube::types::DecodeRecord<NamespacedObjectKindReference>(j);
  }
};

// A source object of any kind, in another namespace when one is given.
struct CrossNamespaceSourceReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string namespace_;
  static constexpr auto Fields() {
    using T = CrossNamespaceSourceReference;
    return std::make_tuple(Optional("apiVersion", &T::api_version), Required("kind", &T::kind),
                           Required("name", &T::name), Optional("namespace", &T::namespace_));
  }
  bool operator==(const CrossNamespaceSourceReference&) const = default;
  // "kind/namespace/name", or "kind/name" without a namespace.
  std::string String() const;
};

// The key may be absent: {"name":"kc"} decodes with an empty key, leaving the choice of entry to
// the reader of the secret.
struct SecretKeyReference {
  std::string name;
  std::string key;
  static constexpr auto Fields() {
    using T = SecretKeyReference;
    return std::make_tuple(Required("name", &T::name), Optional("key", &T::key));
  }
  bool operator==(const SecretKeyReference&) const = default;
  Json ToJson() const { return platform::kube::types::EncodeRecord(*this); }
  static Result<SecretKeyReference> FromJson(const Json& j) {
    return platform::kube::types::DecodeRecord<SecretKeyReference>(j);
  }
};

// Each reference is optional on its own, and an unset one is left out of the JSON, so
// {"secretRef":{"name":"kc"}} survives decoding and encoding unchanged.
struct KubeConfigReference {
  std::optional<LocalObjectReference> config_map_ref;
  std::optional<SecretKeyReference> secret_ref;
  static constexpr auto Fields() {
    using T = KubeConfigReference;
    return std::make_tuple(Optional("configMapRef", &T::config_map_ref),
                           Optional("secretRef", &T::secret_ref));
  }
  bool operator==(const KubeConfigReference&) const = default;
  Json ToJson() const { return platform::kube::types::EncodeRecord(*this); }
  static Result<KubeConfigReference> FromJson(const Json& j) {
    return platform::kube::types::DecodeRecord<KubeConfigReference>(j);
  }
};

}  // namespace pkg::apis::meta
