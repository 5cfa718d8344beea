/*
 * Judges objects by kind. BaseStatusReader resolves an identifier's kind, fetches the object
 * through the poll's cluster reader and passes it to an inner reader, which computes the status.
 * Readers for Deployments, ReplicaSets and StatefulSets first judge the objects matched by the
 * selector, through StatusForGeneratedResources and a nested status reader. Failures go through
 * the two Err functions, which turn them into a status unless the context has ended.
 */
#include "pkg/kstatus/polling/statusreaders/statusreaders.h"

#include "platform/json/json.h"
#include "platform/kube/errors.h"
#include "platform/kube/types/gvk.h"

namespace pkg::kstatus::polling::statusreaders {
namespace {

using platform::core::ErrorKind;

// These errors concern the poll and not the object, so they are returned to the caller instead of
// being written into a status.
bool IsContextError(const Error& err) {
  return err.Is(ErrorKind::kCanceled) || err.Is(ErrorKind::kDeadlineExceeded);
}

// The identifier of an object, read in place.
ObjMetadata IdentifierOf(const status::Object& obj) {
  platform::json::View meta = obj.value.find("metadata");
  ObjMetadata id;
  id.namespace_ = meta["namespace"].str();
  id.name = meta["name"].str();
  // The version is dropped, so an object keeps the same identifier whichever version it was read
  // in.
  id.group_kind.group = platform::kube::SplitAPIVersion(obj.api_version).first;
  id.group_kind.kind = obj.kind;
  return id;
}

// Leaves error and generated_resources empty; readers of kinds that generate objects fill in the
// latter afterwards.
StatusPtr FromResult(const ObjectPtr& obj, const status::Result& r) {
  auto s = std::make_shared<ResourceStatus>();
  s->identifier = IdentifierOf(*obj);
  s->status = r.status;
  s->message = r.message;
  s->resource = obj;
  return s;
}

class GenericStatusReader : public ResourceTypeStatusReader {
 public:
  explicit GenericStatusReader(StatusFunc fn) : fn_(std::move(fn)) {}
  // Accepts any kind, so in a list searched in order it hides the readers placed after it.
  bool Supports(const GroupKind&) const override { return true; }
  Result<StatusPtr> ReadStatusForObject(const Context&, ClusterReader&,
                                        const ObjectPtr& obj) override {
    // The supplied function works on Json, so the object is converted on each call;
    // DefaultStatusReader passes the object to Compute as it is.
    auto r = fn_(status::ObjectToJson(*obj));
    if (!r.ok()) return ErrResourceToResourceStatus(r.error(), obj, {});
    return FromResult(obj, *r);
  }

 private:
  StatusFunc fn_;
};

class DefaultStatusReader : public ResourceTypeStatusReader {
 public:
  bool Supports(const GroupKind&) const override { return true; }
  Result<StatusPtr> ReadStatusForObject(const Context&, ClusterReader&,
                                        const ObjectPtr& obj) override {
    auto r = status::Compute(*obj);
    if (!r.ok()) return ErrResourceToResourceStatus(r.error(), obj, {});
    return FromResult(obj, *r);
  }
};

// Reports a Deployment by its own computed status and attaches its ReplicaSets for information: a
// failed ReplicaSet does not change the Deployment's status. With a ReplicaSet reader as
// rs_reader_, the Pods come along one level further down.
class DeploymentResourceReader : public ResourceTypeStatusReader {
 public:
  DeploymentResourceReader(std::shared_ptr<Mapper> mapper, std::shared_ptr<StatusReader> rs)
      : mapper_(std::move(mapper)), rs_reader_(std::move(rs)) {}
  bool Supports(const GroupKind& gk) const override {
    return gk.group == "apps" && gk.kind == "Deployment";
  }
  Result<StatusPtr> ReadStatusForObject(const Context& ctx, ClusterReader& reader,
                                        const ObjectPtr& obj) override {
    auto replica_sets = StatusForGeneratedResources(ctx, *mapper_, reader, *rs_reader_, *obj,
                                                    {"apps", "ReplicaSet"});
    // If the ReplicaSets cannot be read, the Deployment's own status is not computed and the
    // failure is reported in its place.
    if (!replica_sets.ok()) return ErrResourceToResourceStatus(replica_sets.error(), obj, {});
    auto r = status::Compute(*obj);
    // The ReplicaSets were already read, so they are handed over to stay visible beside the error.
    if (!r.ok()) return ErrResourceToResourceStatus(r.error(), obj, *replica_sets);
    auto s = FromResult(obj, *r);
    s->generated_resources = std::move(*replica_sets);
    return s;
  }

