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
#include "platform/json/document.h"
#include "platform/json/json.h"

namespace pkg::kstatus::status {

using Json = platform::json::Json;
using View = platform::json::View;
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

// What the rules read: an object and its apiVersion and kind. Items of a list
// come without those two, so readers of lists give them from the list's kind;
// every view points into a document that outlives the Object.
struct Object {
  View value;
  std::string_view api_version;
  std::string_view kind;
};
// An object whose apiVersion and kind are its own.
Object ObjectOf(View value);
// A copy of the object as a Json with its apiVersion and kind, for code that
// needs a tree (expressions, changes).
Json ObjectToJson(const Object& obj);

// One entry of status.conditions as the rules read it; views into the object.
struct BasicCondition {
  std::string_view type, status, reason, message;
};
// The conditions of an object; fails when status.conditions is not a list of
// condition objects.
platform::core::Result<std::vector<BasicCondition>> GetObjectWithConditions(View obj);

// How long an unschedulable Pod may wait before it counts as failed.
inline constexpr std::chrono::seconds kScheduleWindow{15};

// The clock the Pod rule compares creation times with.
using Clock = std::function<platform::core::Time()>;

// The verdict for one object.
platform::core::Result<Result> Compute(const Object& obj, const Clock& now = platform::core::Now);
// The same for an object held as a Json (read through a Document).
platform::core::Result<Result> Compute(const Json& obj, const Clock& now = platform::core::Now);

// The rule of the object's kind, or null when the kind has none.
using GetConditionsFn = platform::core::Result<Result> (*)(const Object& obj, const Clock& now);
GetConditionsFn GetLegacyConditionsFn(const Object& obj);

// Field accessors over ".a.b.c" paths: the value (not valid() when a segment
// is missing or a parent is not an object), and typed reads where the default
// stands for a missing value or one of another type.
View FieldAt(View obj, std::string_view path);
std::string_view StringAt(View obj, std::string_view path, std::string_view def);
int64_t GetIntField(View obj, std::string_view path, int64_t def);
std::string GetStringField(const Json& obj, std::string_view path, const std::string& def);
int64_t GetIntField(const Json& obj, std::string_view path, int64_t def);

}  // namespace pkg::kstatus::status

template <>
struct fmt::formatter<pkg::kstatus::status::Status> : fmt::formatter<std::string_view> {
  auto format(pkg::kstatus::status::Status s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(pkg::kstatus::status::StatusString(s), ctx);
  }
};
