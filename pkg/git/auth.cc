/*
 * Reads git credentials of several kinds out of one Secret's key-value data. Each reader handles
 * one method and returns either its value or an error; AuthMethodsFromSecret runs them in turn and
 * uses NotConfigured to tell an absent method from a broken one. Presence of a key is what counts,
 * not its content, so an empty value is still a value. The readers can also be called alone, and
 * then a missing key is an ordinary error for the caller.
 */
#include "pkg/git/auth.h"

namespace pkg::git {

namespace secrets = pkg::runtime::secrets;

namespace {

bool Has(const Secret& s, const std::string& key) { return s.data.contains(key); }

// Gives "" for an absent key, so callers that must tell absent from empty check Has first.
std::string Get(const Secret& s, const std::string& key) {
  auto it = s.data.find(key);
  return it == s.data.end() ? std::string() : it->second;
}

Error Malformed(const Secret& s, std::string present, std::string missing) {
  auto d = std::make_shared<BasicAuthMalformedError>();
  d->present = std::move(present);
  d->missing = std::move(missing);
  d->secret = s.Ref();
  // The text repeats the detail's fields, so the message and what Error::Find returns agree.
  std::string text = "secret '" + d->secret + "': malformed basic auth - has '" + d->present +
                     "' but missing '" + d->missing + "'";
  return Error::WithDetail(std::move(text), platform::core::ErrorKind::kInvalid, d);
}

// Missing keys and TLS validation failures mean "not configured".
bool NotConfigured(const Error& e) {
  return e.Is(secrets::ErrKeyNotFound()) || e.Find<secrets::TLSValidationError>() != nullptr;
}

}  // namespace

Result<BasicAuth> BasicAuthFromSecret(const Secret& secret) {
  bool user = Has(secret, "username");
  bool pass = Has(secret, "password");
  // Only the absence of both keys means the method is not configured. One key alone is malformed,
  // which AuthMethodsFromSecret does not skip.
  if (!user && !pass) return secrets::KeyNotFoundError(secret, "username");
  if (!pass) return Malformed(secret, "username", "password");
  if (!user) return Malformed(secret, "password", "username");
  return BasicAuth{Get(secret, "username"), Get(secret, "password")};
}

Result<std::string> BearerAuthFromSecret(const Secret& secret) {
  if (!Has(secret, "bearerToken")) return secrets::KeyNotFoundError(secret, "bearerToken");
  return Get(secret, "bearerToken");
}

Result<std::string> TokenAuthFromSecret(const Secret& secret) {
  if (!Has(secret, "token")) return secrets::KeyNotFoundError(secret, "token");
  return Get(secret, "token");
}

Result<SSHAuth> SSHAuthFromSecret(const Secret& secret) {
  for (const char* key : {"identity", "known_hosts"}) {
    if (!Has(secret, key)) return secrets::KeyNotFoundError(secret, key);
  }
  // The public key and passphrase are optional and become "" when absent. The passphrase shares
  // the key "password" with basic auth, so in AuthMethodsFromSecret an SSH secret with a
  // passphrase but no "username" already fails in the basic reader.
  return SSHAuth{Get(secret, "identity"), Get(secret, "identity.pub"), Get(secret, "known_hosts"),
                 Get(secret, "password")};
}

Result<std::map<std::string, std::string>> GitHubAppDataFromSecret(const Secret& secret) {
  std::map<std::string, std::string> out;
  for (const char* key : {"githubAppID", "githubAppInstallationID", "githubAppPrivateKey"}) {
    // One missing required key drops the whole result, so the map never comes back with only part
    // of the three; success gives 3 entries, or 4 with the base URL.
    if (!Has(secret, key)) return secrets::KeyNotFoundError(secret, key);
    out[key] = Get(secret, key);
  }
  if (Has(secret, "githubAppBaseURL")) out["githubAppBaseURL"] = Get(secret, "githubAppBaseURL");
  return out;
}

Result<AuthMethods> AuthMethodsFromSecret(const Secret& secret, AuthMethodsOptions options) {
  AuthMethods m;
  // Stores a reader's value, skips an unconfigured method, stops on anything else.
  auto take = [](auto result, auto& member) -> Error {
    // The member is assigned only on success, so a skipped method keeps its default: an unset
    // optional, an empty string or an empty map.
    if (result.ok()) {
      member = std::move(*result);
      return {};
    }
    return NotConfigured(result.error()) ? Error() : result.error();
  };
  // The order decides which error is seen when several methods are broken, since the first one
  // ends the read.
  if (Error e = take(BasicAuthFromSecret(secret), m.basic)) return e;
  if (Error e = take(BearerAuthFromSecret(secret), m.bearer)) return e;
  if (Error e = take(TokenAuthFromSecret(secret), m.token)) return e;
  if (Error e = take(SSHAuthFromSecret(secret), m.ssh)) return e;
  if (Error e = take(GitHubAppDataFromSecret(secret), m.github_app_data)) return e;
  if (Error e = take(secrets::TLSConfigFromSecret(secret, options.tls), m.tls)) return e;
  return m;
}

}  // namespace pkg::git
