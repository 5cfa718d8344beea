// Spec and status records of the source service's kinds (group
// "source.belzin", version "v1"), as the programs read and write them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/apis/acl/acl.h"
#include "pkg/apis/meta/meta.h"
#include "platform/kube/types/condition.h"
#include "platform/kube/types/record.h"

namespace tovrin::api::v1 {

using pkg::apis::acl::AccessFrom;
using pkg::apis::meta::Artifact;
using pkg::apis::meta::LocalObjectReference;
using pkg::apis::meta::NamespacedObjectKindReference;
using pkg::apis::meta::ReconcileRequestStatus;
using platform::core::Duration;
using platform::kube::types::Condition;
using platform::kube::types::Inline;
using platform::kube::types::Optional;
using platform::kube::types::Required;

// Group and version join with a slash to form the apiVersion of these kinds, "source.belzin/v1".
// Changing either changes which stored objects can be decoded.
inline constexpr const char* kGroup = "source.belzin";
inline constexpr const char* kVersion = "v1";

// Git verification modes.
inline constexpr const char* kModeHEAD = "HEAD";
inline constexpr const char* kModeTag = "Tag";
inline constexpr const char* kModeTagAndHEAD = "TagAndHEAD";
// Takes the exact spelling of the constants above; GetMode relies on the same spelling, so "tag"
// ends up as "HEAD" there.
bool ValidGitVerificationMode(std::string_view mode);

// Nothing here stops several of these strings from being set together, and the record does not say
// which one wins. An empty string and an absent key look the same after decoding.
struct GitRepositoryRef {
  std::string branch, tag, semver, name, commit;
  // Pairs each JSON key with the member that holds it, and the other records in this header follow
  // the same pattern. A new member needs an entry here to get a JSON key; without one the code
  // still compiles, but the value has no place in the JSON. Optional entries with empty strings
  // are left out on encoding, as an include with just a repository shows.
  static constexpr auto Fields() {
    using T = GitRepositoryRef;
    return std::make_tuple(Optional("branch", &T::branch), Optional("tag", &T::tag),
                           Optional("semver", &T::semver), Optional("name", &T::name),
                           Optional("commit", &T::commit));
  }
  // The defaulted comparison covers every member, so a new one joins it without an edit, unlike
  // Fields(). Its type must itself support ==, or the comparison becomes unusable.
  bool operator==(const GitRepositoryRef&) const = default;
};

struct GitRepositoryVerification {
  // Holds the text as written, valid or not. Decisions should go through GetMode, VerifyHEAD or
  // VerifyTag, which apply the fallback; a direct comparison with "HEAD" would miss the empty
  // mode.
  std::string mode;
  // Not an optional, unlike the secret reference in OCIRepositoryVerification: a verification
  // record always carries one, though its name may be empty.
  LocalObjectReference secret_ref;
  static constexpr auto Fields() {
    using T = GitRepositoryVerification;
    return std::make_tuple(Optional("mode", &T::mode), Required("secretRef", &T::secret_ref));
  }
  bool operator==(const GitRepositoryVerification&) const = default;

  // The mode when valid, else "HEAD".
  std::string GetMode() const;
  // True for "HEAD" and "TagAndHEAD", and also for an empty or unknown mode, because those fall
  // back to "HEAD".
  bool VerifyHEAD() const;
  // True for "Tag" and "TagAndHEAD" alone. An unknown mode gives false, so a misspelt "tag" checks
  // the head commit and not the tag.
  bool VerifyTag() const;
};

// Member order matters beyond this header: the tests fill the record by position, as in
// {{"other-repo"}, "", ""}. Swapping the two paths would still compile there but exchange their
// meaning.
struct GitRepositoryInclude {
  LocalObjectReference repository;
  std::string from_path;
  std::string to_path;
  static constexpr auto Fields() {
    using T = GitRepositoryInclude;
    return std::make_tuple(Required("repository", &T::repository),
                           Optional("fromPath", &T::from_path), Optional("toPath", &T::to_path));
  }
  bool operator==(const GitRepositoryInclude&) const = default;

