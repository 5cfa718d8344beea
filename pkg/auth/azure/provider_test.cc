// The Azure provider against the loopback stand-in.
#include "pkg/auth/azure/provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/auth/access_token.h"
#include "platform/core/base64.h"
#include "test/cloud/azure_standin.h"

namespace pkg::auth::azure {
namespace {

// It must have exactly 36 characters, or kClusterPattern would refuse each ID that ClusterID
// builds.
constexpr char kSub[] = "00000000-1111-2222-3333-444444444444";

std::string ClusterID(const std::string& name) {
  return fmt::format(
      "/subscriptions/{}/resourceGroups/rg/providers/Microsoft.ContainerService/managedClusters/{}",
      kSub, name);
}

// The CA is written in base64, as the kubeconfig format asks, so the tests can compare with the
// plain text, such as CA-ONE. The user token kube-secret is there to be noticed if it ever took
// the place of the Entra token.
std::string Kubeconfig(const std::string& server, const std::string& ca) {
  return fmt::format(
      "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: {}\n"
      "    certificate-authority-data: {}\ncontexts:\n- name: x\n  context:\n    cluster: c\n"
      "    user: u\ncurrent-context: x\nusers:\n- name: u\n  user:\n    token: kube-secret\n",
      server, platform::core::Base64Encode(ca));
}

class AzureProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new platform::http::testing::TestCA(platform::http::testing::TestCA::Create().value());
    standin_ = test::cloud::AzureStandIn::Start(*ca_).release();
    // The process ID in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     fmt::format("azure-provider-test-{}", getpid()));
    std::filesystem::create_directories(*dir_);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // SSL_CERT_FILE points to it. Without that variable the client would have no reason to accept
    // the certificate of the test CA.
    std::ofstream(*dir_ / "ca.pem") << ca_->cert_pem();
    setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1);
    // The third argument is what the client must present: a Kubernetes token for the workload
    // identity here, a client secret for the service principal in the next line.
    standin_->AllowClient("tenant", "client", "kube-token");
    standin_->AllowClient("tenant", "sp", "sp-secret");
    // Two kubeconfigs let a test tell the default choice, the first, from a choice by address. The
    // mixed case in the second host checks that addresses are compared without regard to case.
    standin_->SetCluster("aks", true,
                         {Kubeconfig("https://aks-one.hcp.example:443", "CA-ONE"),
                          Kubeconfig("https://AKS-Two.hcp.example", "CA-TWO")});
    standin_->SetCluster("plain", false, {Kubeconfig("https://p.example", "CA")});
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    delete standin_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete ca_;
  }
  // Credentials in the developer's or build machine's environment would otherwise decide which
  // link of the chain answers. Tests set what they need after this has run.
  void SetUp() override {
    for (const char* v :
         {"AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET", "AZURE_FEDERATED_TOKEN_FILE",
          "AZURE_ENVIRONMENT_FILEPATH", "IDENTITY_ENDPOINT", "IDENTITY_HEADER"}) {
      unsetenv(v);
    }
    // Entra and managed identity live on the stand-in; never on a real address.
    setenv("AZURE_AUTHORITY_HOST", standin_->url().c_str(), 1);
    setenv("AZURE_POD_IDENTITY_AUTHORITY_HOST", standin_->url().c_str(), 1);
  }
  // The rewriter captures the URL by value because it lives on inside the provider, after this
  // function's local string is gone.
  Provider MakeProvider() {
    std::string url = standin_->url();
    return Provider(NewDefaultImplementation([url](const std::string& u) {
      for (const char* host : {"https://management.azure.com", "https://myreg.azurecr.io"}) {
        if (u.starts_with(host)) return url + u.substr(std::string(host).size());
      }
      return u;
    }));
  }
  // ASSERT macros need a function that returns void, so a failure is recorded with EXPECT and
  // reported as a null pointer. Callers must check for null before they use the token.
  std::shared_ptr<const Token> ObjectToken(const Provider& p, const std::string& scope) {
    ServiceAccount sa{
        "app", "apps", {{kTenantIDAnnotation, "tenant"}, {kClientIDAnnotation, "client"}}};
    auto t =
        p.NewTokenForServiceAccount(Context::Background(), "kube-token", sa, {WithScopes({scope})});
    EXPECT_TRUE(t.ok()) << t.error().text();
    // Token means the Azure type in this namespace; the cast gives null if the provider returned
    // some other kind of token.
    return t.ok() ? std::dynamic_pointer_cast<const Token>(*t) : nullptr;
  }
  // Each call overwrites the same file, so only the latest JSON is in force. The stream closes
  // before the variable is set.
  void WriteEnvironment(const std::string& json) {
    std::ofstream(*dir_ / "cloud.json") << json;
    setenv("AZURE_ENVIRONMENT_FILEPATH", (*dir_ / "cloud.json").c_str(), 1);
  }

  static inline platform::http::testing::TestCA* ca_ = nullptr;
  static inline test::cloud::AzureStandIn* standin_ = nullptr;
  static inline std::filesystem::path* dir_ = nullptr;
};

