// The example's kind: a Mirror publishes its spec.data as a ConfigMap of
// the same name in its namespace.
#pragma once

#include "pkg/runtime/conditions/typed_kind.h"
#include "platform/kube/types/scheme.h"

namespace example {

using platform::kube::types::Optional;

struct MirrorSpec {
  platform::kube::types::StringMap data;
  static constexpr auto Fields() { return std::make_tuple(Optional("data", &MirrorSpec::data)); }
};

struct MirrorStatus {
  int64_t observed_generation = 0;
  // The last "reconcile.quarvel/requestedAt" value handled.
  std::string last_handled_reconcile_at;
  std::vector<platform::kube::types::Condition> conditions;
  static constexpr auto Fields() {
    using T = MirrorStatus;
    return std::make_tuple(Optional("observedGeneration", &T::observed_generation),
                           Optional("lastHandledReconcileAt", &T::last_handled_reconcile_at),
                           Optional("conditions", &T::conditions));
  }
};

class Mirror : public pkg::runtime::conditions::TypedKind<Mirror, MirrorSpec, MirrorStatus> {
 public:
  static constexpr const char* kGroup = "example.quarvel";
  static constexpr const char* kVersion = "v1";
  static constexpr const char* kKind = "Mirror";
};

inline platform::core::Error AddToScheme(platform::kube::types::Scheme& scheme) {
  return scheme.AddKnownType<Mirror>(Mirror::KindOf());
}

}  // namespace example

// Compiled once, in mirror.cc.
extern template class pkg::runtime::conditions::TypedKind<example::Mirror, example::MirrorSpec,
                                                          example::MirrorStatus>;
