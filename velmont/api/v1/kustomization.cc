/*
 * Converts a Kustomization to and from JSON, fills in values for unset spec fields and registers
 * the kind with a scheme. The record codec handles the fields of spec and status, while the code
 * here places those sections and labels their errors. Defaults are worked out on each call and not
 * stored, so encoding does not write them into the spec.
 */
#include "velmont/api/v1/kustomization.h"

#include <fmt/format.h>

namespace velmont::api::v1 {

using platform::core::Error;
using platform::kube::types::DecodeRecord;
using platform::kube::types::EncodeRecord;

namespace {
constexpr Duration kMinTimeout = std::chrono::seconds(30);
}

GroupVersionKind KustomizationKind() { return {kGroup, kVersion, kKustomizationKind}; }

Json Kustomization::ToJson() const {
  Json j = platform::kube::types::ObjectHeaderJson(GetGroupVersionKind(), metadata);
  Json s = EncodeRecord(spec);
  if (!s.empty()) j["spec"] = std::move(s);
  Json st = EncodeRecord(status);
  if (!st.empty()) j["status"] = std::move(st);
  return j;
}

Error Kustomization::FromJson(const Json& j) {
  // Decoding into a fresh object means a failure leaves this one unchanged, and a success keeps
  // nothing of its old content.
  Kustomization fresh;
  if (Error e = platform::kube::types::ReadObjectMeta(j, &fresh.metadata)) return e;
  if (auto it = j.find("spec"); it != j.end() && !it->is_null()) {
    if (Error e = DecodeRecord(*it, &fresh.spec)) return Error::Wrap(e, "spec");
  }
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    if (Error e = DecodeRecord(*it, &fresh.status)) return Error::Wrap(e, "status");
  }
  *this = std::move(fresh);
  return {};
}

Duration Kustomization::GetTimeout() const {
  // An interval of 40 s leaves 10 s, which the next line raises to 30 s; an explicit 5 s is raised
  // too.
  Duration t = spec.timeout ? *spec.timeout : spec.interval - kMinTimeout;
  return t < kMinTimeout ? kMinTimeout : t;
}

Duration Kustomization::GetRetryInterval() const {
  return spec.retry_interval ? *spec.retry_interval : spec.interval;
}

std::string Kustomization::GetDeletionPolicy() const {
  return spec.deletion_policy.empty() ? kDeletionPolicyMirrorPrune : spec.deletion_policy;
}

std::vector<NamespacedObjectReference> Kustomization::GetDependsOn() const {
  std::vector<NamespacedObjectReference> out;
  out.reserve(spec.depends_on.size());
  // Only name and namespace are carried over; the ready expression stays in the spec.
  for (const auto& d : spec.depends_on) out.push_back({d.name, d.namespace_});
  return out;
}

const std::vector<std::string>& AllMetrics() {
  static const std::vector<std::string> kAll = {"fetch_kubeconfig", "decrypt_with_aws",
                                                "decrypt_with_azure", "decrypt_with_gcp"};
  return kAll;
}

Error AddToScheme(platform::kube::types::Scheme& scheme) {
  if (Error e = scheme.AddKnownType<Kustomization>(KustomizationKind())) return e;
  scheme.AddKnownListType({kGroup, kVersion, "KustomizationList"}, KustomizationKind());
  return {};
}

}  // namespace velmont::api::v1
