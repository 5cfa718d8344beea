// Spec and status records of the image kinds (group "image.belzin", version
// "v1"): ImageRepository, one repository to scan, and ImagePolicy, the rule
// that picks its latest tag.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/apis/acl/acl.h"
#include "pkg/apis/meta/meta.h"
#include "platform/kube/types/condition.h"
#include "platform/kube/types/record.h"

namespace drisken::api::v1 {

using pkg::apis::acl::AccessFrom;
using pkg::apis::meta::LocalObjectReference;
using pkg::apis::meta::NamespacedObjectReference;
using pkg::apis::meta::ReconcileRequestStatus;
using platform::core::Duration;
using platform::core::Time;
using platform::kube::types::Condition;
using platform::kube::types::Inline;
using platform::kube::types::Optional;
using platform::kube::types::Required;

// Group and version go into the GroupVersionKind of both kinds and of their lists; in JSON they
// read as apiVersion "image.belzin/v1".
inline constexpr const char* kGroup = "image.belzin";
inline constexpr const char* kVersion = "v1";
// AddToScheme spells the list kinds as separate literals, so a change here does not carry over to
// "ImageRepositoryList".
inline constexpr const char* kImageRepositoryKind = "ImageRepository";
inline constexpr const char* kImagePolicyKind = "ImagePolicy";

// Kubernetes keeps an object being deleted until its finalizers are gone and compares them by
// exact text, so objects carrying an old value would not match a changed one.
inline constexpr const char* kFinalizer = "finalizers.quarvel";

// Tags ending in ".sig" are left out when no exclusion list is given.
inline constexpr const char* kDefaultExclusionPattern = "^.*\\.sig$";

// Digest reflection policies.
inline constexpr const char* kReflectAlways = "Always";
// For GetInterval this is the same as kReflectNever: the result is zero even when an interval is
// set.
inline constexpr const char* kReflectIfNotPresent = "IfNotPresent";
inline constexpr const char* kReflectNever = "Never";

// Condition reasons of the image kinds.
inline constexpr const char* kImageURLInvalidReason = "ImageURLInvalid";
inline constexpr const char* kAuthenticationFailedReason = "AuthenticationFailed";
inline constexpr const char* kReadOperationFailedReason = "ReadOperationFailed";
inline constexpr const char* kDependencyNotReadyReason = "DependencyNotReady";
inline constexpr const char* kAccessDeniedReason = "AccessDenied";
inline constexpr const char* kInvalidPolicyReason = "InvalidPolicy";
inline constexpr const char* kIntervalNotConfiguredReason = "IntervalNotConfigured";
inline constexpr const char* kFeatureGateDisabledReason = "FeatureGateDisabled";

// Outcome of one scan. The first three fields are Required, so a scan that found nothing still
// writes tagCount 0, whereas an empty latestTags is omitted.
struct ScanResult {
  std::string revision;
  int64_t tag_count = 0;
  Time scan_time{};
  std::vector<std::string> latest_tags;
  static constexpr auto Fields() {
    using T = ScanResult;
    // Pairs each JSON key with its member. Members can be renamed freely, but a changed key no
    // longer matches objects written with the old one.
    return std::make_tuple(Required("revision", &T::revision), Required("tagCount", &T::tag_count),
                           Required("scanTime", &T::scan_time),
                           Optional("latestTags", &T::latest_tags));
  }
  // Compares scan_time too, so two scans with the same tags at different times are unequal; the
  // order of latest_tags also counts.
  bool operator==(const ScanResult&) const = default;
};

struct ImageRepositorySpec {
  std::string image;
  // Not an optional, so an absent interval and a zero one look alike after decoding. With no
  // timeout either, GetTimeout then gives one second, while GetRequeueAfter returns the zero
  // unchanged.
  Duration interval{};
  // Optional so that "0s" survives a round trip and stays distinct from a missing key.
  std::optional<Duration> timeout;
  std::optional<LocalObjectReference> secret_ref;
  std::optional<LocalObjectReference> proxy_secret_ref;
  std::string service_account_name;
  std::optional<LocalObjectReference> cert_secret_ref;
  bool suspend = false;
  std::optional<AccessFrom> access_from;
  // Empty stands for the default pattern, so an empty list does not switch exclusion off; read it
  // through GetExclusionList.
  std::vector<std::string> exclusion_list;
  // Stays empty when not given; GetProvider turns that into "generic".
  std::string provider;
  bool insecure = false;
  static constexpr auto Fields() {
    using T = ImageRepositorySpec;
    // A new member has to be listed here as well, or it is neither written nor read.
    return std::make_tuple(
        Optional("image", &T::image), Optional("interval", &T::interval),
        Optional("timeout", &T::timeout), Optional("secretRef", &T::secret_ref),
        Optional("proxySecretRef", &T::proxy_secret_ref),
        Optional("serviceAccountName", &T::service_account_name),
        Optional("certSecretRef", &T::cert_secret_ref), Optional("suspend", &T::suspend),
        Optional("accessFrom", &T::access_from), Optional("exclusionList", &T::exclusion_list),
        Optional("provider", &T::provider), Optional("insecure", &T::insecure));
  }
};

struct ImageRepositoryStatus {
  std::vector<Condition> conditions;
  int64_t observed_generation = 0;
  std::string canonical_image_name;
  // Absent differs from a present result with a tag_count of zero.
  std::optional<ScanResult> last_scan_result;
  std::vector<std::string> observed_exclusion_list;
  // Inlined by Fields(), so its lastHandledReconcileAt sits directly under status in JSON and not
  // in a nested object. A new key here must not collide with one of that record's keys.
  ReconcileRequestStatus reconcile_request;
  static constexpr auto Fields() {
    using T = ImageRepositoryStatus;
    return std::make_tuple(Optional("conditions", &T::conditions),
                           Optional("observedGeneration", &T::observed_generation),
                           Optional("canonicalImageName", &T::canonical_image_name),
                           Optional("lastScanResult", &T::last_scan_result),
                           Optional("observedExclusionList", &T::observed_exclusion_list),
                           Inline(&T::reconcile_request));
  }
};

struct SemVerPolicy {
  std::string range;
  static constexpr auto Fields() {
    return std::make_tuple(Required("range", &SemVerPolicy::range));
  }
};

struct AlphabeticalPolicy {
  // Kept as plain text: the record neither checks the value nor fills in a default.
  std::string order;
  static constexpr auto Fields() {
    return std::make_tuple(Optional("order", &AlphabeticalPolicy::order));
  }
};

// Has the same shape as AlphabeticalPolicy but is its own type, so the member set in
// ImagePolicyChoice tells which ordering is meant.
struct NumericalPolicy {
  std::string order;
  static constexpr auto Fields() {
    return std::make_tuple(Optional("order", &NumericalPolicy::order));
  }
};

// Three independent optionals: the type itself allows none or several to be set, and a
// default-constructed choice has none. Readers have to test each member before using it.
struct ImagePolicyChoice {
  std::optional<SemVerPolicy> semver;
  std::optional<AlphabeticalPolicy> alphabetical;
  std::optional<NumericalPolicy> numerical;
  static constexpr auto Fields() {
    using T = ImagePolicyChoice;
    return std::make_tuple(Optional("semver", &T::semver),
                           Optional("alphabetical", &T::alphabetical),
                           Optional("numerical", &T::numerical));
  }
};

struct TagFilter {
  std::string pattern;
  std::string extract;
  static constexpr auto Fields() {
    return std::make_tuple(Optional("pattern", &TagFilter::pattern),
                           Optional("extract", &TagFilter::extract));
  }
};

struct ImageRef {
  std::string name;
  std::string tag;
  std::string digest;
  // "name:tag", with "@digest" when there is one.
  std::string String() const;
  // The digest takes part, so reg/app:1.0 with digest sha256:ab differs from reg/app:1.0 without
  // one.
  bool operator==(const ImageRef&) const = default;
  static constexpr auto Fields() {
    using T = ImageRef;
    return std::make_tuple(Required("name", &T::name), Required("tag", &T::tag),
                           Optional("digest", &T::digest));
  }
};

// The repository reference and the policy are Required, so even a default spec encodes both keys
// and the object keeps its "spec" section.
struct ImagePolicySpec {
  NamespacedObjectReference image_repository_ref;
  ImagePolicyChoice policy;
  // Lets a missing filter be told from one whose pattern is empty.
  std::optional<TagFilter> filter_tags;
  // Empty means "Never"; GetDigestReflectionPolicy applies that, and the field itself stays empty.
  std::string digest_reflection_policy;
  // Absent leaves the key out and zero writes "0s", though GetInterval treats both alike: under
  // "Always" each gives ten minutes.
  std::optional<Duration> interval;
  bool suspend = false;
  static constexpr auto Fields() {
    using T = ImagePolicySpec;
    return std::make_tuple(Required("imageRepositoryRef", &T::image_repository_ref),
                           Required("policy", &T::policy), Optional("filterTags", &T::filter_tags),
                           Optional("digestReflectionPolicy", &T::digest_reflection_policy),
                           Optional("interval", &T::interval), Optional("suspend", &T::suspend));
  }
};

struct ImagePolicyStatus {
  // Both references are optional, so having no image is an absent value and not an ImageRef with
  // empty strings, whose String() would give ":".
  std::optional<ImageRef> latest_ref;
  std::optional<ImageRef> observed_previous_ref;
  int64_t observed_generation = 0;
  std::vector<Condition> conditions;
  ReconcileRequestStatus reconcile_request;
  static constexpr auto Fields() {
    using T = ImagePolicyStatus;
    // Inline takes no key of its own: the reconcile fields join these at the status level, as in
    // ImageRepositoryStatus.
    return std::make_tuple(Optional("latestRef", &T::latest_ref),
                           Optional("observedPreviousRef", &T::observed_previous_ref),
                           Optional("observedGeneration", &T::observed_generation),
                           Optional("conditions", &T::conditions), Inline(&T::reconcile_request));
  }
};

}  // namespace drisken::api::v1
