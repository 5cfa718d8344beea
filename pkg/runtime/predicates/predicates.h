// Event filters shared by the programs.
#pragma once

#include "platform/kube/cache/event.h"

namespace pkg::runtime::predicates {

// Passes an update only when the new object carries the annotation
// "reconcile.quarvel/requestedAt" and the old one lacks it or holds another
// value; creations, deletions and generic events pass.
class ReconcileRequestedPredicate : public platform::kube::cache::Funcs {
 public:
  bool Update(const platform::kube::cache::UpdateEvent& e) const override;
};

}  // namespace pkg::runtime::predicates
