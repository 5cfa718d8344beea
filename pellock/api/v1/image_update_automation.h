// The ImageUpdateAutomation kind: write the latest images of a namespace's
// ImagePolicy objects into a git repository, commit and push.
#pragma once

#include "pellock/api/v1/types.h"
#include "pkg/runtime/conditions/typed_kind.h"
#include "platform/kube/types/scheme.h"

namespace pellock::api::v1 {

class ImageUpdateAutomation
    : public pkg::runtime::conditions::TypedKind<ImageUpdateAutomation, ImageUpdateAutomationSpec,
                                                 ImageUpdateAutomationStatus> {
 public:
  static constexpr const char* kGroup = v1::kGroup;
  static constexpr const char* kVersion = v1::kVersion;
  static constexpr const char* kKind = kImageUpdateAutomationKind;

  Json ToJson() const override;
  platform::core::Error FromJson(const Json& j) override;
  std::unique_ptr<platform::kube::types::Object> DeepCopyObject() const override {
    return std::make_unique<ImageUpdateAutomation>(*this);
  }
  Duration GetRequeueAfter() const { return spec.interval; }
};

// The ImagePolicy kind's identity (read here, written by the image scanner).
platform::kube::types::GroupVersionKind ImagePolicyKind();

// Registers ImageUpdateAutomation and ImageUpdateAutomationList with a scheme.
platform::core::Error AddToScheme(platform::kube::types::Scheme& scheme);

}  // namespace pellock::api::v1
