// Canonical forms of addresses the providers compare.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace pkg::auth {

using platform::core::Result;

// "https://host:port" in lower case, for an API server address written with
// or without scheme and port; path, query and user information are dropped.
Result<std::string> ParseClusterAddress(std::string_view address);

// Success when `specified` (the address an object names) and the endpoint a
// cloud reported are the same cluster address; `what` names the endpoint in
// errors ("EKS endpoint").
platform::core::Error MatchClusterAddress(std::string_view specified, std::string_view endpoint,
                                          std::string_view what);

// The registry host of an image repository text ("host[:port]/path[:tag]").
Result<std::string> GetRegistryFromArtifactRepository(std::string_view repository);

}  // namespace pkg::auth
