// Kustomize-style records embedded in specs and handed to the manifest
// builder and the custom health checks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/kube/types/record.h"

namespace pkg::apis::kustomize {

using platform::core::Result;
using platform::kube::types::Inline;
using platform::kube::types::Json;
using platform::kube::types::Optional;
using platform::kube::types::Required;

// JSON of any record below.
template <typename T>
Json ToJson(const T& r) {
  // The encoder works from the record's Fields() table, so a type passed here has to provide one.
  return platform::kube::types::EncodeRecord(r);
}

// Empty strings mean that a criterion is not set. The trailing underscore of namespace_ is there
// because namespace is a C++ keyword; the JSON key has no underscore.
struct Selector {
  std::string group, version, kind, namespace_, name, annotation_selector, label_selector;
  // Pairs each JSON key with a member. A new member needs an entry here as well, or it takes part
  // in the comparison below but is missing from the JSON.
  static constexpr auto Fields() {
    using T = Selector;
    return std::make_tuple(Optional("group", &T::group), Optional("version", &T::version),
                           Optional("kind", &T::kind), Optional("namespace", &T::namespace_),
                           Optional("name", &T::name),
                           Optional("annotationSelector", &T::annotation_selector),
                           Optional("labelSelector", &T::label_selector));
  }
  bool operator==(const Selector&) const = default;
  // The namespace qualifier is required: inside the class a plain ToJson would find this member,
  // which takes no arguments, and hide the template.
  Json ToJson() const { return kustomize::ToJson(*this); }
  static Result<Selector> FromJson(const Json& j) {
    return platform::kube::types::DecodeRecord<Selector>(j);
  }
};

struct Patch {
  std::string patch;
  // An optional keeps a patch without a target distinct from one whose selector is empty.
  std::optional<Selector> target;
  static constexpr auto Fields() {
    return std::make_tuple(Required("patch", &Patch::patch), Optional("target", &Patch::target));
  }
  bool operator==(const Patch&) const = default;
  Json ToJson() const { return kustomize::ToJson(*this); }
  static Result<Patch> FromJson(const Json& j) {
    return platform::kube::types::DecodeRecord<Patch>(j);
  }
};

// One operation of a JSON patch. Callers build it with positional braces, as in {"add",
// "/metadata/labels/x", "", Json("y")}, so reordering the members would silently put strings in
// the wrong fields.
struct JSON6902 {
  std::string op;
  std::string path;
  std::string from;
  Json value;  // raw JSON; null when absent
  static constexpr auto Fields() {
    using T = JSON6902;
    // "op" and "path" are marked as required because each operation needs them, while "from" and
    // "value" depend on the kind of operation.
    return std::make_tuple(Required("op", &T::op), Required("path", &T::path),
                           Optional("from", &T::from), Optional("value", &T::value));
  }
  bool operator==(const JSON6902&) const = default;
  Json ToJson() const { return kustomize::ToJson(*this); }
  static Result<JSON6902> FromJson(const Json& j) {
    return platform::kube::types::DecodeRecord<JSON6902>(j);
  }
};

// A list of operations and the selector for the objects they apply to. Unlike in Patch, the target
// is a plain member, so code cannot tell a missing target from an empty one.
struct JSON6902Patch {
  std::vector<JSON6902> patch;  // always written
  Selector target;              // always written
  static constexpr auto Fields() {
    using T = JSON6902Patch;
    // Required keeps a key in the output even when its value is empty: a default target is written
    // as "target":{}.
    return std::make_tuple(Required("patch", &T::patch), Required("target", &T::target));
  }
  bool operator==(const JSON6902Patch&) const = default;
  Json ToJson() const { return kustomize::ToJson(*this); }
  static Result<JSON6902Patch> FromJson(const Json& j) {
    return platform::kube::types::DecodeRecord<JSON6902Patch>(j);
  }
};

// An image override. With name "nginx" and new_tag "1.25" the JSON holds just "name" and "newTag",
// because the empty members are optional.
struct Image {
  std::string name, new_name, new_tag, digest;
  static constexpr auto Fields() {
    using T = Image;
    return std::make_tuple(Required("name", &T::name), Optional("newName", &T::new_name),
                           Optional("newTag", &T::new_tag), Optional("digest", &T::digest));
  }
  bool operator==(const Image&) const = default;
  Json ToJson() const { return kustomize::ToJson(*this); }
  static Result<Image> FromJson(const Json& j) {
    return platform::kube::types::DecodeRecord<Image>(j);
  }
};

// Has a field table but no codec methods of its own, since it is meant to be embedded in another
// record's object.
struct HealthCheckExpressions {
  std::string current;
  std::string in_progress;
  std::string failed;
  static constexpr auto Fields() {
    using T = HealthCheckExpressions;
    return std::make_tuple(Required("current", &T::current),
                           Optional("inProgress", &T::in_progress), Optional("failed", &T::failed));
  }
  bool operator==(const HealthCheckExpressions&) const = default;
};

// A health check for a kind: the expressions sit at the same level as
// "apiVersion" and "kind".
struct CustomHealthCheck {
  std::string api_version;
  std::string kind;
  HealthCheckExpressions expressions;
  static constexpr auto Fields() {
    using T = CustomHealthCheck;
    // Inline takes no key: the entries of the nested table are merged into the surrounding object.
    // Keys of the two tables must therefore not collide.
    return std::make_tuple(Required("apiVersion", &T::api_version), Required("kind", &T::kind),
                           Inline(&T::expressions));
  }
  bool operator==(const CustomHealthCheck&) const = default;
  Json ToJson() const { return kustomize::ToJson(*this); }
  // Decoding uses the same table as encoding, so a renamed key changes both directions together.
  static Result<CustomHealthCheck> FromJson(const Json& j) {
    return platform::kube::types::DecodeRecord<CustomHealthCheck>(j);
  }
};

}  // namespace pkg::apis::kustomize
