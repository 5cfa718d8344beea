/*
 * Looks up variables by name, in a JSON object's members or in a map of values; a failed lookup
 * leaves *out untouched.
 */
#include "platform/cel/activation.h"

namespace platform::cel {

bool JsonActivation::Find(std::string_view name, Value* out) const {
  if (!object_.is_object()) return false;
  auto it = object_.find(name);
  if (it == object_.end()) return false;
  *out = Value::FromJson(*it);
  return true;
}

void MapActivation::Set(std::string name, Value v) {
  // Stays set once a dotted name was added, even if later names have none.
  if (name.find('.') != std::string::npos) qualified_ = true;
  vars_.insert_or_assign(std::move(name), std::move(v));
}

bool MapActivation::Find(std::string_view name, Value* out) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace platform::cel
