// The difference between two versions of an object's conditions, replayable
// on the newest version with conflict detection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/runtime/conditions/getter.h"

namespace pkg::runtime::conditions {

enum class PatchOperationType { kAdd, kChange, kRemove };
std::string_view PatchOperationTypeName(PatchOperationType t);  // "Add", "Change", "Remove"

struct PatchOperation {
  std::optional<Condition> before;
  std::optional<Condition> after;
  PatchOperationType op;
};

struct ApplyOptions {
  std::vector<std::string> owned_conditions;
  bool force_overwrite = false;

  bool IsOwnedCondition(std::string_view type) const;
};
using ApplyOption = std::function<void(ApplyOptions&)>;
ApplyOption WithOwnedConditions(std::vector<std::string> types);
ApplyOption WithForceOverwrite(bool force);

class Patch {
 public:
  // The operations that turn before's conditions into after's.
  static Patch New(const Getter& before, const Getter& after);
  static Patch FromConditions(const std::vector<Condition>& before,
                              const std::vector<Condition>& after);

  bool IsZero() const { return ops_.empty(); }
  const std::vector<PatchOperation>& operations() const { return ops_; }

  // Replays the patch on latest; stops at the first conflict. Operations
  // applied before a conflict stay applied.
  platform::core::Error Apply(Setter& latest, const std::vector<ApplyOption>& options = {}) const;

 private:
  std::vector<PatchOperation> ops_;
};

}  // namespace pkg::runtime::conditions
