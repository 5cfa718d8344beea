// The built-in status readers: read an object through the poll's cluster
// reader, judge it, and report every failure inside the status rather than
// as an error; the workload readers also judge the objects they generate.
#pragma once

#include <functional>
#include <memory>

#include "pkg/kstatus/polling/engine/interfaces.h"
#include "platform/json/json.h"

namespace pkg::kstatus::polling::statusreaders {

using engine::ClusterReader;
using engine::Context;
using engine::Error;
using engine::GroupKind;
using engine::Mapper;
using engine::ObjectPtr;
using engine::ObjMetadata;
using engine::ResourceStatus;
using engine::Result;
using engine::StatusReader;
using StatusPtr = std::shared_ptr<ResourceStatus>;

// The rule a generic reader applies, to the object as a Json (with its
// apiVersion and kind): rules written in CEL and the like need a tree.
using StatusFunc =
    std::function<platform::core::Result<status::Result>(const platform::json::Json&)>;

// The part that differs between readers.
class ResourceTypeStatusReader {
 public:
  virtual ~ResourceTypeStatusReader() = default;
  virtual bool Supports(const GroupKind& gk) const = 0;
  virtual Result<StatusPtr> ReadStatusForObject(const Context& ctx, ClusterReader& reader,
                                                const ObjectPtr& obj) = 0;
};

// Wraps a resource-type reader as the engine's StatusReader.
class BaseStatusReader : public StatusReader {
 public:
  BaseStatusReader(std::shared_ptr<Mapper> mapper, std::unique_ptr<ResourceTypeStatusReader> r)
      : mapper_(std::move(mapper)), reader_(std::move(r)) {}
  bool Supports(const GroupKind& gk) const override { return reader_->Supports(gk); }
  Result<StatusPtr> ReadStatus(const Context& ctx, ClusterReader& reader,
                               const ObjMetadata& id) override;
  Result<StatusPtr> ReadStatusForObject(const Context& ctx, ClusterReader& reader,
                                        const ObjectPtr& obj) override {
    return reader_->ReadStatusForObject(ctx, reader, obj);
  }

 private:
  std::shared_ptr<Mapper> mapper_;
  std::unique_ptr<ResourceTypeStatusReader> reader_;
};

std::shared_ptr<StatusReader> NewGenericStatusReader(std::shared_ptr<Mapper> mapper, StatusFunc fn);
// The generic reader of the built-in rules (status::Compute), which read the
// object in place.
std::shared_ptr<StatusReader> NewDefaultStatusReader(std::shared_ptr<Mapper> mapper);
std::shared_ptr<StatusReader> NewDeploymentResourceReader(std::shared_ptr<Mapper> mapper,
                                                          std::shared_ptr<StatusReader> rs_reader);
std::shared_ptr<StatusReader> NewReplicaSetStatusReader(std::shared_ptr<Mapper> mapper,
                                                        std::shared_ptr<StatusReader> pod_reader);
std::shared_ptr<StatusReader> NewStatefulSetResourceReader(
    std::shared_ptr<Mapper> mapper, std::shared_ptr<StatusReader> pod_reader);

// Failures as statuses: context ends stay errors, not-found becomes
// "NotFound", anything else "Unknown" with the error.
Result<StatusPtr> ErrIdentifierToResourceStatus(const Error& err, const ObjMetadata& id);
Result<StatusPtr> ErrResourceToResourceStatus(const Error& err, const ObjectPtr& obj,
                                              event::ResourceStatuses generated);

// The statuses of the objects of kind `gk` in the object's namespace that its
// selector (at spec.selector) matches, sorted.
Result<event::ResourceStatuses> StatusForGeneratedResources(const Context& ctx, Mapper& mapper,
                                                            ClusterReader& reader,
                                                            StatusReader& status_reader,
                                                            const status::Object& obj,
                                                            const GroupKind& gk);

}  // namespace pkg::kstatus::polling::statusreaders
