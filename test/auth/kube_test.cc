// The identity core and the ConfigMap entry point against the development
// cluster: service accounts, TokenRequests and ConfigMaps through the
// project's Kubernetes client.
#include "pkg/auth/kube.h"

#include <gtest/gtest.h>

#include "devcluster/devcluster.h"
#include "pkg/auth/settings.h"
#include "pkg/auth/utils/utils.h"
#include "platform/cloud/jwt.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/rest_client.h"

namespace pkg::auth {
namespace {

using platform::core::ErrorKind;

// Runs the service-account, token and ConfigMap paths against one development cluster that the
// whole suite shares. The suite setup starts the cluster, builds a dynamic client and a typed
// client over the same REST client, and seeds the namespace and account the tests rely on. Objects
// stay in "apps" from one test to the next, so each test creates its ConfigMaps under names no
// other test uses; a repeated name would make Create fail. Settings, by contrast, are reset after
// each test.
class KubeClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    devcluster::DevClusterOptions opts;
    opts.controllers = false;
    auto dc = devcluster::DevCluster::Start(opts);
    ASSERT_TRUE(dc.ok()) << dc.error().text();
    // Ownership passes to the raw static pointer here, and TearDownTestSuite deletes it.
    dc_ = dc.value().release();
    auto config = platform::kube::RestConfigFromKubeconfigText(dc_->Kubeconfig());
    ASSERT_TRUE(config.ok()) << config.error().text();
    auto rest = platform::kube::RestClient::New(*config);
    ASSERT_TRUE(rest.ok()) << rest.error().text();
    // The shared pointers live on the heap so that teardown decides when they go, rather than
    // static destruction at process exit.
    dynamic_ = new std::shared_ptr<platform::kube::DynamicClient>(
        std::make_shared<platform::kube::DynamicClient>(*rest));
    client_ =
        new std::shared_ptr<platform::kube::Client>(std::make_shared<platform::kube::ServerClient>(
            *dynamic_, std::make_shared<platform::kube::RESTMapper>(*rest)));
    Context bg = Context::Background();
    auto& dyn = **dynamic_;
    // The empty group is the core API, and the empty namespace argument fits because namespaces
    // are cluster-scoped. This must come before the account below, which is created inside "apps".
    ASSERT_TRUE(
        dyn.Create(bg, {"", "v1", "namespaces"}, "",
                   {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}})
            .ok());
    // Several tests use this account: the first reads the annotation back, and others name it in
    // the serviceAccountName of their ConfigMaps.
    ASSERT_TRUE(dyn.Create(bg, {"", "v1", "serviceaccounts"}, "apps",
                           {{"apiVersion", "v1"},
                            {"kind", "ServiceAccount"},
                            {"metadata",
                             {{"name", "deployer"},
                              {"namespace", "apps"},
                              {"annotations", {{"example.com/identity", "id-1"}}}}}})
                    .ok());
  }
  static void TearDownTestSuite() {
    // Both clients are released while the cluster they talk to is still running.
    delete client_;
    delete dynamic_;
    dc_->Stop();
    delete dc_;
  }
  // Tests that enable object-level workload identity do so through a free function, not through
  // the fixture, so the setting has to be undone here or it would carry over into the next test.
  void TearDown() override { ResetSettingsForTest(); }

  static inline devcluster::DevCluster* dc_ = nullptr;
  static inline std::shared_ptr<platform::kube::DynamicClient>* dynamic_ = nullptr;
  static inline std::shared_ptr<platform::kube::Client>* client_ = nullptr;
  Context bg_ = Context::Background();
};

