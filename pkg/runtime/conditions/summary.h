// The condition summary: one condition of an object (the target, such as
// Ready) computed from its other conditions, by status, polarity and the
// fixed order of condition types.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/runtime/conditions/getter.h"

namespace pkg::runtime::conditions {

// How conditions are merged into one. Only the first two fields are set by
// the options below; the others keep their zero values.
struct MergeOptions {
  std::vector<std::string> condition_types{};
  std::vector<std::string> negative_polarity_condition_types{};
  bool add_source_ref = false;
  std::vector<std::string> add_source_ref_if_condition_types{};
  bool add_counter = false;
  std::vector<std::string> add_counter_only_if_condition_types{};
  bool add_step_counter = false;
  std::vector<std::string> add_step_counter_if_only_condition_types{};
  int step_counter = 0;
  bool with_latest_generation = false;
};
using MergeOption = std::function<void(MergeOptions&)>;

// The types in scope, in priority order.
MergeOption WithConditions(std::vector<std::string> types);
// The types whose status True means a problem (such as Stalled).
MergeOption WithNegativePolarityConditions(std::vector<std::string> types);

// The summary of `obj`'s conditions other than `target`; none when no
// condition is in scope.
std::optional<Condition> Summary(const Getter& obj, const std::string& target,
                                 MergeOptions options);

// Sets `target` to the summary; leaves the object unchanged when there is none.
void SetSummary(Setter* obj, const std::string& target,
                const std::vector<MergeOption>& options = {});

}  // namespace pkg::runtime::conditions
