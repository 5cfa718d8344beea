#include <fmt/format.h>

#include "pkg/kstatus/status/status.h"

namespace pkg::kstatus::status {
namespace {

// The value at a ".a.b" path, or null when a segment is missing or a parent
// is not an object.
const Json* Lookup(const Json& obj, std::string_view path) {
  const Json* cur = &obj;
  if (!path.empty() && path.front() == '.') path.remove_prefix(1);
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view seg = path.substr(0, dot);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(seg));
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return cur;
}

}  // namespace

std::string GetStringField(const Json& obj, std::string_view path, const std::string& def) {
  const Json* v = Lookup(obj, path);
  return v != nullptr && v->is_string() ? v->get<std::string>() : def;
}

int64_t GetIntField(const Json& obj, std::string_view path, int64_t def) {
  const Json* v = Lookup(obj, path);
  if (v == nullptr || !v->is_number_integer()) return def;
  return v->get<int64_t>();
}

platform::core::Result<std::vector<BasicCondition>> GetObjectWithConditions(const Json& obj) {
  std::vector<BasicCondition> out;
  const Json* list = Lookup(obj, ".status.conditions");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    return Error::New(fmt::format("status.conditions: expected a list, got {}", list->type_name()));
  }
  for (const Json& entry : *list) {
    if (entry.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!entry.is_object()) {
      return Error::New(
          fmt::format("status.conditions: expected an object, got {}", entry.type_name()));
    }
    BasicCondition c;
    for (auto [key, field] : {std::pair{"type", &c.type},
                              {"status", &c.status},
                              {"reason", &c.reason},
                              {"message", &c.message}}) {
      auto it = entry.find(key);
      if (it == entry.end() || it->is_null()) continue;
      if (!it->is_string()) {
        return Error::New(
            fmt::format("status.conditions.{}: expected a string, got {}", key, it->type_name()));
      }
      *field = it->get<std::string>();
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace pkg::kstatus::status
