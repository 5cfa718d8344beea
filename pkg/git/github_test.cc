/*
 * Tests the App token flow end to end against a local HTTP server. KeyPair supplies a real RSA
 * key, and AppAPI verifies the JWT that the client signs with it before issuing numbered tokens.
 * The fixture ties the two together, so a test can tell from the token's number and the request
 * count whether a token was fetched or came from the cache.
 */
#include "pkg/git/github.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>

#include "platform/core/base64.h"
#include "platform/core/strings.h"
#include "platform/http/server/server.h"
#include "platform/json/json.h"

namespace pkg::git::github {
namespace {

namespace server = platform::http::server;

// A fresh RSA key pair in PEM.
struct KeyPair {
  std::string private_pem;
  EVP_PKEY* key = nullptr;
  KeyPair() {
    key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    // The null cipher and password arguments write the key unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // data points into the BIO's own memory, so the text must be copied before BIO_free.
    long len = BIO_get_mem_data(bio, &data);
    private_pem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
  }
  ~KeyPair() { EVP_PKEY_free(key); }

  // Checks a raw, already decoded signature with SHA-256 and OpenSSL's default RSA padding, PKCS
  // #1 v1.5, which together make up RS256.
  bool Verify(const std::string& input, const std::string& sig) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok =
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }
};

// The App API stand-in: answers an installation-token request only when its
// bearer JWT is signed by the App's key, names the App as issuer and is
// currently valid; counts the requests it answers.
class AppAPI {
 public:
  // The handler captures this, so the object must stay at one address while the server runs.
  AppAPI(const KeyPair& keys, std::string app_id) : keys_(keys), app_id_(std::move(app_id)) {
    auto s = server::Server::Start(
        {}, [this](server::Request& r, server::ResponseWriter& w) { (void)w.Send(Handle(r)); });
    EXPECT_TRUE(s.ok());
    server_ = std::move(*s);
  }
  // The base carries a path of its own, so the tests also cover the client appending to it rather
  // than replacing it.
  std::string URL() const { return "http://" + server_->address() + "/api/v3"; }
  int requests() const { return requests_; }

 private:
  server::Response Handle(const server::Request& r) {
    // Counts refused requests too, unlike issued_, which grows only when a token is handed out.
    ++requests_;
    std::string auth(r.Header("Authorization"));
    if (r.method != "POST" || r.path != "/api/v3/app/installations/42/access_tokens" ||
        !auth.starts_with("Bearer ")) {
      return {.status = 404};
    }
    // "Bearer " is seven characters long; what follows must split into header, claims and
    // signature.
    std::vector<std::string> parts = platform::core::Split(auth.substr(7), ".");
    if (parts.size() != 3) return {.status = 401};
    auto header = platform::core::Base64Decode(parts[0]);
    auto claims = platform::core::Base64Decode(parts[1]);
    auto sig = platform::core::Base64Decode(parts[2]);
    // The signature is checked over the encoded parts as received, not over JSON that was decoded
    // and dumped again.
    if (!header.ok() || !claims.ok() || !sig.ok() ||
        !keys_.Verify(parts[0] + "." + parts[1], *sig)) {
      return {.status = 401, .body = "bad signature"};
    }
    auto h = platform::json::Json::parse(*header);
    auto c = platform::json::Json::parse(*claims);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The span may be 600 seconds at most; the client's 60 seconds back plus 540 ahead just fits.
    if (h["alg"] != "RS256" || c["iss"] != app_id_ || c["iat"].get<int64_t>() > now ||
        c["exp"].get<int64_t>() <= now || c["exp"].get<int64_t>() - c["iat"].get<int64_t>() > 600) {
      return {.status = 401, .body = "bad claims"};
    }
    // The number in the token text lets a test see which issue it got: the first is ghs_token_1.
    int n = ++issued_;
    auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
    return {.status = 201,
            .body = platform::json::Json{{"token", "ghs_token_" + std::to_string(n)},
                                         {"expires_at", platform::core::FormatRFC3339(expires)}}
                        .dump()};
  }

  // Only a reference is held, so the key pair must outlive this object.
  const KeyPair& keys_;
  std::string app_id_;
  std::unique_ptr<server::Server> server_;
  std::atomic<int> requests_{0};
  std::atomic<int> issued_{0};
};

class GitHubAppTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Data(const std::string& url) const {
    return {{kAppIDKey, "1234"},
            {kAppInstallationIDKey, "42"},
            {kAppPrivateKeyKey, keys_.private_pem},
            {kAppBaseURLKey, url}};
  }
  // Must be declared before api_, which is constructed with a reference to it and destroyed first.
  KeyPair keys_;
  AppAPI api_{keys_, "1234"};
  Context ctx_ = Context::Background();
};

