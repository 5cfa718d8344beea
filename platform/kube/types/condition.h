// The standard Kubernetes status condition record.
#pragma once

#include <optional>
#include <string>

#include "platform/kube/types/codec.h"

namespace platform::kube::types {

// Status is text rather than a bool because there is a third state; decoding accepts other texts
// unchecked.
inline constexpr const char* kConditionTrue = "True";
inline constexpr const char* kConditionFalse = "False";
inline constexpr const char* kConditionUnknown = "Unknown";

struct Condition {
  std::string type;
  std::string status;
  // 0 stands for not set and is left out of the JSON.
  int64_t observed_generation = 0;
  std::optional<Time> last_transition_time;  // whole seconds
  std::string reason;
  std::string message;

  Json ToJson() const;
  static Result<Condition> FromJson(const Json& j);
  // Includes the transition time, so conditions that differ only in that are unequal.
  bool operator==(const Condition&) const = default;
};

}  // namespace platform::kube::types
