// The client against real registries on loopback: Debian's docker-registry
// (plain HTTP, and TLS with htpasswd and client certificates), with tags
// pushed by skopeo, and a small registry of our own for what docker-registry
// does not do (pagination, bearer tokens, odd answers).
#include "platform/oci/testing/registry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/core/base64.h"
#include "platform/digest/digest.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/test_ca.h"
#include "platform/oci/client.h"
#include "platform/oci/endpoint_cache.h"
#include "platform/oci/testing/token_issuer.h"
#include "platform/process/process.h"

namespace platform::oci {
namespace {

namespace fs = std::filesystem;
using core::Context;

using namespace platform::oci::testing;  // NOLINT

// The qualified name picks the helper in platform::oci::testing; unqualified, the call would find
// this function instead. For the same reason gtest's namespace is written "::testing" in this
// code.
bool HaveTools() { return testing::HaveTools({"docker-registry", "skopeo", "htpasswd"}); }

// Shares three registries across the suite: one plain, one with TLS and htpasswd, one with bearer
// tokens. Tests compare exact tag lists, so a test that pushed to them would break others.
class DockerRegistryTest : public ::testing::Test {
 protected:
  // Leaves all pointers null when a tool is missing; SetUp then skips each test before its body
  // could use them. A failed ASSERT also returns early, with the later pointers still null.
  static void SetUpTestSuite() {
    if (!HaveTools()) return;
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("oci-test-" + std::to_string(getpid())));
    layout_ = new fs::path(MakeLayout(*dir_ / "layout"));

    // Empty strings mean no TLS and no auth section. The last argument of Push picks the manifest
    // format: false for OCI, true for Docker schema 2, so the digest tests see both.
    plain_ = new DockerRegistry(*dir_ / "plain", "", "");
    Push(*layout_, plain_->host() + "/team/app:v1.0.0", false);
    Push(*layout_, plain_->host() + "/team/app:v1.1.0", true);
    Push(*layout_, plain_->host() + "/team/app:latest", false);

    auto ca = http::testing::TestCA::Create();
    ASSERT_TRUE(ca);
    auto server = ca->Issue({.common_name = "registry", .ips = {"127.0.0.1"}});
    auto client = ca->Issue({.common_name = "client"});
    ASSERT_TRUE(server && client);
    ca_pem_ = new std::string(ca->cert_pem());
    client_ = new http::testing::KeyPair(*client);
    WriteFile(*dir_ / "tls/ca.pem", ca->cert_pem());
    WriteFile(*dir_ / "tls/server.pem", server->cert_pem);
    WriteFile(*dir_ / "tls/server.key", server->key_pem);
    // -B selects bcrypt, the only hash docker-registry accepts in this file; -b takes the password
    // from the command line and -n prints the entry instead of writing a file.
    auto htpasswd = MustRun({"htpasswd", "-Bbn", "alice", "s3cret"}).out;
    WriteFile(*dir_ / "tls/htpasswd", htpasswd);
    // These fragments are YAML, so the spaces matter: "tls" carries the indent of a nested
    // section, while "auth" starts at column zero as a section of its own.
    secure_ = new DockerRegistry(*dir_ / "secure",
                                 "  tls:\n    certificate: " + (*dir_ / "tls/server.pem").string() +
                                     "\n    key: " + (*dir_ / "tls/server.key").string() + "\n",
                                 "auth:\n  htpasswd:\n    realm: test\n    path: " +
                                     (*dir_ / "tls/htpasswd").string() + "\n");
    Push(*layout_, secure_->host() + "/private/app:1.0", false, "alice:s3cret");
    Push(*layout_, secure_->host() + "/private/app:2.0", true, "alice:s3cret");

