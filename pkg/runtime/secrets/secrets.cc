/*
 * Reads Secrets and service accounts from the cluster and turns them into TLS settings, a proxy
 * URL or a list of pull Secrets. The functions ending in FromSecretRef fetch through GetSecret and
 * pass the result to a counterpart that works on the Secret alone and needs no cluster.
 * SecretFromObject undoes the base64 once, so the code after it handles plain bytes. OpenSSL is
 * used to check certificates and keys, but the resulting settings carry the PEM text itself.
 * Failures come back as error values.
 */
#include "pkg/runtime/secrets/secrets.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "platform/core/base64.h"
#include "platform/kube/errors.h"
#include "platform/log/logger.h"

namespace pkg::runtime::secrets {

using platform::core::Context;
using platform::core::Error;
using platform::core::Result;
using platform::kube::GroupVersionKind;
using platform::kube::Json;

namespace {

const GroupVersionKind kSecretKind{"", "v1", "Secret"};
const GroupVersionKind kServiceAccountKind{"", "v1", "ServiceAccount"};
// Counted in bytes; an address of exactly 2048 still passes.
constexpr size_t kMaxProxyURLLength = 2048;

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads straight from the string's memory without copying it, so `pem` must outlive the
// result.
BioPtr MemoryBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

// The PEM certificates in `pem`, each as one X509.
std::vector<std::unique_ptr<X509, decltype(&X509_free)>> ReadCertificates(const std::string& pem) {
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> out;
  BioPtr bio = MemoryBio(pem);
  // Stops at the first null, which means the end of the input or a block that cannot be read, so
  // certificates after a broken one are not returned. Each certificate is owned by its unique_ptr
  // from here on. Input without a certificate gives an empty list.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.emplace_back(cert, &X509_free);
  }
  return out;
}

// Compares the key with the first certificate only, so in a chain the certificate that belongs to
// the key must come first. An empty Error means the pair matches.
Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  auto certs = ReadCertificates(cert_pem);
  if (certs.empty()) return Error::New("failed to find any PEM data in certificate input");
  BioPtr bio = MemoryBio(key_pem);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return Error::New("failed to find any PEM data in key input");
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    return Error::New("private key does not match public key");
  }
  return {};
}

Result<std::string> SystemRoots() {
  // The function gives the name of the environment variable OpenSSL looks at (SSL_CERT_FILE), not
  // a path. Its value wins over the path built into the library.
  const char* file = getenv(X509_get_default_cert_file_env());
  if (file == nullptr) file = X509_get_default_cert_file();
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::Format("cannot read {}", file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of `key`, or of its legacy name when `key` is absent.
std::string ReadEntry(const Secret& secret, const char* key, const char* legacy) {
  // Presence decides, not content: an empty entry under the preferred key is returned as it is,
  // and the legacy key is not tried. Callers see an empty string in that case just as when both
  // are absent.
  if (auto it = secret.data.find(key); it != secret.data.end()) return it->second;
  if (auto it = secret.data.find(legacy); it != secret.data.end()) {
    // Logged at error level to be noticed, but the value is still used.
    platform::log::Default().Error(
        {}, "using legacy key in secret data",
        {{"secret", secret.Ref()}, {"key", std::string(legacy)}, {"preferred", std::string(key)}});
    return it->second;
  }
  return "";
}

// Builds two layers. The inner error carries the type as a detail and the kind kInvalid, so code
// can tell the cases apart without reading text; the outer one names the Secret and the keys for a
// person.
Error ValidationError(const Secret& secret, TLSValidationErrorType type) {
  auto detail = std::make_shared<TLSValidationError>(type);
  std::string inner, outer;
  switch (type) {
    case TLSValidationErrorType::kCertWithoutKey:
      inner = "found certificate but missing private key";
      outer = fmt::format("secret '{}' contains '{}' but missing '{}'", secret.Ref(), kCertKey,
                          kPrivateKeyKey);
      break;
    case TLSValidationErrorType::kKeyWithoutCert:
      inner = "found private key but missing certificate";
      outer = fmt::format("secret '{}' contains '{}' but missing '{}'", secret.Ref(),
                          kPrivateKeyKey, kCertKey);
      break;
    case TLSValidationErrorType::kNoCertificates:
      inner = "no CA certificate or client certificate pair found";
      outer = fmt::format("secret '{}' must contain either '{}' or both '{}' and '{}'",
                          secret.Ref(), kCAKey, kCertKey, kPrivateKeyKey);
      break;
  }
  Error cause = Error::WithDetail(inner, platform::core::ErrorKind::kInvalid, detail);
  return Error::Wrapping(outer, cause);
}

}  // namespace

const Error& ErrKeyNotFound() {
  // Created once, on the first call, and shared from then on. Being local to the function, it is
  // ready even when another static initializer asks for it.
  static const Error sentinel = Error::New("key not found in secret");
  return sentinel;
}

// Wraps the shared sentinel, so missing-key errors have a common cause whatever Secret and key
// their text names.
Error KeyNotFoundError(const Secret& secret, const std::string& key) {
  return Error::Wrapping(fmt::format("secret '{}': key '{}' not found", secret.Ref(), key),
                         ErrKeyNotFound());
}

// Absent fields become empty strings and a missing `data` gives a Secret without entries, so the
// caller has to check for the keys it needs.
Result<Secret> SecretFromObject(const Json& obj) {
  Secret s;
  const Json meta = obj.value("metadata", Json::object());
  s.ns = meta.value("namespace", "");
  s.name = meta.value("name", "");
  s.type = obj.value("type", "");
  if (auto it = obj.find("data"); it != obj.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      // Entries that are not strings are skipped, while a string that is not valid base64 fails
      // the whole Secret, even if the caller wants another key. For example, "dXNlcg==" is stored
      // as "user".
      if (!v.is_string()) continue;
      auto decoded = platform::core::Base64Decode(v.get<std::string>());
      if (!decoded) return Error::Wrapf(decoded.error(), "secret '{}': key '{}'", s.Ref(), k);
      s.data[k] = std::move(*decoded);
    }
  }
  return s;
}

