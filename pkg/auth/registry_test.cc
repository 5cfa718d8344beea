/*
 * Runs the registry credential exchange against fakes and uses their counters to tell new
 * credentials from cached ones. The tests cover calls without a cache, what separates one cache
 * entry from another, and the error texts. Each test resets the process-wide settings first,
 * because they outlive a single test.
 */
#include "pkg/auth/registry.h"

#include <gtest/gtest.h>

#include "pkg/auth/settings.h"
#include "pkg/auth/testing/fakes.h"
#include "pkg/auth/utils/utils.h"

namespace pkg::auth {
namespace {

using platform::core::Error;
using testing::FakeKubeClient;
using testing::FakeRegistryProvider;

Result<ArtifactRegistryCredentialsPtr> Get(const FakeRegistryProvider& p, const std::string& repo,
                                           const OptionList& opts) {
  return GetArtifactRegistryCredentials(Context::Background(), p, repo, opts);
}

TEST(ArtifactRegistryCredentialsTest, WithoutCacheEveryCallExchangesAgain) {
  ResetSettingsForTest();
  FakeRegistryProvider p;
  auto first = Get(p, "registry.fake/team/app", {});
  auto second = Get(p, "registry.fake/team/app", {});
  ASSERT_TRUE(first.ok() && second.ok()) << first.error().text();
  // Compares the shared pointers, so inequality means that two separate objects were built.
  EXPECT_NE(*first, *second);
  EXPECT_EQ((*first)->username, "registry.fake");
  // The fake numbers its controller tokens and copies the token text into the password, so the
  // suffix tells which exchange supplied it.
  EXPECT_EQ((*first)->password, "controller-1");
  EXPECT_EQ((*second)->password, "controller-2");
  EXPECT_EQ(p.registry_credentials, 2);
}

TEST(ArtifactRegistryCredentialsTest, CacheKeyFollowsRegistryAndServiceAccount) {
  ResetSettingsForTest();
  EnableObjectLevelWorkloadIdentity();
  auto kube = std::make_shared<FakeKubeClient>();
  kube->AddServiceAccount({"one", "ns", {}});
  kube->AddServiceAccount({"two", "ns", {}});
  auto cache = pkg::cache::TokenCache::New(10);
  ASSERT_TRUE(cache.ok());
  FakeRegistryProvider p;
  // Naming a namespace and an account makes ShouldGetServiceAccountToken true, which puts the
  // service account into the cache key.
  auto opts = [&](const std::string& sa) {
    return OptionList{WithClient(kube), WithServiceAccountNamespace("ns"),
                      WithServiceAccountName(sa),
                      WithCache(*cache, {"ImageRepository", "app", "ns", "reconcile"})};
  };
  // Fills the cache with one creation, which is why the first case below still expects a count of
  // 1.
  auto a = Get(p, "registry.fake/team/app", opts("one"));
  ASSERT_TRUE(a.ok()) << a.error().text();
  struct Case {
    std::string name, repo, sa;
    bool want_same;
    int want_created;
  };
  // The counts are cumulative, so the order of the cases matters. The third host passes the fake's
  // suffix check but is a different registry, raising the count to 2; the fourth changes the
  // account and raises it to 3.
  std::vector<Case> cases = {
      {"same repository and identity", "registry.fake/team/app", "one", true, 1},
      {"another repository on the same registry", "registry.fake/other", "one", true, 1},
      {"another registry of the provider", "eu.registry.fake/team/app", "one", false, 2},
      {"another service account", "registry.fake/team/app", "two", false, 3},
  };
  for (const auto& c : cases) {
    auto got = Get(p, c.repo, opts(c.sa));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got == *a, c.want_same) << c.name;
    EXPECT_EQ(p.registry_credentials, c.want_created) << c.name;
  }
}

TEST(ArtifactRegistryCredentialsTest, Failures) {
  ResetSettingsForTest();
  FakeRegistryProvider p;
  auto foreign = Get(p, "ghcr.io/team/app", {});
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().text(), "invalid fake registry: 'ghcr.io'");

  p.exchange_error = Error::New("denied");
  auto denied = Get(p, "registry.fake/team/app", {});
  ASSERT_FALSE(denied.ok());
  // The text grows outward: "denied" from the fake, then the prefix for the controller token, then
  // the one GetArtifactRegistryCredentials adds.
  EXPECT_EQ(denied.error().text(),
            "failed to get access token for artifact registry: failed to create provider access "
            "token for the controller: denied");
  // Both failures above come before the credentials step, so nothing was created.
  EXPECT_EQ(p.registry_credentials, 0);

  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"generic", "provider 'generic' does not implement the expected interface"},
           {"foo", "provider 'foo' not implemented"}}) {
    auto got =
        utils::GetArtifactRegistryCredentials(Context::Background(), name, "registry.fake/x", {});
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().text(), want);
  }
}

}  // namespace
}  // namespace pkg::auth
