// Spec and status records of the Kustomization kind (group
// "kustomize.belzin", version "v1"), as stored in the Kubernetes API.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/apis/kustomize/kustomize.h"
#include "pkg/apis/meta/meta.h"
#include "platform/kube/types/condition.h"
#include "platform/kube/types/record.h"

namespace velmont::api::v1 {

using pkg::apis::meta::CrossNamespaceSourceReference;
using pkg::apis::meta::History;
using pkg::apis::meta::KubeConfigReference;
using pkg::apis::meta::LocalObjectReference;
using pkg::apis::meta::NamespacedObjectKindReference;
using pkg::apis::meta::ReconcileRequestStatus;
using platform::core::Duration;
using platform::kube::types::Condition;
using platform::kube::types::Inline;
using platform::kube::types::Optional;
using platform::kube::types::Required;
using platform::kube::types::StringMap;

// Also the prefix of the marks read from applied objects: apply.cc and finalize.cc build keys such
// as kustomize.belzin/prune from it, so a change here would stop marks already on cluster objects
// from matching.
inline constexpr const char* kGroup = "kustomize.belzin";
inline constexpr const char* kVersion = "v1";
// Identifies this kind in more than the API: checkHealth() compares it to keep an object from
// waiting on itself, and the token and event cache entries are keyed with it.
inline constexpr const char* kKustomizationKind = "Kustomization";

// The finalizer that keeps an object until its applied objects are handled.
inline constexpr const char* kFinalizer = "finalizers.quarvel";

// Deletion policies.
inline constexpr const char* kDeletionPolicyMirrorPrune = "MirrorPrune";
// Deletes the inventory on finalize even when spec.prune is false, where MirrorPrune would leave
// it.
inline constexpr const char* kDeletionPolicyDelete = "Delete";
// Deletes as Delete does, then finalize() waits up to the object's timeout for the deleted objects
// to go; a failed wait is reported but does not hold the object back.
inline constexpr const char* kDeletionPolicyWaitForTermination = "WaitForTermination";

// Condition type of the last health wait's outcome.
inline constexpr const char* kHealthyCondition = "Healthy";

// Condition reasons.
inline constexpr const char* kReconciliationSucceededReason = "ReconciliationSucceeded";
inline constexpr const char* kReconciliationFailedReason = "ReconciliationFailed";
// Set when the download fails and also when spec.path cannot be resolved or does not exist in the
// unpacked artifact.
inline constexpr const char* kArtifactFailedReason = "ArtifactFailed";
inline constexpr const char* kBuildFailedReason = "BuildFailed";
inline constexpr const char* kPruneFailedReason = "PruneFailed";
inline constexpr const char* kHealthCheckFailedReason = "HealthCheckFailed";
inline constexpr const char* kDirectoryCreationFailedReason = "DirectoryCreationFailed";
inline constexpr const char* kDependencyNotReadyReason = "DependencyNotReady";
inline constexpr const char* kAccessDeniedReason = "AccessDenied";
inline constexpr const char* kInvalidCELExpressionReason = "InvalidCELExpression";
inline constexpr const char* kFeatureGateDisabledReason = "FeatureGateDisabled";

// Source kinds a Kustomization may build from.
inline constexpr const char* kOCIRepositoryKind = "OCIRepository";
inline constexpr const char* kGitRepositoryKind = "GitRepository";
inline constexpr const char* kBucketKind = "Bucket";
inline constexpr const char* kExternalArtifactKind = "ExternalArtifact";

// Labels and annotations that apply() adds to the built objects after normalization and before the
// apply engine sees them.
struct CommonMetadata {
  StringMap annotations;
  StringMap labels;
  // Pairs each JSON key with its member, the pattern the records below follow. The keys are the
  // stored format, so renaming a member is free but renaming a key orphans stored data. A new
  // member needs an entry here too, while operator== picks it up by itself.
  static constexpr auto Fields() {
    using T = CommonMetadata;
    return std::make_tuple(Optional("annotations", &T::annotations),
                           Optional("labels", &T::labels));
  }
  bool operator==(const CommonMetadata&) const = default;
};

struct DependencyReference {
  std::string name;
  std::string namespace_;
  std::string ready_expr;
  static constexpr auto Fields() {
    using T = DependencyReference;
    return std::make_tuple(Required("name", &T::name), Optional("namespace", &T::namespace_),
                           Optional("readyExpr", &T::ready_expr));
  }
  bool operator==(const DependencyReference&) const = default;
};

// Its presence in the spec turns on the decryption of single resources in build(); the decryption
// of source files is called either way. Without it, a Secret that is still encrypted makes apply()
// fail before anything is applied.
struct Decryption {
  std::string provider;
  std::string service_account_name;
  std::optional<LocalObjectReference> secret_ref;
  static constexpr auto Fields() {
    using T = Decryption;
    return std::make_tuple(Required("provider", &T::provider),
                           Optional("serviceAccountName", &T::service_account_name),
                           Optional("secretRef", &T::secret_ref));
  }
  bool operator==(const Decryption&) const = default;
};

struct SubstituteReference {
  std::string kind;
  std::string name;
  bool optional = false;
  static constexpr auto Fields() {
    using T = SubstituteReference;
    return std::make_tuple(Required("kind", &T::kind), Required("name", &T::name),
                           Optional("optional", &T::optional));
  }
  bool operator==(const SubstituteReference&) const = default;
};

// Presence alone switches variable substitution on in build(), even with both members empty. It
// runs after decryption, on the plain content.
struct PostBuild {
  StringMap substitute;
  std::vector<SubstituteReference> substitute_from;
  static constexpr auto Fields() {
    using T = PostBuild;
    return std::make_tuple(Optional("substitute", &T::substitute),
                           Optional("substituteFrom", &T::substitute_from));
  }
  bool operator==(const PostBuild&) const = default;
};

struct ResourceRef {
  std::string id;
  std::string v;
  static constexpr auto Fields() {
    using T = ResourceRef;
    return std::make_tuple(Required("id", &T::id), Required("v", &T::v));
  }
  bool operator==(const ResourceRef&) const = default;
};

// The objects of the last apply, kept as the record of what may be deleted later: reconcile()
// compares it with the new one to find stale objects, and finalize() deletes from it. It is
// replaced whole after an apply, without the skipped objects.
struct ResourceInventory {
  std::vector<ResourceRef> entries;
  static constexpr auto Fields() {
    return std::make_tuple(Required("entries", &ResourceInventory::entries));
  }
  bool operator==(const ResourceInventory&) const = default;
};

struct KustomizationSpec {
  std::optional<CommonMetadata> common_metadata;
  std::vector<DependencyReference> depends_on;
  std::optional<Decryption> decryption;
  Duration interval{};
  std::optional<Duration> retry_interval;
  // Set alone, it already sends targetCluster() through the impersonator instead of the
  // controller's own client.
  std::optional<KubeConfigReference> kube_config;
  // Relative to the root of the unpacked artifact; empty means the root, shown as "." in the error
  // for a path that is not found.
  std::string path;
  std::optional<PostBuild> post_build;
  // Gates prune() and, under MirrorPrune, also the deletion on finalize.
  bool prune = false;
  std::string deletion_policy;
  // Ignored while wait is true, because checkHealth() then takes the applied objects instead.
  std::vector<NamespacedObjectKindReference> health_checks;
  std::string name_prefix;
  std::string name_suffix;
  std::vector<pkg::apis::kustomize::Patch> patches;
  std::vector<pkg::apis::kustomize::Image> images;
  std::string service_account_name;
  CrossNamespaceSourceReference source_ref;
  // finalize() deletes nothing for a suspended object but still removes the finalizer, so its
  // applied objects stay in the cluster.
  bool suspend = false;
  std::string target_namespace;
  std::optional<Duration> timeout;
  bool force = false;
  bool wait = false;
  std::vector<std::string> components;
  bool ignore_missing_components = false;
  std::vector<pkg::apis::kustomize::CustomHealthCheck> health_check_exprs;