TEST_F(AzureProviderTest, IdentityAndTokens) {
  Provider p = MakeProvider();
  EXPECT_EQ(p.GetAudiences(Context::Background(), {}).value(),
            std::vector<std::string>{"api://AzureADTokenExchange"});
  // An empty want_error marks a case that must succeed; otherwise the whole error text is compared
  // and want is unused.
  struct Case {
    std::string name;
    std::map<std::string, std::string> annotations;
    std::string want, want_error;
  };
  std::vector<Case> cases = {
      {"both", {{kTenantIDAnnotation, "t"}, {kClientIDAnnotation, "c"}}, "t/c", ""},
      {"empty tenant accepted", {{kTenantIDAnnotation, ""}, {kClientIDAnnotation, "c"}}, "/c", ""},
      {"no tenant",
       {{kClientIDAnnotation, "c"}},
       "",
       "azure tenant ID is not set in the service account annotation "
       "azure.workload.identity/tenant-id"},
      {"no client",
       {{kTenantIDAnnotation, "t"}},
       "",
       "azure client ID is not set in the service account annotation "
       "azure.workload.identity/client-id"},
  };
  for (const auto& c : cases) {
    auto id = p.GetIdentity({"a", "b", c.annotations});
    if (c.want_error.empty()) {
      EXPECT_EQ(id.value(), c.want) << c.name;
    } else {
      // This has to be fatal, since reading error() from a successful result makes no sense.
      ASSERT_FALSE(id.ok()) << c.name;
      EXPECT_EQ(id.error().text(), c.want_error) << c.name;
    }
  }
  auto t = ObjectToken(p, "https://vault.azure.net/.default");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->access.token.starts_with("entra-"));
  // A lower bound is used because some time passes between the issue of the token and this check.
  EXPECT_GT(t->GetDuration(), std::chrono::minutes(59));
  // The logged line shows tenant, client and scope as they arrived, which proves that the
  // annotations and the scope option reached the request.
  EXPECT_EQ(standin_->calls().back(), "token tenant client https://vault.azure.net/.default");

  // Client x was never registered with AllowClient, so this shows how the service's own refusal is
  // carried into the error text.
  ServiceAccount wrong{
      "app", "apps", {{kTenantIDAnnotation, "tenant"}, {kClientIDAnnotation, "x"}}};
  auto refused = p.NewTokenForServiceAccount(Context::Background(), "kube-token", wrong, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "ClientAssertionCredential authentication failed: status code 401: invalid_client: "
            "AADSTS700016: Application not found");
}

