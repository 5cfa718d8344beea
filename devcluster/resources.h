// What the server serves: one ResourceInfo per group/version/resource, for the
// built-in kinds and for the kinds that CustomResourceDefinitions add.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/kube/types/gvk.h"

namespace devcluster {

using Json = platform::json::Json;

struct SubresourceInfo {
  std::string name;                  // "status", "scale", "token"
  std::string group, version, kind;  // response kind when it lives elsewhere
  std::vector<std::string> verbs;
};

enum class NameRule { kSubdomain, kLabel, kDns1035, kPathSegment };

struct ResourceInfo {
  std::string group;
  std::string version;
  std::string resource;  // plural
  std::string singular;
  std::string kind;
  std::string list_kind;
  bool namespaced = true;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  std::vector<std::string> verbs;
  std::vector<SubresourceInfo> subresources;
  bool has_status = false;                   // status subresource semantics
  bool tracks_generation = false;            // metadata.generation maintained
  bool annotations_bump_generation = false;  // Deployment
  NameRule name_rule = NameRule::kSubdomain;
  bool custom = false;                   // served from a CRD
  std::string crd_name;                  // custom only
  bool terminating = false;              // custom only: the CRD is being deleted
  Json printer_columns = Json::array();  // custom only: additionalPrinterColumns
  std::shared_ptr<const void> schema;    // custom only: structural schema (platform::kube::schema)
  Json openapi_schema = nullptr;         // custom only: the version's openAPIV3Schema
  Json scale = nullptr;                  // custom only: subresources.scale

  std::string GroupVersion() const { return platform::kube::JoinAPIVersion(group, version); }
  // "deployments.apps", "configmaps"
  std::string QualifiedResource() const {
    return group.empty() ? resource : resource + "." + group;
  }
  // "Deployment.apps", "ConfigMap"
  std::string QualifiedKind() const { return group.empty() ? kind : kind + "." + group; }
  // Storage identity shared by all versions: "apps/deployments", "/configmaps".
  std::string StorageKey() const { return group + "/" + resource; }
  const SubresourceInfo* Subresource(const std::string& name) const;
  bool HasVerb(const std::string& verb) const;
};

// The built-in resources, in discovery order per group.
const std::vector<ResourceInfo>& BuiltinResources();
// Group names of the built-ins in discovery order ("" first).
const std::vector<std::string>& BuiltinGroups();

// base64(sha256("<group>/<version>/<Kind>")[:8])
std::string StorageVersionHash(const std::string& group, const std::string& version,
                               const std::string& kind);

}  // namespace devcluster
