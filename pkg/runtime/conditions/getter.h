// The interfaces of objects whose status holds conditions.
#pragma once

#include <vector>

#include "platform/kube/types/condition.h"
#include "platform/kube/types/object.h"

namespace pkg::runtime::conditions {

using platform::kube::types::Condition;

// An object that offers its status conditions.
class Getter : public platform::kube::types::Object {
 public:
  virtual std::vector<Condition> GetConditions() const = 0;
};

// An object whose whole condition list can be replaced.
class Setter : public Getter {
 public:
  virtual void SetConditions(std::vector<Condition> conditions) = 0;
};

inline constexpr const char* kStalled = "Stalled";
inline constexpr const char* kReconciling = "Reconciling";
inline constexpr const char* kReady = "Ready";

// Reasons shared by every program.
inline constexpr const char* kProgressingReason = "Progressing";
inline constexpr const char* kProgressingWithRetryReason = "ProgressingWithRetry";
inline constexpr const char* kSucceededReason = "Succeeded";

}  // namespace pkg::runtime::conditions