// The steps build on one another: each changes the environment left by the one before, so that
// another link of the chain answers. The last log entry, not just the token, tells which link that
// was.
TEST_F(AzureProviderTest, ControllerCredentialChain) {
  Provider p = MakeProvider();
  // Nothing configured: the managed identity answers.
  auto mi = p.NewControllerToken(Context::Background(), {WithScopes({"https://x/.default"})});
  ASSERT_TRUE(mi.ok()) << mi.error().text();
  EXPECT_TRUE(std::dynamic_pointer_cast<const Token>(*mi)->access.token.starts_with("mi-"));
  EXPECT_EQ(standin_->calls().back(), "mi https://x");

  // The tenant stays set for all later steps; only the client ID and the kind of credential
  // change.
  setenv("AZURE_TENANT_ID", "tenant", 1);
  setenv("AZURE_CLIENT_ID", "sp", 1);
  setenv("AZURE_CLIENT_SECRET", "sp-secret", 1);
  auto sp = p.NewControllerToken(Context::Background(), {WithScopes({"s"})});
  ASSERT_TRUE(sp.ok()) << sp.error().text();
  EXPECT_EQ(standin_->calls().back(), "token tenant sp s");
  // With the secret still set, the chain could answer from it and never reach the certificate.
  unsetenv("AZURE_CLIENT_SECRET");

  // A service principal with a certificate: a signed client assertion.
  auto cert = ca_->Issue({.common_name = "certapp", .rsa = true});
  ASSERT_TRUE(cert.ok());
  // Certificate and private key go into one PEM file, because the variable names a single path for
  // both.
  std::ofstream(*dir_ / "sp.pem") << cert->cert_pem << cert->key_pem;
  standin_->AllowCertificateClient("tenant", "certapp", cert->cert_pem);
  setenv("AZURE_CLIENT_ID", "certapp", 1);
  setenv("AZURE_CLIENT_CERTIFICATE_PATH", (*dir_ / "sp.pem").c_str(), 1);
  auto by_cert = p.NewControllerToken(Context::Background(), {WithScopes({"s"})});
  ASSERT_TRUE(by_cert.ok()) << by_cert.error().text();
  EXPECT_TRUE(std::dynamic_pointer_cast<const Token>(*by_cert)->access.token.starts_with("entra-"));
  EXPECT_EQ(standin_->calls().back(), "token tenant certapp s");
  // An unreadable certificate moves on along the chain (here: managed identity).
  std::ofstream(*dir_ / "broken.pem") << "not a certificate";
  setenv("AZURE_CLIENT_CERTIFICATE_PATH", (*dir_ / "broken.pem").c_str(), 1);
  // The new scope, with y for x, keeps this log entry distinct from the managed identity call at
  // the start of the test.
  auto fallback = p.NewControllerToken(Context::Background(), {WithScopes({"https://y/.default"})});
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  EXPECT_EQ(standin_->calls().back(), "mi https://y");
  unsetenv("AZURE_CLIENT_CERTIFICATE_PATH");

  std::ofstream(*dir_ / "federated") << "kube-token\n";
  setenv("AZURE_CLIENT_ID", "client", 1);
  setenv("AZURE_FEDERATED_TOKEN_FILE", (*dir_ / "federated").c_str(), 1);
  auto wi = p.NewControllerToken(Context::Background(), {WithScopes({"s"})});
  ASSERT_TRUE(wi.ok()) << wi.error().text();
  EXPECT_EQ(standin_->calls().back(), "token tenant client s");
}

