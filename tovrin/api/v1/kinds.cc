/*
 * Resolves the defaults of the source kinds and makes the kinds known to a scheme. The getters
 * work on the decoded spec at read time and leave it unchanged, so a caller that reads a field
 * directly misses the fallback. AddToScheme runs one Register instantiation per kind, each adding
 * the object kind and then its list kind. The explicit instantiations at the end emit the template
 * code that kinds.h declares extern.
 */
#include "tovrin/api/v1/kinds.h"

namespace tovrin::api::v1 {

// The match is exact and case-sensitive, so a differently cased mode counts as invalid.
bool ValidGitVerificationMode(std::string_view mode) {
  return mode == kModeHEAD || mode == kModeTag || mode == kModeTagAndHEAD;
}

// An unrecognised mode is not reported; it resolves to kModeHEAD. VerifyHEAD and VerifyTag both go
// through here, so at least one of them is true whatever the field holds.
std::string GitRepositoryVerification::GetMode() const {
  return ValidGitVerificationMode(mode) ? mode : kModeHEAD;
}

bool GitRepositoryVerification::VerifyHEAD() const {
  std::string m = GetMode();
  return m == kModeHEAD || m == kModeTagAndHEAD;
}

bool GitRepositoryVerification::VerifyTag() const {
  std::string m = GetMode();
  return m == kModeTag || m == kModeTagAndHEAD;
}

std::string GitRepository::GetProvider() const {
  return spec.provider.empty() ? "generic" : spec.provider;
}

std::string OCIRepository::GetLayerMediaType() const {
  return spec.layer_selector ? spec.layer_selector->media_type : "";
}

std::string OCIRepository::GetLayerOperation() const {
  // A selector with an empty operation is treated like no selector: both give "extract".
  if (spec.layer_selector && !spec.layer_selector->operation.empty()) {
    return spec.layer_selector->operation;
  }
  return "extract";
}

Duration HelmRepository::GetRequeueAfter() const {
  // An absent interval and a zero one both give 60 s; an interval of 300 s is returned as it is.
  if (!spec.interval || spec.interval->count() == 0) return std::chrono::seconds(60);
  return *spec.interval;
}

Duration HelmRepository::GetTimeout() const {
  // Only an absent value is replaced here: a time-out explicitly set to zero comes back as zero,
  // unlike the interval above.
  return spec.timeout ? *spec.timeout : Duration(std::chrono::seconds(60));
}

namespace {

template <typename T>
platform::core::Error Register(platform::kube::types::Scheme& scheme) {
  GroupVersionKind gvk{kGroup, kVersion, T::kKind};
  if (auto e = scheme.AddKnownType<T>(gvk)) return e;
  // Pairs the list kind with its item kind, such as "BucketList" with "Bucket". The std::string is
  // needed because two C strings cannot be joined with +.
  scheme.AddKnownListType({kGroup, kVersion, std::string(T::kKind) + "List"}, gvk);
  return {};
}

}  // namespace

platform::core::Error AddToScheme(platform::kube::types::Scheme& scheme) {
  for (auto reg : {Register<Bucket>, Register<ExternalArtifact>, Register<GitRepository>,
                   Register<HelmChart>, Register<HelmRepository>, Register<OCIRepository>}) {
    // The first error ends the loop; kinds registered before it are not removed here.
    if (auto e = reg(scheme)) return e;
  }
  return {};
}

}  // namespace tovrin::api::v1

// These stand outside the namespace because an explicit instantiation must sit in a namespace
// enclosing its template, and TypedKind belongs to another one.
template class pkg::runtime::conditions::TypedKind<
    tovrin::api::v1::GitRepository, tovrin::api::v1::GitRepositorySpec,
    tovrin::api::v1::GitRepositoryStatus, tovrin::api::v1::Source>;
template class tovrin::api::v1::Kind<tovrin::api::v1::GitRepository,
                                     tovrin::api::v1::GitRepositorySpec,
                                     tovrin::api::v1::GitRepositoryStatus>;
template class pkg::runtime::conditions::TypedKind<
    tovrin::api::v1::OCIRepository, tovrin::api::v1::OCIRepositorySpec,
    tovrin::api::v1::OCIRepositoryStatus, tovrin::api::v1::Source>;
template class tovrin::api::v1::Kind<tovrin::api::v1::OCIRepository,
                                     tovrin::api::v1::OCIRepositorySpec,
                                     tovrin::api::v1::OCIRepositoryStatus>;
template class pkg::runtime::conditions::TypedKind<
    tovrin::api::v1::Bucket, tovrin::api::v1::BucketSpec, tovrin::api::v1::BucketStatus,
    tovrin::api::v1::Source>;
template class tovrin::api::v1::Kind<tovrin::api::v1::Bucket, tovrin::api::v1::BucketSpec,
                                     tovrin::api::v1::BucketStatus>;
template class pkg::runtime::conditions::TypedKind<
    tovrin::api::v1::HelmChart, tovrin::api::v1::HelmChartSpec, tovrin::api::v1::HelmChartStatus,
    tovrin::api::v1::Source>;
template class tovrin::api::v1::Kind<tovrin::api::v1::HelmChart, tovrin::api::v1::HelmChartSpec,
                                     tovrin::api::v1::HelmChartStatus>;
template class pkg::runtime::conditions::TypedKind<
    tovrin::api::v1::HelmRepository, tovrin::api::v1::HelmRepositorySpec,
    tovrin::api::v1::HelmRepositoryStatus, tovrin::api::v1::Source>;
template class tovrin::api::v1::Kind<tovrin::api::v1::HelmRepository,
                                     tovrin::api::v1::HelmRepositorySpec,
                                     tovrin::api::v1::HelmRepositoryStatus>;
template class pkg::runtime::conditions::TypedKind<
    tovrin::api::v1::ExternalArtifact, tovrin::api::v1::ExternalArtifactSpec,
    tovrin::api::v1::ExternalArtifactStatus, tovrin::api::v1::Source>;
template class tovrin::api::v1::Kind<tovrin::api::v1::ExternalArtifact,
                                     tovrin::api::v1::ExternalArtifactSpec,
                                     tovrin::api::v1::ExternalArtifactStatus>;
