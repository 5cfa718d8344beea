// Reading fields of request-supplied JSON without throwing: a field of the
// wrong type reads as absent.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace platform::kube::merge {

inline std::string StringField(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

inline bool BoolField(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace platform::kube::merge
