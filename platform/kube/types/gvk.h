// The names of API kinds and resources: GroupVersionKind, GroupVersionResource
// and the split of an "apiVersion" text. Every layer (client, typed objects,
// schema tables, the development cluster) uses these.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>

namespace platform::kube {

// "group/version" as group and version; "v1" is the core group ("").
inline std::pair<std::string, std::string> SplitAPIVersion(std::string_view api_version) {
  size_t slash = api_version.find('/');
  if (slash == std::string_view::npos) return {"", std::string(api_version)};
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

// "group/version", or "version" for the core group.
inline std::string JoinAPIVersion(std::string_view group, std::string_view version) {
  if (group.empty()) return std::string(version);
  std::string out(group);
  out.append("/").append(version);
  return out;
}

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  static GroupVersionKind FromAPIVersionKind(std::string_view api_version, std::string_view kind) {
    auto [group, version] = SplitAPIVersion(api_version);
    return {std::move(group), std::move(version), std::string(kind)};
  }
  std::string APIVersion() const { return JoinAPIVersion(group, version); }
  // "apps/v1, Kind=Deployment" ("/v1, Kind=Pod" for the core group).
  std::string String() const { return group + "/" + version + ", Kind=" + kind; }
  // "Deployment.apps" ("Pod" for the core group).
  std::string QualifiedKind() const { return group.empty() ? kind : kind + "." + group; }
  bool operator==(const GroupVersionKind&) const = default;
  auto operator<=>(const GroupVersionKind&) const = default;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;

  std::string APIVersion() const { return JoinAPIVersion(group, version); }
  // "apps/v1, Resource=deployments".
  std::string String() const { return group + "/" + version + ", Resource=" + resource; }
  bool operator==(const GroupVersionResource&) const = default;
  auto operator<=>(const GroupVersionResource&) const = default;
};

namespace types {
using platform::kube::GroupVersionKind;
using platform::kube::GroupVersionResource;
}  // namespace types

}  // namespace platform::kube
