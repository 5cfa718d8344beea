// The Google Cloud provider against the loopback stand-in.
#include "pkg/auth/gcp/provider.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/auth/access_token.h"
#include "pkg/auth/rest_config.h"
#include "pkg/auth/settings.h"
#include "pkg/auth/testing/fakes.h"
#include "platform/json/json.h"
#include "test/cloud/gcp_standin.h"

namespace pkg::auth::gcp {
namespace {

// Put into the provider annotation as it stands; the audience expected from it is this string with
// "//iam.googleapis.com/" in front.
constexpr char kWIP[] = "projects/123/locations/global/workloadIdentityPools/pool/providers/prov";
// Built from the metadata that the suite and its tests set: project "proj", location
// "europe-west1" and cluster "home". Changing one of those values means changing this string too,
// or the GKE case of the exchange test is refused.
constexpr char kGKEAudience[] =
    "identitynamespace:proj.svc.id.goog:https://container.googleapis.com/v1/projects/proj/"
    "locations/europe-west1/clusters/home";
constexpr char kCluster[] = "projects/proj/locations/europe-west1/clusters/prod";

// Makes a new 2048-bit key on each call and returns it as unencrypted PEM text, written through an
// in-memory BIO, so no key file has to be kept with the tests.
std::string RSAKeyPEM() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data only points into the BIO's own buffer, so the bytes must be copied before
  // BIO_free releases them.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

class GCPProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new platform::http::testing::TestCA(platform::http::testing::TestCA::Create().value());
    standin_ = test::cloud::GCPStandIn::Start(*ca_).release();
    // The process ID keeps test processes that run at the same time out of each other's directory.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     fmt::format("gcp-provider-test-{}", getpid()));
    std::filesystem::create_directories(*dir_);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path goes into SSL_CERT_FILE.
    std::ofstream(*dir_ / "ca.pem") << ca_->cert_pem();
    setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1);
    setenv("GCE_METADATA_HOST", standin_->metadata_host().c_str(), 1);
    standin_->SetMetadata("project/project-id", "proj");
    standin_->SetMetadata("instance/attributes/cluster-name", "home");
    standin_->SetCluster(kCluster, "203.0.113.10", "GKE-CA");
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    unsetenv("GCE_METADATA_HOST");
    delete standin_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete ca_;
  }
  // Runs before each test. The credentials variable is cleared because
  // ControllerTokensFromDefaultCredentials leaves it set, and HOME moves to the test directory so
  // that gcloud credentials of the user running the tests are not picked up.
  void SetUp() override {
    ResetGKEMetadataForTest();
    unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    setenv("HOME", dir_->c_str(), 1);
  }
  Provider MakeProvider() {
    std::string url = standin_->url();
    // The URL is captured by value because the hook lives on inside the provider after this
    // function has returned.
    return Provider(NewDefaultImplementation([url](const std::string& u) {
      for (const char* host :
           {"https://sts.googleapis.com", "https://iamcredentials.googleapis.com",
            "https://container.googleapis.com", "https://oauth2.googleapis.com"}) {
        if (u.starts_with(host)) return url + u.substr(std::string(host).size());
      }
      return u;
    }));
  }
  static inline platform::http::testing::TestCA* ca_ = nullptr;
  static inline test::cloud::GCPStandIn* standin_ = nullptr;
  static inline std::filesystem::path* dir_ = nullptr;
};

