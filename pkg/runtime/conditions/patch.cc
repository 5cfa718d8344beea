/*
 * Works out the operations that lead from one condition list to another and replays them on a
 * newer object. FromConditions records adds and changes in the order of the new list, then
 * removals in the order of the old one, and Apply follows that sequence. Unless forced or owned, a
 * condition that matches neither the patch's starting point nor its goal ends the replay with a
 * kConflict error. Writes go through Set and Delete, so their stamping, capping and sorting apply
 * here too.
 */
#include "pkg/runtime/conditions/patch.h"

#include <algorithm>

#include "pkg/runtime/conditions/conditions.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace pkg::runtime::conditions {
namespace {

using platform::core::Error;
using platform::core::Quote;

// The result points into list, so it is valid only while that list lives unchanged. Null means the
// type is absent.
const Condition* Find(const std::vector<Condition>& list, std::string_view type) {
  for (const Condition& c : list) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

// A readable rendering of the two records that disagree.
std::string Diff(const Condition& latest, const Condition& patch) {
  // Messages may hold any bytes: invalid UTF-8 is written as U+FFFD.
  return fmt::format("latest {} differs from patch {}", platform::json::Dump(latest.ToJson()),
                     platform::json::Dump(patch.ToJson()));
}

Error Conflict(const std::string& type, std::string_view how, std::string_view op,
               const std::string& diff) {
  std::string text = fmt::format(
      "error patching conditions: The condition {} was {} by a different process and this caused "
      "a merge/{} conflict",
      Quote(type), how, op);
  // A deleted condition has nothing to compare, so its text ends without a diff.
  if (!diff.empty()) text += ": " + diff;
  return Error::New(std::move(text), platform::core::ErrorKind::kConflict);
}

}  // namespace

std::string_view PatchOperationTypeName(PatchOperationType t) {
  switch (t) {
    case PatchOperationType::kAdd:
      return "Add";
    case PatchOperationType::kChange:
      return "Change";
    case PatchOperationType::kRemove:
      return "Remove";
  }
  return "";
}

bool ApplyOptions::IsOwnedCondition(std::string_view type) const {
  return std::find(owned_conditions.begin(), owned_conditions.end(), type) !=
         owned_conditions.end();
}

ApplyOption WithOwnedConditions(std::vector<std::string> types) {
  // The option replaces the list, so of several such options the last one wins; they do not add
  // up.
  return [types = std::move(types)](ApplyOptions& o) { o.owned_conditions = types; };
}

ApplyOption WithForceOverwrite(bool force) {
  return [force](ApplyOptions& o) { o.force_overwrite = force; };
}

Patch Patch::New(const Getter& before, const Getter& after) {
  return FromConditions(before.GetConditions(), after.GetConditions());
}

Patch Patch::FromConditions(const std::vector<Condition>& before,
                            const std::vector<Condition>& after) {
  Patch p;
  for (const Condition& a : after) {
    const Condition* b = Find(before, a.type);
    if (b == nullptr) {
      p.ops_.push_back({std::nullopt, a, PatchOperationType::kAdd});
    } else if (!(*b == a)) {
      // The comparison covers the transition time, so a condition that differs only there still
      // becomes a change.
      p.ops_.push_back({*b, a, PatchOperationType::kChange});
    }
  }
  for (const Condition& b : before) {
    if (Find(after, b.type) == nullptr) {
      p.ops_.push_back({b, std::nullopt, PatchOperationType::kRemove});
    }
  }
  return p;
}

namespace {

// Sets the patch's condition on latest with the transition time the caller's
// object holds. Set alone would stamp the current second when latest's state
// differs, and once the clock has moved on since the caller's own Set the
// server would hold another time than the caller remembers: the caller's next
// patch would then find "its" condition changed and report a conflict.
void SetAsPatched(Setter& latest, const Condition& after) {
  // Set edits its argument, so it gets a copy. The stored generation becomes that of latest, not
  // the one in after.
  Condition c = after;
  Set(&latest, c);
  if (!after.last_transition_time) return;
  std::vector<Condition> list = latest.GetConditions();
  for (Condition& stored : list) {
    if (stored.type == after.type) stored.last_transition_time = after.last_transition_time;
  }
  latest.SetConditions(std::move(list));
}

}  // namespace

Error Patch::Apply(Setter& latest, const std::vector<ApplyOption>& options) const {
  if (IsZero()) return Error();
  ApplyOptions opts;
  for (const ApplyOption& o : options) o(opts);

  for (const PatchOperation& op : ops_) {
    const std::string& type =
        op.op == PatchOperationType::kRemove ? op.before->type : op.after->type;
    const bool check = !opts.force_overwrite && !opts.IsOwnedCondition(type);
    // Read anew for each operation, since earlier ones may have rewritten the list.
    std::optional<Condition> current = Get(&latest, type);
    switch (op.op) {
      case PatchOperationType::kAdd: {
        if (check && current) {
          // The goal is already met, so the loop moves on to the next operation and latest keeps
          // its own time and generation.
          if (HasSameState(*current, *op.after)) continue;
          return Conflict(type, "modified", "AddCondition", Diff(*current, *op.after));
        }
        SetAsPatched(latest, *op.after);
        break;
      }
      case PatchOperationType::kChange: {
        if (check) {
          if (!current) return Conflict(type, "deleted", "ChangeCondition", "");
          // Anything that moved since before was read counts, even the time alone. Going from
          // False to True, a latest of Unknown is a conflict, while a latest of True with the same
          // reason and message is skipped.
          if (!(*current == *op.before)) {
            if (HasSameState(*current, *op.after)) continue;
            return Conflict(type, "modified", "ChangeCondition", Diff(*current, *op.after));
          }
        }
        SetAsPatched(latest, *op.after);
        break;
      }
      case PatchOperationType::kRemove: {
        // A condition that is already gone is no conflict. Only the state is compared, so a
        // different time alone does not stop the removal.
        if (check && current && !HasSameState(*current, *op.before)) {
          return Conflict(type, "modified", "RemoveCondition", Diff(*current, *op.before));
        }
        Delete(&latest, type);
        break;
      }
    }
  }
  return Error();
}

}  // namespace pkg::runtime::conditions
