// The YAML setters are built separately; until they are part of the build,
// an automation that reaches the file update fails here, visibly, instead
// of reporting an untouched repository as up to date.
#include "pellock/internal/policy/policy.h"

namespace pellock::internal::policy {

Result<ApplyResult> UpdateWithSetters(const Context&, const std::string&,
                                      const std::vector<Policy>&) {
  return Error::New("the YAML setters are not part of this build");
}

}  // namespace pellock::internal::policy