TEST_F(AzureProviderTest, RegistriesAndScopes) {
  Provider p = MakeProvider();
  struct Case {
    std::string name, repository, env_file, want_host, want_scope, want_error;
  };
  // The custom rows also show that the scope comes from resourceManagerEndpoint and not from
  // tokenAudience, and that r.azurecr.io stays valid under a custom suffix x. The name
  // evilcontoso.net ends with the right letters but is refused for want of a dot before them.
  std::vector<Case> cases = {
      {"public", "myreg.azurecr.io/app", "", "myreg.azurecr.io",
       "https://management.azure.com/.default", ""},
      {"china", "r.azurecr.cn/app", "", "r.azurecr.cn",
       "https://management.chinacloudapi.cn/.default", ""},
      {"us gov", "r.azurecr.us/app", "", "r.azurecr.us",
       "https://management.usgovcloudapi.net/.default", ""},
      {"germany uses public", "r.azurecr.de/app", "", "r.azurecr.de",
       "https://management.azure.com/.default", ""},
      {"query in the host", "127.0.0.1:1?.azurecr.io", "", "", "",
       "failed to parse artifact repository '127.0.0.1:1?.azurecr.io': invalid reference "
       "format"},
      {"not ACR", "ghcr.io/x", "", "", "",
       "invalid Azure registry: 'ghcr.io'. must match "
       "^.+\\.(azurecr\\.io|azurecr\\.cn|azurecr\\.de|azurecr\\.us)$"},
      {"custom suffix", "r.contoso.net/app",
       R"({"containerRegistryDNSSuffix":"contoso.net","resourceManagerEndpoint":"https://arm.contoso.net","tokenAudience":"https://aud.contoso.net"})",
       "r.contoso.net", "https://arm.contoso.net/.default", ""},
      {"custom suffix needs a dot boundary", "evilcontoso.net/app",
       R"({"containerRegistryDNSSuffix":"contoso.net","resourceManagerEndpoint":"https://arm","tokenAudience":"a"})",
       "", "", "invalid Azure registry: 'evilcontoso.net'. must end with contoso.net"},
      {"custom file overrides built-in clouds", "r.azurecr.io/app",
       R"({"containerRegistryDNSSuffix":"x","resourceManagerEndpoint":"https://arm.x","tokenAudience":"a"})",
       "r.azurecr.io", "https://arm.x/.default", ""},
      {"custom file without endpoint", "r.azurecr.io/app", R"({"tokenAudience":"a"})", "", "",
       "resourceManagerEndpoint and tokenAudience must be set in the environment file"},
  };
  for (const auto& c : cases) {
    // Without this, a row with no env_file would run under the cloud of the row before it.
    unsetenv("AZURE_ENVIRONMENT_FILEPATH");
    if (!c.env_file.empty()) WriteEnvironment(c.env_file);
    auto opts = p.GetAccessTokenOptionsForArtifactRepository(c.repository);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(opts.ok()) << c.name;
      EXPECT_EQ(opts.error().text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(opts.ok()) << c.name << ": " << opts.error().text();
    // Host and scope come from separate calls on the same repository, so both are checked to agree
    // on what is valid.
    EXPECT_EQ(p.ParseArtifactRepository(c.repository).value(), c.want_host) << c.name;
    EXPECT_EQ(ApplyOptions(*opts).scopes, std::vector<std::string>{c.want_scope}) << c.name;
  }
  // A variable that is set but empty is not treated like an unset one: ghcr.io/x now fails on the
  // environment file, whereas the row "not ACR" fails on the registry name.
  setenv("AZURE_ENVIRONMENT_FILEPATH", "", 1);
  auto empty = p.ParseArtifactRepository("ghcr.io/x");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(),
            "failed to get container registry suffix from environment file: environment variable "
            "AZURE_ENVIRONMENT_FILEPATH is not set");
}

TEST_F(AzureProviderTest, RegistryCredentials) {
  Provider p = MakeProvider();
  // The registry exchange starts from a resource manager token, so the scope is the one that the
  // public cloud row above expects.
  auto t = ObjectToken(p, "https://management.azure.com/.default");
  ASSERT_NE(t, nullptr);
  auto creds = p.NewArtifactRegistryCredentials(Context::Background(), "myreg.azurecr.io", t, {});
  ASSERT_TRUE(creds.ok()) << creds.error().text();
  EXPECT_EQ((*creds)->username, "00000000-0000-0000-0000-000000000000");
  EXPECT_GT((*creds)->GetDuration(), std::chrono::hours(2));
  EXPECT_EQ(standin_->calls().back(), "acr myreg.azurecr.io");
}

