// Registry client options built from an image repository's Secrets, service
// account and cloud provider, read from the development cluster and used
// against docker-registry (TLS with htpasswd), tinyproxy and the AWS stand-in.
#include "pkg/runtime/secrets/registry_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/auth/aws/provider.h"
#include "pkg/auth/registry.h"
#include "platform/core/base64.h"
#include "platform/http/testing/test_ca.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"
#include "platform/oci/testing/registry.h"
#include "test/cloud/aws_standin.h"
#include "test/oci/tinyproxy.h"
#include "test/testing/devcluster_fixture.h"

namespace {

namespace fs = std::filesystem;
using pkg::runtime::secrets::AuthOptionsGetter;
using pkg::runtime::secrets::RegistryAccess;
using platform::core::Context;
using platform::oci::Client;
using platform::oci::Repository;
using namespace platform::oci::testing;  // NOLINT
using test::oci::Tinyproxy;
using Json = platform::json::Json;

constexpr char kNamespace[] = "apps";
// The account and region are part of an ECR host name, and the region here agrees with the
// AWS_REGION the cloud test sets. The tags themselves are later listed from the local TLS
// registry.
constexpr char kECRImage[] = "123456789012.dkr.ecr.eu-west-1.amazonaws.com/team/app";

// Values are passed as plain text and encoded here, because a Secret's data field holds base64. A
// caller that encodes first would store the value encoded twice.
Json SecretObject(const std::string& name, const std::string& type,
                  const std::map<std::string, std::string>& data) {
  Json encoded = Json::object();
  for (const auto& [k, v] : data) encoded[k] = platform::core::Base64Encode(v);
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", name}, {"namespace", kNamespace}}},
          {"type", type},
          {"data", encoded}};
}

// The suite's servers are held by raw static pointers that SetUpTestSuite fills and
// TearDownTestSuite deletes. They stay null when a tool is missing, and SetUp then skips the test
// before its body can use them.
class RegistryOptionsTest : public ::testing::Test {
 protected:
  // The order matters: the CA signs the server certificate, the certificate and htpasswd files
  // must exist before the TLS registry starts, and the images are pushed once the registries run.
  // An ASSERT that fails here returns at once and leaves the later pointers null.
  static void SetUpTestSuite() {
    if (!Available()) return;
    // The process id in the name keeps two runs on one machine out of each other's files.
    dir_ = new fs::path(fs::temp_directory_path() / ("oci-options-" + std::to_string(getpid())));
    auto ca = platform::http::testing::TestCA::Create();
    ASSERT_TRUE(ca);
    ca_ = new platform::http::testing::TestCA(std::move(*ca));
    // The clients reach the registry by its loopback address, so the certificate must list that
    // IP; the common name alone would not pass host verification.
    auto server = ca_->Issue({.common_name = "registry", .ips = {"127.0.0.1"}});
    ASSERT_TRUE(server);
    WriteFile(*dir_ / "tls/ca.pem", ca_->cert_pem());
    WriteFile(*dir_ / "tls/server.pem", server->cert_pem);
    WriteFile(*dir_ / "tls/server.key", server->key_pem);
    // alice for pull Secrets; "AWS" with the stand-in's ECR password for
    // cloud credentials.
    WriteFile(*dir_ / "tls/htpasswd", MustRun({"htpasswd", "-Bbn", "alice", "s3cret"}).out +
                                          MustRun({"htpasswd", "-Bbn", "AWS", "ecr-password"}).out);
    // The fragments are YAML: tls is indented by two spaces to sit inside the http section, while
    // auth is a top-level key. docker-registry accepts bcrypt entries only, which is why htpasswd
    // runs with -B.
    secure_ = new DockerRegistry(*dir_ / "secure",
                                 "  tls:\n    certificate: " + (*dir_ / "tls/server.pem").string() +
                                     "\n    key: " + (*dir_ / "tls/server.key").string() + "\n",
                                 "auth:\n  htpasswd:\n    realm: test\n    path: " +
                                     (*dir_ / "tls/htpasswd").string() + "\n");
    // Neither TLS nor a login, so the result of the proxy test depends on the proxy alone.
    plain_ = new DockerRegistry(*dir_ / "plain", "", "");
    fs::path layout = MakeLayout(*dir_ / "layout");
    // The two registries hold different tags, 1.0 here and v1 in the plain one, so a listing also
    // shows which of them answered.
    Push(layout, secure_->host() + "/team/app:1.0", false, "alice:s3cret");
    Push(layout, plain_->host() + "/team/app:v1", true);
    proxy_ = new Tinyproxy(*dir_ / "proxy", "proxyuser", "proxypass");

    // It starts from the same CA as the registry, so one ca.pem is enough to verify both.
    standin_ = test::cloud::AWSStandIn::Start(*ca_).release();
    // These must equal the keys that the cloud test puts in the environment.
    standin_->AddKeys("AKIDSTATIC", "static-secret");

    test::testing::DevClusterFixtureOptions cluster_options;
    cluster_options.controllers = false;
    auto fixture = test::testing::DevClusterFixture::Start(cluster_options);
    ASSERT_TRUE(fixture) << fixture.error().text();
    cluster_ = fixture->release();
    client_ = new std::shared_ptr<platform::kube::Client>(
        std::make_shared<platform::kube::ServerClient>(cluster_->client(), cluster_->mapper()));
    // Last, because the Secrets contain the TLS registry's host, the CA certificate and the
    // proxy's address, which are known once those have started.
    Seed();
  }
  // The client goes before the cluster whose connection and mapper it was built from. Deleting a
  // null pointer does nothing, so this also holds after a skipped setup; dir_ is dereferenced and
  // needs the check.
  static void TearDownTestSuite() {
    delete client_;
    delete cluster_;
    delete standin_;
    delete proxy_;
    delete secure_;
    delete plain_;
    delete ca_;
    if (dir_ != nullptr) fs::remove_all(*dir_);
  }
  static bool Available() {
    return HaveTools({"docker-registry", "skopeo", "htpasswd", "tinyproxy"});
  }
  void SetUp() override {
    if (!Available()) GTEST_SKIP() << "docker-registry, skopeo, htpasswd or tinyproxy missing";
  }