 private:
  std::shared_ptr<Mapper> mapper_;
  std::shared_ptr<StatusReader> rs_reader_;
};

// ReplicaSets and StatefulSets: judged with their Pods; an object still in
// progress with failed Pods counts as failed.
class PodControllerStatusReader : public ResourceTypeStatusReader {
 public:
  PodControllerStatusReader(std::shared_ptr<Mapper> mapper, std::shared_ptr<StatusReader> pods,
                            std::string kind)
      : mapper_(std::move(mapper)), pod_reader_(std::move(pods)), kind_(std::move(kind)) {}
  bool Supports(const GroupKind& gk) const override {
    return gk.group == "apps" && gk.kind == kind_;
  }
  Result<StatusPtr> ReadStatusForObject(const Context& ctx, ClusterReader& reader,
                                        const ObjectPtr& obj) override {
    // Pods belong to the core group, whose name is empty.
    auto pods = StatusForGeneratedResources(ctx, *mapper_, reader, *pod_reader_, *obj, {"", "Pod"});
    if (!pods.ok()) return ErrResourceToResourceStatus(pods.error(), obj, {});
    auto r = status::Compute(*obj);
    if (!r.ok()) return ErrResourceToResourceStatus(r.error(), obj, *pods);
    auto s = FromResult(obj, *r);
    // Only an unfinished object is overruled: one that Compute finds current stays current even
    // with failed Pods.
    if (r->status == status::kInProgress) {
      int failed = 0;
      // Each comparison adds 0 or 1. With three Pods of which two have failed, the message is "2
      // pods have failed".
      for (const auto& p : *pods) failed += p->status == status::kFailed;
      if (failed > 0) {
        s->status = status::kFailed;
        s->message = fmt::format("{} pods have failed", failed);
      }
    }
    // Moved only after the count above, which still reads the list.
    s->generated_resources = std::move(*pods);
    return s;
  }

