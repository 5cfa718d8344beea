// Git credentials from a cloud identity: for the provider "azure", a bearer
// token for Azure DevOps from the controller's identity or, through workload
// identity, from a service account, as the identity options decide.
#pragma once

#include <string>

#include "pkg/auth/options.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace pkg::git {

// The scope of Azure DevOps: its published resource identifier with the
// suffix that asks for its default permissions.
inline constexpr char kAzureDevOpsScope[] = "499b84ac-1321-427f-aa17-267ca6975798/.default";

struct GitCredentials {
  std::string bearer_token;
  std::string username;  // never filled; kept for callers that copy all three
  std::string password;
};

// Credentials of the named provider; only "azure" supports git. The Azure
// DevOps scope is appended to opts, so it wins over scopes set there.
platform::core::Result<GitCredentials> GetGitCredentials(const platform::core::Context& ctx,
                                                         const std::string& provider,
                                                         pkg::auth::OptionList opts);

}  // namespace pkg::git
