// Kustomize-style records embedded in specs and handed to the manifest
// builder and the custom health checks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/kube/types/codec.h"

namespace pkg::apis::kustomize {

using platform::core::Result;
using platform::kube::types::Json;

struct Selector {
  std::string group, version, kind, namespace_, name, annotation_selector, label_selector;
  bool operator==(const Selector&) const = default;
  Json ToJson() const;
  static Result<Selector> FromJson(const Json& j);
};

struct Patch {
  std::string patch;
  std::optional<Selector> target;
  bool operator==(const Patch&) const = default;
  Json ToJson() const;
  static Result<Patch> FromJson(const Json& j);
};

struct JSON6902 {
  std::string op;
  std::string path;
  std::string from;
  Json value;  // raw JSON; null when absent
  bool operator==(const JSON6902&) const = default;
  Json ToJson() const;
  static Result<JSON6902> FromJson(const Json& j);
};

struct JSON6902Patch {
  std::vector<JSON6902> patch;  // always written
  Selector target;              // always written
  bool operator==(const JSON6902Patch&) const = default;
  Json ToJson() const;
  static Result<JSON6902Patch> FromJson(const Json& j);
};

struct Image {
  std::string name, new_name, new_tag, digest;
  bool operator==(const Image&) const = default;
  Json ToJson() const;
  static Result<Image> FromJson(const Json& j);
};

struct HealthCheckExpressions {
  std::string current;
  std::string in_progress;
  std::string failed;
  bool operator==(const HealthCheckExpressions&) const = default;
  void ToJson(Json& j) const;  // writes its keys into j (inline)
  platform::core::Error FromJson(const Json& j);
};

// A health check for a kind: the expressions sit at the same level as
// "apiVersion" and "kind".
struct CustomHealthCheck {
  std::string api_version;
  std::string kind;
  HealthCheckExpressions expressions;
  bool operator==(const CustomHealthCheck&) const = default;
  Json ToJson() const;
  static Result<CustomHealthCheck> FromJson(const Json& j);
};

}  // namespace pkg::apis::kustomize
