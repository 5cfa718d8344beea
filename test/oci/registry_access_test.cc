// Registry access configured from Secrets, against real components on
// loopback: docker-registry requiring client certificates, and tinyproxy
// with basic auth in front of a plain registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/runtime/secrets/secrets.h"
#include "platform/http/testing/test_ca.h"
#include "platform/oci/client.h"
#include "platform/oci/testing/registry.h"
#include "test/oci/tinyproxy.h"

namespace {

namespace fs = std::filesystem;
using pkg::runtime::secrets::Secret;
using platform::core::Context;
using platform::oci::Client;
using platform::oci::ClientOptions;
using platform::oci::Repository;
using namespace platform::oci::testing;  // NOLINT
using test::oci::Tinyproxy;

// Certificates, registries and the proxy are set up once for all tests. The members stay null when
// a tool is missing, and SetUp then skips each test before it can use them.
class RegistryAccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite setup runs before any SetUp, so the skip there comes too late to protect this code
    // and the tools have to be checked here as well.
    if (!Available()) return;
    // The process id keeps test runs that overlap on one machine out of each other's directories.
    dir_ = new fs::path(fs::temp_directory_path() / ("oci-access-" + std::to_string(getpid())));
    fs::path layout = MakeLayout(*dir_ / "layout");

    auto ca = platform::http::testing::TestCA::Create();
    ASSERT_TRUE(ca);
    // Clients connect to the loopback address, so the certificate must list that IP; otherwise
    // they would reject the server.
    auto server = ca->Issue({.common_name = "registry", .ips = {"127.0.0.1"}});
    auto client = ca->Issue({.common_name = "client"});
    ASSERT_TRUE(server && client);
    ca_pem_ = new std::string(ca->cert_pem());
    client_ = new platform::http::testing::KeyPair(*client);
    WriteFile(*dir_ / "tls/ca.pem", ca->cert_pem());
    WriteFile(*dir_ / "tls/server.pem", server->cert_pem);
    WriteFile(*dir_ / "tls/server.key", server->key_pem);
    // The text is a YAML fragment for the registry's configuration, so its indentation matters.
    // The clientcas entry is what makes the registry demand a certificate signed by this CA.
    mtls_ = new DockerRegistry(*dir_ / "mtls",
                               "  tls:\n    certificate: " + (*dir_ / "tls/server.pem").string() +
                                   "\n    key: " + (*dir_ / "tls/server.key").string() +
                                   "\n    clientcas:\n      - " + (*dir_ / "tls/ca.pem").string() +
                                   "\n",
                               "");
    plain_ = new DockerRegistry(*dir_ / "plain", "", "");
    WriteFile(*dir_ / "client.pem", client->cert_pem);
    WriteFile(*dir_ / "client.key", client->key_pem);
    // skopeo presents the client certificate from a directory.
    fs::create_directories(*dir_ / "certs");
    // The file endings matter: skopeo takes .cert and .key as the client's pair and .crt as the CA
    // to trust.
    fs::copy_file(*dir_ / "client.pem", *dir_ / "certs/client.cert");
    fs::copy_file(*dir_ / "client.key", *dir_ / "certs/client.key");
    fs::copy_file(*dir_ / "tls/ca.pem", *dir_ / "certs/ca.crt");
    // This registry answers only clients with a certificate, so the image is copied with the
    // certificate directory; the plain registry is filled through Push.
    MustRun({"skopeo", "--insecure-policy", "copy", "--dest-cert-dir", (*dir_ / "certs").string(),
             "oci:" + layout.string() + ":img", "docker://" + mtls_->host() + "/secure/app:1.0"});
    Push(layout, plain_->host() + "/team/app:v1", false);
    Push(layout, plain_->host() + "/team/app:v2", true);
    proxy_ = new Tinyproxy(*dir_ / "proxy", "proxyuser", "proxypass");
  }
  // The proxy and the registries are deleted before the directory that holds their files is
  // removed. After a skipped suite the pointers are null and nothing happens.
  static void TearDownTestSuite() {
    delete proxy_;
    delete mtls_;
    delete plain_;
    if (dir_ != nullptr) fs::remove_all(*dir_);
  }
  static bool Available() { return HaveTools({"docker-registry", "skopeo", "tinyproxy"}); }
  // Skipping in SetUp keeps the test body from running, which would otherwise dereference null
  // pointers.
  void SetUp() override {
    if (!Available()) GTEST_SKIP() << "docker-registry, skopeo or tinyproxy missing";
  }

  static inline fs::path* dir_ = nullptr;
  static inline DockerRegistry* mtls_ = nullptr;
  static inline DockerRegistry* plain_ = nullptr;
  static inline Tinyproxy* proxy_ = nullptr;
  static inline std::string* ca_pem_ = nullptr;
  static inline platform::http::testing::KeyPair* client_ = nullptr;
};

