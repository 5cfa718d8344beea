/*
 * Drives token creation against a fake Kubernetes client and a fake provider, whose error fields
 * and call counters show how far each request got. The tests cover the choice of level, the error
 * text for each failing step, the settings, the cache keys and the reuse of cached tokens. Feature
 * gate and default account are global settings, so the fixture resets them around each test, and
 * the table test does so again before each row.
 */
#include "pkg/auth/access_token.h"

#include <gtest/gtest.h>

#include "pkg/auth/settings.h"
#include "pkg/auth/testing/fakes.h"
#include "pkg/cache/metrics_testing.h"

namespace pkg::auth {
namespace {

using platform::core::Error;
using testing::FakeKubeClient;
using testing::FakeProvider;
using testing::FakeToken;

// Provides two service accounts in namespace ns, each with its own identity annotation: one to be
// named by the caller and one to serve as the default.
class AccessTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings outlive a single test, so a gate left on elsewhere would change which branch
    // runs here. TearDown resets them again for tests outside this fixture.
    ResetSettingsForTest();
    kube_ = std::make_shared<FakeKubeClient>();
    kube_->AddServiceAccount({"sa", "ns", {{"fake/identity", "id-sa"}}});
    kube_->AddServiceAccount({"default-sa", "ns", {{"fake/identity", "id-default"}}});
  }
  void TearDown() override { ResetSettingsForTest(); }
  std::shared_ptr<FakeKubeClient> kube_;
  Context bg_ = Context::Background();
};

TEST_F(AccessTokenTest, ChoosesLevelAndReportsEveryFailure) {
  // The empty initialisers let a row stop early and leave its trailing members at their defaults,
  // as the error rows do.
  struct Case {
    std::string name{};
    std::string ns{}, sa{};
    std::string default_sa{};
    // Turns on the feature gate for the row. Rows with false check both the gate error and which
    // error comes first when the account is missing too.
    bool enabled = true;
    std::vector<std::string> audiences{};  // options' audiences
    std::function<void(FakeProvider&, FakeKubeClient&)> setup{};
    // Also selects the branch of the loop: a non-empty text means the call must fail with exactly
    // this message.
    std::string want_error{};  // empty: success
    std::string want_token{};  // prefix of the fake token text
    // Left empty at controller level, where the loop reads it as "no Kubernetes token may be
    // requested".
    std::vector<std::string> want_token_audiences{};
  };
  std::vector<Case> cases = {
      {"namespace without name is controller level",
       "ns",
       "",
       "",
       true,
       {},
       nullptr,
       "",
       "controller-"},
      {"name without namespace is controller level",
       "",
       "sa",
       "",
       true,
       {},
       nullptr,
       "",
       "controller-"},
      {"object level", "ns", "sa", "", true, {}, nullptr, "", "object-ns-sa-", {"fake-audience"}},
      {"options audiences win",
       "ns",
       "sa",
       "",
       true,
       {"aud-1", "aud-2"},
       nullptr,
       "",
       "object-ns-sa-",
       {"aud-1", "aud-2"}},
      {"default service account",
       "ns",
       "",
       "default-sa",
       true,
       {},
       nullptr,
       "",
       "object-ns-default-sa-",
       {"fake-audience"}},
      {"gate off",
       "ns",
       "sa",
       "",
       false,
       {},
       nullptr,
       "ObjectLevelWorkloadIdentity feature gate is not enabled"},
      {"gate off and missing account",
       "ns",
       "missing",
       "",
       false,
       {},
       nullptr,
       "failed to get service account 'ns/missing': serviceaccounts \"missing\" not found"},
      {"missing default account",
       "ns",
       "",
       "nobody",
       true,
       {},
       nullptr,
       "failed to get service account 'ns/nobody': the specified default service account does "
       "not exist in the object namespace. your cluster is subject to multi-tenant workload "
       "identity lockdown, reach out to your cluster administrator for help"},
      {"audience failure",
       "ns",
       "sa",
       "",
       true,
       {},
       [](FakeProvider& p, FakeKubeClient&) { p.audience_error = Error::New("no audience"); },
       "failed to get provider audience: no audience"},
      {"identity failure",
       "ns",
       "sa",
       "",
       true,
       {},
       [](FakeProvider& p, FakeKubeClient&) { p.identity_error = Error::New("no annotation"); },
       "failed to get provider identity from service account 'ns/sa' annotations: no annotation"},
      {"kubernetes token failure",
       "ns",
       "sa",
       "",
       true,
       {},
       [](FakeProvider&, FakeKubeClient& k) { k.token_error = Error::New("forbidden"); },
       "failed to create kubernetes token for service account 'ns/sa': forbidden"},
      {"exchange failure",
       "ns",
       "sa",
       "",
       true,
       {},
       [](FakeProvider& p, FakeKubeClient&) { p.exchange_error = Error::New("denied"); },
       "failed to create provider access token for service account 'ns/sa': denied"},
      {"controller failure",
       "",
       "",
       "",
       true,
       {},
       [](FakeProvider& p, FakeKubeClient&) { p.exchange_error = Error::New("denied"); },
       "failed to create provider access token for the controller: denied"},
  };
  for (const auto& c : cases) {
    // Called by hand because the framework runs it once per test, not once per row. It clears the
    // gate and default account and replaces the client, so the recorded token calls start empty.
    SetUp();
    if (c.enabled) EnableObjectLevelWorkloadIdentity();
    SetDefaultServiceAccount(c.default_sa);
    FakeProvider provider;
    // Runs before the call so that an injected error is in place at the step the row is about.
    if (c.setup) c.setup(provider, *kube_);
    // Empty names are passed on as they are, so the rows also show that an empty namespace or name
    // counts as not given.
    OptionList opts = {WithClient(kube_), WithServiceAccountNamespace(c.ns),
                       WithServiceAccountName(c.sa)};
    // Added only when the row has audiences, leaving the other rows to use those of the provider.
    if (!c.audiences.empty()) opts.push_back(WithAudiences(c.audiences));
    auto token = GetAccessToken(bg_, provider, opts);
    // The whole text is compared, so the wording and order of the wrapped messages are fixed by
    // the table.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(token.ok()) << c.name;
      EXPECT_EQ(token.error().text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(token.ok()) << c.name << ": " << token.error().text();
    // The provider returns a pointer to the base token type, and the text needed for the
    // comparison exists only on the fake.
    auto fake = std::dynamic_pointer_cast<const FakeToken>(*token);
    ASSERT_NE(fake, nullptr) << c.name;
    // Only the prefix is compared; it carries the level and, for an account, its namespace and
    // name.
    EXPECT_TRUE(fake->text.starts_with(c.want_token)) << c.name << ": " << fake->text;
    auto calls = kube_->token_calls();
    if (c.want_token_audiences.empty()) {
      EXPECT_TRUE(calls.empty()) << c.name;
    } else {
      ASSERT_EQ(calls.size(), 1u) << c.name;
      // The audiences must reach the Kubernetes token request itself, in the given order, whether
      // they came from the options or the provider.
      EXPECT_EQ(calls[0].audiences, c.want_token_audiences) << c.name;
      // One Kubernetes token created has to mean one token handed to the provider.
      ASSERT_EQ(provider.exchanged_kube_tokens.size(), 1u) << c.name;
    }
  }
}

// Compares with Is rather than by text, so that callers can tell these errors apart even after
// context was wrapped around them.
TEST_F(AccessTokenTest, GateErrorsAreTheSentinels) {
  FakeProvider provider;
  auto token = GetAccessToken(
      bg_, provider,
      {WithClient(kube_), WithServiceAccountNamespace("ns"), WithServiceAccountName("sa")});
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().Is(ErrObjectLevelWorkloadIdentityNotEnabled()));

  SetDefaultServiceAccount("nobody");
  EnableObjectLevelWorkloadIdentity();
  // The account name is left out so that the default "nobody" is used, and that account was never
  // added to the client.
  token = GetAccessToken(bg_, provider, {WithClient(kube_), WithServiceAccountNamespace("ns")});
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().Is(ErrDefaultServiceAccountNotFound()));
}

