/*
 * Checks a compact JWT's RS256 signature with OpenSSL. Decoding and the header check come first,
 * so a malformed token is refused before its key is read. Both outputs are written before the
 * signature is checked and mean nothing when the result is false.
 */
#include "test/cloud/standin_util.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/core/base64.h"
#include "platform/core/strings.h"

namespace test::cloud {
namespace {

// The caller frees the key; null means that no form could be parsed.
EVP_PKEY* PublicKey(const std::string& pem) {
  // Reading consumes a BIO, so each attempt opens a new one over the same text.
  auto read = [&](auto reader) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    auto* out = reader(bio);
    BIO_free(bio);
    return out;
  };
  if (X509* cert = read([](BIO* b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); })) {
    EVP_PKEY* key = X509_get_pubkey(cert);
    X509_free(cert);
    return key;
  }
  if (EVP_PKEY* key =
          read([](BIO* b) { return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr); })) {
    return key;
  }
  return read([](BIO* b) { return PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr); });
}

}  // namespace

bool VerifyRS256JWT(const std::string& jwt, const std::string& pem, platform::json::Json& header,
                    platform::json::Json& claims) {
  auto parts = platform::core::Split(jwt, ".");
  if (parts.size() != 3) return false;
  auto h = platform::core::Base64Decode(parts[0]);
  auto c = platform::core::Base64Decode(parts[1]);
  auto sig = platform::core::Base64Decode(parts[2]);
  if (!h.ok() || !c.ok() || !sig.ok()) return false;
  // Without exceptions, bad JSON gives a value that fails the is_object() test below.
  header = platform::json::Json::parse(*h, nullptr, false);
  claims = platform::json::Json::parse(*c, nullptr, false);
  if (!header.is_object() || !claims.is_object() || header.value("alg", "") != "RS256") {
    return false;
  }
  EVP_PKEY* key = PublicKey(pem);
  if (key == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The signature covers the encoded text and its dot, not the decoded JSON.
  std::string input = parts[0] + "." + parts[1];
  bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace test::cloud