// Each case supplies one more acceptable field than an earlier one, so that New gets as far as the
// next check. None of them sends a request.
TEST_F(GitHubAppTest, NewChecksTheAppData) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> data;
    std::string want;
  } cases[] = {
      {"no app id", {}, "app ID must be provided to use github app authentication"},
      {"app id not a number",
       {{kAppIDKey, "12a"}},
       "invalid app id, err: parsing \"12a\": invalid syntax"},
      {"no installation id",
       {{kAppIDKey, "1"}},
       "app installation ID must be provided to use github app authentication"},
      {"installation id not a number",
       {{kAppIDKey, "1"}, {kAppInstallationIDKey, "x"}},
       "invalid app installation id, err: parsing \"x\": invalid syntax"},
      {"no key",
       {{kAppIDKey, "1"}, {kAppInstallationIDKey, "2"}},
       "private key must be provided to use github app authentication"},
      {"unreadable key",
       {{kAppIDKey, "1"}, {kAppInstallationIDKey, "2"}, {kAppPrivateKeyKey, "not a key"}},
       "private key is not a valid PEM key"},
  };
  for (const Case& c : cases) {
    auto client = Client::New({WithAppData(c.data)});
    EXPECT_EQ(platform::core::ToString(client.error()), c.want) << c.name;
  }
}

TEST_F(GitHubAppTest, TokensWithoutCache) {
  // Without a cache each GetCredentials call makes its own request, hence tokens 1 and 2.
  for (int i = 1; i <= 2; ++i) {
    auto creds = GetCredentials(ctx_, {WithAppData(Data(api_.URL()))});
    ASSERT_TRUE(creds.ok()) << platform::core::ToString(creds.error());
    EXPECT_EQ(creds->username, "x-access-token");
    EXPECT_EQ(creds->password, "ghs_token_" + std::to_string(i));
  }
  EXPECT_EQ(api_.requests(), 2);

  // A second valid key passes New's test signature, so the refusal has to come from the server,
  // and its status and body appear in the error.
  KeyPair other;
  auto data = Data(api_.URL());
  data[kAppPrivateKeyKey] = other.private_pem;
  auto refused = GetCredentials(ctx_, {WithAppData(data)});
  EXPECT_EQ(platform::core::ToString(refused.error()),
            "failed to request installation token: status 401: bad signature");
}

TEST_F(GitHubAppTest, CacheSharesOneTokenAndRefreshesIt) {
  // The cache reads its time through these two fields, so the test can move time forward without
  // sleeping.
  struct FakeClock {
    std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  } clock;
  auto cache = pkg::cache::TokenCache::New(
      10, {pkg::cache::WithClock({[&] { return clock.mono; }, [&] { return clock.wall; }})});
  ASSERT_TRUE(cache.ok());
  // Only the URL and the object's name vary between calls; the App data stays the same.
  auto get = [&](const std::string& url, const std::string& name) {
    auto creds = GetCredentials(
        ctx_, {WithAppData(Data(url)),
               WithCache(&*cache, "ImageUpdateAutomation", name, "default", "reconcile")});
    EXPECT_TRUE(creds.ok()) << platform::core::ToString(creds.error());
    return creds.ok() ? creds->password : "";
  };
  // Two automations with the same App share one token.
  EXPECT_EQ(get(api_.URL(), "a"), "ghs_token_1");
  // The object's name is not part of CacheKey, so "b" finds the entry made for "a".
  EXPECT_EQ(get(api_.URL(), "b"), "ghs_token_1");
  EXPECT_EQ(api_.requests(), 1);
  // Another base URL is another entry.
  EXPECT_EQ(get(api_.URL() + "/", "c"), "ghs_token_2");
  // The extra slash changes the key, though RequestToken strips it and reaches the same path.
  EXPECT_EQ(api_.requests(), 2);
  // Near its expiry the token is fetched again.
  clock.mono += std::chrono::minutes(55);
  // Both clocks move together. Tokens are issued for 60 minutes, so about five remain by the
  // cache's clock.
  clock.wall += std::chrono::minutes(55);
  EXPECT_EQ(get(api_.URL(), "a"), "ghs_token_3");
  EXPECT_EQ(api_.requests(), 3);
}

}  // namespace
}  // namespace pkg::git::github