Result<Secret> GetSecret(const Context& ctx, platform::kube::Reader& reader, const std::string& ns,
                         const std::string& name) {
  std::string ref = ns + "/" + name;
  auto obj = reader.Get(ctx, kSecretKind, ns, name);
  if (!obj) {
    // A missing Secret gets its own wording, apart from other read failures. Both branches pass
    // the client's error on as the cause.
    if (platform::kube::IsNotFound(obj.error())) {
      return Error::Wrapping(fmt::format("secret '{}' not found", ref), obj.error());
    }
    return Error::Wrapf(obj.error(), "failed to get secret '{}'", ref);
  }
  return SecretFromObject(*obj);
}

Result<platform::http::TLSConfig> TLSConfigFromSecret(const Secret& secret, TLSOptions options) {
  std::string cert = ReadEntry(secret, kCertKey, kLegacyCertKey);
  std::string key = ReadEntry(secret, kPrivateKeyKey, kLegacyPrivateKeyKey);
  std::string ca = ReadEntry(secret, kCAKey, kLegacyCAKey);
  // An incomplete pair is reported before anything else, so a Secret with a certificate and a CA
  // but no key fails here, although the CA alone would be accepted.
  if (!cert.empty() && key.empty()) {
    return ValidationError(secret, TLSValidationErrorType::kCertWithoutKey);
  }
  if (cert.empty() && !key.empty()) {
    return ValidationError(secret, TLSValidationErrorType::kKeyWithoutCert);
  }
  // At this point certificate and key are both present or both empty, so this catches a Secret
  // with nothing usable. A CA alone passes and gives settings without a client certificate.
  if (cert.empty() && key.empty() && ca.empty()) {
    return ValidationError(secret, TLSValidationErrorType::kNoCertificates);
  }
  platform::http::TLSConfig config;
  if (!cert.empty()) {
    // Checked here so that a mismatched pair shows up while the Secret is being read and not at
    // the first handshake.
    if (Error err = CheckKeyPair(cert, key)) {
      return Error::Wrap(err, "failed to parse TLS certificate and key");
    }
    config.cert_pem = cert;
    config.key_pem = key;
  }
  // Without a CA entry ca_pem is left unset and use_system_cert_pool has no effect.
  if (!ca.empty()) {
    // At least one certificate must parse. The parsed form is then dropped and the original text
    // is used below.
    if (ReadCertificates(ca).empty()) return Error::New("failed to parse CA certificate");
    std::string pool;
    if (options.use_system_cert_pool) {
      auto roots = SystemRoots();
      if (!roots) return Error::Wrap(roots.error(), "cannot retrieve system certificate pool");
      // The newline keeps the last line of the system bundle from running into the first line of
      // the Secret's CA.
      pool = *roots + "\n";
    }
    // With the system pool off, `pool` is empty and the Secret's CA stands alone.
    config.ca_pem = pool + ca;
  }
  return config;
}

