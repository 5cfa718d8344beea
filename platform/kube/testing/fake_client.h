// An in-memory Client for unit tests of reconcilers and libraries: objects
// live in a map, with resource versions, generations, finalizers and the
// status subresource kept as an API server keeps them, and the server's
// error texts. Kinds must be registered with their resource and scope.
//
// Simplifications: server-side apply merges the applied configuration into
// the object (no field ownership, so no apply conflicts); every kind has a
// status subresource; dry runs are answered without storing.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/kube/client.h"

namespace platform::kube::testing {

class FakeClient : public Client {
 public:
  FakeClient() = default;
  explicit FakeClient(const std::vector<RESTMapping>& kinds);

  // Serves a kind from now on.
  void AddKind(const RESTMapping& mapping);
  // Stores objects as they are (their kind must be served): the state a test
  // starts from. Missing resource versions and uids are filled in.
  core::Error Seed(const Json& obj);

  core::Result<Json> Get(const core::Context& ctx, const GroupVersionKind& gvk,
                         const std::string& ns, const std::string& name) override;
  core::Result<Json> List(const core::Context& ctx, const GroupVersionKind& gvk,
                          const std::string& ns, const ListOptions& opts = {}) override;
  core::Result<Json> Create(const core::Context& ctx, const Json& obj,
                            const WriteOptions& opts = {}) override;
  core::Result<Json> Update(const core::Context& ctx, const Json& obj,
                            const WriteOptions& opts = {}) override;
  core::Result<Json> Patch(const core::Context& ctx, const Json& obj, PatchType type,
                           const Json& patch, const WriteOptions& opts = {}) override;
  core::Result<Json> Apply(const core::Context& ctx, const Json& obj,
                           const ApplyOptions& opts) override;
  core::Error Delete(const core::Context& ctx, const Json& obj,
                     const DeleteOptions& opts = {}) override;
  // Serves no subresource: after the parent is found, an error of kind
  // kMethodNotAllowed.
  core::Result<Json> CreateSubresource(const core::Context& ctx, const Json& obj,
                                       const std::string& subresource, const Json& body,
                                       const WriteOptions& opts = {}) override;
  core::Result<Json> UpdateStatus(const core::Context& ctx, const Json& obj,
                                  const WriteOptions& opts = {}) override;
  core::Result<Json> PatchStatus(const core::Context& ctx, const Json& obj, PatchType type,
                                 const Json& patch, const WriteOptions& opts = {}) override;
  core::Result<Json> ApplyStatus(const core::Context& ctx, const Json& obj,
                                 const ApplyOptions& opts) override;
  core::Result<RESTMapping> Mapping(const core::Context& ctx, const GroupVersionKind& gvk) override;

 private:
  // resource, namespace, name
  using Key = std::tuple<GroupVersionResource, std::string, std::string>;
  struct Target {
    RESTMapping mapping;
    ObjectLocation at;
    Key key() const { return {at.resource, at.ns, at.name}; }
  };
  enum class Part { kObject, kStatus };

  core::Result<RESTMapping> MappingLocked(const GroupVersionKind& gvk) const;
  core::Result<Target> TargetLocked(const Json& obj) const;
  core::Result<Json> CreateLocked(const Target& t, Json obj, bool dry_run);
  // Stores `next` as the new state of the object at `t` (`live` before the
  // change): resource version, generation, kept parts, deletion.
  core::Result<Json> StoreLocked(const Target& t, const Json& live, Json next, Part part,
                                 bool dry_run);
  core::Result<Json> UpdateLocked(const Json& obj, Part part, bool dry_run);
  core::Result<Json> PatchLocked(const core::Context& ctx, const Json& obj, PatchType type,
                                 const Json& patch, bool dry_run, Part part);
  std::string NextVersionLocked();

  mutable std::mutex mu_;
  std::map<GroupVersionKind, RESTMapping> kinds_;
  std::map<Key, Json> objects_;
  int64_t version_ = 0;
  int64_t uids_ = 0;
};

}  // namespace platform::kube::testing
