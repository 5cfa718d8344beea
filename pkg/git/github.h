// GitHub App installation tokens as git credentials: the App's identity (App
// ID, installation ID, private key, optional API base URL) is turned into an
// installation token with a request signed by an RS256 JSON Web Token, kept
// in the process-wide token cache when one is given, and handed out as HTTPS
// basic authentication ("x-access-token" and the token).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cache/token_cache.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/http/client.h"

namespace pkg::git::github {

using platform::core::Context;
using platform::core::Error;
using platform::core::Result;

inline constexpr char kAppIDKey[] = "githubAppID";
inline constexpr char kAppInstallationIDKey[] = "githubAppInstallationID";
inline constexpr char kAppPrivateKeyKey[] = "githubAppPrivateKey";
inline constexpr char kAppBaseURLKey[] = "githubAppBaseURL";
inline constexpr char kAccessTokenUsername[] = "x-access-token";
// The public service's API, used when no base URL is given.
inline constexpr char kDefaultAPIURL[] = "https://api.github.com";
// A token request may not hold the token cache's lock for longer.
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);

class AppToken : public pkg::cache::Token {
 public:
  AppToken(std::string t, platform::core::Time expires)
      : token(std::move(t)), expires_at(expires) {}
  pkg::cache::Duration GetDuration() const override;

  std::string token;
  platform::core::Time expires_at;
};

struct ClientConfig {
  std::string app_id;
  std::string installation_id;
  std::string private_key;
  std::string api_url;  // empty: the public service
  std::string proxy_url;
  std::optional<platform::http::TLSConfig> tls;
  pkg::cache::TokenCache* cache = nullptr;
  std::string kind, name, namespace_, operation;  // the object tokens are for
};

using OptFunc = std::function<void(ClientConfig&)>;

OptFunc WithAppData(const std::map<std::string, std::string>& data);
OptFunc WithProxyURL(std::string proxy_url);
OptFunc WithTLSConfig(platform::http::TLSConfig tls);
OptFunc WithCache(pkg::cache::TokenCache* cache, std::string kind, std::string name,
                  std::string namespace_, std::string operation);

class Client {
 public:
  static Result<Client> New(const std::vector<OptFunc>& opts);

  // An installation token, from the cache when it holds a valid one.
  Result<std::shared_ptr<const AppToken>> GetToken(const Context& ctx);

  // The key of this App identity in the token cache: the SHA-256 of its
  // IDs, base URL and private key.
  std::string CacheKey() const;

 private:
  Client() = default;
  Result<std::shared_ptr<const AppToken>> RequestToken(const Context& ctx);

  ClientConfig config_;
  std::shared_ptr<platform::http::Client> http_;
};

struct Credentials {
  std::string username;
  std::string password;
};

// New with the options, then GetToken: "x-access-token" and the token.
Result<Credentials> GetCredentials(const Context& ctx, const std::vector<OptFunc>& opts);

}  // namespace pkg::git::github