// Both cases trust the registry's CA, so the second can't fail over the server's certificate; what
// it lacks is the client's own.
TEST_F(RegistryAccessTest, ClientCertificateFromSecret) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> data;
    bool want_ok;
  };
  std::vector<Case> cases = {
      {"certificate, key and CA",
       {{"tls.crt", client_->cert_pem}, {"tls.key", client_->key_pem}, {"ca.crt", *ca_pem_}},
       true},
      {"CA only: the registry refuses a client without certificate", {{"ca.crt", *ca_pem_}}, false},
  };
  for (const auto& c : cases) {
    auto tls = pkg::runtime::secrets::TLSConfigFromSecret(Secret{"ns", "certs", "Opaque", c.data},
                                                          {.use_system_cert_pool = true});
    // Building the configuration works even without a client certificate. The refusal only shows
    // when a request is made.
    ASSERT_TRUE(tls) << tls.error().text();
    ClientOptions options;
    options.transport.tls = *tls;
    Client client(options);
    auto tags =
        client.ListTags(Context::Background(), Repository{mtls_->host(), "secure/app", false});
    // The error is read only on failure, since a successful result holds none.
    EXPECT_EQ(tags.ok(), c.want_ok) << c.name << ": " << (tags ? "" : tags.error().text());
    if (tags) {
      EXPECT_EQ(*tags, std::vector<std::string>{"1.0"});
    }
  }
}

// A wrong password can't be noticed while the URL is built from the Secret, so that step succeeds
// in both cases. The proxy turns the request down later.
TEST_F(RegistryAccessTest, ProxyFromSecret) {
  struct Case {
    std::string password;
    bool want_ok;
  };
  for (const Case& c : std::vector<Case>{{"proxypass", true}, {"wrong", false}}) {
    auto proxy = pkg::runtime::secrets::ProxyURLFromSecret(Secret{
        "ns",
        "proxy",
        "Opaque",
        {{"address", proxy_->address()}, {"username", "proxyuser"}, {"password", c.password}}});
    ASSERT_TRUE(proxy) << proxy.error().text();
    ClientOptions options;
    options.transport.proxy = proxy->String();
    Client client(options);
    Repository repo{plain_->host(), "team/app", false};
    auto tags = client.ListTags(Context::Background(), repo);
    EXPECT_EQ(tags.ok(), c.want_ok) << c.password << ": " << (tags ? "" : tags.error().text());
    // With the wrong password there are no tags to compare, and the failure itself was already
    // checked above.
    if (!tags) continue;
    // Sorted so that the comparison doesn't depend on the order in which the registry lists its
    // tags.
    std::sort(tags->begin(), tags->end());
    EXPECT_EQ(*tags, (std::vector<std::string>{"v1", "v2"}));
    auto digest = client.ManifestDigest(Context::Background(), {repo, "v2", ""});
    ASSERT_TRUE(digest) << digest.error().text();
    // The expected digest comes from skopeo, a separate tool, and not from the client under test.
    EXPECT_EQ(*digest, SkopeoDigest(plain_->host() + "/team/app:v2"));
    // The requests went through the proxy.
    EXPECT_NE(proxy_->Log().find("/v2/team/app/tags/list"), std::string::npos) << proxy_->Log();
  }
}

}  // namespace
