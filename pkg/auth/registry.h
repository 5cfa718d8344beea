// Registry login credentials from a cloud identity: the provider's access
// token exchanged for credentials of the registry a repository lives on,
// through the token cache when the options carry one.
#pragma once

#include <string>

#include "pkg/auth/provider.h"

namespace pkg::auth {

Result<ArtifactRegistryCredentialsPtr> GetArtifactRegistryCredentials(
    const Context& ctx, const ArtifactRegistryCredentialsProvider& provider,
    const std::string& repository, const OptionList& opts);

}  // namespace pkg::auth
