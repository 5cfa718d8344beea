/*
 * Collects what a controller watches, then wires it all in one step. The setters only record
 * kinds, mappings, filters and indexes; nothing touches the manager's informers until Complete
 * runs. Complete adds the indexes, resolves the owner's scope, gathers one informer per watch, and
 * creates the controller last, attaching the gathered watches to it. MapToControllerOwner supplies
 * the mapping for owned kinds.
 */
#include "pkg/runtime/reconcile/builder.h"

namespace pkg::runtime::reconcile {

using platform::core::Error;
using platform::core::Result;

// For an object in "ns" whose controller reference names Widget "w", the result is the request
// ns/w, or just w with an empty namespace when the owner is cluster-scoped.
std::vector<ctrl::Request> MapToControllerOwner(const platform::kube::Json& obj,
                                                const GroupVersionKind& owner,
                                                bool owner_namespaced) {
  const auto& meta = obj.value("metadata", platform::kube::Json::object());
  const auto& refs = meta.value("ownerReferences", platform::kube::Json::array());
  for (const auto& ref : refs) {
    // References without a controller flag are skipped, so plain owners queue nothing.
    if (!ref.is_object() || !ref.value("controller", false)) continue;
    auto ref_gvk =
        GroupVersionKind::FromAPIVersionKind(ref.value("apiVersion", ""), ref.value("kind", ""));
    // Ends the search at the first controller reference, even one of another kind, as Kubernetes
    // allows an object only one controller. The version is left out of the comparison, so v2
    // references still match a v1 owner.
    if (ref_gvk.group != owner.group || ref_gvk.kind != owner.kind) return {};
    std::string ns = owner_namespaced ? meta.value("namespace", "") : "";
    return {ctrl::Request{std::move(ns), ref.value("name", "")}};
  }
  return {};
}

Builder::Builder(ctrl::Manager& manager, std::string name) : manager_(manager) {
  options_.name = std::move(name);
}

Builder& Builder::For(GroupVersionKind gvk, std::vector<PredicatePtr> predicates) {
  // A second call replaces the first, whereas owned and extra watches add up.
  for_ = Watch{std::move(gvk), nullptr, std::move(predicates)};
  has_for_ = true;
  return *this;
}

Builder& Builder::Owns(GroupVersionKind gvk, std::vector<PredicatePtr> predicates) {
  owns_.push_back(Watch{std::move(gvk), nullptr, std::move(predicates)});
  return *this;
}

Builder& Builder::Watches(GroupVersionKind gvk, ctrl::MapFunc map,
                          std::vector<PredicatePtr> predicates) {
  watches_.push_back(Watch{std::move(gvk), std::move(map), std::move(predicates)});
  return *this;
}

Builder& Builder::WatchesMetadata(GroupVersionKind gvk, ctrl::MapFunc map,
                                  std::vector<PredicatePtr> predicates) {
  // The trailing true selects the metadata informer in Complete.
  watches_.push_back(Watch{std::move(gvk), std::move(map), std::move(predicates), true});
  return *this;
}

Builder& Builder::WithIndex(GroupVersionKind gvk, std::string name, IndexFunc index) {
  indexes_.push_back(Index{std::move(gvk), std::move(name), std::move(index)});
  return *this;
}

Builder& Builder::WithEventFilter(PredicatePtr predicate) {
  global_predicates_.push_back(std::move(predicate));
  return *this;
}

Builder& Builder::WithOptions(ctrl::ControllerOptions options) {
  // The whole struct is replaced below, so the name is set aside first and any name in the given
  // options is ignored.
  std::string name = std::move(options_.name);
  options_ = std::move(options);
  options_.name = std::move(name);
  return *this;
}

std::vector<PredicatePtr> Builder::Filters(const std::vector<PredicatePtr>& own) const {
  // Works on a copy, so one watch's filters do not leak into the next.
  std::vector<PredicatePtr> all = global_predicates_;
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

Result<ctrl::Controller*> Builder::Complete(const Context& ctx, ctrl::ReconcileFunc reconcile) {
  if (!has_for_) {
    return Error::New(fmt::format("controller {}: no reconciled kind given", options_.name));
  }
  // Indexes go in before the informers start so the first list is indexed.
  for (const Index& index : indexes_) {
    // Uses the full informer even for a kind that is otherwise watched by metadata only.
    auto informer = manager_.GetInformer(ctx, index.gvk);
    if (!informer.ok()) return Error::Wrapf(informer.error(), "failed to index {}", index.gvk.kind);
    if (Error e = (*informer)->AddIndex(index.name, index.index)) {
      return Error::Wrapf(e, "failed to add index {} to {}", index.name, index.gvk.kind);
    }
  }
  // Read only by the owned-kind mapping, so the scope lookup and its possible failure are skipped
  // when nothing is owned.
  bool owner_namespaced = true;
  if (!owns_.empty()) {
    auto mapping = manager_.mapper().RESTMappingFor(ctx, for_.gvk);
    if (!mapping.ok()) return Error::Wrapf(mapping.error(), "failed to map {}", for_.gvk.kind);
    owner_namespaced = mapping->namespaced;
  }
  // Every informer is found before the controller exists, so a failure
  // leaves no half-wired controller behind.
  struct Wired {
    platform::kube::cache::Informer* informer;
    ctrl::MapFunc map;
    std::vector<PredicatePtr> predicates;
  };
  std::vector<Wired> wired;
  // Looks up the informer for one watch and queues it with its merged filters; it does not touch
  // the controller.
  auto wire = [&](const Watch& w, ctrl::MapFunc map) -> Error {
    auto informer = w.metadata_only ? manager_.GetMetadataInformer(ctx, w.gvk)
                                    : manager_.GetInformer(ctx, w.gvk);
    if (!informer.ok()) return Error::Wrapf(informer.error(), "failed to watch {}", w.gvk.kind);
    wired.push_back(Wired{*informer, std::move(map), Filters(w.predicates)});
    return Error();
  };
  if (Error e = wire(for_, nullptr)) return e;
  for (const Watch& w : owns_) {
    // The owner kind is captured by value, so the mapping does not depend on this Builder staying
    // alive.
    auto to_owner = [owner = for_.gvk, owner_namespaced](const platform::kube::Json& obj) {
      return MapToControllerOwner(obj, owner, owner_namespaced);
    };
    if (Error e = wire(w, to_owner)) return e;
  }
  for (const Watch& w : watches_) {
    if (Error e = wire(w, w.map)) return e;
  }
  ctrl::Controller& controller = manager_.NewController(options_, std::move(reconcile));
  for (Wired& w : wired) {
    // A null mapping queues the object's own request. That covers the reconciled kind, and also an
    // extra watch given a null mapping.
    if (w.map) {
      controller.WatchMapped(*w.informer, std::move(w.map), std::move(w.predicates));
    } else {
      controller.Watch(*w.informer, std::move(w.predicates));
    }
  }
  return &controller;
}

}  // namespace pkg::runtime::reconcile
