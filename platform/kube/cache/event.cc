/*
 * Decides which updates pass the metadata filters and how Or combines filters. Each metadata
 * filter compares one field of the old and new objects; Or asks its filters in order and stops at
 * the first that passes.
 */
#include "platform/kube/cache/event.h"

namespace platform::kube::cache {
namespace {

// A missing field yields a shared null that outlives the call, so a field absent from both objects
// counts as unchanged.
const Json& Meta(const Json& obj, const char* key) {
  static const Json kNull;
  auto md = obj.find("metadata");
  if (md == obj.end() || !md->is_object()) return kNull;
  auto it = md->find(key);
  return it == md->end() ? kNull : *it;
}

bool Changed(const UpdateEvent& e, const char* key) {
  if (!e.object_old || !e.object_new) return false;
  return Meta(*e.object_old, key) != Meta(*e.object_new, key);
}

}  // namespace

bool GenerationChangedPredicate::Update(const UpdateEvent& e) const {
  return Changed(e, "generation");
}
bool LabelChangedPredicate::Update(const UpdateEvent& e) const { return Changed(e, "labels"); }
bool AnnotationChangedPredicate::Update(const UpdateEvent& e) const {
  return Changed(e, "annotations");
}

// With an empty filter list the loop never runs and the event is refused.
bool Or::Create(const CreateEvent& e) const {
  for (const auto& p : preds_) {
    if (p->Create(e)) return true;
  }
  return false;
}
bool Or::Update(const UpdateEvent& e) const {
  for (const auto& p : preds_) {
    if (p->Update(e)) return true;
  }
  return false;
}
bool Or::Delete(const DeleteEvent& e) const {
  for (const auto& p : preds_) {
    if (p->Delete(e)) return true;
  }
  return false;
}
bool Or::Generic(const GenericEvent& e) const {
  for (const auto& p : preds_) {
    if (p->Generic(e)) return true;
  }
  return false;
}

}  // namespace platform::kube::cache
