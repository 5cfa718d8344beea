/*
 * Checks provider lookup by name and the path from a ConfigMap to a remote cluster's settings,
 * using the real generic provider over an in-memory Kubernetes client. The recorded token calls
 * show which audiences were requested and how often an exchange took place. The fixture switches
 * on object-level workload identity through shared settings, so it resets them before and after
 * each test.
 */
#include "pkg/auth/utils/utils.h"

#include <gtest/gtest.h>

#include "pkg/auth/settings.h"
#include "pkg/auth/testing/fakes.h"

namespace pkg::auth::utils {
namespace {

using testing::FakeKubeClient;

// Builds a reference that sets just the ConfigMap name; the namespace is passed separately to
// GetRESTConfig.
pkg::apis::meta::KubeConfigReference Ref(const std::string& name) {
  pkg::apis::meta::KubeConfigReference ref;
  ref.config_map_ref = pkg::apis::meta::LocalObjectReference{name};
  return ref;
}

TEST(ProviderByNameTest, Names) {
  struct Case {
    std::string name;
    std::string want_error;
  };
  std::vector<Case> cases = {
      {"aws", ""},
      {"azure", ""},
      {"gcp", ""},
      {"generic", ""},
      {"", "provider '' not implemented"},
      {"AWS", "provider 'AWS' not implemented"},
  };
  for (const auto& c : cases) {
    auto p = ProviderByName<RESTConfigProvider>(c.name);
    if (c.want_error.empty()) {
      ASSERT_TRUE(p.ok()) << c.name;
      EXPECT_EQ((*p)->GetName(), c.name);
    } else {
      ASSERT_FALSE(p.ok()) << c.name;
      EXPECT_EQ(p.error().text(), c.want_error) << c.name;
    }
  }
  // "generic" is a known name but has no registry support, so it must fail with the interface
  // error and not with "not implemented".
  auto generic = ProviderByName<ArtifactRegistryCredentialsProvider>("generic");
  ASSERT_FALSE(generic.ok());
  EXPECT_EQ(generic.error().text(), "provider 'generic' does not implement the expected interface");
  EXPECT_TRUE(ProviderByName<ArtifactRegistryCredentialsProvider>("aws").ok());
}

class ConfigMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettingsForTest();
    EnableObjectLevelWorkloadIdentity();
    kube_ = std::make_shared<FakeKubeClient>();
    // The account lives in "apps", the namespace the tests pass for the ConfigMap too, because
    // Resolve uses one namespace for both lookups.
    kube_->AddServiceAccount({"deployer", "apps", {}});
  }
  void TearDown() override { ResetSettingsForTest(); }
  std::shared_ptr<FakeKubeClient> kube_;
};

TEST_F(ConfigMapTest, RemoteClusterFromConfigMap) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> data;
    std::string want_host, want_ca, want_error;
    std::vector<std::string> want_audiences;
  };
  // The expected hosts show the normalisation: "Remote.Example:6443" becomes lower case with an
  // https scheme, and "r" gains port 443. The audience, when none is listed, is the address as
  // written, so "r" is requested as "r" and not as the full URL.
  std::vector<Case> cases = {
      {"generic with audiences",
       {{"provider", "generic"},
        {"address", "Remote.Example:6443"},
        {"ca.crt", "PEM"},
        {"serviceAccountName", "deployer"},
        {"audiences", "first\n\n   second  \n"}},
       "https://remote.example:6443",
       "PEM",
       "",
       {"first", "second"}},
      {"address is the audience",
       {{"provider", "generic"}, {"address", "remote:6443"}, {"serviceAccountName", "deployer"}},
       "https://remote:6443",
       "",
       "",
       {"remote:6443"}},
      {"empty audiences value means none",
       {{"provider", "generic"},
        {"address", "r"},
        {"serviceAccountName", "deployer"},
        {"audiences", ""}},
       "https://r:443",
       "",
       "",
       {"r"}},
      {"nothing to reach",
       {{"provider", "generic"}, {"serviceAccountName", "deployer"}},
       "",
       "",
       "cluster address is required to create a REST config",
       {""}},
      {"no provider", {{"address", "r"}}, "", "", "provider '' not implemented", {}},
      {"capital provider",
       {{"provider", "Generic"}},
       "",
       "",
       "provider 'Generic' not implemented",
       {}},
  };
  for (const auto& c : cases) {
    // Runs again for each case to get a client with no recorded calls and no ConfigMap left from
    // the case before; otherwise calls[0] would belong to an earlier case.
    SetUp();
    kube_->AddConfigMap("apps", "remote", c.data);
    auto config = GetRESTConfig(Context::Background(), Ref("remote"), "apps", kube_, {});
    auto calls = kube_->token_calls();
    // Checked before the error because the "nothing to reach" case fails only after a token was
    // requested, with the empty address as its audience. An empty want_audiences skips the check,
    // so it does not prove that no token was requested.
    if (!c.want_audiences.empty()) {
      ASSERT_FALSE(calls.empty()) << c.name;
      EXPECT_EQ(calls[0].audiences, c.want_audiences) << c.name;
    }
    if (!c.want_error.empty()) {
      ASSERT_FALSE(config.ok()) << c.name;
      EXPECT_EQ(config.error().text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().text();
    EXPECT_EQ(config->host, c.want_host) << c.name;
    EXPECT_EQ(config->ca_data, c.want_ca) << c.name;
  }
}

TEST_F(ConfigMapTest, EveryRequestGetsTheCurrentToken) {
  kube_->AddConfigMap(
      "apps", "remote",
      {{"provider", "generic"}, {"address", "r"}, {"serviceAccountName", "deployer"}});
  auto config = GetRESTConfig(Context::Background(), Ref("remote"), "apps", kube_, {});
  ASSERT_TRUE(config.ok()) << config.error().text();
  ASSERT_TRUE(config->bearer_token_source);
  auto token = config->bearer_token_source(Context::Background());
  ASSERT_TRUE(token.ok()) << token.error().text();
  // A JWT starts with the base64url form of a JSON header, and the opening characters {" encode to
  // "ey".
  EXPECT_TRUE(token->starts_with("ey"));
  // Without a cache every request exchanges again.
  size_t before = kube_->token_calls().size();
  // Compares with the count taken just before, since building the settings and the first token
  // request have already added calls.
  ASSERT_TRUE(config->bearer_token_source(Context::Background()).ok());
  EXPECT_EQ(kube_->token_calls().size(), before + 1);
}

TEST_F(ConfigMapTest, MissingConfigMap) {
  auto config = GetRESTConfig(Context::Background(), Ref("nope"), "apps", kube_, {});
  ASSERT_FALSE(config.ok());
  // The text before the colon is the prefix added by Resolve, with namespace and name; the rest
  // comes from the client.
  EXPECT_EQ(config.error().text(),
            "failed to get configmap apps/nope: configmaps \"nope\" not found");
}

}  // namespace
}  // namespace pkg::auth::utils