    // The issuer has to run before its registry, whose auth configuration it supplies.
    auto issuer = TokenIssuer::Start(*ca, "bob", "t0ken");
    ASSERT_TRUE(issuer) << issuer.error().text();
    // Ownership passes to the static pointer, and TearDownTestSuite deletes it.
    issuer_ = issuer->release();
    token_ = new DockerRegistry(*dir_ / "token", "",
                                issuer_->RegistryAuthConfig((*dir_ / "tls/ca.pem").string()));
    Push(*layout_, token_->host() + "/team/app:1.0", false, "bob:t0ken");
    Push(*layout_, token_->host() + "/team/app:1.1", true, "bob:t0ken");
    Push(*layout_, token_->host() + "/team/other:x", false, "bob:t0ken");
  }
  // Deleting a null pointer does nothing, so this also works when setup returned early. The
  // registries go before the directory that holds their configuration and certificates.
  static void TearDownTestSuite() {
    delete plain_;
    delete secure_;
    delete token_;
    delete issuer_;
    if (dir_ != nullptr) fs::remove_all(*dir_);
  }
  // A skip in SetUp keeps the test body from running, so the null fixtures are never dereferenced.
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "docker-registry, skopeo or htpasswd missing";
  }

  // Insecure stays false even for the plain registry, so the client has to find out the scheme by
  // itself.
  static Repository Repo(const DockerRegistry& r, const std::string& path) {
    return {r.host(), path, false};
  }

  static inline fs::path* dir_ = nullptr;
  static inline fs::path* layout_ = nullptr;
  static inline DockerRegistry* plain_ = nullptr;
  static inline DockerRegistry* secure_ = nullptr;
  static inline TokenIssuer* issuer_ = nullptr;
  static inline DockerRegistry* token_ = nullptr;
  static inline std::string* ca_pem_ = nullptr;
  static inline http::testing::KeyPair* client_ = nullptr;
};