// Checks how annotations choose the audience and the identity. With a provider annotation the
// audience is the full provider name; without one it is the project's GKE pool,
// "proj.svc.id.goog". The service account annotation changes only the identity.
TEST_F(GCPProviderTest, AudiencesAndIdentity) {
  Provider p = MakeProvider();
  struct Case {
    std::string name;
    std::map<std::string, std::string> annotations;
    std::string want_audience, want_identity, want_error;
  };
  standin_->SetMetadata("instance/attributes/cluster-location", "europe-west1");
  std::vector<Case> cases = {
      {"provider annotation",
       {{kWorkloadIdentityProviderAnnotation, kWIP}},
       std::string("//iam.googleapis.com/") + kWIP,
       "",
       ""},
      {"GKE pool", {}, "proj.svc.id.goog", "", ""},
      {"email",
       {{kServiceAccountAnnotation, "sa@proj.iam.gserviceaccount.com"}},
       "proj.svc.id.goog",
       "sa@proj.iam.gserviceaccount.com",
       ""},
      {"empty email means none", {{kServiceAccountAnnotation, ""}}, "proj.svc.id.goog", "", ""},
      {"bad provider",
       {{kWorkloadIdentityProviderAnnotation, "projects/x"}},
       "",
       "",
       "invalid gcp.auth.quarvel/workload-identity-provider annotation: 'projects/x'. must match "
       "^projects/\\d{1,30}/locations/global/workloadIdentityPools/[^/]{1,100}/providers/"
       "[^/]{1,100}$"},
  };
  for (const auto& c : cases) {
    ServiceAccount sa{"app", "apps", c.annotations};
    auto auds = p.GetAudiences(Context::Background(), sa);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(auds.ok()) << c.name;
      EXPECT_EQ(auds.error().text(), c.want_error) << c.name;
      // A refused annotation leaves no audience to read, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(auds.ok()) << c.name << ": " << auds.error().text();
    EXPECT_EQ(*auds, std::vector<std::string>{c.want_audience}) << c.name;
    EXPECT_EQ(p.GetIdentity(sa).value(), c.want_identity) << c.name;
  }
  // GetIdentity validates the email itself, without a GetAudiences call before it. Only the start
  // of the message is compared, so the pattern at its end may change without breaking this test.
  auto bad = p.GetIdentity({"a", "b", {{kServiceAccountAnnotation, "nope@example.com"}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with(
      "invalid iam.gke.io/gcp-service-account annotation: 'nope@example.com'. must match "));
}

// One provider is used throughout, so that a result remembered from the failed first load would
// show up in the later calls.
TEST_F(GCPProviderTest, MetadataIsLoadedOnceAndFailuresAreNotRemembered) {
  Provider p = MakeProvider();
  // An empty value must count as a failure rather than produce an audience with a gap in it.
  standin_->SetMetadata("instance/attributes/cluster-location", "");
  auto empty = p.GetAudiences(Context::Background(), {"a", "b", {}});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(),
            "failed to get GKE cluster location from the metadata service: empty value");
  standin_->SetMetadata("instance/attributes/cluster-location", "europe-west1");
  // Taken after the failed load, so that the difference below covers only the load that succeeds.
  int before = standin_->metadata_requests();
  {
    // The inner scope matters: jthread joins in its destructor, so all 16 calls have ended before
    // the counter is read again.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] { EXPECT_TRUE(p.GetAudiences(Context::Background(), {}).ok()); });
    }
  }
  // Three requests for 16 concurrent calls, matching the three values set up: project ID, cluster
  // name and cluster location. If each call loaded them for itself, the difference would be 48.
  EXPECT_EQ(standin_->metadata_requests() - before, 3);
}

