// Reading and writing status conditions: stamping, transition times, the
// message cap and the fixed order of the list.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/runtime/conditions/getter.h"

namespace pkg::runtime::conditions {

inline constexpr size_t kMaxMessageLength = 32768;

// The error value of reads of missing unstructured fields.
const platform::core::Error& ErrUnstructuredFieldNotFound();

// Read side. A null object reads as having no conditions.
std::optional<Condition> Get(const Getter* obj, std::string_view type);
bool Has(const Getter* obj, std::string_view type);
bool IsTrue(const Getter* obj, std::string_view type);
bool IsFalse(const Getter* obj, std::string_view type);
bool IsUnknown(const Getter* obj, std::string_view type);
std::string GetReason(const Getter* obj, std::string_view type);
std::string GetMessage(const Getter* obj, std::string_view type);
bool IsStalled(const Getter* obj);
bool IsReconciling(const Getter* obj);
bool IsReady(const Getter* obj);

// True when type, status, reason and message are equal.
bool HasSameState(const Condition& a, const Condition& b);

// The order of the list: Stalled, Reconciling, Ready first, then higher
// observed generation, then type.
bool LexicographicLess(const Condition& a, const Condition& b);

Condition NewCondition(std::string type, std::string status, std::string reason,
                       std::string message);
template <typename... Args>
Condition TrueCondition(std::string type, std::string reason, fmt::format_string<Args...> f,
                        Args&&... args) {
  return NewCondition(std::move(type), "True", std::move(reason),
                      fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Condition FalseCondition(std::string type, std::string reason, fmt::format_string<Args...> f,
                         Args&&... args) {
  return NewCondition(std::move(type), "False", std::move(reason),
                      fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Condition UnknownCondition(std::string type, std::string reason, fmt::format_string<Args...> f,
                           Args&&... args) {
  return NewCondition(std::move(type), "Unknown", std::move(reason),
                      fmt::format(f, std::forward<Args>(args)...));
}

// Write side. Nothing happens for a null object. `Set` updates the given
// condition with the stamped generation, trimmed message and kept time.
void Set(Setter* obj, Condition& condition);
void Delete(Setter* obj, std::string_view type);

void MarkWith(Setter* obj, std::string type, std::string status, std::string reason,
              std::string message);
template <typename... Args>
void MarkTrue(Setter* obj, std::string type, std::string reason, fmt::format_string<Args...> f,
              Args&&... args) {
  MarkWith(obj, std::move(type), "True", std::move(reason),
           fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void MarkFalse(Setter* obj, std::string type, std::string reason, fmt::format_string<Args...> f,
               Args&&... args) {
  MarkWith(obj, std::move(type), "False", std::move(reason),
           fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void MarkUnknown(Setter* obj, std::string type, std::string reason, fmt::format_string<Args...> f,
                 Args&&... args) {
  MarkWith(obj, std::move(type), "Unknown", std::move(reason),
           fmt::format(f, std::forward<Args>(args)...));
}
// Deletes "Stalled", then marks "Reconciling" true.
template <typename... Args>
void MarkReconciling(Setter* obj, std::string reason, fmt::format_string<Args...> f,
                     Args&&... args) {
  Delete(obj, kStalled);
  MarkTrue(obj, kReconciling, std::move(reason), f, std::forward<Args>(args)...);
}
// Deletes "Reconciling", then marks "Stalled" true.
template <typename... Args>
void MarkStalled(Setter* obj, std::string reason, fmt::format_string<Args...> f, Args&&... args) {
  Delete(obj, kReconciling);
  MarkTrue(obj, kStalled, std::move(reason), f, std::forward<Args>(args)...);
}

}  // namespace pkg::runtime::conditions
