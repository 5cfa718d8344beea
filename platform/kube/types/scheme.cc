/*
 * Maps a group, version and kind to a factory, and turns JSON into typed objects through it.
 * Decode reads the two header strings, has New look up and run the factory, then lets the new
 * object fill itself from the same JSON. List kinds live in a separate map, so Recognizes accepts
 * them although New does not find them there.
 */
#include "platform/kube/types/scheme.h"

namespace platform::kube::types {

Error Scheme::AddKnownType(const GroupVersionKind& gvk, Factory factory, const void* type_tag) {
  // emplace leaves an existing entry alone, so repeating a registration with the same tag keeps
  // the first factory and drops the new one.
  auto [it, inserted] = types_.emplace(KeyOf(gvk), Entry{std::move(factory), type_tag});
  if (!inserted && it->second.tag != type_tag) {
    return Error::Format("double registration of different types for {}", gvk.String());
  }
  return Error();
}

void Scheme::AddKnownListType(const GroupVersionKind& list_gvk, const GroupVersionKind& item_gvk) {
  lists_[KeyOf(list_gvk)] = item_gvk;
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const {
  return types_.count(KeyOf(gvk)) > 0 || lists_.count(KeyOf(gvk)) > 0;
}

// The pointer refers into lists_ and is null for an unknown kind. Registering the same list kind
// again changes the value behind it.
const GroupVersionKind* Scheme::ListItemKind(const GroupVersionKind& list_gvk) const {
  auto it = lists_.find(KeyOf(list_gvk));
  return it == lists_.end() ? nullptr : &it->second;
}

Result<std::unique_ptr<Object>> Scheme::New(const GroupVersionKind& gvk) const {
  auto it = types_.find(KeyOf(gvk));
  if (it == types_.end()) {
    return Error::New(fmt::format("no kind \"{}\" is registered for version \"{}\" in scheme",
                                  gvk.kind, gvk.APIVersion()),
                      core::ErrorKind::kNotFound);
  }
  return it->second.factory();
}

Result<std::unique_ptr<Object>> Scheme::Decode(const Json& j) const {
  if (!j.is_object() || !j.contains("apiVersion") || !j.contains("kind") ||
      !j["apiVersion"].is_string() || !j["kind"].is_string()) {
    return Error::New("Object 'Kind' is missing in object", core::ErrorKind::kInvalid);
  }
  auto gvk = GroupVersionKind::FromAPIVersionKind(j["apiVersion"].get<std::string>(),
                                                  j["kind"].get<std::string>());
  auto obj = New(gvk);
  if (!obj.ok()) return obj.error();
  if (Error e = (*obj)->FromJson(j)) return e;
  return std::move(*obj);
}

}  // namespace platform::kube::types
