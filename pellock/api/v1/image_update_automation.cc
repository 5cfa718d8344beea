/*
 * Adds to the generic coding of the kind what its field table leaves out: the map of observed
 * policies, written to and read from the status by hand. It also forms the text of an image
 * reference and registers the kind and its list with a scheme.
 */
#include "pellock/api/v1/image_update_automation.h"

#include <fmt/format.h>

namespace pellock::api::v1 {

using platform::core::Error;

std::string ImageRef::String() const {
  std::string s = name + ":" + tag;
  if (!digest.empty()) s += "@" + digest;
  return s;
}

Json ImageUpdateAutomation::ToJson() const {
  Json j = TypedKind::ToJson();
  if (!status.observed_policies.empty()) {
    Json policies = Json::object();
    for (const auto& [name, ref] : status.observed_policies) {
      policies[name] = platform::kube::types::EncodeRecord(ref);
    }
    j["status"]["observedPolicies"] = std::move(policies);
  }
  return j;
}

Error ImageUpdateAutomation::FromJson(const Json& j) {
  if (Error e = TypedKind::FromJson(j)) return e;
  auto status_it = j.find("status");
  if (status_it == j.end() || !status_it->is_object()) return {};
  auto it = status_it->find("observedPolicies");
  // A missing or null map counts as nothing observed; a value of another type is an error.
  if (it == status_it->end() || it->is_null()) return {};
  if (!it->is_object()) {
    return Error::New("status: observedPolicies: expected an object",
                      platform::core::ErrorKind::kInvalid);
  }
  for (auto p = it->begin(); p != it->end(); ++p) {
    auto ref = platform::kube::types::DecodeRecord<ImageRef>(*p);
    // The policy's key goes into the message, so that one bad entry can be found among many.
    // Entries decoded before it stay in the map.
    if (!ref.ok()) return Error::Wrapf(ref.error(), "status: observedPolicies: {}", p.key());
    status.observed_policies[p.key()] = std::move(*ref);
  }
  return {};
}

platform::kube::types::GroupVersionKind ImagePolicyKind() {
  return {kGroup, kVersion, kImagePolicyKind};
}

Error AddToScheme(platform::kube::types::Scheme& scheme) {
  if (Error e = scheme.AddKnownType<ImageUpdateAutomation>(ImageUpdateAutomation::KindOf())) {
    return e;
  }
  scheme.AddKnownListType({kGroup, kVersion, "ImageUpdateAutomationList"},
                          ImageUpdateAutomation::KindOf());
  return {};
}

}  // namespace pellock::api::v1
