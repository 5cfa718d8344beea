/*
 * Exercises the building of REST configurations with a fake provider whose counters show how many
 * tokens and configurations were really created. The tests cover reuse through the cache, stopping
 * at the first token error, rebuilding without a cache, and the extra service account read that
 * the cache key needs.
 */
#include "pkg/auth/rest_config.h"

#include <gtest/gtest.h>

#include "pkg/auth/settings.h"
#include "pkg/auth/testing/fakes.h"
#include "pkg/cache/metrics_testing.h"

namespace pkg::auth {
namespace {

using platform::core::Error;
using testing::FakeKubeClient;
using testing::FakeProvider;

TEST(RESTConfigTest, CachesTheConfigurationButStillObtainsTokens) {
  ResetSettingsForTest();
  auto registry = std::make_shared<prometheus::Registry>();
  auto cache = pkg::cache::TokenCache::New(
      10, {pkg::cache::WithMetricsRegisterer(registry), pkg::cache::WithMetricsPrefix("t_")});
  ASSERT_TRUE(cache.ok());
  FakeProvider provider;
  // Two lists mean two tokens per configuration; their scopes differ so that the tokens do not
  // share a cache entry.
  provider.cluster_token_options = {{WithScopes({"first"})}, {WithScopes({"second"})}};
  OptionList opts = {WithCache(*cache, {"Kustomization", "app", "ns", "fetch_kubeconfig"}),
                     WithClusterAddress("https://remote:6443")};
  auto first = GetRESTConfig(Context::Background(), provider, opts);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ((*first)->host, "https://remote:6443");
  // The fake joins the token texts with "+", so this checks both the number of tokens and their
  // order.
  EXPECT_EQ((*first)->bearer_token, "controller-1+controller-2");
  auto second = GetRESTConfig(Context::Background(), provider, opts);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  // Still one configuration and two tokens after two calls: the second call was served from the
  // cache throughout.
  EXPECT_EQ(provider.rest_configs, 1);
  EXPECT_EQ(provider.controller_tokens, 2);
  // Per call: one request per token plus one for the configuration.
  EXPECT_EQ(pkg::cache::testing::MetricValue(*registry, "t_cache_requests_total",
                                             {{"status", "success"}}),
            6);
  // The first call misses three times while filling the cache; the second hits for both tokens and
  // the configuration.
  EXPECT_EQ(pkg::cache::testing::MetricValue(*registry, "t_cache_events_total",
                                             {{"event_type", "cache_hit"},
                                              {"kind", "Kustomization"},
                                              {"name", "app"},
                                              {"namespace", "ns"},
                                              {"operation", "fetch_kubeconfig"}}),
            3);
}

TEST(RESTConfigTest, FirstTokenFailureStops) {
  ResetSettingsForTest();
  FakeProvider provider;
  // Empty option lists still stand for one token each, so two tokens would be requested if the
  // loop went on after a failure.
  provider.cluster_token_options = {{}, {}};
  provider.exchange_error = Error::New("denied");
  auto config = GetRESTConfig(Context::Background(), provider, {});
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().text(),
            "failed to get access token for cluster: failed to create provider access token for "
            "the controller: denied");
  // The fake counts an attempt before returning its error, hence 1 and not 0.
  EXPECT_EQ(provider.controller_tokens, 1);
  EXPECT_EQ(provider.rest_configs, 0);
}

TEST(RESTConfigTest, WithoutCacheEveryCallBuilds) {
  ResetSettingsForTest();
  FakeProvider provider;
  ASSERT_TRUE(GetRESTConfig(Context::Background(), provider, {}).ok());
  ASSERT_TRUE(GetRESTConfig(Context::Background(), provider, {}).ok());
  // The totals cover both calls: each built one configuration from one token, the fake's default
  // when no cluster options are set.
  EXPECT_EQ(provider.rest_configs, 2);
  EXPECT_EQ(provider.controller_tokens, 2);
}

TEST(RESTConfigTest, ObjectLevelReadsTheServiceAccountForTheKey) {
  ResetSettingsForTest();
  // Must follow the reset, which would switch the gate off again.
  EnableObjectLevelWorkloadIdentity();
  auto kube = std::make_shared<FakeKubeClient>();
  kube->AddServiceAccount({"sa", "ns", {}});
  auto cache = pkg::cache::TokenCache::New(10);
  ASSERT_TRUE(cache.ok());
  FakeProvider provider;
  OptionList opts = {WithClient(kube), WithServiceAccountNamespace("ns"),
                     WithServiceAccountName("sa"), WithCache(*cache, {})};
  ASSERT_TRUE(GetRESTConfig(Context::Background(), provider, opts).ok());
  // One read for the token, one for the configuration key.
  EXPECT_EQ(kube->service_account_reads(), 2);
  // The gate is process-wide, so it is cleared to keep later tests in this process from starting
  // with it on.
  ResetSettingsForTest();
}

}  // namespace
}  // namespace pkg::auth
