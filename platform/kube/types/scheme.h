// The object scheme: which typed kinds a program knows, and how to make and
// decode them from JSON by apiVersion and kind.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/kube/types/object.h"

namespace platform::kube::types {

class Scheme {
 public:
  using Factory = std::function<std::unique_ptr<Object>()>;

  // Registers a kind; registering the same kind twice with another type is an
  // error, the same registration again is not.
  Error AddKnownType(const GroupVersionKind& gvk, Factory factory, const void* type_tag);
  template <typename T>
  Error AddKnownType(const GroupVersionKind& gvk) {
    static const char tag = 0;
    return AddKnownType(
        gvk, [] { return std::make_unique<T>(); }, &tag);
  }
  // Registers a list kind and the kind of its items.
  void AddKnownListType(const GroupVersionKind& list_gvk, const GroupVersionKind& item_gvk);

  bool Recognizes(const GroupVersionKind& gvk) const;
  // The item kind of a registered list kind.
  const GroupVersionKind* ListItemKind(const GroupVersionKind& list_gvk) const;

  Result<std::unique_ptr<Object>> New(const GroupVersionKind& gvk) const;
  // Decodes an object whose "apiVersion" and "kind" name a registered kind.
  Result<std::unique_ptr<Object>> Decode(const Json& j) const;

 private:
  struct Key {
    std::string group, version, kind;
    auto operator<=>(const Key&) const = default;
  };
  static Key KeyOf(const GroupVersionKind& g) { return {g.group, g.version, g.kind}; }
  struct Entry {
    Factory factory;
    const void* tag;
  };
  std::map<Key, Entry> types_;
  std::map<Key, GroupVersionKind> lists_;
};

}  // namespace platform::kube::types
