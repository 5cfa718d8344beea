/*
 * Lookups that the status rules use to read an object through a View. FieldAt walks a dotted path,
 * and the typed getters turn what it finds into a value or the caller's default, so a missing
 * field and one of the wrong type look alike to the caller. GetObjectWithConditions is strict
 * instead and returns an error for a malformed list or entry. The Json overloads build a temporary
 * Document and run the same lookups on it.
 */
#include <fmt/format.h>

#include "pkg/kstatus/status/status.h"

namespace pkg::kstatus::status {
namespace {

// nlohmann's name of a value's type ("object", "number", ...), as the error
// texts of the rules give it.
std::string TypeName(View v) { return v.ToJson().type_name(); }

}  // namespace

Object ObjectOf(View value) { return {value, value["apiVersion"].str(), value["kind"].str()}; }

Json ObjectToJson(const Object& obj) {
  Json out = obj.value.ToJson();
  if (out.is_object()) {
    if (!obj.api_version.empty()) out["apiVersion"] = std::string(obj.api_version);
    if (!obj.kind.empty()) out["kind"] = std::string(obj.kind);
  }
  return out;
}

// The path is split at each dot, so a key that itself contains a dot cannot be reached. For
// ".status.phase" the leading dot is dropped, then "status" and "phase" are looked up in turn; an
// empty path gives back obj itself.
View FieldAt(View obj, std::string_view path) {
  View cur = obj;
  if (!path.empty() && path.front() == '.') path.remove_prefix(1);
  while (!path.empty()) {
    size_t dot = path.find('.');
    cur = cur.find(path.substr(0, dot));
    if (!cur.valid() || dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return cur;
}

std::string_view StringAt(View obj, std::string_view path, std::string_view def) {
  View v = FieldAt(obj, path);
  return v.is_string() ? v.str() : def;
}

int64_t GetIntField(View obj, std::string_view path, int64_t def) {
  View v = FieldAt(obj, path);
  return v.is_number_integer() ? v.int64() : def;
}

std::string GetStringField(const Json& obj, std::string_view path, const std::string& def) {
  auto doc = platform::json::Document::FromJson(obj);
  // The text must be copied out here, because the view can point into doc, which ends with this
  // function.
  return std::string(StringAt(doc.root(), path, def));
}

int64_t GetIntField(const Json& obj, std::string_view path, int64_t def) {
  auto doc = platform::json::Document::FromJson(obj);
  return GetIntField(doc.root(), path, def);
}

platform::core::Result<std::vector<BasicCondition>> GetObjectWithConditions(View obj) {
  std::vector<BasicCondition> out;
  View list = FieldAt(obj, ".status.conditions");
  if (!list.valid() || list.is_null()) return out;
  if (!list.is_array()) {
    return Error::New(fmt::format("status.conditions: expected a list, got {}", TypeName(list)));
  }
  out.reserve(list.size());
  for (View entry : list.elements()) {
    if (entry.is_null()) {
      // A null entry keeps its place as a condition with default fields instead of failing the
      // whole list.
      out.emplace_back();
      continue;
    }
    if (!entry.is_object()) {
      return Error::New(
          fmt::format("status.conditions: expected an object, got {}", TypeName(entry)));
    }
    BasicCondition c;
    for (auto [key, field] : {std::pair{"type", &c.type},
                              {"status", &c.status},
                              {"reason", &c.reason},
                              {"message", &c.message}}) {
      View v = entry.find(key);
      if (!v.valid() || v.is_null()) continue;
      if (!v.is_string()) {
        return Error::New(
            fmt::format("status.conditions.{}: expected a string, got {}", key, TypeName(v)));
      }
      *field = v.str();
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace pkg::kstatus::status
