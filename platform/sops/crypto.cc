/*
 * Wraps OpenSSL's EVP interface in functions that take and return byte strings. AES-GCM and
 * ChaCha20-Poly1305 share one AEAD routine; the public functions around it check sizes and decide
 * whether the tag travels apart or at the end of the ciphertext. The X25519 functions likewise
 * share one key loader. OpenSSL objects are held by unique_ptr, so the early error returns release
 * them.
 */
#include "platform/sops/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace platform::sops {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// One AEAD pass: opening checks `tag`, sealing fills it.
Result<std::string> Aead(const EVP_CIPHER* cipher, bool seal, std::string_view key,
                         std::string_view iv, std::string_view in, std::string_view aad,
                         std::string& tag) {
  // OpenSSL reads as many key bytes as the cipher needs, whatever `key` holds, so the callers
  // check for 32 bytes first.
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(in.size(), '\0');
  int len = 0;
  int ivlen = static_cast<int>(iv.size());
  // The order matters: first the cipher, then the nonce length, and the key and nonce last,
  // because the nonce is read with the length set before. The -1 keeps the direction given in the
  // first call.
  bool ok = ctx &&
            EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, ivlen, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(iv), -1) == 1;
  if (ok && !aad.empty()) {
    // A null output buffer marks these bytes as additional data, authenticated but not encrypted.
    // They must go in before the payload.
    ok = EVP_CipherUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) == 1;
  }
  // An empty payload is valid; the final step still makes or checks a tag.
  if (ok && !in.empty()) {
    ok = EVP_CipherUpdate(ctx.get(), Bytes(out), &len, Bytes(in), static_cast<int>(in.size())) == 1;
  }
  if (!ok) return Error::New("cipher setup failed");
  if (!seal) {
    std::string t(tag);
    // The payload is already decrypted here but unverified until the final call succeeds, so `out`
    // is returned only after that.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(t.size()),
                            t.data()) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), nullptr, &len) != 1) {
      return Error::New("cipher: message authentication failed");
    }
    return out;
  }
  // The tag exists only once the final call has finished the computation, so it is fetched
  // afterwards.
  tag.assign(16, '\0');
  if (EVP_CipherFinal_ex(ctx.get(), nullptr, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) != 1) {
    return Error::New("cipher: sealing failed");
  }
  return out;
}

Result<PKey> PrivateKey(std::string_view private_key) {
  // OpenSSL is told to read 32 bytes whatever the view's real length, so the size is checked
  // first.
  if (private_key.size() != 32) return Error::New("X25519 private key must be 32 bytes");
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, Bytes(private_key), 32),
           &EVP_PKEY_free);
  if (!key) return Error::New("invalid X25519 private key");
  return key;
}

}  // namespace

Result<std::string> AesGcmOpen(std::string_view key, std::string_view iv,
                               std::string_view ciphertext, std::string_view tag,
                               std::string_view aad) {
  if (key.size() != 32) return Error::New("data key must be 32 bytes");
  if (iv.empty()) return Error::New("empty nonce");
  // Aead takes the tag as a mutable string because sealing fills it, so opening passes a copy.
  std::string t(tag);
  return Aead(EVP_aes_256_gcm(), false, key, iv, ciphertext, aad, t);
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view iv,
                               std::string_view plaintext, std::string_view aad, std::string& tag) {
  if (key.size() != 32) return Error::New("data key must be 32 bytes");
  return Aead(EVP_aes_256_gcm(), true, key, iv, plaintext, aad, tag);
}

Result<std::string> ChaChaPolyOpen(std::string_view key, std::string_view nonce,
                                   std::string_view sealed) {
  // The check on `sealed` must come before the split: below 16 bytes, `size() - 16` would wrap
  // round. A 20-byte input splits into 4 bytes of ciphertext and the tag.
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) {
    return Error::New("malformed ChaCha20-Poly1305 input");
  }
  std::string tag(sealed.substr(sealed.size() - 16));
  return Aead(EVP_chacha20_poly1305(), false, key, nonce, sealed.substr(0, sealed.size() - 16), {},
              tag);
}

Result<std::string> ChaChaPolySeal(std::string_view key, std::string_view nonce,
                                   std::string_view plaintext) {
  if (key.size() != 32 || nonce.size() != 12)
    return Error::New("malformed ChaCha20-Poly1305 input");
  std::string tag;
  auto sealed = Aead(EVP_chacha20_poly1305(), true, key, nonce, plaintext, {}, tag);
  if (!sealed.ok()) return sealed.error();
  // Appending the tag gives the layout that ChaChaPolyOpen splits.
  return *sealed + tag;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error::New("failed to read random bytes");
  }
  return out;
}

Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
  if (!ctx) return Error::New("HKDF is not available");
  // The OSSL_PARAM entries below hold non-const pointers and do not copy, so these locals must
  // live until the derive call returns.
  std::string i(ikm), s(salt), n(info);
  char digest[] = "SHA256";
  // A size of 0 lets OpenSSL measure the digest name itself; the end entry terminates the list.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, i.data(), i.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s.data(), s.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, n.data(), n.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), Bytes(out), length, params) != 1) return Error::New("HKDF failed");
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Bytes(data), data.size(), Bytes(out),
       &len);
  return out;
}

Result<std::string> X25519Public(std::string_view private_key) {
  auto key = PrivateKey(private_key);
  if (!key.ok()) return key.error();
  std::string out(32, '\0');
  // Goes in as the buffer size and comes back as the number of bytes written.
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key->get(), Bytes(out), &len) != 1)
    return Error::New("invalid X25519 key");
  return out;
}

Result<std::string> X25519Shared(std::string_view private_key, std::string_view peer_public) {
  auto key = PrivateKey(private_key);
  if (!key.ok()) return key.error();
  if (peer_public.size() != 32) return Error::New("X25519 share must be 32 bytes");
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(peer_public), 32),
            &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key->get(), nullptr), &EVP_PKEY_CTX_free);
  std::string out(32, '\0');
  size_t len = 32;
  // The null checks come first so that neither a missing peer nor a missing context reaches the
  // later calls. The peer must be set after init and before derive.
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), Bytes(out), &len) != 1) {
    return Error::New("X25519 key agreement failed");
  }
  return out;
}

}  // namespace platform::sops
