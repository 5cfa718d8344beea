/*
 * Converts events to and from JSON and answers simple questions about their metadata. Encoding
 * builds the document key by key in a fixed order and leaves out several fields when they are
 * empty. Decoding starts from an empty event, fills it one key at a time and stops at the first
 * key that fails, so a caller gets either a whole event or an error.
 */
#include "pkg/apis/event/event.h"

#include "platform/json/json.h"
#include "platform/kube/types/codec.h"

namespace pkg::apis::event {

// A missing key gives false even when value is empty, so an absent entry is not confused with one
// that holds an empty string.
bool Event::HasMetadata(const std::string& key, std::string_view value) const {
  auto it = metadata.find(key);
  return it != metadata.end() && it->second == value;
}

// The order of the list sets the priority: with originRevision "a" and revision "b" the result is
// "a". The flag is needed because a stored value may itself be empty.
std::pair<std::string, bool> Event::GetRevision() const {
  for (const char* key : {"originRevision", "revision"}) {
    auto it = metadata.find(key);
    if (it != metadata.end()) return {it->second, true};
  }
  return {"", false};
}

// An ordered_json keeps keys in the order they are inserted, so moving an assignment changes the
// document that is sent.
nlohmann::ordered_json Event::ToJson() const {
  nlohmann::ordered_json ref = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) ref[key] = v;
  };
  put("kind", involved_object.kind);
  put("namespace", involved_object.namespace_);
  put("name", involved_object.name);
  put("uid", involved_object.uid);
  put("apiVersion", involved_object.api_version);
  put("resourceVersion", involved_object.resource_version);
  put("fieldPath", involved_object.field_path);

  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Written even when all parts of the reference are empty, in which case it is an empty object.
  j["involvedObject"] = ref;
  j["severity"] = severity;
  j["timestamp"] = platform::core::FormatRFC3339(timestamp);
  j["message"] = message;
  j["reason"] = reason;
  if (!metadata.empty()) j["metadata"] = metadata;
  j["reportingController"] = reporting_controller;
  if (!reporting_instance.empty()) j["reportingInstance"] = reporting_instance;
  return j;
}

platform::core::Result<Event> Event::FromJson(const platform::json::Json& j) {
  using namespace platform::kube::types;  // NOLINT: codec helpers
  Event e;
  if (!j.is_object()) return platform::core::Error::New("event: expected an object");
  // A missing involvedObject, or one that is not an object, is skipped without an error and leaves
  // the reference empty. A bad field inside it still fails the whole decode.
  if (auto it = j.find("involvedObject"); it != j.end() && it->is_object()) {
    auto& r = e.involved_object;
    for (auto [key, out] : {std::pair{"kind", &r.kind},
                            {"namespace", &r.namespace_},
                            {"name", &r.name},
                            {"uid", &r.uid},
                            {"apiVersion", &r.api_version},
                            {"resourceVersion", &r.resource_version},
                            {"fieldPath", &r.field_path}}) {
      if (auto err = GetString(*it, key, out)) return err;
    }
  }
  std::optional<Time> ts;
  if (auto err = GetString(j, "severity", &e.severity)) return err;
  if (auto err = GetTime(j, "timestamp", &ts)) return err;
  if (auto err = GetString(j, "message", &e.message)) return err;
  if (auto err = GetString(j, "reason", &e.reason)) return err;
  if (auto err = GetMap(j, "metadata", &e.metadata)) return err;
  if (auto err = GetString(j, "reportingController", &e.reporting_controller)) return err;
  if (auto err = GetString(j, "reportingInstance", &e.reporting_instance)) return err;
  // An event without a timestamp gets the zero Time value instead of an error.
  e.timestamp = ts.value_or(Time{});
  return e;
}

}  // namespace pkg::apis::event
