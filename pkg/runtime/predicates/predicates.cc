/*
 * Lets an update through when one annotation is new on the object or has changed its value. The
 * annotation is read from the old and the new JSON separately, so changes elsewhere in the object
 * have no effect.
 */
#include "pkg/runtime/predicates/predicates.h"

#include <optional>
#include <string>

#include "platform/json/json.h"

namespace pkg::runtime::predicates {
namespace {

constexpr char kRequestedAt[] = "reconcile.quarvel/requestedAt";

// A missing level or a value of the wrong type counts as no annotation; an empty string still
// counts as a value.
std::optional<std::string> Annotation(const platform::json::Json& obj) {
  auto md = obj.find("metadata");
  if (md == obj.end() || !md->is_object()) return std::nullopt;
  auto ann = md->find("annotations");
  if (ann == md->end() || !ann->is_object()) return std::nullopt;
  auto v = ann->find(kRequestedAt);
  if (v == ann->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

bool ReconcileRequestedPredicate::Update(const platform::kube::cache::UpdateEvent& e) const {
  if (!e.object_old || !e.object_new) return false;
  auto new_value = Annotation(*e.object_new);
  // Checked before the old value so that removing the annotation does not pass.
  if (!new_value) return false;
  auto old_value = Annotation(*e.object_old);
  if (!old_value) return true;
  return *old_value != *new_value;
}

}  // namespace pkg::runtime::predicates