  // Applies no default, so an empty result means that no path was given. Both path getters return
  // references into this record, which must outlive them. A reference taken from GetToPath while
  // to_path is empty points at repository.name and does not switch over when to_path is set later,
  // so call it again.
  const std::string& GetFromPath() const { return from_path; }
  // toPath, or the included repository's name.
  const std::string& GetToPath() const { return to_path.empty() ? repository.name : to_path; }
};

struct GitRepositorySpec {
  std::string url;
  // The optional keeps "no secret named" apart from a reference whose name is empty. The same
  // holds for the other optional references in these specs.
  std::optional<LocalObjectReference> secret_ref;
  std::string provider;
  std::string service_account_name;
  // The braces value-initialise the duration, so a record built in code does not start with an
  // indeterminate interval.
  Duration interval{};
  // Absent and zero are different states here, whereas interval above has no way to say that it
  // was not given.
  std::optional<Duration> timeout;
  // The JSON key is "ref", and that of the next member is "verify"; the member names differ from
  // the keys, so search for both when renaming.
  std::optional<GitRepositoryRef> reference;
  std::optional<GitRepositoryVerification> verification;
  std::optional<LocalObjectReference> proxy_secret_ref;
  // An optional string, so an explicitly empty ignore text can be told from none at all. Plain
  // strings such as provider cannot make that distinction.
  std::optional<std::string> ignore;
  // A plain bool reads as false both when the key is absent and when it is written as false.
  bool suspend = false;
  bool recurse_submodules = false;
  // Order is kept and counts in ==, so the same includes in another order compare as a change.
  std::vector<GitRepositoryInclude> include;
  std::vector<std::string> sparse_checkout;
  static constexpr auto Fields() {
    using T = GitRepositorySpec;
    return std::make_tuple(
        Required("url", &T::url), Optional("secretRef", &T::secret_ref),
        Optional("provider", &T::provider),
        Optional("serviceAccountName", &T::service_account_name),
        Required("interval", &T::interval), Optional("timeout", &T::timeout),
        Optional("ref", &T::reference), Optional("verify", &T::verification),
        Optional("proxySecretRef", &T::proxy_secret_ref), Optional("ignore", &T::ignore),
        Optional("suspend", &T::suspend), Optional("recurseSubmodules", &T::recurse_submodules),
        Optional("include", &T::include), Optional("sparseCheckout", &T::sparse_checkout));
  }
  bool operator==(const GitRepositorySpec&) const = default;
};

// The observed members have the same types as ignore, recurse_submodules, include and
// sparse_checkout in GitRepositorySpec, so each pair can be compared directly with ==. If one of
// those spec types changes, its partner here has to change too.
struct GitRepositoryStatus {
  int64_t observed_generation = 0;
  std::vector<Condition> conditions;
  std::optional<Artifact> artifact;
  // Entries may be empty: a JSON null decodes to an empty optional and is written back as null,
  // which keeps the positions of the others. Test has_value() before reading an entry.
  std::vector<std::optional<Artifact>> included_artifacts;
  std::optional<std::string> observed_ignore;
  bool observed_recurse_submodules = false;
  std::vector<GitRepositoryInclude> observed_include;
  std::vector<std::string> observed_sparse_checkout;
  std::optional<std::string> source_verification_mode;
  // Inlined by Fields(), so its keys lie directly in the status object: "lastHandledReconcileAt"
  // sits beside "observedGeneration" with no level of its own. A new status key must therefore not
  // repeat one of its keys.
  ReconcileRequestStatus reconcile_request;
  static constexpr auto Fields() {
    using T = GitRepositoryStatus;
    return std::make_tuple(Optional("observedGeneration", &T::observed_generation),
                           Optional("conditions", &T::conditions),
                           Optional("artifact", &T::artifact),
                           Optional("includedArtifacts", &T::included_artifacts),
                           Optional("observedIgnore", &T::observed_ignore),
                           Optional("observedRecurseSubmodules", &T::observed_recurse_submodules),
                           Optional("observedInclude", &T::observed_include),
                           Optional("observedSparseCheckout", &T::observed_sparse_checkout),
                           Optional("sourceVerificationMode", &T::source_verification_mode),
                           Inline(&T::reconcile_request));
  }
  bool operator==(const GitRepositoryStatus&) const = default;
};

// As in GitRepositoryRef, several members may be set at once and the record itself gives no order
// of preference.
struct OCIRepositoryRef {
  std::string digest, semver, semver_filter, tag;
  static constexpr auto Fields() {
    using T = OCIRepositoryRef;
    return std::make_tuple(Optional("digest", &T::digest), Optional("semver", &T::semver),
                           Optional("semverFilter", &T::semver_filter), Optional("tag", &T::tag));
  }
  bool operator==(const OCIRepositoryRef&) const = default;
};

// Stores the values without defaults. OCIRepository supplies them: its GetLayerOperation gives
// "extract" for an empty operation or an absent selector, while an absent selector gives an empty
// media type. Code that reads operation directly must handle the empty string itself.
struct OCILayerSelector {
  std::string media_type, operation;
  static constexpr auto Fields() {
    using T = OCILayerSelector;
    return std::make_tuple(Optional("mediaType", &T::media_type),
                           Optional("operation", &T::operation));
  }
  bool operator==(const OCILayerSelector&) const = default;
};

// Both keys are marked Required, while the list of these matches in OCIRepositoryVerification is
// optional and may be empty.
struct OIDCIdentityMatch {
  std::string issuer, subject;
  static constexpr auto Fields() {
    using T = OIDCIdentityMatch;
    return std::make_tuple(Required("issuer", &T::issuer), Required("subject", &T::subject));
  }
  bool operator==(const OIDCIdentityMatch&) const = default;
};

// Shared by OCIRepositorySpec and HelmChartSpec, so a changed key or member alters the JSON of
// both kinds.
struct OCIRepositoryVerification {
  std::string provider;
  // Optional, so a verification can exist without any secret, for example with identity matches
  // alone.
  std::optional<LocalObjectReference> secret_ref;
  std::vector<OIDCIdentityMatch> match_oidc_identity;
  static constexpr auto Fields() {
    using T = OCIRepositoryVerification;
    return std::make_tuple(Required("provider", &T::provider),
                           Optional("secretRef", &T::secret_ref),
                           Optional("matchOIDCIdentity", &T::match_oidc_identity));
  }
  bool operator==(const OCIRepositoryVerification&) const = default;
};

// Repeats many keys of GitRepositorySpec but shares no base with it, so a rule changed in one has
// to be carried over to the other by hand. Here the verify member has the same name as its key.
struct OCIRepositorySpec {
  std::string url;
  std::optional<OCIRepositoryRef> reference;
  std::optional<OCILayerSelector> layer_selector;
  std::string provider;
  std::optional<LocalObjectReference> secret_ref;
  std::optional<OCIRepositoryVerification> verify;
  std::string service_account_name;
  std::optional<LocalObjectReference> cert_secret_ref;
  std::optional<LocalObjectReference> proxy_secret_ref;
  Duration interval{};
  std::optional<Duration> timeout;
  std::optional<std::string> ignore;
  bool insecure = false;
  bool suspend = false;
  static constexpr auto Fields() {
    using T = OCIRepositorySpec;
    return std::make_tuple(
        Required("url", &T::url), Optional("ref", &T::reference),
        Optional("layerSelector", &T::layer_selector), Optional("provider", &T::provider),
        Optional("secretRef", &T::secret_ref), Optional("verify", &T::verify),
        Optional("serviceAccountName", &T::service_account_name),
        Optional("certSecretRef", &T::cert_secret_ref),
        Optional("proxySecretRef", &T::proxy_secret_ref), Required("interval", &T::interval),
        Optional("timeout", &T::timeout), Optional("ignore", &T::ignore),
        Optional("insecure", &T::insecure), Optional("suspend", &T::suspend));
  }
  bool operator==(const OCIRepositorySpec&) const = default;
};

// Only ignore and layer_selector of the spec have an observed partner here, in the same optional
// types. An absent selector and a present but empty one compare as different, even though both
// lead to the "extract" operation.
struct OCIRepositoryStatus {
  int64_t observed_generation = 0;
  std::vector<Condition> conditions;
  std::string url;
  std::optional<Artifact> artifact;
  std::optional<std::string> observed_ignore;
  std::optional<OCILayerSelector> observed_layer_selector;
  ReconcileRequestStatus reconcile_request;
  static constexpr auto Fields() {
    using T = OCIRepositoryStatus;
    return std::make_tuple(Optional("observedGeneration", &T::observed_generation),
                           Optional("conditions", &T::conditions), Optional("url", &T::url),
                           Optional("artifact", &T::artifact),
                           Optional("observedIgnore", &T::observed_ignore),
                           Optional("observedLayerSelector", &T::observed_layer_selector),
                           Inline(&T::reconcile_request));
  }
  bool operator==(const OCIRepositoryStatus&) const = default;
};

// Sits under the "sts" key of a bucket. Its provider, endpoint and secret references share names
// with members of BucketSpec but are separate values, and nothing here copies one set to the
// other.
struct BucketSTSSpec {
  std::string provider, endpoint;
  std::optional<LocalObjectReference> secret_ref;
  std::optional<LocalObjectReference> cert_secret_ref;
  static constexpr auto Fields() {
    using T = BucketSTSSpec;
    return std::make_tuple(Required("provider", &T::provider), Required("endpoint", &T::endpoint),
                           Optional("secretRef", &T::secret_ref),
                           Optional("certSecretRef", &T::cert_secret_ref));
  }
  bool operator==(const BucketSTSSpec&) const = default;
};

struct BucketSpec {
  std::string provider;
  std::string bucket_name;
  std::string endpoint;
  // When this is empty the bucket has no "sts" section at all; when it is present, provider and
  // endpoint inside it are marked Required.
  std::optional<BucketSTSSpec> sts;
  bool insecure = false;
  std::string region;
  std::string prefix;
  std::optional<LocalObjectReference> secret_ref;
  std::string service_account_name;
  std::optional<LocalObjectReference> cert_secret_ref;
  std::optional<LocalObjectReference> proxy_secret_ref;
  Duration interval{};
  std::optional<Duration> timeout;
  std::optional<std::string> ignore;
  bool suspend = false;
  static constexpr auto Fields() {
    using T = BucketSpec;
    return std::make_tuple(Optional("provider", &T::provider),
                           Required("bucketName", &T::bucket_name),
                           Required("endpoint", &T::endpoint), Optional("sts", &T::sts),
                           Optional("insecure", &T::insecure), Optional("region", &T::region),
                           Optional("prefix", &T::prefix), Optional("secretRef", &T::secret_ref),
                           Optional("serviceAccountName", &T::service_account_name),
                           Optional("certSecretRef", &T::cert_secret_ref),
                           Optional("proxySecretRef", &T::proxy_secret_ref),
                           Required("interval", &T::interval), Optional("timeout", &T::timeout),
                           Optional("ignore", &T::ignore), Optional("suspend", &T::suspend));
  }
  bool operator==(const BucketSpec&) const = default;
};

// Of the spec's values only ignore is recorded here. A changed prefix or bucket name cannot be
// found by comparing this status with the spec, only suspected from a differing generation.
struct BucketStatus {
  int64_t observed_generation = 0;
  std::vector<Condition> conditions;
  std::string url;
  std::optional<Artifact> artifact;
  std::optional<std::string> observed_ignore;
  ReconcileRequestStatus reconcile_request;
  static constexpr auto Fields() {
    using T = BucketStatus;
    return std::make_tuple(Optional("observedGeneration", &T::observed_generation),
                           Optional("conditions", &T::conditions), Optional("url", &T::url),
                           Optional("artifact", &T::artifact),
                           Optional("observedIgnore", &T::observed_ignore),
                           Inline(&T::reconcile_request));
  }
  bool operator==(const BucketStatus&) const = default;
};

struct HelmRepositorySpec {
  std::string url;
  std::optional<LocalObjectReference> secret_ref;
  std::optional<LocalObjectReference> cert_secret_ref;
  bool pass_credentials = false;
  // The one interval in these specs that may be absent. Read it through
  // HelmRepository::GetRequeueAfter, which gives 60 s when the value is zero, instead of
  // dereferencing it unchecked.
  std::optional<Duration> interval;
  bool insecure = false;
  // HelmRepository::GetTimeout supplies a value when this is empty: with a zero interval and no
  // timeout it gives 60 s.
  std::optional<Duration> timeout;
  bool suspend = false;
  std::optional<AccessFrom> access_from;
  std::string type;
  std::string provider;
  static constexpr auto Fields() {
    using T = HelmRepositorySpec;
    return std::make_tuple(Required("url", &T::url), Optional("secretRef", &T::secret_ref),
                           Optional("certSecretRef", &T::cert_secret_ref),
                           Optional("passCredentials", &T::pass_credentials),
                           Optional("interval", &T::interval), Optional("insecure", &T::insecure),
                           Optional("timeout", &T::timeout), Optional("suspend", &T::suspend),
                           Optional("accessFrom", &T::access_from), Optional("type", &T::type),
                           Optional("provider", &T::provider));
  }
  bool operator==(const HelmRepositorySpec&) const = default;
};

// Holds no observed copies of spec values, unlike the statuses of the Git, OCI and bucket kinds.
struct HelmRepositoryStatus {
  int64_t observed_generation = 0;
  std::vector<Condition> conditions;
  std::string url;
  std::optional<Artifact> artifact;
  ReconcileRequestStatus reconcile_request;
  static constexpr auto Fields() {
    using T = HelmRepositoryStatus;
    return std::make_tuple(Optional("observedGeneration", &T::observed_generation),
                           Optional("conditions", &T::conditions), Optional("url", &T::url),
                           Optional("artifact", &T::artifact), Inline(&T::reconcile_request));
  }
  bool operator==(const HelmRepositoryStatus&) const = default;
};

// Has no namespace member, so this reference cannot itself name a source in another namespace.
// ExternalArtifactSpec uses NamespacedObjectKindReference, which can carry one.
struct LocalHelmChartSourceReference {
  std::string api_version, kind, name;
  static constexpr auto Fields() {
    using T = LocalHelmChartSourceReference;
    return std::make_tuple(Optional("apiVersion", &T::api_version), Required("kind", &T::kind),
                           Required("name", &T::name));
  }
  bool operator==(const LocalHelmChartSourceReference&) const = default;
};

struct HelmChartSpec {
  std::string chart;
  std::string version;
  LocalHelmChartSourceReference source_ref;
  Duration interval{};
  // Kept as free text: this record neither checks the value nor fills in a default, so an empty
  // string reaches the reader as it is.
  std::string reconcile_strategy;
  // The order of the files is preserved, and == treats a reordered list as different.
  std::vector<std::string> values_files;
  bool ignore_missing_values_files = false;
  bool suspend = false;
  std::optional<OCIRepositoryVerification> verify;
  static constexpr auto Fields() {
    using T = HelmChartSpec;
    return std::make_tuple(Required("chart", &T::chart), Optional("version", &T::version),
                           Required("sourceRef", &T::source_ref),
                           Required("interval", &T::interval),
                           Optional("reconcileStrategy", &T::reconcile_strategy),
                           Optional("valuesFiles", &T::values_files),
                           Optional("ignoreMissingValuesFiles", &T::ignore_missing_values_files),
                           Optional("suspend", &T::suspend), Optional("verify", &T::verify));
  }
  bool operator==(const HelmChartSpec&) const = default;
};

// Records the source revision and chart name as plain strings, so an empty one cannot be told from
// one not yet recorded. observed_values_files has the type of HelmChartSpec::values_files and can
// be compared with it directly, order included.
struct HelmChartStatus {
  int64_t observed_generation = 0;
  std::string observed_source_artifact_revision;
  std::string observed_chart_name;
  std::vector<std::string> observed_values_files;
  std::vector<Condition> conditions;
  std::string url;
  std::optional<Artifact> artifact;
  ReconcileRequestStatus reconcile_request;
  static constexpr auto Fields() {
    using T = HelmChartStatus;
    return std::make_tuple(
        Optional("observedGeneration", &T::observed_generation),
        Optional("observedSourceArtifactRevision", &T::observed_source_artifact_revision),
        Optional("observedChartName", &T::observed_chart_name),
        Optional("observedValuesFiles", &T::observed_values_files),
        Optional("conditions", &T::conditions), Optional("url", &T::url),
        Optional("artifact", &T::artifact), Inline(&T::reconcile_request));
  }
  bool operator==(const HelmChartStatus&) const = default;
};

// Carries no interval, timeout or suspend flag, so the requeue time of ExternalArtifact cannot
// come from its spec; the tests expect 60 s.
struct ExternalArtifactSpec {
  std::optional<NamespacedObjectKindReference> source_ref;
  static constexpr auto Fields() {
    return std::make_tuple(Optional("sourceRef", &ExternalArtifactSpec::source_ref));
  }
  bool operator==(const ExternalArtifactSpec&) const = default;
};

// Unlike the other statuses here, it has no observed generation and no inlined reconcile request.
// Code written over all the kinds must not count on either.
struct ExternalArtifactStatus {
  // Whether this is set decides what ExternalArtifact::GetArtifact returns: null when empty,
  // otherwise a pointer, even if the fields inside are all blank.
  std::optional<Artifact> artifact;
  std::vector<Condition> conditions;
  static constexpr auto Fields() {
    using T = ExternalArtifactStatus;
    return std::make_tuple(Optional("artifact", &T::artifact),
                           Optional("conditions", &T::conditions));
  }
  bool operator==(const ExternalArtifactStatus&) const = default;
};

}  // namespace tovrin::api::v1
