#include "pkg/setters/marker.h"

#include "platform/json/json.h"

namespace pkg::setters {
namespace {

using Json = platform::json::Json;
using platform::core::Error;

std::optional<FieldSetter> Defined(const std::string& name, const Definitions& defs) {
  auto it = defs.find(name);
  if (it == defs.end()) return std::nullopt;
  return FieldSetter{name, it->second, true};
}

// {"$imagepolicy": "N:M[:part]"} with texts only.
std::optional<FieldSetter> Shorthand(const Json& j, const Definitions& defs) {
  if (!j.is_object()) return std::nullopt;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return std::nullopt;
  }
  auto it = j.find(std::string(kShorthandKey));
  if (it == j.end() || it->get<std::string>().empty()) return std::nullopt;
  return Defined(it->get<std::string>(), defs);
}

bool StringTyped(const Json& schema) {
  auto t = schema.find("type");
  if (t == schema.end()) return false;
  if (t->is_string()) return *t == "string";
  return t->is_array() && t->size() == 1 && (*t)[0] == "string";
}

}  // namespace

platform::core::Result<std::optional<FieldSetter>> ReadMarker(std::string_view comment,
                                                              const Definitions& defs) {
  size_t hashes = comment.find_first_not_of('#');
  if (hashes == std::string_view::npos) return std::optional<FieldSetter>();
  comment.remove_prefix(hashes);
  Json j = Json::parse(comment, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object() || j.empty()) return std::optional<FieldSetter>();
  if (auto s = Shorthand(j, defs)) return s;

  if (auto ref = j.find("$ref"); ref != j.end()) {
    if (!ref->is_string()) return std::optional<FieldSetter>();
    std::string text = ref->get<std::string>();
    if (text.rfind(kSetterRefPrefix, 0) != 0) return std::optional<FieldSetter>();
    return Defined(text.substr(kSetterRefPrefix.size()), defs);
  }
  auto ext = j.find("x-k8s-cli");
  if (ext == j.end() || ext->is_null()) return std::optional<FieldSetter>();
  if (!ext->is_object()) return Error::New("reading x-k8s-cli extension: not an object");
  auto setter = ext->find("setter");
  if (setter == ext->end() || setter->is_null()) return std::optional<FieldSetter>();
  if (!setter->is_object())
    return Error::New("reading x-k8s-cli extension: setter is not an object");
  FieldSetter out;
  for (auto [key, field] : {std::pair{"name", &out.name}, std::pair{"value", &out.value}}) {
    auto v = setter->find(key);
    if (v == setter->end() || v->is_null()) continue;
    if (!v->is_string()) {
      return Error::New(std::string("reading x-k8s-cli extension: setter ") + key +
                        " is not a text");
    }
    *field = v->get<std::string>();
  }
  out.string_typed = StringTyped(j);
  return std::optional<FieldSetter>(std::move(out));
}

}  // namespace pkg::setters
