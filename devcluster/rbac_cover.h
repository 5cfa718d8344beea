// Whether one set of RBAC policy rules covers another, as the API server
// decides it before letting a subject create a Role or a binding: a subject
// may only grant what it holds itself.
#pragma once

#include <string>
#include <vector>

#include "platform/json/json.h"

namespace devcluster {

// The parts of `requested` (an array of PolicyRules) that no rule in `owner`
// covers, each broken down to one group, resource, name and verb (or one
// non-resource URL and verb).
std::vector<platform::json::Json> UncoveredRules(const std::vector<platform::json::Json>& owner,
                                                 const platform::json::Json& requested);

// The server's refusal for a subject granting uncovered rules: rules that
// differ only in their verbs merged, one "{APIGroups:[...], Resources:[...],
// Verbs:[...]}" per line, sorted.
std::string EscalationMessage(const std::string& user, const std::vector<std::string>& groups,
                              const std::vector<platform::json::Json>& missing);

}  // namespace devcluster
