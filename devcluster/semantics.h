// How the server treats object content per kind: decoding (typed round trip
// of built-ins, pruning of custom resources), defaulting, validation,
// generation, strategic merge patches, server-side apply and managedFields.
// A thin seam over platform/kube/merge and platform/kube/schema so that the verbs
// read as the API server's steps.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "devcluster/resources.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace devcluster {

using Json = platform::json::Json;

struct Decoded {
  Json object;
  std::vector<std::string> unknown_fields;  // "spec.foo"
};

// Brings a request body to the stored shape; reports unknown fields.
platform::core::Result<Decoded> Normalize(const ResourceInfo& info, const Json& obj);

struct DefaultingHooks {
  std::function<std::string()> allocate_cluster_ip;
  std::function<int()> allocate_node_port;
};
void Default(const ResourceInfo& info, Json& obj, const DefaultingHooks& hooks);

platform::core::Error ValidateCreate(const ResourceInfo& info, const Json& obj);
platform::core::Error ValidateUpdate(const ResourceInfo& info, const Json& old_obj,
                                     const Json& new_obj);
bool BumpsGeneration(const ResourceInfo& info, const Json& old_obj, const Json& new_obj);

struct TrackOptions {
  std::string manager;
  std::string subresource;
  std::string now;
};
// Records an Update operation in new_obj's managedFields.
Json TrackUpdate(const ResourceInfo& info, const Json* live, const Json& new_obj,
                 const TrackOptions& opts);
bool EqualIgnoringManagedFieldsTimes(const Json& a, const Json& b);

struct ApplyOutcome {
  Json object;
  bool changed = false;
  bool created = false;
};
platform::core::Result<ApplyOutcome> ServerSideApply(const ResourceInfo& info, const Json* live,
                                                     const Json& applied, const TrackOptions& opts,
                                                     bool force,
                                                     const std::function<void(Json&)>& defaulter);

platform::core::Result<Json> StrategicMergePatch(const ResourceInfo& info, const Json& original,
                                                 const Json& patch);

}  // namespace devcluster