  // The entry is keyed by host and port, as the image reference has them, and its auth value is
  // the base64 of "user:password". SecretObject then encodes the whole JSON once more for the
  // Secret's data.
  static std::string DockerConfig(const std::string& user, const std::string& pass) {
    return R"({"auths":{")" + secure_->host() + R"(":{"auth":")" +
           platform::core::Base64Encode(user + ":" + pass) + R"("}}})";
  }

  static void Seed() {
    auto& c = **client_;
    Context bg = Context::Background();
    std::vector<Json> objects = {
        {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNamespace}}}},
        SecretObject("pull", "kubernetes.io/dockerconfigjson",
                     {{".dockerconfigjson", DockerConfig("alice", "s3cret")}}),
        SecretObject("pull-wrong", "kubernetes.io/dockerconfigjson",
                     {{".dockerconfigjson", DockerConfig("alice", "wrong")}}),
        SecretObject("ca", "Opaque", {{"ca.crt", ca_->cert_pem()}}),
        SecretObject(
            "proxy", "Opaque",
            {{"address", proxy_->address()}, {"username", "proxyuser"}, {"password", "proxypass"}}),
        {{"apiVersion", "v1"},
         {"kind", "ServiceAccount"},
         {"metadata", {{"name", "puller"}, {"namespace", kNamespace}}},
         {"imagePullSecrets", {{{"name", "pull"}}}}},
    };
    // Objects are created in list order, so the namespace exists before the objects that live in
    // it. The two pull Secrets differ in the password alone, which lets a 401 tell which one was
    // used.
    for (const Json& obj : objects) {
      auto created = c.Create(bg, obj);
      ASSERT_TRUE(created) << created.error().text();
    }
  }

  // The getter with AWS exchanges going to the stand-in.
  static AuthOptionsGetter Getter(std::vector<pkg::auth::Options>* seen = nullptr) {
    AuthOptionsGetter getter(*client_, std::nullopt);
    std::string url = standin_->url();
    // Replaces the getter's cloud login. The URL is captured by value and outlives this function,
    // while `seen` is a plain pointer whose vector must live as long as the getter is used.
    getter.registry_credentials = [url, seen](const Context& ctx, const std::string& provider,
                                              const std::string& repository,
                                              const pkg::auth::OptionList& opts) {
      // Recorded before the exchange, so the options are there to look at even if the login fails.
      if (seen != nullptr) seen->push_back(pkg::auth::ApplyOptions(opts));
      // The tests with a generic or unset provider use this getter too, and would fail here if
      // they ever reached the cloud login.
      EXPECT_EQ(provider, "aws");
      pkg::auth::aws::Provider aws(pkg::auth::aws::NewDefaultImplementation(
          [url](const std::string&, const std::string&) { return url; }));
      return pkg::auth::GetArtifactRegistryCredentials(ctx, aws, repository, opts);
    };
    return getter;
  }

  static inline fs::path* dir_ = nullptr;
  static inline platform::http::testing::TestCA* ca_ = nullptr;
  static inline DockerRegistry* secure_ = nullptr;
  static inline DockerRegistry* plain_ = nullptr;
  static inline Tinyproxy* proxy_ = nullptr;
  static inline test::cloud::AWSStandIn* standin_ = nullptr;
  static inline test::testing::DevClusterFixture* cluster_ = nullptr;
  static inline std::shared_ptr<platform::kube::Client>* client_ = nullptr;
};

