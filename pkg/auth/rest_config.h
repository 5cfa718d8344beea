// Connection settings of a remote cluster that accepts cloud identities: the
// access tokens the provider needs, then the provider's configuration, both
// through the token cache when the options carry one.
#pragma once

#include "pkg/auth/provider.h"

namespace pkg::auth {

Result<RESTConfigPtr> GetRESTConfig(const Context& ctx, const RESTConfigProvider& provider,
                                    const OptionList& opts);

}  // namespace pkg::auth
