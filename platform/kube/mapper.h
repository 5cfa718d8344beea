// Discovery and a dynamic REST mapper: kinds are mapped to resources from the
// server's discovery documents, fetched lazily per group-version and fetched
// again when a kind is missing, so kinds of newly created CRDs are found.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/kube/errors.h"
#include "platform/kube/resource.h"
#include "platform/kube/rest_client.h"

namespace platform::kube {

struct RESTMapping {
  GroupVersionResource resource;
  GroupVersionKind kind;
  bool namespaced = false;
};

struct APIResource {
  std::string name;  // plural
  std::string singular_name;
  std::string kind;
  bool namespaced = false;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
};

// The no-match error for a kind ("no matches for kind "K" in version "g/v"").
core::Error NoKindMatchError(const GroupVersionKind& gvk);

class RESTMapper {
 public:
  explicit RESTMapper(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}

  // The mapping of a kind; a miss re-reads discovery for its group-version
  // once before failing with a no-match error ("no matches for kind ...",
  // IsNoKindMatch), which is not the API's NotFound.
  core::Result<RESTMapping> RESTMappingFor(const core::Context& ctx, const GroupVersionKind& gvk);
  // The kind served by a resource.
  core::Result<GroupVersionKind> KindFor(const core::Context& ctx, const GroupVersionResource& gvr);
  // The resources of a group-version as the server lists them.
  core::Result<std::vector<APIResource>> ServerResources(const core::Context& ctx,
                                                         const std::string& api_version);
  // The preferred version of an API group ("" for the core group is "v1").
  core::Result<std::string> PreferredVersion(const core::Context& ctx, const std::string& group);

  // Forgets everything learnt.
  void Reset();

 private:
  core::Result<std::vector<APIResource>> Fetch(const core::Context& ctx,
                                               const std::string& api_version);
  // Shared, not copied: a mapping is looked up for every request.
  using Resources = std::shared_ptr<const std::vector<APIResource>>;
  core::Result<Resources> Lookup(const core::Context& ctx, const std::string& api_version,
                                 bool refresh);

  std::shared_ptr<RestClient> rest_;
  std::mutex mu_;
  std::map<std::string, Resources> by_group_version_;
};

}  // namespace platform::kube