  static constexpr auto Fields() {
    using T = KustomizationSpec;
    return std::make_tuple(
        Optional("commonMetadata", &T::common_metadata), Optional("dependsOn", &T::depends_on),
        Optional("decryption", &T::decryption), Required("interval", &T::interval),
        Optional("retryInterval", &T::retry_interval), Optional("kubeConfig", &T::kube_config),
        Optional("path", &T::path), Optional("postBuild", &T::post_build),
        Required("prune", &T::prune), Optional("deletionPolicy", &T::deletion_policy),
        Optional("healthChecks", &T::health_checks), Optional("namePrefix", &T::name_prefix),
        Optional("nameSuffix", &T::name_suffix), Optional("patches", &T::patches),
        Optional("images", &T::images), Optional("serviceAccountName", &T::service_account_name),
        Required("sourceRef", &T::source_ref), Optional("suspend", &T::suspend),
        Optional("targetNamespace", &T::target_namespace), Optional("timeout", &T::timeout),
        Optional("force", &T::force), Optional("wait", &T::wait),
        Optional("components", &T::components),
        Optional("ignoreMissingComponents", &T::ignore_missing_components),
        Optional("healthCheckExprs", &T::health_check_exprs));
  }
  bool operator==(const KustomizationSpec&) const = default;
};

struct KustomizationStatus {
  ReconcileRequestStatus reconcile_request;
  int64_t observed_generation = 0;
  std::vector<Condition> conditions;
  // reconcile() writes this only at the end of a successful pass, but last_attempted_revision as
  // soon as the build path is found. After revision B fails its health check on top of A, applied
  // stays A and attempted reads B.
  std::string last_applied_revision;
  std::string last_applied_origin_revision;
  std::string last_attempted_revision;
  // Absent before the first apply; reconcile() then treats the old inventory as empty, so nothing
  // is stale.
  std::optional<ResourceInventory> inventory;
  // Absent until the first recorded pass, so an empty history is not written.
  std::optional<History> history;

  static constexpr auto Fields() {
    using T = KustomizationStatus;
    return std::make_tuple(Inline(&T::reconcile_request),
                           Optional("observedGeneration", &T::observed_generation),
                           Optional("conditions", &T::conditions),
                           Optional("lastAppliedRevision", &T::last_applied_revision),
                           Optional("lastAppliedOriginRevision", &T::last_applied_origin_revision),
                           Optional("lastAttemptedRevision", &T::last_attempted_revision),
                           Optional("inventory", &T::inventory), Optional("history", &T::history));
  }
  bool operator==(const KustomizationStatus&) const = default;

  const std::string& GetLastHandledReconcileRequest() const {
    return reconcile_request.last_handled_reconcile_at;
  }
  void SetLastHandledReconcileRequest(std::string v) {
    reconcile_request.last_handled_reconcile_at = std::move(v);
  }
};

}  // namespace velmont::api::v1
