// The health of one Kubernetes object judged from its content alone: a
// generic part for every kind (deletion, observed generation, the
// conventional conditions) and one rule per well-known built-in kind.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/result.h"

namespace pkg::kstatus::status {

using Json = nlohmann::json;
using platform::core::Error;

// Status values.
inline constexpr const char* kInProgress = "InProgress";
inline constexpr const char* kFailed = "Failed";
inline constexpr const char* kCurrent = "Current";
inline constexpr const char* kTerminating = "Terminating";
inline constexpr const char* kNotFound = "NotFound";
inline constexpr const char* kUnknown = "Unknown";
using Status = std::string;

// Condition types a verdict carries.
inline constexpr const char* kConditionReconciling = "Reconciling";
inline constexpr const char* kConditionStalled = "Stalled";

struct Condition {
  std::string type;
  std::string status;
  std::string reason;
  std::string message;
  bool operator==(const Condition&) const = default;
};

// A verdict: the status, a message and the conditions that explain it.
struct Result {
  Status status;
  std::string message;
  std::vector<Condition> conditions;
  bool operator==(const Result&) const = default;
};

Result NewInProgressStatus(const std::string& reason, const std::string& message);
Result NewFailedStatus(const std::string& reason, const std::string& message);
Result NewCurrentStatus(const std::string& message);

// One entry of status.conditions as the rules read it.
struct BasicCondition {
  std::string type, status, reason, message;
};
// The conditions of an object; fails when status.conditions is not a list of
// condition objects.
platform::core::Result<std::vector<BasicCondition>> GetObjectWithConditions(const Json& obj);

// How long an unschedulable Pod may wait before it counts as failed.
inline constexpr std::chrono::seconds kScheduleWindow{15};

// The clock the Pod rule compares creation times with.
using Clock = std::function<platform::core::Time()>;

// The verdict for one object.
platform::core::Result<Result> Compute(const Json& obj, const Clock& now = platform::core::Now);

// The rule of the object's kind, or null when the kind has none.
using GetConditionsFn = platform::core::Result<Result> (*)(const Json& obj, const Clock& now);
GetConditionsFn GetLegacyConditionsFn(const Json& obj);

// Field accessors over ".a.b.c" paths; the default stands for a missing value
// or one of another type.
std::string GetStringField(const Json& obj, std::string_view path, const std::string& def);
int64_t GetIntField(const Json& obj, std::string_view path, int64_t def);

}  // namespace pkg::kstatus::status
