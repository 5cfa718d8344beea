/*
 * Converts the two image kinds to JSON and back and supplies their defaults. Both kinds share one
 * pair of templates, which treat header and metadata apart and leave spec and status to the
 * records' Fields(). Decoding does not store the getters' defaults, so an object still shows what
 * was left out, and code that needs the effective value must call the getter.
 */
#include "drisken/api/v1/image.h"

namespace drisken::api::v1 {

using platform::core::Error;
using platform::kube::types::DecodeRecord;
using platform::kube::types::EncodeRecord;

namespace {

constexpr Duration kMinTimeout = std::chrono::seconds(1);
constexpr Duration kDefaultPolicyInterval = std::chrono::minutes(10);

// An empty section is dropped. The spec of a policy is not, because its Required fields are
// written even when unset.
template <typename Spec, typename Status>
Json Encode(const GroupVersionKind& gvk, const ObjectMeta& metadata, const Spec& spec,
            const Status& status) {
  Json j = platform::kube::types::ObjectHeaderJson(gvk, metadata);
  Json s = EncodeRecord(spec);
  if (!s.empty()) j["spec"] = std::move(s);
  Json st = EncodeRecord(status);
  if (!st.empty()) j["status"] = std::move(st);
  return j;
}

// Fills a fresh object and moves it out only after every part decoded, so a failure leaves *out
// unchanged and a success keeps nothing of its old value.
template <typename Kind>
Error Decode(const Json& j, Kind* out) {
  Kind fresh;
  if (Error e = platform::kube::types::ReadObjectMeta(j, &fresh.metadata)) return e;
  // A missing or null section keeps its defaults and is no error.
  if (auto it = j.find("spec"); it != j.end() && !it->is_null()) {
    if (Error e = DecodeRecord(*it, &fresh.spec)) return Error::Wrap(e, "spec");
  }
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    if (Error e = DecodeRecord(*it, &fresh.status)) return Error::Wrap(e, "status");
  }
  *out = std::move(fresh);
  return {};
}

}  // namespace

GroupVersionKind ImageRepositoryKind() { return {kGroup, kVersion, kImageRepositoryKind}; }
GroupVersionKind ImagePolicyKind() { return {kGroup, kVersion, kImagePolicyKind}; }

std::string ImageRef::String() const {
  std::string s = name + ":" + tag;
  if (!digest.empty()) s += "@" + digest;
  return s;
}

Json ImageRepository::ToJson() const {
  return Encode(GetGroupVersionKind(), metadata, spec, status);
}
Error ImageRepository::FromJson(const Json& j) { return Decode(j, this); }

Duration ImageRepository::GetTimeout() const {
  // A present zero does not fall back: interval 5m with timeout 0s gives 1s, not 5m.
  Duration t = spec.timeout ? *spec.timeout : spec.interval;
  return t < kMinTimeout ? kMinTimeout : t;
}

std::vector<std::string> ImageRepository::GetExclusionList() const {
  if (!spec.exclusion_list.empty()) return spec.exclusion_list;
  return {kDefaultExclusionPattern};
}

std::string ImageRepository::GetProvider() const {
  return spec.provider.empty() ? "generic" : spec.provider;
}

Json ImagePolicy::ToJson() const { return Encode(GetGroupVersionKind(), metadata, spec, status); }
Error ImagePolicy::FromJson(const Json& j) { return Decode(j, this); }

std::string ImagePolicy::GetDigestReflectionPolicy() const {
  return spec.digest_reflection_policy.empty() ? kReflectNever : spec.digest_reflection_policy;
}

Duration ImagePolicy::GetInterval() const {
  if (GetDigestReflectionPolicy() != kReflectAlways) return Duration::zero();
  // Here a present zero does count as unset, unlike in GetTimeout.
  if (spec.interval && spec.interval->count() != 0) return *spec.interval;
  return kDefaultPolicyInterval;
}

Error AddToScheme(platform::kube::types::Scheme& scheme) {
  // An error returns at once, and kinds added before it are not taken out again.
  if (Error e = scheme.AddKnownType<ImagePolicy>(ImagePolicyKind())) return e;
  scheme.AddKnownListType({kGroup, kVersion, "ImagePolicyList"}, ImagePolicyKind());
  if (Error e = scheme.AddKnownType<ImageRepository>(ImageRepositoryKind())) return e;
  scheme.AddKnownListType({kGroup, kVersion, "ImageRepositoryList"}, ImageRepositoryKind());
  return {};
}

}  // namespace drisken::api::v1
