/*
 * Turns a cloud access token into git credentials. The provider name is checked before a token is
 * requested, so an unsupported one fails without that work.
 */
#include "pkg/git/cloud.h"

#include "pkg/auth/access_token.h"
#include "pkg/auth/azure/provider.h"

namespace pkg::git {

platform::core::Result<GitCredentials> GetGitCredentials(const platform::core::Context& ctx,
                                                         const std::string& provider,
                                                         pkg::auth::OptionList opts) {
  if (provider != pkg::auth::azure::kProviderName) {
    return platform::core::Error::Format("provider '{}' does not support Git credentials",
                                         provider);
  }
  // opts is a by-value copy, so the caller's list does not grow with each call.
  opts.push_back(pkg::auth::WithScopes({kAzureDevOpsScope}));
  auto token = pkg::auth::GetAccessToken(ctx, pkg::auth::azure::Provider(), opts);
  if (!token.ok()) return token.error();
  // GetAccessToken returns a general token type; the cast gives null for another kind, which
  // becomes an error below.
  auto azure = std::dynamic_pointer_cast<const pkg::auth::azure::Token>(*token);
  if (!azure) return platform::core::Error::New("the azure provider gave a token of another kind");
  GitCredentials creds;
  creds.bearer_token = azure->access.token;
  return creds;
}

}  // namespace pkg::git
