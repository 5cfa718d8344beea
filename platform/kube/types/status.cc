/*
 * Converts Status and its causes to and from the JSON an API server sends. Writing leaves out
 * empty members, while reading is lenient: a member of the wrong type counts as absent instead of
 * failing. The details stay as raw JSON in the Status, and Causes and RetryAfterSeconds interpret
 * them on each call.
 */
#include "platform/kube/types/status.h"

#include "platform/json/json.h"

namespace platform::kube {

using Json = platform::json::Json;

Json StatusCause::ToJson() const {
  Json j = Json::object();
  if (!reason.empty()) j["reason"] = reason;
  if (!message.empty()) j["message"] = message;
  if (!field.empty()) j["field"] = field;
  return j;
}

Json StatusDetails(std::string_view name, std::string_view group, std::string_view kind,
                   const std::vector<StatusCause>& causes) {
  Json d = Json::object();
  if (!name.empty()) d["name"] = name;
  if (!group.empty()) d["group"] = group;
  if (!kind.empty()) d["kind"] = kind;
  if (!causes.empty()) {
    Json list = Json::array();
    for (const StatusCause& c : causes) list.push_back(c.ToJson());
    d["causes"] = std::move(list);
  }
  return d;
}

std::vector<StatusCause> Status::Causes() const {
  std::vector<StatusCause> out;
  if (!details.is_object()) return out;
  auto list = details.find("causes");
  if (list == details.end() || !list->is_array()) return out;
  for (const Json& c : *list) {
    // An entry that is not an object is skipped, but an object with missing or non-text members
    // still yields a cause with those strings empty.
    if (!c.is_object()) continue;
    auto text = [&](const char* key) {
      auto it = c.find(key);
      return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    out.push_back({text("reason"), text("message"), text("field")});
  }
  return out;
}

int Status::RetryAfterSeconds() const {
  if (!details.is_object()) return 0;
  auto it = details.find("retryAfterSeconds");
  // Only a JSON integer counts: 30 gives 30, while "30" or 1.5 gives 0.
  return it != details.end() && it->is_number_integer() ? it->get<int>() : 0;
}

Json Status::ToJson() const {
  Json j = Json::object();
  j["kind"] = "Status";
  j["apiVersion"] = "v1";
  j["metadata"] = Json::object();
  // Codes 200 to 299 are a success. An unset code of 0 is therefore written as "Failure", with no
  // "code" key.
  j["status"] = code >= 200 && code < 300 ? "Success" : "Failure";
  if (!message.empty()) j["message"] = message;
  if (!reason.empty()) j["reason"] = reason;
  if (!details.is_null()) j["details"] = details;
  if (code != 0) j["code"] = code;
  return j;
}

Status Status::FromJson(const Json& j, int code_hint) {
  Status s;
  // A body that is not an object still gives a usable Status, holding just the hinted code.
  if (!j.is_object()) {
    s.code = code_hint;
    return s;
  }
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto code = j.find("code");
  s.code = code != j.end() && code->is_number_integer() ? code->get<int>() : 0;
  // A missing code, a non-integer one and an explicit 0 all take the hint: with a hint of 404,
  // {"code": 0} yields 404.
  if (s.code == 0) s.code = code_hint;
  s.reason = text("reason");
  s.message = text("message");
  if (auto d = j.find("details"); d != j.end()) s.details = *d;
  return s;
}

}  // namespace platform::kube
