/*
 * Tests the reading of token claims and, in a second part, RS256 signing. The claims test runs a
 * table of tokens through ParseJWTClaims and then JWTSubject and JWTExpiration. The signing test
 * makes its own RSA key and verifies the signature with OpenSSL directly, so it does not depend on
 * the signing code to check itself.
 */
#include "platform/cloud/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/cloud/rs256.h"
#include "platform/core/base64.h"
#include "platform/json/json.h"

namespace platform::cloud {
namespace {

using platform::core::Base64RawURLEncode;

// The last segment is a plain word, which works because ParseJWTClaims counts the segments but
// decodes only the middle one.
std::string MakeJWT(const std::string& claims) {
  return Base64RawURLEncode(R"({"alg":"RS256"})") + "." + Base64RawURLEncode(claims) + ".sig";
}

TEST(JWTTest, ReadsClaims) {
  struct Case {
    std::string name;
    std::string token;
    std::string want_error;  // of ParseJWTClaims
    std::string want_sub;
    int64_t want_exp_ms;  // 0: exp error expected
  };
  // An expiry of 1e300 is over the 1e12 limit and is an error, while 10000000000 is under it and
  // becomes the latest time: 9223372036854775807 nanoseconds, or 9223372036854 whole milliseconds.
  std::vector<Case> cases = {
      {"integer exp", MakeJWT(R"({"sub":"system:serviceaccount:ns:sa","exp":1700000000})"), "",
       "system:serviceaccount:ns:sa", 1700000000000},
      {"fractional exp", MakeJWT(R"({"sub":"x","exp":1700000000.5})"), "", "x", 1700000000500},
      {"no exp", MakeJWT(R"({"sub":"x"})"), "", "x", 0},
      {"string exp", MakeJWT(R"({"sub":"x","exp":"soon"})"), "", "x", 0},
      {"absurd exp", MakeJWT(R"({"sub":"x","exp":1e300})"), "", "x", 0},
      // Beyond the last representable time (2262): the latest time.
      {"integer exp after 2262", MakeJWT(R"({"sub":"x","exp":10000000000})"), "", "x",
       9223372036854},
      {"fractional exp after 2262", MakeJWT(R"({"sub":"x","exp":10000000000.5})"), "", "x",
       9223372036854},
      {"two segments", "a.b", "token is malformed: token contains an invalid number of segments",
       "", 0},
      {"bad base64", "a.@@.c", "token is malformed: could not base64 decode claim", "", 0},
      {"not json", MakeJWT("nope"), "token is malformed: could not JSON decode claim", "", 0},
      {"not an object", MakeJWT("[1]"), "token is malformed: could not JSON decode claim", "", 0},
  };
  for (const auto& c : cases) {
    auto claims = ParseJWTClaims(c.token);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(claims.ok()) << c.name;
      // Only the start is compared, since the base64 case wraps an inner error whose text may
      // follow.
      EXPECT_TRUE(claims.error().text().starts_with(c.want_error))
          << c.name << ": " << claims.error().text();
      continue;
    }
    ASSERT_TRUE(claims.ok()) << c.name;
    auto sub = JWTSubject(*claims);
    ASSERT_TRUE(sub.ok()) << c.name;
    EXPECT_EQ(*sub, c.want_sub) << c.name;
    auto exp = JWTExpiration(*claims);
    if (c.want_exp_ms == 0) {
      EXPECT_FALSE(exp.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(exp.ok()) << c.name;
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::milliseconds>(exp->time_since_epoch()).count(),
        c.want_exp_ms)
        << c.name;
  }
  EXPECT_FALSE(JWTSubject(platform::json::Json::object()).ok());
}

}  // namespace
}  // namespace platform::cloud

namespace platform::cloud {
namespace {

TEST(RS256Test, SignsAndRefusesBadKeys) {
  // A throw-away key made here; the signature must verify with its public half.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* pem = nullptr;
  long n = BIO_get_mem_data(out, &pem);
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied before
  // BIO_free.
  std::string key_pem(pem, static_cast<size_t>(n));
  BIO_free(out);

  auto sig = SignRS256(key_pem, "header.payload");
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(sig->size(), 256u);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
  // 14 is the length of "header.payload", the same bytes that were signed above.
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>("header.payload"), 14),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);

  auto bad = SignRS256("not a key", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "private key is not a valid PEM key");
}

}  // namespace
}  // namespace platform::cloud