TEST_F(GCPProviderTest, ExchangesServiceAccountTokens) {
  Provider p = MakeProvider();
  standin_->SetMetadata("instance/attributes/cluster-location", "europe-west1");
  // Ties each subject token to the one audience it may be exchanged for. The token "unknown" is
  // never registered, which gives the refused case its status 400.
  standin_->AllowSubject("kube-wip", std::string("//iam.googleapis.com/") + kWIP);
  standin_->AllowSubject("kube-gke", kGKEAudience);
  struct Case {
    std::string name;
    std::string kube_token;
    std::map<std::string, std::string> annotations;
    std::string want_prefix, want_error;
  };
  std::vector<Case> cases = {
      {"provider audience", "kube-wip", {{kWorkloadIdentityProviderAnnotation, kWIP}}, "sts-", ""},
      {"GKE audience", "kube-gke", {}, "sts-", ""},
      {"impersonation",
       "kube-gke",
       {{kServiceAccountAnnotation, "sa@proj.iam.gserviceaccount.com"}},
       "impersonated-sa@proj.iam.gserviceaccount.com-",
       ""},
      {"refused",
       "unknown",
       {},
       "",
       "oauth2/google: status code 400: {\"error\":\"invalid_grant\",\"error_description\":\"The "
       "audience in ID Token does not match\"}"},
  };
  for (const auto& c : cases) {
    ServiceAccount sa{"app", "apps", c.annotations};
    // Each case passes a scope that must have no effect; the recorded calls are searched for it
    // after the loop.
    auto t = p.NewTokenForServiceAccount(Context::Background(), c.kube_token, sa,
                                         {WithScopes({"ignored"})});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(t.ok()) << c.name;
      EXPECT_EQ(t.error().text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().text();
    auto token = std::dynamic_pointer_cast<const Token>(*t);
    EXPECT_TRUE(token->oauth.access_token.starts_with(c.want_prefix)) << c.name;
    // The bound lies a minute below one hour, which leaves room for the time that passes between
    // issue and check.
    EXPECT_GT(token->GetDuration(), std::chrono::minutes(59)) << c.name;
  }
  auto calls = standin_->calls();
  // The Scopes option changes nothing; impersonation asks STS for cloud-platform only.
  bool saw_both_scopes = false, saw_cloud_platform_only = false;
  for (const auto& call : calls) {
    // The two suffixes exclude each other: a call that ends in userinfo.email cannot also end in
    // cloud-platform. Both flags therefore become true only if two different calls were recorded.
    saw_both_scopes |= call.ends_with(
        " https://www.googleapis.com/auth/cloud-platform "
        "https://www.googleapis.com/auth/userinfo.email");
    saw_cloud_platform_only |= call.ends_with(" https://www.googleapis.com/auth/cloud-platform");
    EXPECT_EQ(call.find("ignored"), std::string::npos) << call;
  }
  EXPECT_TRUE(saw_both_scopes);
  EXPECT_TRUE(saw_cloud_platform_only);
}

// Walks through the kinds of default credentials, which are chosen by the "type" field of the
// file, or by having no file at all. Unsupported kinds must fail with a clear message.
TEST_F(GCPProviderTest, ControllerTokensFromDefaultCredentials) {
  Provider p = MakeProvider();
  struct Case {
    std::string name;
    std::string file;  // credentials file content; empty: metadata server
    std::string want_prefix, want_error;
  };
  std::string key = RSAKeyPEM();
  standin_->AllowServiceAccount("c@proj.iam.gserviceaccount.com", key);
  // The file ends in a newline but the subject is registered without one, so the external account
  // case passes only if the newline is dropped on the way.
  std::ofstream(*dir_ / "subject") << "file-subject\n";
  standin_->AllowSubject("file-subject", "aud-file");
  std::vector<Case> cases = {
      {"metadata server", "", "metadata-", ""},
      {"service account key",
       platform::json::Json{{"type", "service_account"},
                            {"client_email", "c@proj.iam.gserviceaccount.com"},
                            {"private_key_id", "k1"},
                            {"private_key", key}}
           .dump(),
       "adc-", ""},
      {"authorized user",
       platform::json::Json{{"type", "authorized_user"},
                            {"client_id", "id"},
                            {"client_secret", "s"},
                            {"refresh_token", "good-refresh"}}
           .dump(),
       "adc-", ""},
      {"external account from a file",
       platform::json::Json{{"type", "external_account"},
                            {"audience", "aud-file"},
                            {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
                            {"token_url", "https://sts.googleapis.com/v1/token"},
                            {"credential_source", {{"file", (*dir_ / "subject").string()}}}}
           .dump(),
       "sts-", ""},
      {"external account running a program",
       R"({"type":"external_account","credential_source":{"executable":{"command":"/bin/true"}}})",
       "",
       "google: external account credential sources that run programs or read cloud metadata "
       "are not supported"},
      {"unknown type", R"({"type":"impersonated_service_account"})", "",
       "google: unsupported credentials type \"impersonated_service_account\""},
  };
  for (const auto& c : cases) {
    if (c.file.empty()) {
      // Without the variable, and with no gcloud file under the test's HOME, the metadata server
      // is what remains.
      unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    } else {
      // Opening the stream truncates the file, so each case replaces the credentials of the one
      // before.
      std::ofstream(*dir_ / "adc.json") << c.file;
      setenv("GOOGLE_APPLICATION_CREDENTIALS", (*dir_ / "adc.json").c_str(), 1);
    }
    auto t = p.NewControllerToken(Context::Background(), {});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(t.ok()) << c.name;
      EXPECT_EQ(t.error().text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().text();
    EXPECT_TRUE(
        std::dynamic_pointer_cast<const Token>(*t)->oauth.access_token.starts_with(c.want_prefix))
        << c.name;
  }
}

// Checks which registry hosts are accepted, then how an access token becomes a registry login.
TEST_F(GCPProviderTest, RegistriesAndCredentials) {
  Provider p = MakeProvider();
  struct Case {
    std::string name, repository;
    bool ok;
  };
  std::vector<Case> cases = {
      {"gcr", "gcr.io/proj/app", true},
      {"regional gcr", "eu.gcr.io/proj/app", true},
      {"artifact registry", "europe-west1-docker.pkg.dev/proj/repo/app", true},
      {"other", "ghcr.io/org/app", false},
      {"gcr lookalike", "evilgcr.io/x", false},
      {"query in the host", "x?.gcr.io", false},
      {"address with a gcr path", "127.0.0.1:1/.gcr.io", false},
  };
  for (const auto& c : cases) {
    auto key = p.ParseArtifactRepository(c.repository);
    EXPECT_EQ(key.ok(), c.ok) << c.name;
    if (key.ok()) {
      // Every accepted host gives the same key, and that key is what the credentials call below
      // receives.
      EXPECT_EQ(*key, "gcp") << c.name;
    }
  }
  auto token = std::make_shared<Token>();
  token->oauth.access_token = "at";
  token->oauth.expiry = platform::core::Now() + std::chrono::minutes(30);
  auto creds = p.NewArtifactRegistryCredentials(Context::Background(), "gcp", token, {});
  ASSERT_TRUE(creds.ok());
  // Google registries take an OAuth access token as the password under this fixed user name.
  EXPECT_EQ((*creds)->username, "oauth2accesstoken");
  EXPECT_EQ((*creds)->password, "at");
  EXPECT_EQ((*creds)->expires_at, token->oauth.expiry);
}

TEST_F(GCPProviderTest, GKEConnectionSettings) {
  Provider p = MakeProvider();
  unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  // One token from the metadata server serves all the cases, since they differ only in the cluster
  // options.
  auto t = p.NewControllerToken(Context::Background(), {});
  ASSERT_TRUE(t.ok()) << t.error().text();
  struct Case {
    std::string name;
    OptionList opts;
    std::string want_host, want_ca, want_error;
  };
  std::vector<Case> cases = {
      {"described", {WithClusterResource(kCluster)}, "203.0.113.10", "GKE-CA", ""},
      {"address matches",
       {WithClusterResource(kCluster), WithClusterAddress("https://203.0.113.10")},
       "203.0.113.10",
       "GKE-CA",
       ""},
      {"only CA", {WithClusterResource(kCluster), WithCAData("MINE")}, "203.0.113.10", "MINE", ""},
      {"both given, any name",
       {WithClusterResource("whatever"), WithClusterAddress("1.2.3.4"), WithCAData("MINE")},
       "1.2.3.4",
       "MINE",
       ""},
      {"bad name",
       {WithClusterResource("prod")},
       "",
       "",
       "invalid GKE cluster ID: 'prod'. must match "
       "^projects/[^/]{1,200}/locations/[^/]{1,200}/clusters/[^/]{1,200}$"},
      {"mismatch",
       {WithClusterResource(kCluster), WithClusterAddress("10.0.0.1")},
       "",
       "",
       "GKE endpoint '203.0.113.10' does not match specified address: '10.0.0.1'"},
      {"unknown",
       {WithClusterResource("projects/p/locations/l/clusters/none")},
       "",
       "",
       "failed to describe GKE cluster 'projects/p/locations/l/clusters/none': googleapi: Error "
       "404: Not found: projects/p/locations/l/clusters/none"},
  };
  for (const auto& c : cases) {
    auto config = p.NewRESTConfig(Context::Background(), {*t}, c.opts);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(config.ok()) << c.name;
      EXPECT_EQ(config.error().text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().text();
    EXPECT_EQ((*config)->host, c.want_host) << c.name;
    EXPECT_EQ((*config)->ca_data, c.want_ca) << c.name;
    EXPECT_EQ((*config)->bearer_token,
              std::dynamic_pointer_cast<const Token>(*t)->oauth.access_token)
        << c.name;
  }
}

}  // namespace
}  // namespace pkg::auth::gcp

namespace pkg::auth::gcp {
namespace {

TEST(GCPTokenSourceTest, ServesTokensThroughTheTokenCache) {
  auto cache = pkg::cache::TokenCache::New(10).value();
  OptionList opts = {WithCache(cache, {"Kustomization", "a", "ns", "decrypt_with_gcp"})};
  auto token = std::make_shared<Token>();
  token->oauth.access_token = "cached";
  token->oauth.expiry = platform::core::Now() + std::chrono::hours(1);
  // The arguments must describe the same request that TokenSource makes from these options; with a
  // different key the seeded entry would not be found.
  std::string key = BuildAccessTokenCacheKey(Provider(), {}, "", nullptr, opts);
  ASSERT_TRUE(cache
                  .GetOrSet(Context::Background(), key,
                            [&](const Context&) -> Result<TokenPtr> { return TokenPtr(token); })
                  .ok());
  TokenSource source(Context::Background(), opts);
  auto got = source.GetToken();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->access_token, "cached");
  EXPECT_EQ(got->expiry, token->oauth.expiry);
}

}  // namespace
}  // namespace pkg::auth::gcp
