/*
 * Tests the generic provider with hand-made JWTs, a fake Kubernetes client and a fake file reader,
 * so neither a cluster nor a mounted token is needed. Most tests call the provider's methods
 * directly and compare complete error texts, which makes the wording part of what is fixed here.
 * The last test goes through GetRESTConfig instead, to show that audience choice, token creation
 * and caching work together.
 */
#include "pkg/auth/generic/provider.h"

#include <gtest/gtest.h>

#include "pkg/auth/access_token.h"
#include "pkg/auth/rest_config.h"
#include "pkg/auth/settings.h"
#include "pkg/auth/testing/fakes.h"
#include "platform/core/strings.h"

namespace pkg::auth::generic {
namespace {

using platform::core::Error;
using testing::FakeKubeClient;
using testing::MakeJWT;
using testing::MakeServiceAccountJWT;

// Stands in for the file system: it answers each read with the same content or error and remembers
// the path it was asked for.
class FileImpl : public Implementation {
 public:
  explicit FileImpl(Result<std::string> content) : content_(std::move(content)) {}
  Result<std::string> ReadFile(const std::string& path) const override {
    last_path = path;
    return content_;
  }
  // Mutable because ReadFile is const in the interface but has to record its argument.
  mutable std::string last_path;

 private:
  Result<std::string> content_;
};

// Follows the controller token from the mounted file to the newly issued token, with one failing
// case for each check on the way.
TEST(GenericProviderTest, ControllerToken) {
  // The file's token lives longer than the one the fake API server issues.
  auto exp = platform::core::Now() + std::chrono::hours(2);
  struct Case {
    std::string name{};
    Result<std::string> file = std::string();
    bool with_client{};
    std::string want_error{};
    std::string want_ns{}, want_sa{};
  };
  // The first row ends in a newline, as a mounted file may, and must still parse. The token
  // without a subject has an expiry long past, yet the missing subject is what gets reported,
  // since the file token's expiry is not looked at. The last two rows lie one piece below and one
  // above the required four.
  std::vector<Case> cases = {
      {"four pieces", MakeServiceAccountJWT("ops-system", "controller", exp) + "\n", true, "",
       "ops-system", "controller"},
      {"no client", MakeServiceAccountJWT("ops-system", "controller", exp), false,
       "client is required to create a controller token"},
      {"unreadable file", Error::New("open: no such file"), true,
       "failed to read service account token file "
       "/var/run/secrets/kubernetes.io/serviceaccount/token: open: no such file"},
      {"not a JWT", std::string("garbage"), true,
       "failed to parse service account token: token is malformed: token contains an invalid "
       "number of segments"},
      {"no subject", MakeJWT(R"({"exp":1})"), true,
       "failed to get subject from service account token: sub claim is missing"},
      {"three pieces", MakeJWT(R"({"sub":"system:serviceaccount:ns"})"), true,
       "invalid subject format in service account token: system:serviceaccount:ns"},
      {"five pieces", MakeJWT(R"({"sub":"system:serviceaccount:ns:sa:x"})"), true,
       "invalid subject format in service account token: system:serviceaccount:ns:sa:x"},
  };
  for (const auto& c : cases) {
    auto kube = std::make_shared<FakeKubeClient>();
    // Registered under the name and namespace that the first row's subject carries.
    kube->AddServiceAccount({"controller", "ops-system", {}});
    auto impl = std::make_shared<FileImpl>(c.file);
    Provider provider(impl);
    OptionList opts = {WithAudiences({"aud"})};
    // The client is left out only for the row that expects its absence to be reported.
    if (c.with_client) opts.push_back(WithClient(kube));
    auto token = provider.NewControllerToken(Context::Background(), opts);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(token.ok()) << c.name;
      EXPECT_EQ(token.error().text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(token.ok()) << c.name << ": " << token.error().text();
    EXPECT_EQ(impl->last_path, kServiceAccountTokenPath);
    auto calls = kube->token_calls();
    // Exactly one token request is made, and it must carry the namespace and name parsed from the
    // subject.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].ns, c.want_ns) << c.name;
    EXPECT_EQ(calls[0].name, c.want_sa) << c.name;
    EXPECT_EQ(calls[0].audiences, std::vector<std::string>{"aud"}) << c.name;
    auto generic = std::dynamic_pointer_cast<const Token>(*token);
    ASSERT_NE(generic, nullptr);
    // The re-issued token is returned, never the file's.
    EXPECT_NE(generic->token, std::string(platform::core::TrimSpace(c.file.value())));
    // The file's token has two hours to run and the issued one about an hour. A lifetime between
    // 59 and 60 minutes therefore shows that the expiry was read from the issued token.
    EXPECT_GT(generic->GetDuration(), std::chrono::minutes(59));
    EXPECT_LE(generic->GetDuration(), std::chrono::hours(1));
  }
}

// Covers the methods that need neither file nor client, so the default provider is enough.
TEST(GenericProviderTest, IdentityAudiencesAndExchange) {
  Provider provider;
  ServiceAccount sa{"app", "team", {}};
  EXPECT_EQ(provider.GetName(), "generic");
  EXPECT_EQ(provider.GetIdentity(sa).value(), "system:serviceaccount:team:app");
  EXPECT_TRUE(provider.GetAudiences(Context::Background(), sa).value().empty());

  auto exp = platform::core::Now() + std::chrono::minutes(30);
  std::string kube_token = MakeServiceAccountJWT("team", "app", exp);
  auto token = provider.NewTokenForServiceAccount(Context::Background(), kube_token, sa, {});
  ASSERT_TRUE(token.ok());
  // The token comes back unchanged, since this provider has no exchange step.
  EXPECT_EQ(std::dynamic_pointer_cast<const Token>(*token)->token, kube_token);

  // This token has a subject but no exp claim, and the exchange must refuse it because its
  // lifetime cannot be told.
  auto no_exp =
      provider.NewTokenForServiceAccount(Context::Background(), MakeJWT(R"({"sub":"x"})"), sa, {});
  ASSERT_FALSE(no_exp.ok());
  EXPECT_EQ(no_exp.error().text(),
            "failed to get expiration time from service account token: exp claim is missing");
}

// Checks the order of choice for the audiences: the given ones win over the address, and the
// address is used only when there are none.
TEST(GenericProviderTest, ClusterTokenOptions) {
  Provider provider;
  struct Case {
    std::string name{};
    OptionList opts{};
    std::vector<std::string> want{};
  };
  // "Remote.Example/path" must keep its capitals and its path, because it serves as an audience
  // here and not as a host. With no options the result is one empty audience, not an empty list.
  std::vector<Case> cases = {
      {"given audiences", {WithAudiences({"a", "b"}), WithClusterAddress("x")}, {"a", "b"}},
      {"raw address", {WithClusterAddress("Remote.Example/path")}, {"Remote.Example/path"}},
      {"nothing", {}, {""}},
  };
  for (const auto& c : cases) {
    auto lists = provider.GetAccessTokenOptionsForCluster(c.opts);
    ASSERT_TRUE(lists.ok()) << c.name;
    ASSERT_EQ(lists->size(), 1u) << c.name;
    // Options can only be read by applying them, so the returned list is turned into Options
    // first.
    EXPECT_EQ(ApplyOptions((*lists)[0]).audiences, c.want) << c.name;
  }
}

// Checks how cluster options and a ready token become connection settings.
TEST(GenericProviderTest, RESTConfig) {
  Provider provider;
  auto tok = std::make_shared<Token>();
  tok->token = "bearer";
  tok->expires_at = platform::core::Now() + std::chrono::hours(1);
  struct Case {
    std::string name{};
    OptionList opts{};
    std::string want_host{}, want_ca{}, want_error{};
  };
  std::vector<Case> cases = {
      {"bare host", {WithClusterAddress("Remote.Example")}, "https://remote.example:443", "", ""},
      {"with CA",
       {WithClusterAddress("https://r:6443/x"), WithCAData("PEM")},
       "https://r:6443",
       "PEM",
       ""},
      {"no address", {}, "", "", "cluster address is required to create a REST config"},
      {"http address",
       {WithClusterAddress("http://r")},
       "",
       "",
       "failed to parse cluster address http://r: the Kubernetes API server address 'http://r' "
       "must use https scheme"},
  };
  for (const auto& c : cases) {
    auto config = provider.NewRESTConfig(Context::Background(), {tok}, c.opts);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(config.ok()) << c.name;
      EXPECT_EQ(config.error().text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(config.ok()) << c.name;
    EXPECT_EQ((*config)->host, c.want_host) << c.name;
    EXPECT_EQ((*config)->ca_data, c.want_ca) << c.name;
    EXPECT_EQ((*config)->bearer_token, "bearer") << c.name;
    // The settings take over the token's exact expiry, so they are not used for longer than the
    // token lasts.
    EXPECT_EQ((*config)->expires_at, tok->expires_at) << c.name;
  }
}

// Runs the whole path for a service account: the core takes the audience from the provider,
// requests a token from the fake client, and has the provider build the settings.
TEST(GenericProviderTest, RemoteClusterThroughTheCore) {
  // The workload identity setting lives outside the provider, so it is reset before the test and
  // again at its end to keep other tests unaffected.
  ResetSettingsForTest();
  EnableObjectLevelWorkloadIdentity();
  auto kube = std::make_shared<FakeKubeClient>();
  kube->AddServiceAccount({"deployer", "apps", {}});
  auto cache = pkg::cache::TokenCache::New(10);
  ASSERT_TRUE(cache.ok());
  Provider provider;
  // The same options serve both calls below, so both lead to the same cache entry.
  OptionList opts = {WithClient(kube), WithServiceAccountNamespace("apps"),
                     WithServiceAccountName("deployer"), WithClusterAddress("remote:6443"),
                     WithCache(*cache, {"Kustomization", "app", "apps", "fetch_kubeconfig"})};
  auto config = GetRESTConfig(Context::Background(), provider, opts);
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_EQ((*config)->host, "https://remote:6443");
  auto calls = kube->token_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The remote cluster's address is the token's audience.
  EXPECT_EQ(calls[0].audiences, std::vector<std::string>{"remote:6443"});
  // A second call is served from the cache: no new Kubernetes token.
  ASSERT_TRUE(GetRESTConfig(Context::Background(), provider, opts).ok());
  // Still one, counting both calls, which shows that the second made no token request.
  EXPECT_EQ(kube->token_calls().size(), 1u);
  ResetSettingsForTest();
}

}  // namespace
}  // namespace pkg::auth::generic