 private:
  std::shared_ptr<Mapper> mapper_;
  std::shared_ptr<StatusReader> pod_reader_;
  std::string kind_;
};

}  // namespace

Result<StatusPtr> BaseStatusReader::ReadStatus(const Context& ctx, ClusterReader& reader,
                                               const ObjMetadata& id) {
  // The identifier has no version; the mapping supplies the one to read with.
  auto mapping = mapper_->MappingFor(ctx, id.group_kind);
  if (!mapping.ok()) return ErrIdentifierToResourceStatus(mapping.error(), id);
  auto obj = reader.Get(ctx, mapping->kind, id.namespace_, id.name);
  if (!obj.ok()) return ErrIdentifierToResourceStatus(obj.error(), id);
  // The cluster reader is passed on so that the inner reader can list generated objects from the
  // same source.
  return reader_->ReadStatusForObject(ctx, reader, *obj);
}

// For failures before an object is at hand: the identifier is the one asked for, and resource
// stays null.
Result<StatusPtr> ErrIdentifierToResourceStatus(const Error& err, const ObjMetadata& id) {
  if (IsContextError(err)) return err;
  auto s = std::make_shared<ResourceStatus>();
  s->identifier = id;
  // An unserved kind can wrap a not-found answer for its group, so it is excluded here. It ends as
  // Unknown with the error kept, while a missing object is NotFound with no error set.
  if (err.Is(ErrorKind::kNotFound) && !engine::IsNoMatch(err)) {
    s->status = status::kNotFound;
    s->message = "Resource not found";
  } else {
    s->status = status::kUnknown;
    s->error = err;
  }
  return s;
}

// For failures after the object was read: the identifier is taken from the object itself. The
// object and the generated statuses are kept only in the Unknown case; NotFound drops both.
Result<StatusPtr> ErrResourceToResourceStatus(const Error& err, const ObjectPtr& obj,
                                              event::ResourceStatuses generated) {
  if (IsContextError(err)) return err;
  auto s = std::make_shared<ResourceStatus>();
  s->identifier = IdentifierOf(*obj);
  if (err.Is(ErrorKind::kNotFound) && !engine::IsNoMatch(err)) {
    s->status = status::kNotFound;
    s->message = "Resource not found";
  } else {
    s->status = status::kUnknown;
    s->error = err;
    s->resource = obj;
    s->generated_resources = std::move(generated);
  }
  return s;
}

// Finds generated objects by label selector within the parent's namespace; owner references are
// not consulted, so any object of the kind with matching labels is included. Every failure is
// returned as an error, and the calling reader turns it into the parent's status.
Result<event::ResourceStatuses> StatusForGeneratedResources(const Context& ctx, Mapper& mapper,
                                                            ClusterReader& reader,
                                                            StatusReader& status_reader,
                                                            const status::Object& obj,
                                                            const GroupKind& gk) {
  platform::json::View selector = obj.value.find("spec").find("selector");
  // An absent selector and an explicit null are treated alike, before anything is listed.
  if (!selector.valid() || selector.is_null()) return Error::New("no selector found");
  platform::json::Json selector_json = selector.ToJson();
  if (!selector.is_object()) {
    return Error::Format(".spec.selector accessor error: {} is of the type {}, expected map",
                         selector_json.dump(), selector_json.type_name());
  }
  auto sel = platform::kube::LabelSelectorAsSelector(selector_json);
  if (!sel.ok()) return sel.error();
  auto mapping = mapper.MappingFor(ctx, gk);
  if (!mapping.ok()) return mapping.error();
  std::string ns(obj.value["metadata"]["namespace"].str());
  // With the caching reader this is answered from the cycle's snapshot, so the kind and namespace
  // must be within its scope.
  auto objects = reader.ListNamespaceScoped(ctx, mapping->kind, ns, *sel);
  if (!objects.ok()) return objects.error();
  event::ResourceStatuses out;
  out.reserve(objects->size());
  for (const ObjectPtr& o : *objects) {
    // The listed objects are judged directly, without a Get for each. One error ends the whole
    // list, though a failure that the reader puts inside a status does not.
    auto s = status_reader.ReadStatusForObject(ctx, reader, o);
    if (!s.ok()) return s.error();
    out.push_back(std::move(*s));
  }
  // ResourceStatusEqual compares by position, so without a fixed order a reshuffled list would
  // look like a change and cause an event.
  event::SortResourceStatuses(out);
  return out;
}

std::shared_ptr<StatusReader> NewGenericStatusReader(std::shared_ptr<Mapper> mapper,
                                                     StatusFunc fn) {
  return std::make_shared<BaseStatusReader>(std::move(mapper),
                                            std::make_unique<GenericStatusReader>(std::move(fn)));
}

std::shared_ptr<StatusReader> NewDefaultStatusReader(std::shared_ptr<Mapper> mapper) {
  return std::make_shared<BaseStatusReader>(std::move(mapper),
                                            std::make_unique<DefaultStatusReader>());
}

std::shared_ptr<StatusReader> NewDeploymentResourceReader(std::shared_ptr<Mapper> mapper,
                                                          std::shared_ptr<StatusReader> rs_reader) {
  // The inner reader gets a copy of the mapper pointer before the original is moved into the outer
  // one, so both share one mapper and its cache.
  auto inner = std::make_unique<DeploymentResourceReader>(mapper, std::move(rs_reader));
  return std::make_shared<BaseStatusReader>(std::move(mapper), std::move(inner));
}

std::shared_ptr<StatusReader> NewReplicaSetStatusReader(std::shared_ptr<Mapper> mapper,
                                                        std::shared_ptr<StatusReader> pod_reader) {
  // One class serves both Pod controllers; the kind passed here is what Supports compares with,
  // always together with group "apps".
  auto inner =
      std::make_unique<PodControllerStatusReader>(mapper, std::move(pod_reader), "ReplicaSet");
  return std::make_shared<BaseStatusReader>(std::move(mapper), std::move(inner));
}

std::shared_ptr<StatusReader> NewStatefulSetResourceReader(
    std::shared_ptr<Mapper> mapper, std::shared_ptr<StatusReader> pod_reader) {
  auto inner =
      std::make_unique<PodControllerStatusReader>(mapper, std::move(pod_reader), "StatefulSet");
  return std::make_shared<BaseStatusReader>(std::move(mapper), std::move(inner));
}

}  // namespace pkg::kstatus::polling::statusreaders
