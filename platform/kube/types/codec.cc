/*
 * Converts between JSON and the plain values that typed API records hold: text, numbers, flags,
 * maps, lists, times and durations. The Get readers first reset the output, then look the key up
 * through one shared helper that treats a missing key and null alike, and only then check the JSON
 * type. An empty Error means success and tests false, so callers can chain reads and stop at the
 * first failure. Times are cut to whole seconds on reading, while the writers format what they are
 * given.
 */
#include "platform/kube/types/codec.h"

namespace platform::kube::types {

Json TimeToJson(const std::optional<Time>& t) {
  if (!t) return nullptr;
  return core::FormatRFC3339(*t);
}

Result<std::optional<Time>> TimeFromJson(const Json& j) {
  if (j.is_null()) return std::optional<Time>();
  if (!j.is_string())
    return Error::New("expected an RFC 3339 time text", core::ErrorKind::kInvalid);
  auto t = core::ParseRFC3339(j.get<std::string>());
  if (!t.ok()) return t.error();
  // Floor drops the fraction toward the earlier second, so 12:00:05.9 becomes 12:00:05 and
  // compares equal to a NowSeconds value taken in that second.
  return std::optional<Time>(std::chrono::floor<std::chrono::seconds>(*t));
}

Time NowSeconds() { return std::chrono::floor<std::chrono::seconds>(core::Now()); }

void PutTime(Json& j, const char* key, const std::optional<Time>& t) {
  if (t) j[key] = core::FormatRFC3339(*t);
}

void PutDuration(Json& j, const char* key, const std::optional<Duration>& d) {
  if (d) j[key] = core::FormatDuration(*d);
}

namespace {

// Gives null for a non-object too, so the readers treat such a parent as having no keys. The
// pointer refers into j and must not outlive it.
const Json* Find(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

Error WrongType(const char* key, const char* want) {
  return Error::New(fmt::format("{}: expected {}", key, want), core::ErrorKind::kInvalid);
}

}  // namespace

Error GetString(const Json& j, const char* key, std::string* out) {
  out->clear();
  const Json* v = Find(j, key);
  if (!v) return Error();
  if (!v->is_string()) return WrongType(key, "a string");
  *out = v->get<std::string>();
  return Error();
}

Error GetBool(const Json& j, const char* key, bool* out) {
  *out = false;
  const Json* v = Find(j, key);
  if (!v) return Error();
  if (!v->is_boolean()) return WrongType(key, "a boolean");
  *out = v->get<bool>();
  return Error();
}

Error GetInt(const Json& j, const char* key, int64_t* out) {
  *out = 0;
  std::optional<int64_t> v;
  // Shares the integer rules of GetOptionalInt; absence collapses to 0, so callers that must tell
  // the two apart need the optional form.
  if (Error e = GetOptionalInt(j, key, &v)) return e;
  if (v) *out = *v;
  return Error();
}

Error GetOptionalInt(const Json& j, const char* key, std::optional<int64_t>* out) {
  out->reset();
  const Json* v = Find(j, key);
  if (!v) return Error();
  // A whole number in float form is accepted too: 5.0 reads as 5, while 5.5 is an error.
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
  } else if (v->is_number_float() &&
             v->get<double>() == static_cast<double>(static_cast<int64_t>(v->get<double>()))) {
    *out = static_cast<int64_t>(v->get<double>());
  } else {
    return WrongType(key, "an integer");
  }
  return Error();
}

Error GetMap(const Json& j, const char* key, StringMap* out) {
  out->clear();
  const Json* v = Find(j, key);
  if (!v) return Error();
  if (!v->is_object()) return WrongType(key, "a map of strings");
  for (auto it = v->begin(); it != v->end(); ++it) {
    // One non-string value fails the whole map, and entries already copied stay in out, so its
    // content is partial after an error.
    if (!it->is_string()) return WrongType(key, "a map of strings");
    (*out)[it.key()] = it->get<std::string>();
  }
  return Error();
}

Error GetStrings(const Json& j, const char* key, std::vector<std::string>* out) {
  out->clear();
  const Json* v = Find(j, key);
  if (!v) return Error();
  if (!v->is_array()) return WrongType(key, "a list of strings");
  for (const Json& s : *v) {
    if (!s.is_string()) return WrongType(key, "a list of strings");
    out->push_back(s.get<std::string>());
  }
  return Error();
}

Error GetTime(const Json& j, const char* key, std::optional<Time>* out) {
  out->reset();
  const Json* v = Find(j, key);
  if (!v) return Error();
  auto t = TimeFromJson(*v);
  if (!t.ok()) return Error::Wrap(t.error(), key);
  *out = *t;
  return Error();
}

Error GetDuration(const Json& j, const char* key, std::optional<Duration>* out) {
  out->reset();
  const Json* v = Find(j, key);
  if (!v) return Error();
  if (!v->is_string()) return WrongType(key, "a duration text");
  auto d = core::ParseDuration(v->get<std::string>());
  if (!d.ok()) return Error::Wrap(d.error(), key);
  *out = *d;
  return Error();
}

}  // namespace platform::kube::types
