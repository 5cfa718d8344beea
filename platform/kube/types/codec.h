// Helpers for typed records that read and write Kubernetes JSON: optional
// ("omitempty") keys, API times in whole seconds, durations in text form, and
// tolerant reads that ignore unknown keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace platform::kube::types {

using Json = platform::json::Json;
using core::Duration;
using core::Error;
using core::Result;
using core::Time;
using StringMap = std::map<std::string, std::string>;

// An API time: RFC 3339 in UTC, whole seconds. Absent (nullopt) writes null.
Json TimeToJson(const std::optional<Time>& t);
Result<std::optional<Time>> TimeFromJson(const Json& j);
// The current time truncated to whole seconds, as API times are stored.
Time NowSeconds();

// Writers: the Put* forms skip empty values (omitempty).
inline void PutString(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void PutMap(Json& j, const char* key, const StringMap& m) {
  if (!m.empty()) j[key] = m;
}
inline void PutStrings(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
inline void PutInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void PutTime(Json& j, const char* key, const std::optional<Time>& t);  // omitted when absent
void PutDuration(Json& j, const char* key, const std::optional<Duration>& d);

// Readers: a missing key or null gives the zero value; a value of the wrong
// type is an error that names the key.
Error GetString(const Json& j, const char* key, std::string* out);
Error GetBool(const Json& j, const char* key, bool* out);
Error GetInt(const Json& j, const char* key, int64_t* out);
Error GetOptionalInt(const Json& j, const char* key, std::optional<int64_t>* out);
Error GetMap(const Json& j, const char* key, StringMap* out);
Error GetStrings(const Json& j, const char* key, std::vector<std::string>* out);
Error GetTime(const Json& j, const char* key, std::optional<Time>* out);
Error GetDuration(const Json& j, const char* key, std::optional<Duration>* out);

// Reads a list of records with T::FromJson.
template <typename T>
Error GetList(const Json& j, const char* key, std::vector<T>* out) {
  out->clear();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_array()) return Error::Format("{}: expected a list", key);
  for (const Json& item : *it) {
    auto r = T::FromJson(item);
    if (!r.ok()) return Error::Wrap(r.error(), key);
    out->push_back(std::move(*r));
  }
  return Error();
}

template <typename T>
Error GetRecord(const Json& j, const char* key, std::optional<T>* out) {
  out->reset();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  auto r = T::FromJson(*it);
  if (!r.ok()) return Error::Wrap(r.error(), key);
  *out = std::move(*r);
  return Error();
}

template <typename T>
Json ListToJson(const std::vector<T>& items) {
  Json a = Json::array();
  for (const T& item : items) a.push_back(item.ToJson());
  return a;
}

}  // namespace platform::kube::types
