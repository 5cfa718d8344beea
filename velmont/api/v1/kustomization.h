// The Kustomization kind: build one directory of a source artifact with
// kustomize and keep the result applied to a cluster.
#pragma once

#include <memory>

#include "pkg/runtime/conditions/getter.h"
#include "platform/kube/types/scheme.h"
#include "velmont/api/v1/types.h"

namespace velmont::api::v1 {

using pkg::apis::meta::NamespacedObjectReference;
using platform::kube::types::GroupVersionKind;
using platform::kube::types::Json;
using platform::kube::types::ObjectMeta;

// The Kustomization kind's identity.
GroupVersionKind KustomizationKind();

class Kustomization : public pkg::runtime::conditions::Setter {
 public:
  static constexpr const char* kKind = kKustomizationKind;

  ObjectMeta metadata;
  KustomizationSpec spec;
  KustomizationStatus status;

  GroupVersionKind GetGroupVersionKind() const override { return KustomizationKind(); }
  const ObjectMeta& GetObjectMeta() const override { return metadata; }
  ObjectMeta& GetObjectMeta() override { return metadata; }
  Json ToJson() const override;
  platform::core::Error FromJson(const Json& j) override;
  std::unique_ptr<platform::kube::types::Object> DeepCopyObject() const override {
    return std::make_unique<Kustomization>(*this);
  }
  std::vector<Condition> GetConditions() const override { return status.conditions; }
  void SetConditions(std::vector<Condition> c) override { status.conditions = std::move(c); }

  // spec.timeout, else the interval less 30 s; never below 30 s.
  Duration GetTimeout() const;
  // spec.retryInterval, else the interval.
  Duration GetRetryInterval() const;
  Duration GetRequeueAfter() const { return spec.interval; }
  // spec.deletionPolicy, else "MirrorPrune".
  std::string GetDeletionPolicy() const;
  // The dependencies as written: an empty namespace stays empty.
  std::vector<NamespacedObjectReference> GetDependsOn() const;
};

// The token-cache operations recorded per Kustomization, in order.
const std::vector<std::string>& AllMetrics();

// Registers Kustomization and KustomizationList with a scheme.
platform::core::Error AddToScheme(platform::kube::types::Scheme& scheme);

}  // namespace velmont::api::v1
