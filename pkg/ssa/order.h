// The order in which objects are applied (and, reversed, deleted): kinds
// others depend on first, webhooks last.
#pragma once

#include <string>
#include <vector>

#include "pkg/object/objmetadata.h"
#include "platform/json/json.h"

namespace pkg::ssa {

struct KindOrder {
  std::vector<std::string> first;
  std::vector<std::string> last;
};

// The order every sort uses.
const KindOrder& ReconcileOrder();

// Negative for the kinds of First (CustomResourceDefinition lowest), positive
// for those of Last, zero for every other kind.
int KindRank(const std::string& kind);

// True when a sorts before b: by kind rank, then group, kind, namespace, name.
bool IsLessThan(const object::GroupKind& a, const object::GroupKind& b);
bool Less(const object::ObjMetadata& a, const object::ObjMetadata& b);

// Sorts objects in apply order, or the reverse of it.
void SortByApplyOrder(std::vector<platform::json::Json>& objects);
void SortByDeleteOrder(std::vector<platform::json::Json>& objects);

}  // namespace pkg::ssa
