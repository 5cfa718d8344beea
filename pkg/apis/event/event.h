// The event document posted to the events receiver.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "platform/kube/types/object.h"

namespace pkg::apis::event {

using platform::kube::types::ObjectReference;
using platform::kube::types::StringMap;
using platform::kube::types::Time;

inline constexpr const char* kSeverityInfo = "info";
inline constexpr const char* kSeverityError = "error";

struct Event {
  ObjectReference involved_object;
  std::string severity;
  Time timestamp{};
  std::string message;
  std::string reason;
  StringMap metadata;
  std::string reporting_controller;
  std::string reporting_instance;

  bool HasReason(std::string_view r) const { return reason == r; }
  bool HasMetadata(const std::string& key, std::string_view value) const;
  // The value of "originRevision", else of "revision", and whether one was found.
  std::pair<std::string, bool> GetRevision() const;

  // The document in its field order.
  nlohmann::ordered_json ToJson() const;
  static platform::core::Result<Event> FromJson(const platform::json::Json& j);
  bool operator==(const Event&) const = default;
};

}  // namespace pkg::apis::event