TEST_F(KubeClientTest, ServiceAccountsAndTokens) {
  auto client = NewKubeClient(*client_);
  auto sa = client->GetServiceAccount(bg_, "apps", "deployer");
  ASSERT_TRUE(sa.ok()) << sa.error().text();
  EXPECT_EQ(sa->annotations.at("example.com/identity"), "id-1");
  // A lookup that finds nothing must surface as kNotFound, so that callers can tell a missing
  // object from a failed request.
  auto missing = client->GetServiceAccount(bg_, "apps", "nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << missing.error().text();

  auto token = client->CreateServiceAccountToken(bg_, "apps", "deployer", {"https://remote:6443"});
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_FALSE(token->empty());
  // The same kNotFound has to come through the token path, here with an empty audience list.
  auto no_account = client->CreateServiceAccountToken(bg_, "apps", "nobody", {});
  ASSERT_FALSE(no_account.ok());
  EXPECT_TRUE(no_account.error().Is(ErrorKind::kNotFound)) << no_account.error().text();

  ASSERT_TRUE((*dynamic_)
                  ->Create(bg_, {"", "v1", "configmaps"}, "apps",
                           {{"apiVersion", "v1"},
                            {"kind", "ConfigMap"},
                            {"metadata", {{"name", "settings"}, {"namespace", "apps"}}},
                            {"data", {{"provider", "generic"}, {"audiences", "a\nb"}}}})
                  .ok());
  auto data = client->GetConfigMapData(bg_, "apps", "settings");
  ASSERT_TRUE(data.ok()) << data.error().text();
  // The map compares by key, so the order in which the entries were created does not matter. The
  // line break inside "a\nb" must come back unchanged.
  EXPECT_EQ(*data,
            (std::map<std::string, std::string>{{"audiences", "a\nb"}, {"provider", "generic"}}));
  EXPECT_TRUE(client->GetConfigMapData(bg_, "apps", "none").error().Is(ErrorKind::kNotFound));
}

TEST_F(KubeClientTest, RemoteClusterFromAConfigMap) {
  EnableObjectLevelWorkloadIdentity();
  auto& dyn = **dynamic_;
  ASSERT_TRUE(dyn.Create(bg_, {"", "v1", "configmaps"}, "apps",
                         {{"apiVersion", "v1"},
                          {"kind", "ConfigMap"},
                          {"metadata", {{"name", "remote"}, {"namespace", "apps"}}},
                          {"data",
                           {{"provider", "generic"},
                            {"address", "Remote.Example:6443/base"},
                            {"serviceAccountName", "deployer"}}}})
                  .ok());
  pkg::apis::meta::KubeConfigReference ref;
  ref.config_map_ref = pkg::apis::meta::LocalObjectReference{"remote"};
  auto config = utils::GetRESTConfig(bg_, ref, "apps", NewKubeClient(*client_), {});
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_EQ(config->host, "https://remote.example:6443");
  // Fatal, because the next line calls the source. The token is obtained through that call;
  // nothing in this test connects to remote.example.
  ASSERT_TRUE(config->bearer_token_source);
  auto token = config->bearer_token_source(bg_);
  ASSERT_TRUE(token.ok()) << token.error().text();
  // The bearer is a token of the named service account.
  auto claims = platform::cloud::ParseJWTClaims(*token);
  ASSERT_TRUE(claims.ok());
  // Kubernetes writes the subject as system:serviceaccount:<namespace>:<name>, so this shows both
  // that the account came from the ConfigMap and that "apps" was used as its namespace.
  EXPECT_EQ(platform::cloud::JWTSubject(*claims).value(), "system:serviceaccount:apps:deployer");

  // The fetcher takes the plain cluster client instead of the NewKubeClient wrapper, and must
  // arrive at the same host and also supply a token source.
  auto fetched = utils::GetRESTConfigFetcher({})(bg_, ref, "apps", *client_);
  ASSERT_TRUE(fetched.ok()) << fetched.error().text();
  EXPECT_EQ(fetched->host, "https://remote.example:6443");
  EXPECT_TRUE(fetched->bearer_token_source);
}

// The configuration outlives the token it started with: every request asks
// for the current token, so a client whose first token was revoked (its
// account recreated) goes on working. This cluster is its own "remote".
TEST_F(KubeClientTest, EveryRequestCarriesACurrentToken) {
  EnableObjectLevelWorkloadIdentity();
  auto& dyn = **dynamic_;
  // Kept as one constant because the account is created twice from the same manifest, before and
  // after its deletion.
  const platform::json::Json account = {
      {"apiVersion", "v1"},
      {"kind", "ServiceAccount"},
      {"metadata", {{"name", "rotating"}, {"namespace", "apps"}}}};
  ASSERT_TRUE(dyn.Create(bg_, {"", "v1", "serviceaccounts"}, "apps", account).ok());
  ASSERT_TRUE(dyn.Create(bg_, {"", "v1", "configmaps"}, "apps",
                         {{"apiVersion", "v1"},
                          {"kind", "ConfigMap"},
                          {"metadata", {{"name", "self"}, {"namespace", "apps"}}},
                          {"data",
                           {{"provider", "generic"},
                            {"address", dc_->url()},
                            {"ca.crt", dc_->certificates().ca_cert_pem},
                            {"serviceAccountName", "rotating"}}}})
                  .ok());
  pkg::apis::meta::KubeConfigReference ref;
  ref.config_map_ref = pkg::apis::meta::LocalObjectReference{"self"};
  // The configuration is fetched once and the REST client below is built once. Neither is rebuilt
  // after the account is recreated, so the second request can succeed in authenticating only if
  // the token is renewed behind the same client.
  auto fetched = utils::GetRESTConfigFetcher({})(bg_, ref, "apps", *client_);
  ASSERT_TRUE(fetched.ok()) << fetched.error().text();
  auto rest = platform::kube::RestClient::New(*fetched);
  ASSERT_TRUE(rest.ok()) << rest.error().text();
  // Only the kind of error matters: success, or a refusal for lack of rights, both mean the token
  // was accepted, so the checks rule out kUnauthorized alone.
  auto discover = [&] {
    return (*rest)->DoJson(bg_, platform::kube::MakeRequest("GET", "/api")).error();
  };
  auto before = discover();
  EXPECT_FALSE(before.Is(ErrorKind::kUnauthorized)) << before.text();

  // Recreating the account revokes every token issued for it.
  ASSERT_TRUE(dyn.Delete(bg_, {"", "v1", "serviceaccounts"}, "apps", "rotating").ok());
  // The name and namespace are unchanged, so the ConfigMap still points at a valid account, but
  // Kubernetes gives the new object a new UID, and tokens bound to the old UID no longer match.
  ASSERT_TRUE(dyn.Create(bg_, {"", "v1", "serviceaccounts"}, "apps", account).ok());
  auto after = discover();
  EXPECT_FALSE(after.Is(ErrorKind::kUnauthorized)) << after.text();
}

// A second development cluster stands in for the remote one: the REST
// configuration built from the ConfigMap trusts the remote's CA from
// "ca.crt" and carries a fresh token of the named account. The remote answers
// 401, since the two clusters share no token trust; a wrong CA fails the TLS
// handshake instead, so the answer proves the connection and the trust.
TEST_F(KubeClientTest, RemoteDevelopmentClusterIsReachedThroughAConfigMap) {
  EnableObjectLevelWorkloadIdentity();
  // The remote cluster writes its request log here, so the file must stay open until that cluster
  // has stopped.
  std::FILE* log = std::tmpfile();
  devcluster::DevClusterOptions opts;
  opts.controllers = false;
  opts.request_log = log;
  auto remote = devcluster::DevCluster::Start(opts);
  ASSERT_TRUE(remote.ok()) << remote.error().text();
  auto& dyn = **dynamic_;
  // The two ConfigMaps differ only in name and "ca.crt": the first holds the remote's own CA, the
  // second the CA of the local cluster, which did not sign the remote's certificate.
  for (auto [name, ca] :
       {std::pair<std::string, std::string>{"remote-dc", (*remote)->certificates().ca_cert_pem},
        {"remote-wrong-ca", dc_->certificates().ca_cert_pem}}) {
    ASSERT_TRUE(dyn.Create(bg_, {"", "v1", "configmaps"}, "apps",
                           {{"apiVersion", "v1"},
                            {"kind", "ConfigMap"},
                            {"metadata", {{"name", name}, {"namespace", "apps"}}},
                            {"data",
                             {{"provider", "generic"},
                              {"address", (*remote)->url()},
                              {"ca.crt", ca},
                              {"serviceAccountName", "deployer"}}}})
                    .ok());
  }
  // Goes the whole way from ConfigMap to request and returns the first error met, whether from the
  // fetch, the client construction or the call itself.
  auto reach = [&](const std::string& name) -> platform::core::Error {
    pkg::apis::meta::KubeConfigReference ref;
    ref.config_map_ref = pkg::apis::meta::LocalObjectReference{name};
    auto fetched = utils::GetRESTConfigFetcher({})(bg_, ref, "apps", *client_);
    if (!fetched.ok()) return fetched.error();
    auto rest = platform::kube::RestClient::New(*fetched);
    if (!rest.ok()) return rest.error();
    auto answer = (*rest)->DoJson(bg_, platform::kube::MakeRequest("GET", "/api"));
    return answer.error();
  };
  auto reached = reach("remote-dc");
  EXPECT_TRUE(reached.Is(ErrorKind::kUnauthorized)) << reached.text();
  auto untrusted = reach("remote-wrong-ca");
  // An error has to be present first, since the check below would also hold for a request that
  // succeeded.
  ASSERT_TRUE(untrusted);
  EXPECT_FALSE(untrusted.Is(ErrorKind::kUnauthorized)) << untrusted.text();

  // The remote cluster logged exactly the one request that got through.
  std::fflush(log);
  // The log was written through this same stream, so the position stands at its end; C also
  // requires a flush or a reposition between writing and reading.
  std::fseek(log, 0, SEEK_SET);
  int api_requests = 0;
  char buf[4096];
  while (std::fgets(buf, sizeof(buf), log)) {
    // Parsing with exceptions turned off yields a discarded value for malformed text, which
    // is_object() then rejects, so such a line is skipped instead of ending the test.
    auto line = platform::json::Json::parse(buf, nullptr, false);
    if (line.is_object() && line.value("path", "") == "/api") {
      ++api_requests;
      EXPECT_EQ(line["status"], 401);
    }
  }
  // Two calls to reach() but one logged request: the attempt with the wrong CA ended before any
  // HTTP request was sent.
  EXPECT_EQ(api_requests, 1);
  (*remote)->Stop();
  // Closed only after Stop(), as the running cluster still holds this stream for its log.
  std::fclose(log);
}

}  // namespace
}  // namespace pkg::auth
