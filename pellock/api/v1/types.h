// Spec and status records of the ImageUpdateAutomation kind (group
// "image.belzin", version "v1"), as stored in the Kubernetes API.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apis/meta/meta.h"
#include "platform/kube/types/condition.h"
#include "platform/kube/types/record.h"
#include "tovrin/api/v1/types.h"

namespace pellock::api::v1 {

using pkg::apis::meta::CrossNamespaceSourceReference;
using pkg::apis::meta::LocalObjectReference;
using platform::core::Duration;
using platform::core::Time;
using platform::kube::types::Condition;
using platform::kube::types::Json;
using platform::kube::types::Optional;
using platform::kube::types::Required;
using platform::kube::types::StringMap;
using tovrin::api::v1::GitRepositoryRef;

// Group and version identify the kind to the API server; together they form the apiVersion
// image.belzin/v1 of stored objects.
inline constexpr const char* kGroup = "image.belzin";
inline constexpr const char* kVersion = "v1";
inline constexpr const char* kImageUpdateAutomationKind = "ImageUpdateAutomation";
inline constexpr const char* kImagePolicyKind = "ImagePolicy";
inline constexpr const char* kGitRepositoryKind = "GitRepository";

// The finalizer that keeps an object until its token-cache series are gone.
inline constexpr const char* kFinalizer = "finalizers.quarvel";

// The one update strategy.
inline constexpr const char* kUpdateStrategySetters = "Setters";

// Condition reasons.
inline constexpr const char* kInvalidPolicySelectorReason = "InvalidPolicySelector";
// Reasons are stored in status conditions, where other programs may match on them, so treat these
// strings as part of the API.
inline constexpr const char* kAccessDeniedReason = "AccessDenied";
inline constexpr const char* kInvalidSourceConfigReason = "InvalidSourceConfiguration";
inline constexpr const char* kSourceManagerFailedReason = "SourceManagerFailed";
inline constexpr const char* kFeatureGateDisabledReason = "FeatureGateDisabled";
inline constexpr const char* kGitOperationFailedReason = "GitOperationFailed";
inline constexpr const char* kInvalidUpdateStrategyReason = "InvalidUpdateStrategy";
inline constexpr const char* kUpdateFailedReason = "UpdateFailed";
inline constexpr const char* kRemovedTemplateFieldReason = "RemovedTemplateField";

// As in the other records here, Fields() pairs each JSON key with a member. A member left out of
// it is neither read nor written by the generic coding, though the defaulted operator== still
// compares it, so a new member needs an entry there too.
struct GitCheckoutSpec {
  GitRepositoryRef ref;
  static constexpr auto Fields() { return std::make_tuple(Required("ref", &GitCheckoutSpec::ref)); }
  bool operator==(const GitCheckoutSpec&) const = default;
};

struct CommitUser {
  std::string name;
  std::string email;
  static constexpr auto Fields() {
    return std::make_tuple(Optional("name", &CommitUser::name),
                           Required("email", &CommitUser::email));
  }
  bool operator==(const CommitUser&) const = default;
};

// The reference is a plain value, so a missing secretRef decodes to a default reference and not to
// an error.
struct SigningKey {
  LocalObjectReference secret_ref;
  static constexpr auto Fields() {
    return std::make_tuple(Optional("secretRef", &SigningKey::secret_ref));
  }
  bool operator==(const SigningKey&) const = default;
};

struct CommitSpec {
  CommitUser author;
  // Kept as an optional so that an absent signingKey can be told from one with an empty reference.
  std::optional<SigningKey> signing_key;
  std::string message_template;
  StringMap message_template_values;
  static constexpr auto Fields() {
    using T = CommitSpec;
    return std::make_tuple(Required("author", &T::author), Optional("signingKey", &T::signing_key),
                           Optional("messageTemplate", &T::message_template),
                           Optional("messageTemplateValues", &T::message_template_values));
  }
  bool operator==(const CommitSpec&) const = default;
};

// Branch and refspec are both optional, and decoding accepts either one, both or neither. An empty
// string stands for not set, which is what GitSpec::HasRefspec tests.
struct PushSpec {
  std::string branch;
  std::string refspec;
  StringMap options;
  static constexpr auto Fields() {
    using T = PushSpec;
    return std::make_tuple(Optional("branch", &T::branch), Optional("refspec", &T::refspec),
                           Optional("options", &T::options));
  }
  bool operator==(const PushSpec&) const = default;
};

// The commit part is a plain member because it is required; checkout and push are optionals, so
// that a missing section stays distinct from an empty one.
struct GitSpec {
  std::optional<GitCheckoutSpec> checkout;
  CommitSpec commit;
  std::optional<PushSpec> push;
  static constexpr auto Fields() {
    using T = GitSpec;
    return std::make_tuple(Optional("checkout", &T::checkout), Required("commit", &T::commit),
                           Optional("push", &T::push));
  }
  bool operator==(const GitSpec&) const = default;
  // Tests push first, so it is false and reads nothing further when there is no push section. With
  // branch main and no refspec it is false; with refs/heads/main:refs/heads/auto it is true.
  bool HasRefspec() const { return push && !push->refspec.empty(); }
};

// Any strategy text decodes; comparing it with kUpdateStrategySetters is left to the users of the
// record.
struct UpdateStrategy {
  std::string strategy;
  std::string path;
  static constexpr auto Fields() {
    return std::make_tuple(Optional("strategy", &UpdateStrategy::strategy),
                           Optional("path", &UpdateStrategy::path));
  }
  bool operator==(const UpdateStrategy&) const = default;
};

struct ImageUpdateAutomationSpec {
  CrossNamespaceSourceReference source_ref;
  std::optional<GitSpec> git;
  // The braces start it at zero; a duration without an initialiser would be indeterminate.
  Duration interval{};
  // A label selector in its API form; absent selects every policy.
  std::optional<Json> policy_selector;
  std::optional<UpdateStrategy> update;
  // False is also what a missing key decodes to, so encoding can leave suspend out when it is
  // false.
  bool suspend = false;
  static constexpr auto Fields() {
    using T = ImageUpdateAutomationSpec;
    return std::make_tuple(Required("sourceRef", &T::source_ref), Optional("git", &T::git),
                           Required("interval", &T::interval),
                           Optional("policySelector", &T::policy_selector),
                           Optional("update", &T::update), Optional("suspend", &T::suspend));
  }
  bool operator==(const ImageUpdateAutomationSpec&) const = default;
};

// An image reference as a policy publishes it.
struct ImageRef {
  std::string name;
  std::string tag;
  // Empty means that no digest is known; String() then ends with the tag, as in ghcr.io/app:1.2.3.
  std::string digest;
  static constexpr auto Fields() {
    return std::make_tuple(Required("name", &ImageRef::name), Required("tag", &ImageRef::tag),
                           Optional("digest", &ImageRef::digest));
  }
  bool operator==(const ImageRef&) const = default;
  // "name:tag", followed by "@digest" when a digest is set.
  std::string String() const;
};

// Policy name to the latest image it published.
using ObservedPolicies = std::map<std::string, ImageRef>;

// The times are optionals, since a zero time would read as a real moment. The strings and the
// generation use their empty or zero value for not yet set.
struct ImageUpdateAutomationStatus {
  std::optional<Time> last_automation_run_time;
  std::string last_push_commit;
  std::optional<Time> last_push_time;
  int64_t observed_generation = 0;
  std::vector<Condition> conditions;
  ObservedPolicies observed_policies;
  std::string observed_source_revision;
  std::string last_handled_reconcile_at;
  static constexpr auto Fields() {
    // observedPolicies (a map of records) is coded by the kind itself.
    using T = ImageUpdateAutomationStatus;
    return std::make_tuple(Optional("lastAutomationRunTime", &T::last_automation_run_time),
                           Optional("lastPushCommit", &T::last_push_commit),
                           Optional("lastPushTime", &T::last_push_time),
                           Optional("observedGeneration", &T::observed_generation),
                           Optional("conditions", &T::conditions),
                           Optional("observedSourceRevision", &T::observed_source_revision),
                           Optional("lastHandledReconcileAt", &T::last_handled_reconcile_at));
  }
  // Includes observed_policies although Fields() does not, so a change in the policy map alone
  // makes two statuses differ.
  bool operator==(const ImageUpdateAutomationStatus&) const = default;
};

}  // namespace pellock::api::v1
