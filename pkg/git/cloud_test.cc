/*
 * Checks that other provider names are refused and that an Azure token is fetched for the right
 * scope and then reused. The second test points the Azure settings in the process environment at a
 * local server, so these variables must be set before the first call and are removed afterwards.
 */
#include "pkg/git/cloud.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/cache/token_cache.h"
#include "platform/http/testing/test_ca.h"
#include "test/cloud/azure_standin.h"

namespace pkg::git {
namespace {

TEST(GitCredentials, OnlyAzureSupportsGit) {
  // The comparison is exact, so "Azure" with a capital is refused like an unknown or empty name.
  for (const char* name : {"github", "generic", "Azure", "aws", ""}) {
    auto got = GetGitCredentials(platform::core::Context::Background(), name, {});
    EXPECT_EQ(platform::core::ToString(got.error()),
              std::string("provider '") + name + "' does not support Git credentials");
  }
}

// The controller's Azure identity (a service principal here) against the
// loopback Entra stand-in: the token is asked for the Azure DevOps scope,
// even when the caller set other scopes, and the cache serves a second call.
TEST(GitCredentials, AzureDevOpsTokenFromTheControllerIdentity) {
  auto ca = platform::http::testing::TestCA::Create();
  ASSERT_TRUE(ca.ok());
  auto standin = test::cloud::AzureStandIn::Start(*ca);
  standin->AllowClient("tenant", "sp", "sp-secret");
  auto dir =
      std::filesystem::temp_directory_path() / ("git-cloud-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ca.pem") << ca->cert_pem();
  setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  setenv("AZURE_AUTHORITY_HOST", standin->url().c_str(), 1);
  setenv("AZURE_TENANT_ID", "tenant", 1);
  setenv("AZURE_CLIENT_ID", "sp", 1);
  setenv("AZURE_CLIENT_SECRET", "sp-secret", 1);

  auto cache = pkg::cache::TokenCache::New(10);
  ASSERT_TRUE(cache.ok());
  // The other scope is there to be overridden; the final check would show it if it were used.
  pkg::auth::OptionList opts = {
      pkg::auth::WithScopes({"https://other/.default"}),
      pkg::auth::WithCache(*cache, {"ImageUpdateAutomation", "auto", "apps", "reconcile"})};
  auto first = GetGitCredentials(platform::core::Context::Background(), "azure", opts);
  auto second = GetGitCredentials(platform::core::Context::Background(), "azure", opts);

  // The variables are cleared before the results are asserted, because a failing ASSERT returns
  // from the test and would leave them set for later ones.
  for (const char* v : {"SSL_CERT_FILE", "AZURE_AUTHORITY_HOST", "AZURE_TENANT_ID",
                        "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET"}) {
    unsetenv(v);
  }
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(first.ok()) << platform::core::ToString(first.error());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(first->bearer_token.empty());
  EXPECT_EQ(second->bearer_token, first->bearer_token);
  EXPECT_TRUE(first->username.empty() && first->password.empty());
  // The list holds exactly one entry for two calls, which shows that the second token came from
  // the cache.
  EXPECT_EQ(standin->calls(),
            std::vector<std::string>{std::string("token tenant sp ") + kAzureDevOpsScope});
}

}  // namespace
}  // namespace pkg::git
