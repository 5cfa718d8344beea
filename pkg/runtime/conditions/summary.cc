/*
 * Merges the conditions of one object into a single target condition and stores it. Summary
 * filters the list, groups it by status, polarity and, when asked, generation, and sorts the
 * groups by urgency; the first group decides the status and supplies the reason and, unless a
 * counter replaces it, the message. SetSummary applies the options, runs Summary and passes the
 * result to Set, which adds generation and transition time. When no condition is left to merge,
 * nothing is written and an existing target stays as it was.
 */
#include "pkg/runtime/conditions/summary.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/runtime/conditions/conditions.h"

namespace pkg::runtime::conditions {
namespace {

// A condition with the object it came from.
struct Localized {
  Condition condition;
  // Not owned: the object must outlive this record.
  const Getter* source;
};

// Conditions of one status and polarity (and generation, when asked).
struct Group {
  std::string status;
  bool negative = false;
  std::vector<Localized> members;
  int64_t generation = 0;

  // Lower merges first: problems before successes, Unknown last.
  int Priority() const {
    // For a negative type, True is the bad state. If Stalled is negative and Ready is not, the
    // order is Stalled True (0), Ready False (1), Ready True (2), Stalled False (3).
    if (status == "True") return negative ? 0 : 2;
    if (status == "False") return negative ? 3 : 1;
    if (status == "Unknown") return 4;
    return 99;
  }
};

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::vector<Group> GroupByStatus(const std::vector<Localized>& scope, const MergeOptions& o) {
  std::vector<Group> groups;
  for (const Localized& l : scope) {
    const bool negative = Contains(o.negative_polarity_condition_types, l.condition.type);
    // Without with_latest_generation a group may mix generations, and its generation field is just
    // that of its first member.
    auto joins = [&](const Group& g) {
      return g.status == l.condition.status && g.negative == negative &&
             (!o.with_latest_generation || g.generation == l.condition.observed_generation);
    };
    auto it = std::find_if(groups.begin(), groups.end(), joins);
    if (it != groups.end()) {
      it->members.push_back(l);
    } else {
      groups.push_back({l.condition.status, negative, {l}, l.condition.observed_generation});
    }
  }
  // Only the newest generation counts: with groups at 2 and 3, those at 2 are dropped however
  // urgent they are.
  if (o.with_latest_generation && !groups.empty()) {
    int64_t latest = 0;
    for (const Group& g : groups) latest = std::max(latest, g.generation);
    std::erase_if(groups, [&](const Group& g) { return g.generation != latest; });
  }
  return groups;
}

// The member that gives the summary its reason and message.
const Localized& Chosen(const Group& first, const MergeOptions& o) {
  // The requested types also act as a ranking: the earliest listed type found in the group wins,
  // ahead of the sorted order. The result refers into the group, which must stay unchanged while
  // it is used.
  if (!o.condition_types.empty() && first.members.size() > 1) {
    for (const std::string& type : o.condition_types) {
      for (const Localized& m : first.members) {
        if (m.condition.type == type) return m;
      }
    }
  }
  return first.members.front();
}

}  // namespace

MergeOption WithConditions(std::vector<std::string> types) {
  return [t = std::move(types)](MergeOptions& o) { o.condition_types = t; };
}

MergeOption WithNegativePolarityConditions(std::vector<std::string> types) {
  return [t = std::move(types)](MergeOptions& o) { o.negative_polarity_condition_types = t; };
}

// The options come by value because the step counter fields are changed below.
std::optional<Condition> Summary(const Getter& obj, const std::string& target, MergeOptions o) {
  std::vector<Localized> scope;
  for (Condition& c : obj.GetConditions()) {
    // The target is left out so that an earlier summary does not feed into the next one.
    if (c.type == target) continue;
    if (!o.condition_types.empty() && !Contains(o.condition_types, c.type)) continue;
    scope.push_back({std::move(c), &obj});
  }

  // The counter stays on only if the listed types cover the whole scope; one other type turns it
  // off.
  if (o.add_step_counter && !o.add_step_counter_if_only_condition_types.empty()) {
    for (const Localized& l : scope) {
      if (!Contains(o.add_step_counter_if_only_condition_types, l.condition.type)) {
        o.add_step_counter = false;
        break;
      }
    }
  }
  if (o.add_step_counter) {
    // The last matching assignment wins. With three requested types of which two are present, the
    // total is 3, so a missing condition counts as not completed.
    o.step_counter = static_cast<int>(scope.size());
    if (!o.condition_types.empty()) o.step_counter = static_cast<int>(o.condition_types.size());
    if (!o.add_step_counter_if_only_condition_types.empty()) {
      o.step_counter = static_cast<int>(o.add_step_counter_if_only_condition_types.size());
    }
  }

  std::vector<Group> groups = GroupByStatus(scope, o);
  if (groups.empty()) return std::nullopt;
  // A stable sort keeps groups of equal priority, such as Unknown of either polarity, in the order
  // they were met.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.Priority() < b.Priority(); });
  Group& first = groups.front();
  std::sort(first.members.begin(), first.members.end(), [](const Localized& a, const Localized& b) {
    if (a.condition.type == b.condition.type) {
      return a.source->GetObjectMeta().name < b.source->GetObjectMeta().name;
    }
    return LexicographicLess(a.condition, b.condition);
  });

  const Localized& chosen = Chosen(first, o);
  std::string reason = chosen.condition.reason;
  // A reason that already holds an '@' is taken as it is, so no second source is appended.
  if (o.add_source_ref && reason.find('@') == std::string::npos) {
    reason = fmt::format("{} @ {}/{}", reason, chosen.source->GetGroupVersionKind().kind,
                         chosen.source->GetObjectMeta().name);
  }

  std::string message;
  if (o.add_step_counter) {
    size_t completed = 0;
    for (const Group& g : groups) {
      // Only True conditions of positive polarity count as completed. They share a single group,
      // so the search can stop at the first match.
      if (g.status == "True" && !g.negative) {
        completed = g.members.size();
        break;
      }
    }
    message = fmt::format("{} of {} completed", completed, o.step_counter);
  } else if (o.add_counter) {
    message = fmt::format("{} of {} {}", first.members.size(), o.step_counter,
                          first.members.front().condition.type);
  } else {
    message = chosen.condition.message;
  }

  // The target's own polarity decides whether the first group's status
  // carries over or turns around.
  const bool target_negative = Contains(o.negative_polarity_condition_types, target);
  std::string status = "Unknown";
  // Equal polarity carries the status over and unequal polarity flips it: a negative Stalled that
  // is True makes a positive Ready False. Other statuses leave Unknown.
  if (first.status == "True") {
    status = first.negative == target_negative ? "True" : "False";
  } else if (first.status == "False") {
    status = first.negative == target_negative ? "False" : "True";
  }
  return NewCondition(target, status, reason, message);
}

void SetSummary(Setter* obj, const std::string& target, const std::vector<MergeOption>& options) {
  if (obj == nullptr) return;
  MergeOptions o;
  // Options run in the given order, so a later one overrides an earlier one that sets the same
  // field.
  for (const MergeOption& opt : options) opt(o);
  std::optional<Condition> summary = Summary(*obj, target, std::move(o));
  if (summary) Set(obj, *summary);
}

}  // namespace pkg::runtime::conditions