TEST_F(RegistryOptionsTest, PullSecretsAndCertificateSecretReachTheRegistry) {
  struct Case {
    std::string name;
    RegistryAccess access;
    std::string want_error;  // of the listing; empty for success
  };
  // The certificate Secret is set in every case. The TLS handshake therefore works throughout, and
  // a 401 is about the credentials.
  auto secure = [](std::string secret_ref, std::string sa) {
    return RegistryAccess{.ns = kNamespace,
                          .image = secure_->host() + "/team/app",
                          .provider = "generic",
                          .secret_ref = std::move(secret_ref),
                          .cert_secret_ref = "ca",
                          .service_account_name = std::move(sa),
                          .timeout = std::chrono::seconds(30)};
  };
  std::vector<Case> cases = {
      {"pull Secret", secure("pull", ""), ""},
      {"service account's pull Secrets", secure("", "puller"), ""},
      // Equal keys: the named Secret comes before the service account's.
      {"named Secret first", secure("pull-wrong", "puller"), "unexpected status 401"},
      {"no credentials", secure("", ""), "unexpected status 401"},
  };
  for (const auto& c : cases) {
    // Options are built without error in all four cases, including those with a wrong or absent
    // password: the registry judges the login, so the expected error belongs to the listing.
    auto options = Getter().GetOptions(Context::Background(), c.access,
                                       {"ImageRepository", "app", kNamespace, "reconcile"});
    ASSERT_TRUE(options) << c.name << ": " << options.error().text();
    // Fixed credentials belong to the cloud login. They must be empty here, or the listing would
    // not prove that the pull Secrets were used.
    EXPECT_FALSE(options->credentials) << c.name;
    Client client(*options);
    auto tags = client.ListTags(Context::Background(), {secure_->host(), "team/app", false});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(tags) << c.name;
      EXPECT_NE(tags.error().text().find(c.want_error), std::string::npos)
          << c.name << ": " << tags.error().text();
      continue;
    }
    ASSERT_TRUE(tags) << c.name << ": " << tags.error().text();
    EXPECT_EQ(*tags, std::vector<std::string>{"1.0"}) << c.name;
  }
}

// The errors come from GetOptions itself. No client is made, and the image host is a placeholder.
TEST_F(RegistryOptionsTest, ReadFailuresAreReturned) {
  struct Case {
    std::string name;
    RegistryAccess access;
    std::string want_error;
  };
  // The wording depends on what was read: missing pull and certificate Secrets are reported
  // without a namespace, a missing proxy Secret or service account as namespace/name. The "proxy"
  // Secret exists but has no certificate keys, so it serves as the malformed one.
  std::vector<Case> cases = {
      {"pull Secret missing",
       {.ns = kNamespace, .image = "r.example/app", .secret_ref = "none"},
       "secrets \"none\" not found"},
      {"certificate Secret missing",
       {.ns = kNamespace, .image = "r.example/app", .cert_secret_ref = "none"},
       "secrets \"none\" not found"},
      {"certificate Secret without certificates",
       {.ns = kNamespace, .image = "r.example/app", .cert_secret_ref = "proxy"},
       "secret 'apps/proxy' must contain either 'ca.crt' or both 'tls.crt' and 'tls.key'"},
      {"proxy Secret missing",
       {.ns = kNamespace, .image = "r.example/app", .proxy_secret_ref = "none"},
       "secret 'apps/none' not found"},
      {"service account missing",
       {.ns = kNamespace, .image = "r.example/app", .service_account_name = "none"},
       "serviceaccount 'apps/none' not found"},
      {"unknown provider",
       {.ns = kNamespace, .image = "r.example/app", .provider = "foo"},
       "provider 'foo' not implemented"},
  };
  for (const auto& c : cases) {
    // Built directly and not by Getter(), whose replaced login expects "aws" and would fail on the
    // provider "foo".
    AuthOptionsGetter getter(*client_, std::nullopt);
    auto options = getter.GetOptions(Context::Background(), c.access, {});
    ASSERT_FALSE(options) << c.name;
    // The whole text is compared, so a prefix added on the way up also fails the case.
    EXPECT_EQ(options.error().text(), c.want_error) << c.name;
  }
}

