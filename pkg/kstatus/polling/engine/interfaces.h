// How the poller engine meets the rest: status readers judge one object,
// cluster readers are the poll's only way to the cluster.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/kstatus/polling/event/event.h"
#include "platform/core/context.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/labels.h"
#include "platform/kube/mapper.h"

namespace pkg::kstatus::polling::engine {

using event::ObjectPtr;
using event::ResourceStatus;
using object::GroupKind;
using object::ObjMetadata;
using object::ObjMetadataSet;
using platform::core::Context;
using platform::core::Error;
using platform::core::Result;
using platform::kube::GroupVersionKind;

class ClusterReader {
 public:
  virtual ~ClusterReader() = default;
  virtual Result<ObjectPtr> Get(const Context& ctx, const GroupVersionKind& gvk,
                                const std::string& ns, const std::string& name) = 0;
  virtual Result<std::vector<ObjectPtr>> ListNamespaceScoped(
      const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
      const platform::kube::Selector& selector) = 0;
  virtual Result<std::vector<ObjectPtr>> ListClusterScoped(
      const Context& ctx, const GroupVersionKind& gvk,
      const platform::kube::Selector& selector) = 0;
  // Refreshes what the reader keeps; called at the start of every cycle.
  virtual Error Sync(const Context& ctx) = 0;
};

// The mapping of group-kinds to resources, with the preferred version of a
// group. A kind the cluster does not serve gives an error IsNoMatch accepts.
class Mapper {
 public:
  explicit Mapper(std::shared_ptr<platform::kube::RESTMapper> mapper)
      : mapper_(std::move(mapper)) {}
  // Mappings found are kept for the mapper's life (a poll); misses are asked
  // again, so kinds of new CRDs are found.
  Result<platform::kube::RESTMapping> MappingFor(const Context& ctx, const GroupKind& gk);
  platform::kube::RESTMapper& rest_mapper() { return *mapper_; }

 private:
  std::shared_ptr<platform::kube::RESTMapper> mapper_;
  std::mutex mu_;
  std::map<GroupKind, platform::kube::RESTMapping> found_;
};
bool IsNoMatch(const Error& err);

// What a poll reads through: the reader of objects by kind and the mapper.
struct APIReader {
  std::shared_ptr<platform::kube::Reader> client;
  std::shared_ptr<Mapper> mapper;
};
// A reader of the API server through `dynamic`, mapping kinds with `mapper`.
APIReader NewAPIReader(std::shared_ptr<platform::kube::DynamicClient> dynamic,
                       std::shared_ptr<platform::kube::RESTMapper> mapper);

class ClusterReaderFactory {
 public:
  virtual ~ClusterReaderFactory() = default;
  virtual Result<std::unique_ptr<ClusterReader>> New(const APIReader& reader,
                                                     const ObjMetadataSet& ids) = 0;
};

// A factory from a plain function.
class ClusterReaderFactoryFunc : public ClusterReaderFactory {
 public:
  using Fn = std::function<Result<std::unique_ptr<ClusterReader>>(const APIReader&,
                                                                  const ObjMetadataSet&)>;
  explicit ClusterReaderFactoryFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<std::unique_ptr<ClusterReader>> New(const APIReader& reader,
                                             const ObjMetadataSet& ids) override {
    return fn_(reader, ids);
  }

 private:
  Fn fn_;
};

class StatusReader {
 public:
  virtual ~StatusReader() = default;
  virtual bool Supports(const GroupKind& gk) const = 0;
  // Only a cancelled or expired context is returned as an error; every other
  // failure is reported inside the status.
  virtual Result<std::shared_ptr<ResourceStatus>> ReadStatus(const Context& ctx,
                                                             ClusterReader& reader,
                                                             const ObjMetadata& id) = 0;
  virtual Result<std::shared_ptr<ResourceStatus>> ReadStatusForObject(const Context& ctx,
                                                                      ClusterReader& reader,
                                                                      const ObjectPtr& obj) = 0;
};

// Builds a status reader for a poll's mapper (custom health checks and the
// like); the impersonator turns these into the readers of its poller.
using StatusReaderConstructor =
    std::function<std::shared_ptr<StatusReader>(std::shared_ptr<Mapper>)>;

}  // namespace pkg::kstatus::polling::engine