Result<platform::http::TLSConfig> TLSConfigFromSecretRef(const Context& ctx,
                                                         platform::kube::Reader& reader,
                                                         const std::string& ns,
                                                         const std::string& name,
                                                         TLSOptions options) {
  auto secret = GetSecret(ctx, reader, ns, name);
  // Passed on unchanged, since GetSecret's read errors already name the Secret.
  if (!secret) return secret.error();
  return TLSConfigFromSecret(*secret, options);
}

Result<platform::http::URL> ProxyURLFromSecret(const Secret& secret) {
  auto it = secret.data.find(kProxyAddressKey);
  // Only an absent key carries the ErrKeyNotFound cause; an address that is present but empty gets
  // a plain error below.
  if (it == secret.data.end()) return KeyNotFoundError(secret, kProxyAddressKey);
  const std::string& address = it->second;
  if (address.empty()) return Error::Format("secret '{}': proxy address is empty", secret.Ref());
  // Tested before parsing, so an overlong value is neither parsed nor copied into the message.
  if (address.size() > kMaxProxyURLLength) {
    return Error::Format("secret '{}': proxy URL exceeds maximum length of {} characters",
                         secret.Ref(), kMaxProxyURLLength);
  }
  auto url = platform::http::ParseURL(address);
  if (!url) {
    // The address may carry a password: show it and the cause redacted.
    return Error::Format("secret '{}': failed to parse proxy address '{}': {}", secret.Ref(),
                         platform::http::RedactURL(address),
                         platform::http::RedactURLsInText(url.error().text()));
  }
  // Any other scheme, such as socks5, ends in an error.
  if (url->scheme != "http" && url->scheme != "https") {
    return Error::Format("secret '{}': proxy URL must use http or https scheme, got '{}'",
                         secret.Ref(), url->scheme);
  }
  // A username entry replaces all user information from the address. If the address holds user "a"
  // with password "b" and the Secret has username "c" but no password entry, the result is user
  // "c" without a password. With no username entry the address keeps its own user and password,
  // and a password entry is ignored.
  if (auto user = secret.data.find(kProxyUsernameKey); user != secret.data.end()) {
    url->username = user->second;
    url->has_user = true;
    auto pass = secret.data.find(kProxyPasswordKey);
    url->has_password = pass != secret.data.end();
    url->password = url->has_password ? pass->second : "";
  }
  return *url;
}

Result<platform::http::URL> ProxyURLFromSecretRef(const Context& ctx,
                                                  platform::kube::Reader& reader,
                                                  const std::string& ns, const std::string& name) {
  auto secret = GetSecret(ctx, reader, ns, name);
  if (!secret) return secret.error();
  return ProxyURLFromSecret(*secret);
}

Result<std::vector<Secret>> PullSecretsFromServiceAccountRef(const Context& ctx,
                                                             platform::kube::Reader& reader,
                                                             const std::string& ns,
                                                             const std::string& name) {
  std::string ref = ns + "/" + name;
  auto sa = reader.Get(ctx, kServiceAccountKind, ns, name);
  if (!sa) {
    // Told apart from other failures so that the message says plainly that the service account
    // does not exist.
    if (platform::kube::IsNotFound(sa.error())) {
      return Error::Wrapping(fmt::format("serviceaccount '{}' not found", ref), sa.error());
    }
    return Error::Wrapf(sa.error(), "failed to get serviceaccount '{}'", ref);
  }
  std::vector<Secret> out;
  // A service account without this list is not an error; the result is then empty.
  if (auto it = sa->find("imagePullSecrets"); it != sa->end() && it->is_array()) {
    for (const auto& entry : *it) {
      // The Secrets are looked up in the service account's own namespace, since only a name is
      // taken from each entry. A name listed twice is read and returned twice.
      auto secret = GetSecret(ctx, reader, ns, entry.value("name", ""));
      // One unreadable Secret fails the whole call, so a caller never receives a partial list.
      if (!secret) {
        return Error::Wrapf(secret.error(),
                            "failed to get image pull secret for serviceaccount '{}'", ref);
      }
      out.push_back(std::move(*secret));
    }
  }
  return out;
}

}  // namespace pkg::runtime::secrets
