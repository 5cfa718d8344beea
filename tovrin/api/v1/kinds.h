// The source service's kinds and the read interface `Source` of the kinds
// that publish an artifact.
#pragma once

#include <memory>

#include "pkg/runtime/conditions/typed_kind.h"
#include "platform/kube/types/scheme.h"
#include "tovrin/api/v1/types.h"

namespace tovrin::api::v1 {

using platform::kube::types::GroupVersionKind;
using platform::kube::types::Json;
using platform::kube::types::ObjectMeta;

// A kind that publishes a downloadable artifact.
class Source : public pkg::runtime::conditions::Setter {
 public:
  // The published artifact, or null.
  virtual const Artifact* GetArtifact() const = 0;
  // How long to wait before the source is looked at again. Kind leaves this pure virtual because
  // the kinds differ: some return their interval unchanged, while others apply a fallback or a
  // fixed value.
  virtual Duration GetRequeueAfter() const = 0;
};

// The common shape of every kind: metadata, spec and status.
template <typename Derived, typename Spec, typename Status>
class Kind : public pkg::runtime::conditions::TypedKind<Derived, Spec, Status, Source> {
 public:
  // The v1:: qualifier is required: inside its own initialiser a plain kGroup would already mean
  // this member, not the namespace constant. The same holds for kVersion.
  static constexpr const char* kGroup = v1::kGroup;
  static constexpr const char* kVersion = v1::kVersion;

  // The pointer refers into this object's status and passes no ownership. It must not be used
  // after the object is destroyed or its artifact is cleared. The this-> is needed because status
  // comes from a base that depends on the template parameters.
  const Artifact* GetArtifact() const override {
    return this->status.artifact ? &*this->status.artifact : nullptr;
  }
};

// Passes itself as the Derived argument, so the shared templates can name the concrete type. The
// class is still incomplete at that point, so those templates can use its members, such as kKind,
// only in code instantiated later, like member function bodies.
class GitRepository : public Kind<GitRepository, GitRepositorySpec, GitRepositoryStatus> {
 public:
  // Register in kinds.cc reads this name to build the kind's identity and appends "List" for the
  // list kind, here "GitRepositoryList". A new kind passed to Register needs the same constant.
  static constexpr const char* kKind = "GitRepository";
  // The interval is passed on without a fallback, so a zero interval stays zero here, unlike in
  // HelmRepository.
  Duration GetRequeueAfter() const override { return spec.interval; }
  // spec.provider, or "generic".
  std::string GetProvider() const;
};

class OCIRepository : public Kind<OCIRepository, OCIRepositorySpec, OCIRepositoryStatus> {
 public:
  static constexpr const char* kKind = "OCIRepository";
  Duration GetRequeueAfter() const override { return spec.interval; }
  // Gives an empty string when there is no layer selector and also when the selector's media type
  // is empty, so the result alone does not tell the two cases apart.
  std::string GetLayerMediaType() const;
  // The layer operation, "extract" unless set.
  std::string GetLayerOperation() const;
};

class Bucket : public Kind<Bucket, BucketSpec, BucketStatus> {
 public:
  static constexpr const char* kKind = "Bucket";
  Duration GetRequeueAfter() const override { return spec.interval; }
};

class HelmChart : public Kind<HelmChart, HelmChartSpec, HelmChartStatus> {
 public:
  static constexpr const char* kKind = "HelmChart";
  Duration GetRequeueAfter() const override { return spec.interval; }
  // Returns a reference to the list inside spec, not a copy. It is valid only while this chart
  // lives, and later changes to spec.values_files show through it.
  const std::vector<std::string>& GetValuesFiles() const { return spec.values_files; }
};

// The interval and the time-out are optional in this spec, so both getters supply a default
// instead of returning the field directly.
class HelmRepository : public Kind<HelmRepository, HelmRepositorySpec, HelmRepositoryStatus> {
 public:
  static constexpr const char* kKind = "HelmRepository";
  // The interval, or 60 s when it is zero.
  Duration GetRequeueAfter() const override;
  // The time-out, or 60 s when absent.
  Duration GetTimeout() const;
};

class ExternalArtifact
    : public Kind<ExternalArtifact, ExternalArtifactSpec, ExternalArtifactStatus> {
 public:
  static constexpr const char* kKind = "ExternalArtifact";
  // Takes nothing from the spec: the wait is a fixed 60 s for every object of this kind.
  Duration GetRequeueAfter() const override { return std::chrono::seconds(60); }
};

// Registers the six kinds and their lists with a scheme.
platform::core::Error AddToScheme(platform::kube::types::Scheme& scheme);

}  // namespace tovrin::api::v1

