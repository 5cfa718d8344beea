// The ArtifactGenerator kind: source objects under aliases, and output
// artifacts composed from them by copy operations. Its status lists the
// published ExternalArtifact objects and the digest of the sources they were
// built from.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/apis/meta/meta.h"
#include "pkg/runtime/conditions/typed_kind.h"
#include "platform/kube/types/record.h"
#include "platform/kube/types/scheme.h"

namespace ambrel::api::v1beta1 {

using platform::kube::types::Condition;
using platform::kube::types::Inline;
using platform::kube::types::Optional;
using platform::kube::types::Required;

inline constexpr const char* kGroup = "source.extensions.quarvel";
inline constexpr const char* kVersion = "v1beta1";
inline constexpr const char* kFinalizer = "source.extensions.quarvel/finalizer";
inline constexpr const char* kReconcileAnnotation = "source.extensions.quarvel/reconcile";
inline constexpr const char* kGeneratorLabel = "source.extensions.quarvel/generator";
// IsDisabled lowercases the annotation before comparing, so this constant has to stay in lower
// case or it could not match.
inline constexpr const char* kDisabledValue = "disabled";

// Condition reasons written on the kind.
inline constexpr const char* kProgressingReason = "Progressing";
inline constexpr const char* kProgressingWithRetryReason = "ProgressingWithRetry";
inline constexpr const char* kSucceededReason = "Succeeded";
inline constexpr const char* kReconciliationDisabledReason = "ReconciliationDisabled";
inline constexpr const char* kValidationFailedReason = "ValidationFailed";
inline constexpr const char* kAccessDeniedReason = "AccessDenied";
inline constexpr const char* kSourceFetchFailedReason = "SourceFetchFailed";
inline constexpr const char* kBuildFailedReason = "BuildFailed";
inline constexpr const char* kReconciliationFailedReason = "ReconciliationFailed";

struct SourceReference {
  std::string alias;
  std::string name;
  // Written as "namespace", a C++ keyword and so no possible member name; a source without it
  // still parses.
  std::string ns;
  std::string kind;
  static constexpr auto Fields() {
    using T = SourceReference;
    return std::make_tuple(Required("alias", &T::alias), Required("name", &T::name),
                           Optional("namespace", &T::ns), Required("kind", &T::kind));
  }
  bool operator==(const SourceReference&) const = default;
};

struct CopyOperation {
  // "@alias/pattern", split at the first slash; a bare "@git" is refused, while "@git/" names the
  // whole source.
  std::string from;
  // "@artifact/path"; for a single file a trailing slash means a directory to put it in, otherwise
  // the path is the file's new name unless a staged directory already has it.
  std::string to;
  // Matched against the path below the copied directory for directory copies, and against the path
  // from the source root for single files and glob matches. With from "@git/deploy", the file
  // deploy/notes.txt is tested as "notes.txt".
  std::vector<std::string> exclude;
  std::string strategy;
  static constexpr auto Fields() {
    using T = CopyOperation;
    return std::make_tuple(Required("from", &T::from), Required("to", &T::to),
                           Optional("exclude", &T::exclude), Optional("strategy", &T::strategy));
  }
  bool operator==(const CopyOperation&) const = default;
};

// Compared exactly, case included. It takes effect for a file whose destination is already staged;
// a directory copy ignores it, and an empty or different strategy overwrites.
inline constexpr const char* kMergeStrategy = "Merge";

struct OutputArtifact {
  // Names the staging subdirectory and prefixes each file name in the content hash, so the name is
  // part of what is hashed.
  std::string name;
  std::string revision;
  std::string origin_revision;
  // Run in order: a later operation can overwrite, or merge into, what an earlier one staged.
  std::vector<CopyOperation> copy;
  static constexpr auto Fields() {
    using T = OutputArtifact;
    return std::make_tuple(Required("name", &T::name), Optional("revision", &T::revision),
                           Optional("originRevision", &T::origin_revision),
                           Required("copy", &T::copy));
  }
  bool operator==(const OutputArtifact&) const = default;
};

struct ArtifactGeneratorSpec {
  std::vector<SourceReference> sources;
  std::vector<OutputArtifact> artifacts;
  static constexpr auto Fields() {
    using T = ArtifactGeneratorSpec;
    return std::make_tuple(Required("sources", &T::sources), Required("artifacts", &T::artifacts));
  }
  // The vectors compare element by element, so reordering sources or artifacts makes two specs
  // unequal.
  bool operator==(const ArtifactGeneratorSpec&) const = default;
};

struct ExternalArtifactReference {
  std::string name;
  std::string ns;
  std::string digest;
  // Not looked at by HasArtifactInInventory: an entry counts as present on name, namespace and
  // digest.
  std::string filename;
  static constexpr auto Fields() {
    using T = ExternalArtifactReference;
    return std::make_tuple(Required("name", &T::name), Required("namespace", &T::ns),
                           Required("digest", &T::digest), Required("filename", &T::filename));
  }
  bool operator==(const ExternalArtifactReference&) const = default;
};

struct ArtifactGeneratorStatus {
  pkg::apis::meta::ReconcileRequestStatus reconcile_request;
  std::vector<Condition> conditions;
  std::vector<ExternalArtifactReference> inventory;
  std::string observed_sources_digest;
  static constexpr auto Fields() {
    using T = ArtifactGeneratorStatus;
    // Inline puts the nested struct's keys at the level of status itself: lastHandledReconcileAt
    // sits beside inventory, not in an object of its own.
    return std::make_tuple(Inline(&T::reconcile_request), Optional("conditions", &T::conditions),
                           Optional("inventory", &T::inventory),
                           Optional("observedSourcesDigest", &T::observed_sources_digest));
  }
  bool operator==(const ArtifactGeneratorStatus&) const = default;
  const std::string& GetLastHandledReconcileRequest() const {
    return reconcile_request.last_handled_reconcile_at;
  }
  void SetLastHandledReconcileRequest(std::string v) {
    reconcile_request.last_handled_reconcile_at = std::move(v);
  }
};

// A source artifact as one pass observed it; held in memory only.
struct ObservedSource {
  std::string digest;
  std::string revision;
  std::string origin_revision;
  // Part of the digest: the same content served from another URL counts as a changed source.
  std::string url;
  // "digest=<d>,revision=<r>,url=<u>".
  std::string String() const;
};

// Passes itself to its base as a template argument; metadata, spec, status and the JSON conversion
// come from that base, and the constants and queries here are what this kind adds.
class ArtifactGenerator
    : public pkg::runtime::conditions::TypedKind<ArtifactGenerator, ArtifactGeneratorSpec,
                                                 ArtifactGeneratorStatus> {
 public:
  // The qualifier is needed: inside the class a plain kGroup would name the member being declared.
  static constexpr const char* kGroup = v1beta1::kGroup;
  static constexpr const char* kVersion = v1beta1::kVersion;
  static constexpr const char* kKind = "ArtifactGenerator";

  // One hour, whatever the object holds.
  platform::core::Duration GetRequeueAfter() const { return std::chrono::hours(1); }
  void SetLastHandledReconcileAt(std::string v) {
    status.SetLastHandledReconcileRequest(std::move(v));
  }
  // The reconcile annotation holds "disabled" in any letter case.
  bool IsDisabled() const;
  // One inventory entry equals all three.
  bool HasArtifactInInventory(const std::string& name, const std::string& ns,
                              const std::string& digest) const;
};

// "sha256:<hex>" of the sorted "alias=[<String>]" entries joined with "|";
// always SHA-256, and the origin revision is left out.
std::string HashObservedSources(const std::map<std::string, ObservedSource>& sources);

// Registers ArtifactGenerator and ArtifactGeneratorList with a scheme.
platform::core::Error AddToScheme(platform::kube::types::Scheme& scheme);

}  // namespace ambrel::api::v1beta1
