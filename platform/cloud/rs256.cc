/*
 * Loads a PEM private key, signs the data's SHA-256 digest with OpenSSL and returns the raw
 * signature bytes, leaving any text encoding to the caller.
 */
#include "platform/cloud/rs256.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace platform::cloud {

platform::core::Result<std::string> SignRS256(const std::string& key_pem, const std::string& data) {
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return platform::core::Error::New("private key is not a valid PEM key");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // The call with a null buffer only asks for the largest signature size, so that the string can
  // be sized before the real call.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, in, data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) ==
         1;
    // The second call sets len to the bytes actually written.
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) return platform::core::Error::New("failed to sign with the private key");
  return sig;
}

}  // namespace platform::cloud