// The kinds' codecs are compiled once, in kinds.cc: naming a kind elsewhere
// does not instantiate them again.
extern template class pkg::runtime::conditions::TypedKind<
    tovrin::api::v1::GitRepository, tovrin::api::v1::GitRepositorySpec,
    tovrin::api::v1::GitRepositoryStatus, tovrin::api::v1::Source>;
// Kind needs its own declaration beside TypedKind's because an explicit instantiation of a class
// template does not cover the members of its base class.
extern template class tovrin::api::v1::Kind<tovrin::api::v1::GitRepository,
                                            tovrin::api::v1::GitRepositorySpec,
                                            tovrin::api::v1::GitRepositoryStatus>;
extern template class pkg::runtime::conditions::TypedKind<
    tovrin::api::v1::OCIRepository, tovrin::api::v1::OCIRepositorySpec,
    tovrin::api::v1::OCIRepositoryStatus, tovrin::api::v1::Source>;
extern template class tovrin::api::v1::Kind<tovrin::api::v1::OCIRepository,
                                            tovrin::api::v1::OCIRepositorySpec,
                                            tovrin::api::v1::OCIRepositoryStatus>;
extern template class pkg::runtime::conditions::TypedKind<
    tovrin::api::v1::Bucket, tovrin::api::v1::BucketSpec, tovrin::api::v1::BucketStatus,
    tovrin::api::v1::Source>;
extern template class tovrin::api::v1::Kind<tovrin::api::v1::Bucket, tovrin::api::v1::BucketSpec,
                                            tovrin::api::v1::BucketStatus>;
extern template class pkg::runtime::conditions::TypedKind<
    tovrin::api::v1::HelmChart, tovrin::api::v1::HelmChartSpec, tovrin::api::v1::HelmChartStatus,
    tovrin::api::v1::Source>;
extern template class tovrin::api::v1::Kind<
    tovrin::api::v1::HelmChart, tovrin::api::v1::HelmChartSpec, tovrin::api::v1::HelmChartStatus>;
extern template class pkg::runtime::conditions::TypedKind<
    tovrin::api::v1::HelmRepository, tovrin::api::v1::HelmRepositorySpec,
    tovrin::api::v1::HelmRepositoryStatus, tovrin::api::v1::Source>;
extern template class tovrin::api::v1::Kind<tovrin::api::v1::HelmRepository,
                                            tovrin::api::v1::HelmRepositorySpec,
                                            tovrin::api::v1::HelmRepositoryStatus>;
extern template class pkg::runtime::conditions::TypedKind<
    tovrin::api::v1::ExternalArtifact, tovrin::api::v1::ExternalArtifactSpec,
    tovrin::api::v1::ExternalArtifactStatus, tovrin::api::v1::Source>;
// A further kind needs the same pair of declarations here, the matching pair of definitions in
// kinds.cc, and an entry in the list in AddToScheme. An extern declaration without its definition
// can compile and then fail at link time with undefined symbols.
extern template class tovrin::api::v1::Kind<tovrin::api::v1::ExternalArtifact,
                                            tovrin::api::v1::ExternalArtifactSpec,
                                            tovrin::api::v1::ExternalArtifactStatus>;
