// The image kinds as typed objects: accessors with their defaults and the
// registration with a scheme.
#pragma once

#include <memory>

#include "drisken/api/v1/types.h"
#include "pkg/runtime/conditions/getter.h"
#include "platform/kube/types/scheme.h"

namespace drisken::api::v1 {

using platform::kube::types::GroupVersionKind;
using platform::kube::types::Json;
using platform::kube::types::ObjectMeta;

GroupVersionKind ImageRepositoryKind();
GroupVersionKind ImagePolicyKind();

class ImageRepository : public pkg::runtime::conditions::Setter {
 public:
  static constexpr const char* kKind = kImageRepositoryKind;

  ObjectMeta metadata;
  ImageRepositorySpec spec;
  ImageRepositoryStatus status;

  GroupVersionKind GetGroupVersionKind() const override { return ImageRepositoryKind(); }
  const ObjectMeta& GetObjectMeta() const override { return metadata; }
  ObjectMeta& GetObjectMeta() override { return metadata; }
  Json ToJson() const override;
  platform::core::Error FromJson(const Json& j) override;
  std::unique_ptr<platform::kube::types::Object> DeepCopyObject() const override {
    return std::make_unique<ImageRepository>(*this);
  }
  std::vector<Condition> GetConditions() const override { return status.conditions; }
  void SetConditions(std::vector<Condition> c) override { status.conditions = std::move(c); }

  // spec.timeout when present (even zero), else the interval; at least 1 s.
  Duration GetTimeout() const;
  // spec.exclusionList, or a fresh list with the default pattern when empty.
  std::vector<std::string> GetExclusionList() const;
  // spec.provider, or "generic" when empty.
  std::string GetProvider() const;
  Duration GetRequeueAfter() const { return spec.interval; }
};

class ImagePolicy : public pkg::runtime::conditions::Setter {
 public:
  static constexpr const char* kKind = kImagePolicyKind;

  ObjectMeta metadata;
  ImagePolicySpec spec;
  ImagePolicyStatus status;

  GroupVersionKind GetGroupVersionKind() const override { return ImagePolicyKind(); }
  const ObjectMeta& GetObjectMeta() const override { return metadata; }
  ObjectMeta& GetObjectMeta() override { return metadata; }
  Json ToJson() const override;
  platform::core::Error FromJson(const Json& j) override;
  std::unique_ptr<platform::kube::types::Object> DeepCopyObject() const override {
    return std::make_unique<ImagePolicy>(*this);
  }
  std::vector<Condition> GetConditions() const override { return status.conditions; }
  void SetConditions(std::vector<Condition> c) override { status.conditions = std::move(c); }

  // spec.digestReflectionPolicy, or "Never" when empty.
  std::string GetDigestReflectionPolicy() const;
  // Zero unless the reflection policy is "Always"; then spec.interval when
  // present and non-zero, else ten minutes.
  Duration GetInterval() const;
};

// Registers ImagePolicy, ImageRepository and their lists with a scheme.
platform::core::Error AddToScheme(platform::kube::types::Scheme& scheme);

}  // namespace drisken::api::v1
