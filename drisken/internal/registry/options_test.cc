/*
 * Runs AuthOptionsGetter against a fake Kubernetes client seeded with two pull Secrets, a proxy
 * Secret and a service account that lists one of the pull Secrets. The tests set the parts of the
 * repository spec they need, ask for the options and check the credentials, keychain, proxy or
 * error that comes back. No token cache is passed, and the fake client serves as both the client
 * and the Secret reader.
 */
#include "drisken/internal/registry/options.h"

#include <gtest/gtest.h>

#include "platform/core/base64.h"
#include "platform/kube/testing/fake_client.h"

namespace drisken::registry {
namespace {

using platform::kube::Json;
using platform::kube::RESTMapping;

// Builds a pull Secret as the API returns it. Base64 is applied twice: once to user:pw inside the
// Docker config, and once to the whole config because Secret data is encoded. The host key may
// carry a path, as in reg.example.com/team, which narrows the repositories it matches.
Json PullSecret(const std::string& name, const std::string& host, const std::string& user) {
  std::string auth = platform::core::Base64Encode(user + ":pw");
  std::string config = Json{{"auths", {{host, {{"auth", auth}}}}}}.dump();
  return Json{{"apiVersion", "v1"},
              {"kind", "Secret"},
              {"metadata", {{"namespace", "ns"}, {"name", name}}},
              {"type", "kubernetes.io/dockerconfigjson"},
              {"data", {{".dockerconfigjson", platform::core::Base64Encode(config)}}}};
}

class AuthOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two pull Secrets cover different scopes, reg.example.com/team and reg.example.com, so a
    // lookup shows by its username which one answered.
    ASSERT_FALSE(client_->Seed(PullSecret("named", "reg.example.com/team", "from-secret")));
    ASSERT_FALSE(client_->Seed(PullSecret("from-sa", "reg.example.com", "from-sa")));
    ASSERT_FALSE(
        client_->Seed(Json{{"apiVersion", "v1"},
                           {"kind", "Secret"},
                           {"metadata", {{"namespace", "ns"}, {"name", "proxy"}}},
                           {"data",
                            {{"address", platform::core::Base64Encode("http://127.0.0.1:3128")},
                             {"username", platform::core::Base64Encode("u")},
                             {"password", platform::core::Base64Encode("p")}}}}));
    ASSERT_FALSE(client_->Seed(Json{{"apiVersion", "v1"},
                                    {"kind", "ServiceAccount"},
                                    {"metadata", {{"namespace", "ns"}, {"name", "sa"}}},
                                    {"imagePullSecrets", {{{"name", "from-sa"}}}}}));
    repo_.metadata.namespace_ = "ns";
    repo_.metadata.name = "app";
    repo_.spec.image = "reg.example.com/team/app";
  }
  platform::oci::Repository Target(const std::string& path) {
    return {"reg.example.com", path, false};
  }
  // Held by shared_ptr, since the getter takes the client that way and the same object again as
  // its reader.
  std::shared_ptr<platform::kube::testing::FakeClient> client_ =
      std::make_shared<platform::kube::testing::FakeClient>(std::vector<RESTMapping>{
          RESTMapping{{"", "v1", "secrets"}, {"", "v1", "Secret"}, true},
          RESTMapping{{"", "v1", "serviceaccounts"}, {"", "v1", "ServiceAccount"}, true}});
  api::v1::ImageRepository repo_;
  const InvolvedObject involved_{"ImageRepository", "app", "ns", "reconcile"};
};

TEST_F(AuthOptionsTest, AnonymousWithoutSettings) {
  AuthOptionsGetter getter(client_, *client_, std::nullopt);
  auto opts = getter.GetOptions(platform::core::Context::Background(), repo_, involved_);
  ASSERT_TRUE(opts.ok()) << opts.error().text();
  EXPECT_FALSE(opts->credentials);
  EXPECT_FALSE(opts->keychain);
  EXPECT_TRUE(opts->transport.proxy.empty());
}

TEST_F(AuthOptionsTest, NamedSecretBeforeServiceAccountSecrets) {
  repo_.spec.secret_ref = api::v1::LocalObjectReference{"named"};
  repo_.spec.service_account_name = "sa";
  repo_.spec.proxy_secret_ref = api::v1::LocalObjectReference{"proxy"};
  AuthOptionsGetter getter(client_, *client_, std::nullopt);
  auto opts = getter.GetOptions(platform::core::Context::Background(), repo_, involved_);
  ASSERT_TRUE(opts.ok()) << opts.error().text();
  ASSERT_TRUE(opts->keychain);
  // team/app matches both scopes, yet the named Secret answers; other/app lies outside
  // reg.example.com/team and falls to the service account's Secret.
  EXPECT_EQ(opts->keychain->Resolve(Target("team/app")).username, "from-secret");
  EXPECT_EQ(opts->keychain->Resolve(Target("other/app")).username, "from-sa");
  // The username and password from the proxy Secret are placed into the URL's user part.
  EXPECT_EQ(opts->transport.proxy, "http://u:p@127.0.0.1:3128");
}

TEST_F(AuthOptionsTest, CloudProviderIgnoresPullSecret) {
  repo_.spec.provider = "aws";
  // No Secret of this name is seeded, so the call would fail if the pull Secret were read at all,
  // as MissingSecret shows.
  repo_.spec.secret_ref = api::v1::LocalObjectReference{"missing"};
  repo_.spec.service_account_name = "sa";
  AuthOptionsGetter getter(client_, *client_, std::nullopt);
  std::string asked;
  // The stub records its arguments through a captured reference, so the test can check that
  // provider and image arrive unchanged from the spec.
  getter.registry_credentials() = [&](const auto&, const std::string& provider,
                                      const std::string& image, const auto&) {
    asked = provider + " " + image;
    auto creds = std::make_shared<pkg::auth::ArtifactRegistryCredentials>();
    creds->username = "cloud";
    creds->password = "token";
    return platform::core::Result<pkg::auth::ArtifactRegistryCredentialsPtr>(creds);
  };
  auto opts = getter.GetOptions(platform::core::Context::Background(), repo_, involved_);
  ASSERT_TRUE(opts.ok()) << opts.error().text();
  EXPECT_EQ(asked, "aws reg.example.com/team/app");
  ASSERT_TRUE(opts->credentials);
  EXPECT_EQ(opts->credentials->username, "cloud");
  EXPECT_FALSE(opts->keychain);
}

TEST_F(AuthOptionsTest, MissingSecret) {
  repo_.spec.secret_ref = api::v1::LocalObjectReference{"missing"};
  AuthOptionsGetter getter(client_, *client_, std::nullopt);
  auto opts = getter.GetOptions(platform::core::Context::Background(), repo_, involved_);
  ASSERT_FALSE(opts.ok());
  // The pull Secret is read directly: the API's own answer.
  EXPECT_EQ(opts.error().text(), "secrets \"missing\" not found");
}

}  // namespace
}  // namespace drisken::registry
