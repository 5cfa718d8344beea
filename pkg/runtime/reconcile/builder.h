// Wires a reconciler into the manager: the reconciled kind, the kinds its
// objects own, extra watches with their mapping to requests, field indexes
// on the cache, and event filters. Complete creates the informers and the
// controller; the first error met on the way is returned there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/kube/controller/manager.h"

namespace pkg::runtime::reconcile {

namespace ctrl = platform::kube::controller;
using platform::core::Context;
using platform::kube::GroupVersionKind;
using platform::kube::cache::IndexFunc;
using platform::kube::cache::PredicatePtr;

// The request of the controller owner of `obj` when that owner is of kind
// `owner` (any version); none otherwise. A cluster-scoped owner gets no
// namespace.
std::vector<ctrl::Request> MapToControllerOwner(const platform::kube::Json& obj,
                                                const GroupVersionKind& owner,
                                                bool owner_namespaced);

class Builder {
 public:
  Builder(ctrl::Manager& manager, std::string name);

  // The reconciled kind: its events queue the object's own request.
  Builder& For(GroupVersionKind gvk, std::vector<PredicatePtr> predicates = {});
  // A kind whose objects the reconciled ones own: their events queue the
  // controller owner.
  Builder& Owns(GroupVersionKind gvk, std::vector<PredicatePtr> predicates = {});
  // Any kind: `map` turns its events into requests.
  Builder& Watches(GroupVersionKind gvk, ctrl::MapFunc map,
                   std::vector<PredicatePtr> predicates = {});
  // Like Watches, but the events carry apiVersion, kind and metadata only
  // (the manager's metadata informer), for kinds whose content the mapping
  // does not need.
  Builder& WatchesMetadata(GroupVersionKind gvk, ctrl::MapFunc map,
                           std::vector<PredicatePtr> predicates = {});
  // An index on a kind's cache, for looking objects up by a field.
  Builder& WithIndex(GroupVersionKind gvk, std::string name, IndexFunc index);
  // Filters every watch of this controller applies, before its own.
  Builder& WithEventFilter(PredicatePtr predicate);
  // Concurrency, rate limiter and reconcile time-out; the name is the builder's.
  Builder& WithOptions(ctrl::ControllerOptions options);

  platform::core::Result<ctrl::Controller*> Complete(const Context& ctx,
                                                     ctrl::ReconcileFunc reconcile);

  const GroupVersionKind& reconciled_kind() const { return for_.gvk; }

 private:
  struct Watch {
    GroupVersionKind gvk;
    ctrl::MapFunc map;  // null: the object's own request
    std::vector<PredicatePtr> predicates;
    bool metadata_only = false;
  };
  struct Index {
    GroupVersionKind gvk;
    std::string name;
    IndexFunc index;
  };
  std::vector<PredicatePtr> Filters(const std::vector<PredicatePtr>& own) const;

  ctrl::Manager& manager_;
  ctrl::ControllerOptions options_;
  Watch for_;
  bool has_for_ = false;
  std::vector<Watch> owns_;  // mapped to the owner in Complete
  std::vector<Watch> watches_;
  std::vector<Index> indexes_;
  std::vector<PredicatePtr> global_predicates_;
};

}  // namespace pkg::runtime::reconcile