// Takes a copy, so the caller's list keeps its order. Used where the order in which a registry
// lists its tags is not under test.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(DockerRegistryTest, PlainRegistryListsTagsAndDigests) {
  // Not marked insecure: the client tries TLS and falls back on loopback.
  Client client({});
  auto tags = client.ListTags(Context::Background(), Repo(*plain_, "team/app"));
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(Sorted(*tags), (std::vector<std::string>{"latest", "v1.0.0", "v1.1.0"}));

  // Skopeo reads each digest independently, so the expected value does not come from the client
  // under test.
  for (const std::string tag : {"v1.0.0", "v1.1.0"}) {  // OCI, then Docker schema 2
    Reference ref{Repo(*plain_, "team/app"), tag, ""};
    auto digest = client.ManifestDigest(Context::Background(), ref);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(*digest, SkopeoDigest(plain_->host() + "/team/app:" + tag));
  }
  // The failure must keep both the error kind, for callers that branch on it, and the registry's
  // own code in the text.
  auto missing = client.ListTags(Context::Background(), Repo(*plain_, "team/none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::kNotFound)) << missing.error().text();
  EXPECT_NE(missing.error().text().find("NAME_UNKNOWN"), std::string::npos);
}

TEST_F(DockerRegistryTest, BasicAuthOverTLS) {
  // The key is host and port together, since an entry matches only when the ports agree. The
  // keychain is shared because the options hold it by shared pointer.
  auto keychain = std::make_shared<Keychain>(*Keychain::FromSecrets(
      {{"kubernetes.io/dockerconfigjson",
        {{".dockerconfigjson", R"({"auths":{")" + secure_->host() + R"(":{"auth":")" +
                                   core::Base64Encode("alice:s3cret") + R"("}}})"}}}}));
  // Neither credentials nor the keychain means an anonymous client.
  struct Case {
    std::string name;
    std::optional<Credentials> credentials;
    bool use_keychain;
    bool trust_ca;
    bool want_ok;
  };
  // The last row has the right password but no CA, so what it must fail on is the certificate.
  std::vector<Case> cases = {
      {"keychain credentials", std::nullopt, true, true, true},
      {"static credentials", Credentials{"alice", "s3cret", ""}, false, true, true},
      {"wrong password", Credentials{"alice", "wrong", ""}, false, true, false},
      {"anonymous", std::nullopt, false, true, false},
      {"untrusted server certificate", Credentials{"alice", "s3cret", ""}, false, false, false},
  };
  for (const auto& c : cases) {
    ClientOptions options;
    options.credentials = c.credentials;
    if (c.use_keychain) options.keychain = keychain;
    if (c.trust_ca) options.transport.tls.ca_pem = *ca_pem_;
    Client client(options);
    Repository repo = Repo(*secure_, "private/app");
    auto tags = client.ListTags(Context::Background(), repo);
    // The conditional reads the error only when there is one.
    EXPECT_EQ(tags.ok(), c.want_ok) << c.name << ": " << (tags ? "" : tags.error().text());
    if (!c.want_ok) continue;
    EXPECT_EQ(Sorted(*tags), (std::vector<std::string>{"1.0", "2.0"})) << c.name;
    auto digest = client.ManifestDigest(Context::Background(), {repo, "2.0", ""});
    ASSERT_TRUE(digest) << digest.error().text();
    // Tag 2.0 was pushed in Docker schema 2 form, so this covers that format behind basic auth.
    EXPECT_EQ(*digest, SkopeoDigest(secure_->host() + "/private/app:2.0", "alice:s3cret"));
  }
}

TEST_F(DockerRegistryTest, StaleRememberedSchemeIsProbedAgain) {
  // As if each registry had been restarted with the other scheme since it was
  // probed: the call still succeeds, and the right scheme is remembered.
  struct Case {
    std::string name;
    const DockerRegistry* registry;
    std::string path;
    bool remembered_plain;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"plain registry remembered as TLS",
       plain_,
       "team/app",
       false,
       {"latest", "v1.0.0", "v1.1.0"}},
      {"TLS registry remembered as plain", secure_, "private/app", true, {"1.0", "2.0"}},
  };
  for (const auto& c : cases) {
    // Plants the wrong scheme in the cache that all clients in the process share. The call below
    // must correct it, which also leaves the entry right for later tests.
    EndpointCache::Shared().Remember(c.registry->host(), c.remembered_plain);
    ClientOptions options;
    // The same login serves both rows; the plain registry does not ask for one.
    options.credentials = Credentials{"alice", "s3cret", ""};
    options.transport.tls.ca_pem = *ca_pem_;
    Client client(options);
    auto tags = client.ListTags(Context::Background(), Repo(*c.registry, c.path));
    ASSERT_TRUE(tags) << c.name << ": " << tags.error().text();
    EXPECT_EQ(Sorted(*tags), c.want) << c.name;
    // The entry must have flipped: a TLS registry remembered as plain has to read as not plain
    // afterwards.
    EXPECT_EQ(EndpointCache::Shared().Plain(c.registry->host()), !c.remembered_plain) << c.name;
  }
}

TEST_F(DockerRegistryTest, BearerTokensFromTheIssuerAreFetchedOncePerScope) {
  Repository app = Repo(*token_, "team/app");
  // skopeo takes tokens of its own: read its digests before counting.
  std::map<std::string, std::string> want_digests;
  for (const std::string tag : {"1.0", "1.1"}) {  // OCI, then Docker schema 2
    want_digests[tag] = SkopeoDigest(token_->host() + "/team/app:" + tag, "bob:t0ken");
  }
  ClientOptions options;
  options.credentials = Credentials{"bob", "t0ken", ""};
  Client client(options);
  // The issuer serves the whole suite, so only the difference from this point on says anything
  // about this client.
  const int issued_before = issuer_->scoped_tokens();
  for (int i = 0; i < 2; ++i) {
    auto tags = client.ListTags(Context::Background(), app);
    ASSERT_TRUE(tags) << tags.error().text();
    EXPECT_EQ(Sorted(*tags), (std::vector<std::string>{"1.0", "1.1"}));
  }
  for (const auto& [tag, want] : want_digests) {
    auto digest = client.ManifestDigest(Context::Background(), {app, tag, ""});
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(*digest, want) << tag;
  }
  // Two listings and two digests made four calls, yet one token served them all. The issuer's own
  // count must agree with the client's.
  EXPECT_EQ(client.token_fetches(), 1);
  EXPECT_EQ(issuer_->scoped_tokens() - issued_before, 1);

  // Another repository is another scope.
  auto other = client.ListTags(Context::Background(), Repo(*token_, "team/other"));
  ASSERT_TRUE(other) << other.error().text();
  // With a single tag there is no order to even out.
  EXPECT_EQ(*other, std::vector<std::string>{"x"});
  EXPECT_EQ(client.token_fetches(), 2);
  EXPECT_EQ(issuer_->scoped_tokens() - issued_before, 2);

  struct Case {
    std::string name;
    std::optional<Credentials> credentials;
    std::string want_error;
  };
  // Both rows must fail at the token request and not at the registry, so the expected text names
  // that step.
  std::vector<Case> cases = {
      {"wrong password", Credentials{"bob", "wrong", ""},
       "failed to fetch registry token: GET http://"},
      {"anonymous", std::nullopt, "failed to fetch registry token: GET http://"},
  };
  for (const auto& c : cases) {
    ClientOptions bad;
    bad.credentials = c.credentials;
    // A new client for each row, so that no token from the successful client can hide the refusal.
    Client denied(bad);
    auto tags = denied.ListTags(Context::Background(), app);
    ASSERT_FALSE(tags) << c.name;
    EXPECT_NE(tags.error().text().find(c.want_error), std::string::npos)
        << c.name << ": " << tags.error().text();
  }
}

// Our own registry for the protocol corners: bearer tokens, pages with
// relative and absolute next links, "tags": null, a next link to another
// origin, a manifest HEAD without a digest header.
class FakeRegistryTest : public ::testing::Test {
 protected:
  // The host string can be built only after the server has its port. Handle reads it on each
  // request, and the tests send none until this function is done.
  static void SetUpTestSuite() {
    auto server = http::server::Server::Start(
        {}, [](http::server::Request& req, http::server::ResponseWriter& w) {
          (void)w.Send(Handle(req));
        });
    ASSERT_TRUE(server) << server.error().text();
    server_ = server->release();
    host_ = new std::string("127.0.0.1:" + std::to_string(server_->port()));
  }
  static void TearDownTestSuite() { delete server_; }

  // Works in three steps: the token endpoint, then a gate that demands a bearer token on all
  // "/v2/" paths, then the individual routes. A route below the gate can therefore rely on a token
  // for its own repository.
  static http::server::Response Handle(const http::server::Request& req) {
    const std::string base = "http://" + *host_;
    const std::string challenge = "Bearer realm=\"" + base + "/token\",service=\"fake\"";
    if (req.path == "/token") {
      // Only alice gets a token, and only for the scope she asked.
      if (req.Header("Authorization") != "Basic " + core::Base64Encode("alice:pw")) {
        return {401, {}, R"({"errors":[{"code":"UNAUTHORIZED","message":"bad login"}]})"};
      }
      ++token_requests_;
      std::string scope;
      // The scope is copied into the token itself, for example "tok repository:pages/app:pull".
      // The gate below can then check a token by plain comparison, without keeping a list of
      // issued ones.
      for (const auto& [k, v] : http::server::ParseQuery(req.query)) {
        if (k == "scope") scope = v;
      }
      return {200,
              {{"Content-Type", "application/json"}},
              R"({"token":"tok )" + scope + R"(","expires_in":300})"};
    }
    const std::string& path = req.path;
    if (path.starts_with("/v2/")) {
      // npos is the largest size_t, so min picks whichever marker is present. For
      // "/v2/pages/app/tags/list" end is 13, and the 9 characters from position 4 are "pages/app".
      size_t end = std::min(path.find("/tags/"), path.find("/manifests/"));
      std::string repo = end == std::string::npos ? "" : path.substr(4, end - 4);
      // The bare "/v2/" has no repository and always lands here, so a probe of it learns the
      // challenge.
      if (repo.empty() ||
          req.Header("Authorization") != "Bearer tok repository:" + repo + ":pull") {
        return {401, {{"WWW-Authenticate", challenge}}, "{}"};
      }
    }
    if (path == "/v2/pages/app/tags/list") {
      std::string last;
      for (const auto& [k, v] : http::server::ParseQuery(req.query)) {
        if (k == "last") last = v;
      }
      // The first page links onward with a relative URL, which the client must resolve against the
      // registry.
      if (last.empty()) {
        return {200,
                {{"Link", "</v2/pages/app/tags/list?last=b&n=2>; rel=\"next\""}},
                R"({"name":"pages/app","tags":["a","b"]})"};
      }
      // The second link is absolute and has a comma inside a quoted title, so splitting the header
      // at each comma would cut it in two.
      if (last == "b") {
        return {200,
                {{"Link",
                  "<" + base + "/v2/pages/app/tags/list?last=c>; title=\"x, y\"; rel=\"next\""}},
                R"({"name":"pages/app","tags":["c"]})"};
      }
      // The last page has no Link header, which ends the walk, and its null tags must count as an
      // empty list.
      return {200, {}, R"({"name":"pages/app","tags":null})"};
    }
    // The name localhost leads to the same machine and port, but as a different host it is another
    // origin, and that alone must make the client refuse.
    if (path == "/v2/evil/app/tags/list") {
      return {200,
              {{"Link", "<http://localhost:" + std::to_string(server_->port()) +
                            "/v2/evil/app/tags/list?last=a>; rel=\"next\""}},
              R"({"tags":["a"]})"};
    }
    if (path == "/v2/pages/app/manifests/a") {
      // A client that does not offer the image index type gets a 400, so the digest test also
      // checks the Accept header.
      if (req.Header("Accept").find("application/vnd.oci.image.index.v1+json") ==
          std::string::npos) {
        return {400, {}, "no accept"};
      }
      // With no digest header, the client has to get the digest from the body, which a HEAD answer
      // does not carry.
      return {200,
              {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}},
              req.method == "HEAD" ? "" : std::string(kManifestBody)};
    }
    // Reached only with a valid token when the path is under "/v2/", so an unknown repository
    // answers 404 and not 401.
    return {
        404, {}, R"({"errors":[{"code":"NAME_UNKNOWN","message":"repository name not known"}]})"};
  }

  // The expected digest is computed from exactly these bytes.
  static constexpr std::string_view kManifestBody = R"({"schemaVersion":2})";
  static inline http::server::Server* server_ = nullptr;
  static inline std::string* host_ = nullptr;
  static inline std::atomic<int> token_requests_ = 0;
};

