// Connection settings that users keep in Secrets: a TLS client configuration
// (client certificate, key, CA bundle), a proxy URL with optional
// credentials, and the image pull Secrets of a service account. One set of
// key names and error texts for every program; nothing is cached.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/kube/client.h"

namespace pkg::runtime::secrets {

inline constexpr const char* kCertKey = "tls.crt";
inline constexpr const char* kPrivateKeyKey = "tls.key";
inline constexpr const char* kCAKey = "ca.crt";
inline constexpr const char* kLegacyCertKey = "certFile";
inline constexpr const char* kLegacyPrivateKeyKey = "keyFile";
inline constexpr const char* kLegacyCAKey = "caFile";
inline constexpr const char* kProxyAddressKey = "address";
inline constexpr const char* kProxyUsernameKey = "username";
inline constexpr const char* kProxyPasswordKey = "password";

// A Secret as read: data values decoded.
struct Secret {
  std::string ns;
  std::string name;
  std::string type;
  std::map<std::string, std::string> data;

  std::string Ref() const { return ns + "/" + name; }
};

// The sentinel every missing-key error matches (text "key not found in
// secret"): test with err.Is(ErrKeyNotFound()).
const platform::core::Error& ErrKeyNotFound();
// "secret 'ns/name': key 'k' not found".
platform::core::Error KeyNotFoundError(const Secret& secret, const std::string& key);

enum class TLSValidationErrorType {
  kCertWithoutKey = 0,
  kKeyWithoutCert = 1,
  kNoCertificates = 2,
};
// Found with err.Find<TLSValidationError>(); the Secret-naming error wraps it.
struct TLSValidationError : platform::core::ErrorDetail {
  explicit TLSValidationError(TLSValidationErrorType t) : type(t) {}
  TLSValidationErrorType type;
};

struct TLSOptions {
  // Trust the system's roots as well as the Secret's CA certificates.
  bool use_system_cert_pool = false;
};

// Reads a Secret: "secret 'ns/name' not found" or "failed to get secret
// 'ns/name': cause".
platform::core::Result<Secret> GetSecret(const platform::core::Context& ctx,
                                         platform::kube::Reader& reader, const std::string& ns,
                                         const std::string& name);
// A Secret from its object (data values base64-decoded).
platform::core::Result<Secret> SecretFromObject(const platform::kube::Json& obj);

platform::core::Result<platform::http::TLSConfig> TLSConfigFromSecret(const Secret& secret,
                                                                      TLSOptions options = {});
platform::core::Result<platform::http::TLSConfig> TLSConfigFromSecretRef(
    const platform::core::Context& ctx, platform::kube::Reader& reader, const std::string& ns,
    const std::string& name, TLSOptions options = {});

// The proxy URL from "address", with "username" and "password" as its user
// information. Errors never show the user information of the address.
platform::core::Result<platform::http::URL> ProxyURLFromSecret(const Secret& secret);
platform::core::Result<platform::http::URL> ProxyURLFromSecretRef(
    const platform::core::Context& ctx, platform::kube::Reader& reader, const std::string& ns,
    const std::string& name);

// The Secrets a service account names as image pull Secrets, in its order.
platform::core::Result<std::vector<Secret>> PullSecretsFromServiceAccountRef(
    const platform::core::Context& ctx, platform::kube::Reader& reader, const std::string& ns,
    const std::string& name);

}  // namespace pkg::runtime::secrets
