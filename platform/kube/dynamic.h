// Verbs on unstructured objects of any resource: get, list (paged), watch,
// create, update, delete, merge and JSON patches, server-side apply, the
// status subresource and service-account token requests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/document.h"
#include "platform/json/json.h"
#include "platform/kube/resource.h"
#include "platform/kube/rest_client.h"

namespace platform::kube {

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  int64_t limit = 0;
  std::string continue_token;
  std::string resource_version;
  std::string resource_version_match;
};

struct WatchOptions {
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;
  bool allow_bookmarks = true;
  int timeout_seconds = 0;  // 0: the server picks
};

struct WriteOptions {
  std::string field_manager;
  bool dry_run = false;
};

struct ApplyOptions {
  std::string field_manager;  // required
  bool force = false;
  bool dry_run = false;
};

struct DeleteOptions {
  std::string propagation_policy;  // "Background", "Foreground", "Orphan" or empty
  std::optional<int64_t> grace_period_seconds;
  std::string precondition_uid;
  std::string precondition_resource_version;
  bool dry_run = false;
};

enum class PatchType { kMerge, kJson, kApply };

enum class WatchEventType { kAdded, kModified, kDeleted, kBookmark };

struct WatchEvent {
  WatchEventType type;
  platform::json::Json object;
};

class DynamicClient {
 public:
  explicit DynamicClient(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}

  core::Result<Json> Get(const core::Context& ctx, const GroupVersionResource& gvr,
                         const std::string& ns, const std::string& name,
                         const std::string& subresource = "");
  // One page of a list.
  core::Result<Json> List(const core::Context& ctx, const GroupVersionResource& gvr,
                          const std::string& ns, const ListOptions& opts);
  // Every page of a list, merged into one list. When a continue token has
  // expired the list starts over once without paging.
  core::Result<Json> ListAll(const core::Context& ctx, const GroupVersionResource& gvr,
                             const std::string& ns, ListOptions opts);
  // Every page of a list as it was answered, each read straight from its
  // text into a Document; pages and restarts as ListAll.
  core::Result<std::vector<json::Document>> ListAllDocuments(const core::Context& ctx,
                                                             const GroupVersionResource& gvr,
                                                             const std::string& ns,
                                                             ListOptions opts);
  // Streams watch events until the server ends the watch, `on_event` returns
  // false or the context ends. An ERROR event is returned as a typed error
  // (an expired resource version gives ErrorKind::kExpired).
  core::Error Watch(const core::Context& ctx, const GroupVersionResource& gvr,
                    const std::string& ns, const WatchOptions& opts,
                    const std::function<bool(WatchEvent&)>& on_event);

  core::Result<Json> Create(const core::Context& ctx, const GroupVersionResource& gvr,
                            const std::string& ns, const Json& obj, const WriteOptions& opts = {},
                            const std::string& name = "", const std::string& subresource = "");
  // PUT of the whole object (or its status with subresource "status").
  core::Result<Json> Update(const core::Context& ctx, const GroupVersionResource& gvr,
                            const std::string& ns, const Json& obj, const WriteOptions& opts = {},
                            const std::string& subresource = "");
  core::Result<Json> UpdateStatus(const core::Context& ctx, const GroupVersionResource& gvr,
                                  const std::string& ns, const Json& obj,
                                  const WriteOptions& opts = {}) {
    return Update(ctx, gvr, ns, obj, opts, "status");
  }
  // The answer to a delete: the object when finalizers keep it, else a Status.
  core::Result<Json> Delete(const core::Context& ctx, const GroupVersionResource& gvr,
                            const std::string& ns, const std::string& name,
                            const DeleteOptions& opts = {});
  core::Result<Json> Patch(const core::Context& ctx, const GroupVersionResource& gvr,
                           const std::string& ns, const std::string& name, PatchType type,
                           const Json& patch, const WriteOptions& opts = {},
                           const std::string& subresource = "");
  // Server-side apply of `obj` (its name is taken from the object).
  core::Result<Json> Apply(const core::Context& ctx, const GroupVersionResource& gvr,
                           const std::string& ns, const Json& obj, const ApplyOptions& opts,
                           const std::string& subresource = "");
  // A TokenRequest for a service account; the answer's status.token.
  core::Result<Json> CreateToken(const core::Context& ctx, const std::string& ns,
                                 const std::string& service_account,
                                 const std::vector<std::string>& audiences,
                                 int64_t expiration_seconds);

  RestClient& rest() { return *rest_; }
  const std::shared_ptr<RestClient>& rest_ptr() const { return rest_; }

 private:
  std::shared_ptr<RestClient> rest_;
};

}  // namespace platform::kube