TEST_F(FakeRegistryTest, FollowsPagesAndReusesTokensPerScope) {
  ClientOptions options;
  options.credentials = Credentials{"alice", "pw", ""};
  Client client(options);
  Repository pages{*host_, "pages/app", false};
  // The second round must give the same list on the token from the first. The tags are not sorted
  // here, because the pages have to be joined in the order they were served.
  for (int i = 0; i < 2; ++i) {
    auto tags = client.ListTags(Context::Background(), pages);
    ASSERT_TRUE(tags) << tags.error().text();
    EXPECT_EQ(*tags, (std::vector<std::string>{"a", "b", "c"}));
  }
  auto digest = client.ManifestDigest(Context::Background(), {pages, "a", ""});
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, "sha256:" + digest::Sha256(kManifestBody));
  EXPECT_EQ(client.token_fetches(), 1);

  // Another repository is another scope: a token of its own.
  auto evil = client.ListTags(Context::Background(), {*host_, "evil/app", false});
  // Checked although the listing fails: the first page needed a token for this scope before its
  // link could be refused.
  EXPECT_EQ(client.token_fetches(), 2);
  ASSERT_FALSE(evil);
  EXPECT_NE(evil.error().text().find("refusing next link to another origin 'http://localhost:"),
            std::string::npos)
      << evil.error().text();
}

TEST_F(FakeRegistryTest, FailuresAreErrors) {
  // Here the credentials are not optional, so the anonymous row passes an empty value where the
  // suite above passes none.
  struct Case {
    std::string name;
    Credentials credentials;
    std::string repo;
    std::string want_error;
  };
  // For "none/app" the login is good and the token endpoint grants any scope, so the failure comes
  // from the registry, with its code and message in the text.
  std::vector<Case> cases = {
      {"wrong password",
       {"alice", "nope", ""},
       "pages/app",
       "failed to fetch registry token: GET http://"},
      {"anonymous", {}, "pages/app", "unexpected status 401"},
      {"unknown repository",
       {"alice", "pw", ""},
       "none/app",
       "unexpected status 404: NAME_UNKNOWN: repository name not known"},
  };
  for (const auto& c : cases) {
    ClientOptions options;
    options.credentials = c.credentials;
    Client client(options);
    auto tags = client.ListTags(Context::Background(), {*host_, c.repo, false});
    ASSERT_FALSE(tags) << c.name;
    EXPECT_NE(tags.error().text().find(c.want_error), std::string::npos)
        << c.name << ": " << tags.error().text();
  }
}

}  // namespace
}  // namespace platform::oci