// The order of steps matters: each check depends on the settings made above it. A default account
// without the gate is inconsistent, and turning the gate on resolves that.
TEST_F(AccessTokenTest, Settings) {
  EXPECT_FALSE(InconsistentObjectLevelConfiguration());
  SetDefaultKubeConfigServiceAccount("kc");
  EXPECT_TRUE(InconsistentObjectLevelConfiguration());
  // The kubeconfig default stands in while no plain default is set; the next two lines show that
  // the plain one takes over once it is.
  EXPECT_EQ(GetDefaultServiceAccount(), "kc");
  SetDefaultServiceAccount("d");
  EXPECT_EQ(GetDefaultServiceAccount(), "d");
  EnableObjectLevelWorkloadIdentity();
  EXPECT_FALSE(InconsistentObjectLevelConfiguration());
  EXPECT_EQ(ErrInconsistentObjectLevelConfiguration().text(),
            "cannot set default service accounts when the feature gate "
            "ObjectLevelWorkloadIdentity is not enabled");
  // The map is both input and output: the call adds its own gate with the value false and leaves
  // the entry already there alone.
  std::map<std::string, bool> gates = {{"Other", true}};
  SetFeatureGates(gates);
  EXPECT_EQ(gates,
            (std::map<std::string, bool>{{"Other", true}, {"ObjectLevelWorkloadIdentity", false}}));
}

