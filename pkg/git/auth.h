// The git authentication methods a Secret holds: basic, bearer, plain token,
// SSH key with known hosts, GitHub App data and TLS client settings, all
// read at once. A method whose keys are absent is left unset; one whose keys
// are present but inconsistent fails the whole read.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "pkg/runtime/secrets/secrets.h"

namespace pkg::git {

using pkg::runtime::secrets::Secret;
using platform::core::Error;
using platform::core::Result;

struct BasicAuth {
  std::string username;
  std::string password;
};

struct SSHAuth {
  std::string private_key;
  std::string public_key;  // empty when absent
  std::string known_hosts;
  std::string password;  // the key's passphrase, empty when absent
};

struct AuthMethods {
  std::optional<BasicAuth> basic;
  std::string bearer;  // empty when unset
  std::string token;   // empty when unset
  std::optional<SSHAuth> ssh;
  std::map<std::string, std::string> github_app_data;  // empty when unset
  std::optional<platform::http::TLSConfig> tls;

  bool HasGitHubAppData() const { return !github_app_data.empty(); }
  bool HasTLS() const { return tls.has_value(); }
};

// "secret 'ns/name': malformed basic auth - has 'present' but missing
// 'missing'", found with Error::Find.
struct BasicAuthMalformedError : platform::core::ErrorDetail {
  std::string present;
  std::string missing;
  std::string secret;
};

struct AuthMethodsOptions {
  pkg::runtime::secrets::TLSOptions tls;
};
// Trusts the system's roots besides the Secret's CA certificates.
inline AuthMethodsOptions WithTLSSystemCertPool() {
  return {.tls = {.use_system_cert_pool = true}};
}

Result<BasicAuth> BasicAuthFromSecret(const Secret& secret);
Result<std::string> BearerAuthFromSecret(const Secret& secret);
Result<std::string> TokenAuthFromSecret(const Secret& secret);
Result<SSHAuth> SSHAuthFromSecret(const Secret& secret);
Result<std::map<std::string, std::string>> GitHubAppDataFromSecret(const Secret& secret);

// Every method the Secret holds. Readers run in the order basic, bearer,
// token, SSH, GitHub App, TLS; missing keys and TLS validation failures
// leave a method unset, any other error is returned at once, unwrapped.
Result<AuthMethods> AuthMethodsFromSecret(const Secret& secret, AuthMethodsOptions options = {});

}  // namespace pkg::git
