/*
 * Maps a status condition to and from JSON, writing type, status, reason, message and the
 * transition time even when empty, while an observed generation of 0 is left out.
 */
#include "platform/kube/types/condition.h"

namespace platform::kube::types {

Json Condition::ToJson() const {
  Json j = Json::object();
  j["type"] = type;
  j["status"] = status;
  PutInt(j, "observedGeneration", observed_generation);
  j["lastTransitionTime"] = TimeToJson(last_transition_time);
  j["reason"] = reason;
  j["message"] = message;
  return j;
}

Result<Condition> Condition::FromJson(const Json& j) {
  Condition c;
  // The readers below take a non-object as having no keys, so without this check a list or text
  // would decode to an empty condition.
  if (!j.is_object()) return Error::New("condition: expected an object", core::ErrorKind::kInvalid);
  if (Error e = GetString(j, "type", &c.type)) return e;
  if (Error e = GetString(j, "status", &c.status)) return e;
  if (Error e = GetInt(j, "observedGeneration", &c.observed_generation)) return e;
  if (Error e = GetTime(j, "lastTransitionTime", &c.last_transition_time)) return e;
  if (Error e = GetString(j, "reason", &c.reason)) return e;
  if (Error e = GetString(j, "message", &c.message)) return e;
  return c;
}

}  // namespace platform::kube::types