// Fixed digests catch a change in part names, order or separator, which would otherwise pass
// unnoticed because both sides would change together.
TEST(CacheKeyTest, KeysAreDigestsOfTheParts) {
  FakeProvider provider;
  ServiceAccount sa{"sa", "ns", {}};
  // Expected digests computed with sha256sum over the joined parts.
  EXPECT_EQ(BuildAccessTokenCacheKey(provider, {}, "", nullptr, {}),
            "81fbfb4be495cc021671237f2deffffece30c5cc283a38ecebf64707373d49f2");
  // With a null account the audiences and identity must not count, whatever is passed. The cluster
  // address and resource are given too, although no part is built from them.
  EXPECT_EQ(BuildAccessTokenCacheKey(
                provider, {"ignored"}, "ignored", nullptr,
                {WithScopes({"a", "b"}), WithSTSRegion("eu-west-1"),
                 WithProxyURL("http://proxy:3128"), WithCAData("PEM"),
                 WithClusterAddress("https://not-in-key"), WithClusterResource("nor-this")}),
            "c61ecd206365864ca2e27337f4e27c23f2c5b03ca71c4ada2053f55e6c55b01a");
  // The parts after the provider name are providerIdentity=arn:x, serviceAccountName=sa,
  // serviceAccountNamespace=ns and serviceAccountTokenAudiences=a,b.
  EXPECT_EQ(BuildAccessTokenCacheKey(provider, {"a", "b"}, "arn:x", &sa, {}),
            "f9717e036d3356c7900b7c0b22e26181dd1b2aa9be6cba4215e4fdbb994359b1");

  struct Case {
    std::string name{};
    std::vector<std::string> audiences{};
    OptionList opts{};
  };
  // Each row differs from the base in a single input, so two equal keys would point to an input
  // that is not being hashed.
  std::vector<Case> differing = {
      {"base", {"a", "b"}, {}},
      {"audience order", {"b", "a"}, {}},
      {"scopes", {"a", "b"}, {WithScopes({"s"})}},
      {"region", {"a", "b"}, {WithSTSRegion("r")}},
      {"endpoint", {"a", "b"}, {WithSTSEndpoint("https://sts")}},
      {"proxy", {"a", "b"}, {WithProxyURL("http://p")}},
      {"ca", {"a", "b"}, {WithCAData("x")}},
  };
  // A set drops duplicates: seven rows must leave seven keys, and one collision would leave six.
  std::set<std::string> keys;
  for (const auto& c : differing) {
    keys.insert(BuildAccessTokenCacheKey(provider, c.audiences, "arn:x", &sa, c.opts));
  }
  EXPECT_EQ(keys.size(), differing.size());
}

// The exchange counter runs through the whole test, so each expected number includes the calls
// made before it.
TEST_F(AccessTokenTest, CachesTokensPerKey) {
  EnableObjectLevelWorkloadIdentity();
  auto registry = std::make_shared<prometheus::Registry>();
  // Room for ten entries, well above the two keys used here, so eviction plays no part in the
  // counts.
  auto cache = pkg::cache::TokenCache::New(
      10, {pkg::cache::WithMetricsRegisterer(registry), pkg::cache::WithMetricsPrefix("t_")});
  ASSERT_TRUE(cache.ok());
  FakeProvider provider;
  OptionList object = {WithClient(kube_), WithServiceAccountNamespace("ns"),
                       WithServiceAccountName("sa"),
                       WithCache(*cache, {"ImagePolicy", "p", "ns", "reconcile"})};
  auto first = GetAccessToken(bg_, provider, object);
  auto second = GetAccessToken(bg_, provider, object);
  ASSERT_TRUE(first.ok() && second.ok());
  // Compares the pointers, so the second call must return the very same token object and not
  // merely an equal one.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(provider.exchanges, 1);
  // A hit skips the whole fetch, so no second Kubernetes token was requested either.
  EXPECT_EQ(kube_->token_calls().size(), 1u);
  // An added scope changes the key, so this call misses the cache and exchanges again, raising the
  // count from 1 to 2.
  auto scoped = object;
  scoped.push_back(WithScopes({"other"}));
  ASSERT_TRUE(GetAccessToken(bg_, provider, scoped).ok());
  EXPECT_EQ(provider.exchanges, 2);
  // Of the three calls so far only the second was a hit, and it is counted under the object passed
  // to WithCache.
  EXPECT_EQ(pkg::cache::testing::MetricValue(*registry, "t_cache_events_total",
                                             {{"event_type", "cache_hit"},
                                              {"kind", "ImagePolicy"},
                                              {"name", "p"},
                                              {"namespace", "ns"},
                                              {"operation", "reconcile"}}),
            1);

  // Without a cache every call exchanges again.
  OptionList uncached = {WithClient(kube_), WithServiceAccountNamespace("ns"),
                         WithServiceAccountName("sa")};
  ASSERT_TRUE(GetAccessToken(bg_, provider, uncached).ok());
  ASSERT_TRUE(GetAccessToken(bg_, provider, uncached).ok());
  // The two exchanges from the cached part plus one for each uncached call make four.
  EXPECT_EQ(provider.exchanges, 4);
  // Empty options select controller level, which needs no client, and with no cache both calls
  // reach the provider.
  ASSERT_TRUE(GetAccessToken(bg_, provider, {}).ok());
  ASSERT_TRUE(GetAccessToken(bg_, provider, {}).ok());
  EXPECT_EQ(provider.controller_tokens, 2);
}

}  // namespace
}  // namespace pkg::auth