TEST_F(RegistryOptionsTest, ProxySecretCarriesTheRequests) {
  // The registry is on loopback and is still reached through the proxy, because the proxy is named
  // by a Secret. A proxy from the environment would be passed over for such an address.
  RegistryAccess access{
      .ns = kNamespace, .image = plain_->host() + "/team/app", .proxy_secret_ref = "proxy"};
  auto options = Getter().GetOptions(Context::Background(), access, {});
  ASSERT_TRUE(options) << options.error().text();
  // Neither a pull Secret nor a service account is named, so there is no keychain and the listing
  // is anonymous.
  EXPECT_FALSE(options->keychain);
  Client client(*options);
  auto tags = client.ListTags(Context::Background(), {plain_->host(), "team/app", false});
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(*tags, std::vector<std::string>{"v1"});
  // A plain HTTP request is sent to a proxy with its full URL, so the log shows host and path. No
  // other test asks this registry for tags, so the line can't be left over from one.
  EXPECT_NE(proxy_->Log().find(plain_->host() + "/v2/team/app/tags/list"), std::string::npos)
      << proxy_->Log();
}

TEST_F(RegistryOptionsTest, EnvironmentProxyHoldsWithoutProxySecret) {
  // Loopback never goes through a proxy, so the registry is a name that only
  // the proxy would try to reach.
  const std::string address = proxy_->address().substr(strlen("http://"));
  // The variable stays set until the listing is over, so the test holds whether it is read while
  // the options are built or when the client connects.
  setenv("HTTPS_PROXY", ("http://proxyuser:proxypass@" + address).c_str(), 1);
  auto options = Getter().GetOptions(Context::Background(), {.ns = kNamespace}, {});
  ASSERT_TRUE(options) << options.error().text();
  Client client(*options);
  // The .invalid domain is reserved and does not resolve, so the listing has to fail. The proof is
  // the CONNECT line, with 443 as the default HTTPS port.
  auto tags = client.ListTags(Context::Background(), {"registry.invalid", "team/app", false});
  unsetenv("HTTPS_PROXY");
  EXPECT_FALSE(tags);
  EXPECT_NE(proxy_->Log().find("CONNECT registry.invalid:443"), std::string::npos) << proxy_->Log();
}

TEST_F(RegistryOptionsTest, CloudCredentialsAuthenticateAlone) {
  // Controller-level AWS keys, as the default credential chain reads them.
  setenv("AWS_REGION", "eu-west-1", 1);
  setenv("AWS_ACCESS_KEY_ID", "AKIDSTATIC", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "static-secret", 1);
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  setenv("SSL_CERT_FILE", (*dir_ / "tls/ca.pem").c_str(), 1);
  std::vector<pkg::auth::Options> seen;
  // The pull Secret named here does not exist: with a cloud provider it is
  // never read.
  RegistryAccess access{.ns = kNamespace,
                        .image = kECRImage,
                        .provider = "aws",
                        .secret_ref = "none",
                        .cert_secret_ref = "ca",
                        .proxy_secret_ref = "proxy"};
  auto options = Getter(&seen).GetOptions(Context::Background(), access, {});
  // GetOptions has already done the login, so the variables are no longer needed. They are removed
  // ahead of the first assertion, which could otherwise return and leave them to later tests.
  for (const char* v : {"AWS_REGION", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                        "AWS_EC2_METADATA_DISABLED", "SSL_CERT_FILE"}) {
    unsetenv(v);
  }
  ASSERT_TRUE(options) << options.error().text();
  ASSERT_TRUE(options->credentials);
  // ECR logins carry this fixed user name, and the TLS registry's htpasswd file has an entry for
  // it.
  EXPECT_EQ(options->credentials->username, "AWS");
  EXPECT_FALSE(options->keychain);
  // One login for one call; the ASSERT also guards the reads of seen[0] below.
  ASSERT_EQ(seen.size(), 1u);
  // The proxy is handed to the identity exchanges too, and the service
  // account namespace is the repository's.
  EXPECT_EQ(seen[0].proxy_url.value_or(""),
            "http://proxyuser:proxypass@" + proxy_->address().substr(strlen("http://")));
  EXPECT_EQ(seen[0].service_account_namespace, kNamespace);
  EXPECT_EQ(options->transport.proxy, *seen[0].proxy_url);
  // A CONNECT line names host and port without a scheme, so the scheme is cut off before the
  // search.
  std::string standin_host = standin_->url().substr(strlen("https://"));
  EXPECT_NE(proxy_->Log().find("CONNECT " + standin_host), std::string::npos) << proxy_->Log();

  // The ECR login opens the TLS registry (which knows the same password).
  options->transport.proxy.clear();
  Client client(*options);
  // The host differs from the one in kECRImage, yet the login is accepted: fixed credentials go to
  // whichever registry the client addresses.
  auto tags = client.ListTags(Context::Background(), {secure_->host(), "team/app", false});
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(*tags, std::vector<std::string>{"1.0"});
}

}  // namespace
