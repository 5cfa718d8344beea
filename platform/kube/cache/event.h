// Watch events as the controller framework hands them to event filters and
// handlers, and the filter (predicate) interface.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/kube/cache/store.h"

namespace platform::kube::cache {

struct CreateEvent {
  ObjectPtr object;
};
struct UpdateEvent {
  ObjectPtr object_old;
  ObjectPtr object_new;
};
struct DeleteEvent {
  ObjectPtr object;
  bool delete_state_unknown = false;  // the deletion was inferred from a relist
};
struct GenericEvent {
  ObjectPtr object;
};

// An event filter: each method returns true to let the event through.
class Predicate {
 public:
  virtual ~Predicate() = default;
  virtual bool Create(const CreateEvent&) const { return true; }
  virtual bool Update(const UpdateEvent&) const { return true; }
  virtual bool Delete(const DeleteEvent&) const { return true; }
  virtual bool Generic(const GenericEvent&) const { return true; }
};

// A filter built from functions; an unset function lets its events through.
class Funcs : public Predicate {
 public:
  std::function<bool(const CreateEvent&)> create_func;
  std::function<bool(const UpdateEvent&)> update_func;
  std::function<bool(const DeleteEvent&)> delete_func;
  std::function<bool(const GenericEvent&)> generic_func;

  bool Create(const CreateEvent& e) const override { return !create_func || create_func(e); }
  bool Update(const UpdateEvent& e) const override { return !update_func || update_func(e); }
  bool Delete(const DeleteEvent& e) const override { return !delete_func || delete_func(e); }
  bool Generic(const GenericEvent& e) const override { return !generic_func || generic_func(e); }
};

using PredicatePtr = std::shared_ptr<const Predicate>;

// Passes updates that change metadata.generation (spec changes of kinds
// that track it); other events pass.
class GenerationChangedPredicate : public Predicate {
 public:
  bool Update(const UpdateEvent& e) const override;
};

// Passes updates that change labels.
class LabelChangedPredicate : public Predicate {
 public:
  bool Update(const UpdateEvent& e) const override;
};

// Passes updates that change annotations.
class AnnotationChangedPredicate : public Predicate {
 public:
  bool Update(const UpdateEvent& e) const override;
};

// Passes an event when any of the filters passes it.
class Or : public Predicate {
 public:
  explicit Or(std::vector<PredicatePtr> preds) : preds_(std::move(preds)) {}
  bool Create(const CreateEvent& e) const override;
  bool Update(const UpdateEvent& e) const override;
  bool Delete(const DeleteEvent& e) const override;
  bool Generic(const GenericEvent& e) const override;

 private:
  std::vector<PredicatePtr> preds_;
};

// Handlers the informer calls after its store has changed.
struct EventHandler {
  std::function<void(const CreateEvent&)> on_add;
  std::function<void(const UpdateEvent&)> on_update;
  std::function<void(const DeleteEvent&)> on_delete;
};

}  // namespace platform::kube::cache