TEST_F(AzureProviderTest, ClusterTokensAndSettings) {
  Provider p = MakeProvider();
  // With both address and CA given, nothing has to be looked up in the resource manager, so one
  // token is enough.
  auto one = p.GetAccessTokenOptionsForCluster({WithClusterAddress("a"), WithCAData("c")});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
  auto two = p.GetAccessTokenOptionsForCluster({WithClusterResource(ClusterID("aks"))});
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(ApplyOptions((*two)[0]).scopes,
            std::vector<std::string>{"6dae42f8-4368-4678-94ff-3960e28e3630/.default"});
  // The double slash is expected: the audience itself ends in a slash and /.default is put after
  // it.
  EXPECT_EQ(ApplyOptions((*two)[1]).scopes,
            std::vector<std::string>{"https://management.core.windows.net//.default"});

  auto aks = ObjectToken(p, "6dae42f8-4368-4678-94ff-3960e28e3630/.default");
  auto arm = ObjectToken(p, "https://management.core.windows.net//.default");
  ASSERT_TRUE(aks && arm);
  struct Case {
    std::string name;
    OptionList opts;
    std::string want_host, want_ca, want_error;
  };
  // In "address picks the second" the address has no scheme and is in lower case, yet the result
  // keeps the kubeconfig's spelling. In "both given" the resource "anything" is no valid cluster
  // ID, so success shows that it is not parsed when address and CA are there.
  std::vector<Case> cases = {
      {"first kubeconfig",
       {WithClusterResource(ClusterID("aks"))},
       "https://aks-one.hcp.example:443",
       "CA-ONE",
       ""},
      {"address picks the second",
       {WithClusterResource(ClusterID("aks")), WithClusterAddress("aks-two.hcp.example")},
       "https://AKS-Two.hcp.example",
       "CA-TWO",
       ""},
      {"given CA wins",
       {WithClusterResource(ClusterID("aks")), WithCAData("MINE")},
       "https://aks-one.hcp.example:443",
       "MINE",
       ""},
      {"no match",
       {WithClusterResource(ClusterID("aks")), WithClusterAddress("other")},
       "",
       "",
       "AKS cluster " + ClusterID("aks") +
           " does not match specified address 'other'. cluster addresses: "
           "['https://aks-one.hcp.example:443', 'https://AKS-Two.hcp.example']"},
      {"no Entra",
       {WithClusterResource(ClusterID("plain"))},
       "",
       "",
       "AKS cluster " + ClusterID("plain") +
           " does not have Microsoft Entra ID integration enabled. See docs for enabling: "
           "https://learn.microsoft.com/en-us/azure/aks/enable-authentication-microsoft-entra-id"},
      {"bad id",
       {WithClusterResource("/subscriptions/x")},
       "",
       "",
       "invalid AKS cluster ID: '/subscriptions/x'. must match "},
      {"both given",
       {WithClusterResource("anything"), WithClusterAddress("h"), WithCAData("C")},
       "h",
       "C",
       ""},
  };
  for (const auto& c : cases) {
    // The tokens stand in the order of the option lists checked above: the cluster's first, the
    // resource manager's second.
    auto config = p.NewRESTConfig(Context::Background(), {aks, arm}, c.opts);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(config.ok()) << c.name;
      // Only the start is compared, since the row "bad id" stops before the pattern that ends the
      // message.
      EXPECT_TRUE(config.error().text().starts_with(c.want_error))
          << c.name << ": " << config.error().text();
      continue;
    }
    ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().text();
    EXPECT_EQ((*config)->host, c.want_host) << c.name;
    EXPECT_EQ((*config)->ca_data, c.want_ca) << c.name;
    // The bearer token must be the Entra token for the cluster, not the kube-secret that each
    // kubeconfig carries.
    EXPECT_EQ((*config)->bearer_token, aks->access.token) << c.name;
  }
}

}  // namespace
}  // namespace pkg::auth::azure

namespace pkg::auth::azure {
namespace {

TEST(AzureTokenCredentialTest, AddsRequestedScopesAndUsesTheTokenCache) {
  auto cache = pkg::cache::TokenCache::New(10).value();
  OptionList opts = {WithCache(cache, {})};
  auto token = std::make_shared<Token>();
  token->access.token = "cached";
  token->access.expires_on = platform::core::Now() + std::chrono::hours(1);
  // The key includes the scopes the Key Vault client asks for.
  OptionList with_scopes = opts;
  with_scopes.push_back(WithScopes({"https://vault.azure.net/.default"}));
  // The key must be built from the same inputs that the adapter will use: the provider, no service
  // account, and options that already hold the scope. Any difference would make the lookup below
  // miss.
  std::string key = BuildAccessTokenCacheKey(Provider(), {}, "", nullptr, with_scopes);
  // The callback hands over the prepared token, which puts it into the cache under that key.
  ASSERT_TRUE(cache
                  .GetOrSet(Context::Background(), key,
                            [&](const Context&) -> Result<TokenPtr> { return TokenPtr(token); })
                  .ok());
  // The adapter gets opts and not with_scopes, so it can find the entry only by adding the scope
  // from the request.
  TokenCredentialAdapter adapter(Context::Background(), opts);
  auto got = adapter.GetToken(Context::Background(), {{"https://vault.azure.net/.default"}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->token, "cached");
  EXPECT_EQ(got->expires_on, token->access.expires_on);
}

}  // namespace
}  // namespace pkg::auth::azure
