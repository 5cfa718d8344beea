// The health of one Kubernetes object judged from its content alone: a
// generic part for every kind (deletion, observed generation, the
// conventional conditions) and one rule per well-known built-in kind.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace pkg::kstatus::status {

using Json = platform::json::Json;
using platform::core::Error;

// The health of an object; every rule, built-in or written in CEL, gives
// one of these.
enum class Status { kInProgress, kFailed, kCurrent, kTerminating, kNotFound, kUnknown };
inline constexpr Status kInProgress = Status::kInProgress;
inline constexpr Status kFailed = Status::kFailed;
inline constexpr Status kCurrent = Status::kCurrent;
inline constexpr Status kTerminating = Status::kTerminating;
inline constexpr Status kNotFound = Status::kNotFound;
inline constexpr Status kUnknown = Status::kUnknown;

// "InProgress", "Failed", "Current", "Terminating", "NotFound", "Unknown".
std::string_view StatusString(Status s);
std::ostream& operator<<(std::ostream& out, Status s);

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

// A verdict: the status, a message and the conditions that explain it
// (rules written in CEL give none).
struct Result {
  Status status = Status::kUnknown;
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

template <>
struct fmt::formatter<pkg::kstatus::status::Status> : fmt::formatter<std::string_view> {
  auto format(pkg::kstatus::status::Status s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(pkg::kstatus::status::StatusString(s), ctx);
  }
};
