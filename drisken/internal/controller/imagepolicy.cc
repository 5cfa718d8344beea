// The ImagePolicy reconciler: find the referenced repository, pick the
// latest of its stored tags by the policy's rule, optionally resolve the
// tag's digest, and publish the result in status.latestRef.
#include <fmt/format.h>

#include "drisken/internal/controller/reconciler.h"
#include "drisken/internal/policy/policy.h"
#include "drisken/internal/registry/image.h"
#include "pkg/auth/settings.h"
#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/progress/progress.h"
#include "pkg/runtime/reconcile/reconciler.h"

namespace drisken::controller {

namespace conditions = pkg::runtime::conditions;
namespace progress = pkg::runtime::progress;
namespace v1 = drisken::api::v1;
using platform::core::ErrorKind;

namespace {

const std::vector<std::string> kOwnedConditions = {conditions::kReady, conditions::kReconciling,
                                                   conditions::kStalled};

// The error kinds of a pass, told apart by their detail.
struct AccessDenied : platform::core::ErrorDetail {};
struct InvalidPolicy : platform::core::ErrorDetail {};

// Keeps the cause's text as the message and adds a detail, so reconcile can choose a reason by
// type without parsing words.
Error AccessDeniedError(const Error& cause) {
  return Error::Wrapping(cause.text(), cause, std::make_shared<AccessDenied>());
}
Error InvalidPolicyError(const Error& cause) {
  return Error::Wrapping(cause.text(), cause, std::make_shared<InvalidPolicy>());
}
// One shared value built on first use; applyPolicy returns it and reconcile tests for it with Is.
const Error& ErrNoTagsInDatabase() {
  static const Error kErr = Error::New("no tags in database");
  return kErr;
}

}  // namespace

// Needs status.latest_ref to be set, since it is dereferenced without a test. In reconcile that
// holds because updateImageRefs has succeeded by then.
std::string composeImagePolicyReadyMessage(const v1::ImagePolicy& policy) {
  const auto& latest = *policy.status.latest_ref;
  std::string msg = fmt::format("Latest image tag for {} resolved to {}", latest.name, latest.tag);
  if (!latest.digest.empty()) msg += fmt::format(" with digest {}", latest.digest);
  const auto& prev = policy.status.observed_previous_ref;
  if (prev && *prev != latest) {
    msg += fmt::format(" (previously {}:{}", prev->name, prev->tag);
    if (!prev->digest.empty()) msg += "@" + prev->digest;
    msg += ")";
  }
  return msg;
}

Result<ReconcileResult> ImagePolicyReconciler::Reconcile(const Context& ctx, const Request& req) {
  return RunPass<v1::ImagePolicy>(
      ctx, req, shared, kOwnedConditions,
      [&](Pass<v1::ImagePolicy>& pass) { return reconcile(ctx, pass); });
}

// Runs repository lookup, tag choice and digest lookup in that order, as the later steps need the
// earlier results. The exits go through finish, so the conditions are settled and the event is
// sent once per pass.
Result<ReconcileResult> ImagePolicyReconciler::reconcile(const Context& ctx,
                                                         Pass<v1::ImagePolicy>& pass) {
  v1::ImagePolicy& obj = pass.obj;
  const v1::ImagePolicy old = obj;
  const Duration interval = obj.GetInterval();
  std::string ready_msg;

  // ready_msg is captured by reference and is still empty on the early exits. Success needs a
  // result that comes back after exactly the interval: with 10 minutes set, the final return
  // qualifies and an empty result does not.
  auto finish = [&](Result<ReconcileResult> r) -> Result<ReconcileResult> {
    auto success = [interval](const ReconcileResult& rr, const Error& e) {
      return !e && !rr.requeue && rr.requeue_after == interval;
    };
    return finishPass(shared, obj, old, std::move(r), success, ready_msg, ready_msg);
  };
  auto stall = [&](const std::string& reason, const std::string& message) {
    conditions::MarkStalled(&obj, reason, "{}", message);
    return finish(ReconcileResult{});
  };
  // Marks the condition without ending the pass; callers still choose whether to finish with an
  // error or an empty result.
  auto not_ready = [&](const std::string& reason, const std::string& message) {
    conditions::MarkFalse(&obj, conditions::kReady, reason, "{}", message);
  };

  // A tag can be moved to another digest while the tag list stays the same, so it takes a timed
  // pass to notice; without an interval the digest could go stale.
  if (obj.GetDigestReflectionPolicy() == v1::kReflectAlways && !obj.spec.interval) {
    return stall(v1::kIntervalNotConfiguredReason,
                 "spec.interval must be set when spec.digestReflectionPolicy is set to 'Always'");
  }
  progress::ProgressiveStatus(false, &obj, conditions::kProgressingReason,
                              "reconciliation in progress");
  if (obj.metadata.generation != obj.status.observed_generation) {
    progress::ProgressiveStatus(false, &obj, conditions::kProgressingReason,
                                "processing object: new generation {} -> {}",
                                obj.status.observed_generation, obj.metadata.generation);
    // Written before the lookups, so the new generation shows as in progress while the registry
    // may still be working.
    if (Error e = pass.patcher.Patch(
            ctx, obj,
            progress::AddPatchOptions(&obj, {}, kOwnedConditions, shared.ControllerName))) {
      return finish(e);
    }
  }

  auto repo = getImageRepository(ctx, obj);
  if (!repo.ok()) {
    Error wrapped = Error::Wrap(repo.error(), "failed to get the referred ImageRepository");
    const char* reason = repo.error().Is(ErrorKind::kNotFound) ? v1::kDependencyNotReadyReason
                         : repo.error().Find<AccessDenied>() != nullptr ? v1::kAccessDeniedReason
                                                                        : "Failure";
    not_ready(reason, wrapped.text());
    return finish(wrapped);
  }
  if (auto ref = registry::ParseImageReference(repo->spec.image, repo->spec.insecure); !ref.ok()) {
    return stall(v1::kImageURLInvalidReason, ref.error().text());
  }
  // fetchDigest asks for credentials on the repository's behalf, so its service account is held to
  // the same feature gate as a scan.
  if (repo->spec.provider != "generic" && !repo->spec.service_account_name.empty() &&
      !pkg::auth::IsObjectLevelWorkloadIdentityEnabled()) {
    return stall(v1::kFeatureGateDisabledReason,
                 fmt::format("to use spec.serviceAccountName in the ImageRepository for provider "
                             "authentication please enable the {} feature gate in the controller",
                             pkg::auth::kFeatureGateObjectLevelWorkloadIdentity));
  }

  auto latest = applyPolicy(obj, *repo);
  if (!latest.ok()) {
    if (latest.error().Find<InvalidPolicy>() != nullptr) {
      return stall(v1::kInvalidPolicyReason, latest.error().text());
    }
    // Finishes without an error because a retry here could not fill the list; the repository's
    // scan has to store tags first.
    if (latest.error().Is(ErrNoTagsInDatabase())) {
      not_ready(v1::kDependencyNotReadyReason, latest.error().text());
      return finish(ReconcileResult{});
    }
    not_ready("Failure", latest.error().text());
    return finish(latest.error());
  }
  if (Error e = updateImageRefs(ctx, *repo, obj, *latest)) return finish(e);

  // Has to follow updateImageRefs, which sets both references that the message reads.
  ready_msg = composeImagePolicyReadyMessage(obj);
  conditions::Delete(&obj, conditions::kReady);
  return finish(ReconcileResult{.requeue_after = interval});
}

Result<v1::ImageRepository> ImagePolicyReconciler::getImageRepository(
    const Context& ctx, const v1::ImagePolicy& policy) {
  const auto& ref = policy.spec.image_repository_ref;
  const std::string ns = ref.namespace_.empty() ? policy.metadata.namespace_ : ref.namespace_;
  // Checked before the read, so a blocked reference gives the same answer whether or not the
  // repository exists.
  if (ACLOptions.NoCrossNamespaceRefs && ns != policy.metadata.namespace_) {
    return AccessDeniedError(
        Error::Format("cannot access '{}/{}', cross-namespace references have been blocked",
                      v1::kImageRepositoryKind, ns + "/" + ref.name));
  }
  auto repo = pkg::runtime::reconcile::Get<v1::ImageRepository>(
      ctx, *shared.Client, *shared.Scheme, v1::ImageRepositoryKind(), ns, ref.name);
  if (!repo.ok()) {
    if (repo.error().Is(ErrorKind::kNotFound)) {
      return Error::Wrapf(repo.error(), "referenced {} does not exist", v1::kImageRepositoryKind);
    }
    return repo.error();
  }
  pkg::runtime::acl::Authorization auth(*shared.APIReader);
  const auto* access_from = repo->spec.access_from ? &*repo->spec.access_from : nullptr;
  if (Error e = auth.HasAccessToRef(ctx, policy.metadata.namespace_, ns, ref.name, access_from)) {
    // A refusal gets the AccessDenied detail; a failure of the check itself passes through without
    // it.
    if (pkg::runtime::acl::IsAccessDenied(e)) {
      return AccessDeniedError(Error::Wrap(e, "access denied"));
    }
    return e;
  }
  return repo;
}

Result<std::string> ImagePolicyReconciler::applyPolicy(const v1::ImagePolicy& policy,
                                                       const v1::ImageRepository& repo) {
  // The rule is built before the database is read, so an invalid policy is reported even when no
  // tags are stored.
  auto policer = policy::PolicerFromSpec(policy.spec.policy);
  if (!policer.ok()) return InvalidPolicyError(Error::Wrap(policer.error(), "invalid policy"));
  // Keyed by the canonical name, under which scan stored the list, and not by spec.image.
  auto tags = Database->SharedTags(repo.status.canonical_image_name);
  if (!tags.ok()) return Error::Wrap(tags.error(), "failed to read tags from database");
  if ((*tags)->empty()) return ErrNoTagsInDatabase();
  if (!policy.spec.filter_tags) {
    // Semver rules take the versions memoised for this list, so policies over one repository do
    // not parse the same tags again.
    if (const auto* semver = dynamic_cast<const policy::SemVer*>(policer->get())) {
      return semver->Latest(**tags, *LastList->Versions(*tags));
    }
    return (*policer)->Latest(**tags);
  }

  auto filtered =
      LastList->Filtered(*tags, policy.spec.filter_tags->pattern, policy.spec.filter_tags->extract);
  if (!filtered.ok()) {
    return InvalidPolicyError(Error::Wrap(filtered.error(), "failed to filter tags"));
  }
  // The rule ranks the filtered items, which extract may have rewritten. If main-12 became 12,
  // Latest returns 12 and GetOriginalTag turns it back into main-12.
  auto latest = (*policer)->Latest((*filtered)->items);
  if (!latest.ok()) return latest.error();
  return (*filtered)->filter->GetOriginalTag(*latest);
}

Error ImagePolicyReconciler::updateImageRefs(const Context& ctx, const v1::ImageRepository& repo,
                                             v1::ImagePolicy& policy, const std::string& latest) {
  v1::ImageRef ref{repo.spec.image, latest, ""};
  const std::string reflect = policy.GetDigestReflectionPolicy();
  // A reference into the status, not a copy, so it changes once latest_ref is assigned below.
  const auto& current = policy.status.latest_ref;
  bool fetch = reflect == v1::kReflectAlways;
  // Reuses the digest while name and tag stay the same: 1.2.4 with sha256:cd stays as it is when
  // 1.2.4 is chosen again, and 1.2.5 triggers a fetch, as does an empty digest. With neither
  // reflection policy, ref keeps an empty digest.
  if (reflect == v1::kReflectIfNotPresent) {
    if (current && current->name == ref.name && current->tag == ref.tag &&
        !current->digest.empty()) {
      ref.digest = current->digest;
    } else {
      fetch = true;
    }
  }
  if (fetch) {
    auto digest = fetchDigest(ctx, repo, policy, latest);
    // Returns before the status is touched, so the last published reference survives a registry
    // failure.
    if (!digest.ok()) {
      return Error::Wrapf(digest.error(), "failed fetching digest of {}", ref.String());
    }
    ref.digest = *digest;
  }
  // An unchanged reference leaves the previous one alone, so the message goes on naming it. The
  // old value must be saved first, as the second assignment overwrites what current refers to.
  if (!current || *current != ref) {
    policy.status.observed_previous_ref = current;
    policy.status.latest_ref = ref;
  }
  return {};
}

Result<std::string> ImagePolicyReconciler::fetchDigest(const Context& parent,
                                                       const v1::ImageRepository& repo,
                                                       const v1::ImagePolicy& policy,
                                                       const std::string& tag) {
  // The repository's insecure flag applies here too: a registry scanned
  // over plain HTTP is asked for digests the same way.
  const std::string text = repo.spec.image + ":" + tag;
  auto ref = platform::oci::ParseReference(text, {.insecure = repo.spec.insecure});
  if (!ref.ok()) return Error::Wrapf(ref.error(), "failed parsing reference \"{}\"", text);
  // The repository is passed as the source of the settings, but the policy is named as the
  // requester, with the operation name that RunPass also uses to drop cached token events on
  // deletion.
  auto options = shared.AuthOptionsGetter->GetOptions(
      parent, repo,
      {v1::kImagePolicyKind, policy.metadata.name, policy.metadata.namespace_, "reconcile"});
  if (!options.ok()) {
    return Error::Wrap(options.error(), "failed to configure authentication options");
  }
  // Bounded by the repository's time limit, like its scans.
  auto [ctx, cancel] = Context::WithTimeout(parent, repo.GetTimeout());
  platform::oci::Client client(*options);
  auto digest = client.ManifestDigest(ctx, *ref);
  if (!digest.ok()) {
    return Error::Wrapf(digest.error(), "failed fetching descriptor for \"{}\"", text);
  }
  return *digest;
}

}  // namespace drisken::controller
