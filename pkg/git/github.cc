/*
 * Builds a validated Client from a list of options, then trades the App's signed JWT for an
 * installation token. Options only edit a ClientConfig; Client::New applies them in order, checks
 * the result and sets up the HTTP client. GetToken goes straight to RequestToken when there is no
 * cache, and otherwise lets the cache call RequestToken under the key from CacheKey.
 * GetCredentials runs the whole path in one call.
 */
#include "pkg/git/github.h"

#include <charconv>

#include "platform/cloud/rs256.h"
#include "platform/core/base64.h"
#include "platform/digest/digest.h"
#include "platform/json/json.h"

namespace pkg::git::github {

namespace {

// A decimal integer, as the IDs must be.
Error CheckInteger(const std::string& text) {
  int64_t v = 0;
  // from_chars stops at the first character that is not part of the number, so the end check is
  // what rejects "12a". Empty text and values outside int64_t fail through ec, with the same
  // message.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error::Format("parsing \"{}\": invalid syntax", text);
  }
  return {};
}

// The App's JSON Web Token: issued a minute in the past against clock skew,
// valid for nine minutes (the service accepts at most ten).
Result<std::string> AppJWT(const ClientConfig& c) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  platform::json::Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  // With now = 1000 the claims are iat 940 and exp 1540, a span of 600 seconds, so raising either
  // offset would pass the ten-minute limit.
  platform::json::Json claims = {{"iat", now - 60}, {"exp", now + 9 * 60}, {"iss", c.app_id}};
  // The signature covers this exact encoded text, so the same string must be signed and sent.
  std::string signing_input = platform::core::Base64RawURLEncode(header.dump()) + "." +
                              platform::core::Base64RawURLEncode(claims.dump());
  auto sig = platform::cloud::SignRS256(c.private_key, signing_input);
  if (!sig.ok()) return sig.error();
  return signing_input + "." + platform::core::Base64RawURLEncode(*sig);
}

}  // namespace

// The remaining lifetime is computed anew on each call and turns negative once expires_at has
// passed.
pkg::cache::Duration AppToken::GetDuration() const {
  return std::chrono::duration_cast<pkg::cache::Duration>(expires_at -
                                                          std::chrono::system_clock::now());
}

// The map is copied into the option. A key that is absent leaves the field as earlier options set
// it, while a key with an empty value clears it.
OptFunc WithAppData(const std::map<std::string, std::string>& data) {
  return [data](ClientConfig& c) {
    if (auto it = data.find(kAppIDKey); it != data.end()) c.app_id = it->second;
    if (auto it = data.find(kAppInstallationIDKey); it != data.end()) {
      c.installation_id = it->second;
    }
    if (auto it = data.find(kAppPrivateKeyKey); it != data.end()) c.private_key = it->second;
    if (auto it = data.find(kAppBaseURLKey); it != data.end()) c.api_url = it->second;
  };
}

OptFunc WithProxyURL(std::string proxy_url) {
  return [proxy_url = std::move(proxy_url)](ClientConfig& c) { c.proxy_url = proxy_url; };
}

OptFunc WithTLSConfig(platform::http::TLSConfig tls) {
  return [tls = std::move(tls)](ClientConfig& c) { c.tls = tls; };
}

// The strings are copied but the cache is kept as a bare pointer, so it must outlive every client
// built with this option.
OptFunc WithCache(pkg::cache::TokenCache* cache, std::string kind, std::string name,
                  std::string namespace_, std::string operation) {
  return [=](ClientConfig& c) {
    c.cache = cache;
    c.kind = kind;
    c.name = name;
    c.namespace_ = namespace_;
    c.operation = operation;
  };
}

// The checks run in a fixed order and the first failure is returned, so a config with several
// mistakes reports only one.
Result<Client> Client::New(const std::vector<OptFunc>& opts) {
  Client client;
  for (const OptFunc& opt : opts) opt(client.config_);
  const ClientConfig& c = client.config_;
  if (c.app_id.empty()) {
    return Error::New("app ID must be provided to use github app authentication");
  }
  if (Error e = CheckInteger(c.app_id)) return Error::Wrap(e, "invalid app id, err");
  if (c.installation_id.empty()) {
    return Error::New("app installation ID must be provided to use github app authentication");
  }
  if (Error e = CheckInteger(c.installation_id)) {
    return Error::Wrap(e, "invalid app installation id, err");
  }
  if (c.private_key.empty()) {
    return Error::New("private key must be provided to use github app authentication");
  }
  // An unreadable key fails here rather than at the first request.
  if (auto probe = platform::cloud::SignRS256(c.private_key, "probe"); !probe.ok()) {
    return probe.error();
  }
  platform::http::ClientOptions http;
  if (c.tls) http.tls = *c.tls;
  http.proxy = c.proxy_url;
  http.timeout = kRequestTimeout;
  // Caps a response at 1 MiB.
  http.max_response_bytes = 1 << 20;
  client.http_ = std::make_shared<platform::http::Client>(std::move(http));
  return client;
}

// The private key is part of the text, so replacing it leads to a new cache entry. The base URL
// enters as written: an empty one and the spelled-out default give different keys.
std::string Client::CacheKey() const {
  std::string text = std::string(kAppIDKey) + "=" + config_.app_id + "," + kAppInstallationIDKey +
                     "=" + config_.installation_id + "," + kAppBaseURLKey + "=" + config_.api_url +
                     "," + kAppPrivateKeyKey + "=" + config_.private_key;
  return platform::digest::Sha256(text);
}

Result<std::shared_ptr<const AppToken>> Client::RequestToken(const Context& ctx) {
  auto jwt = AppJWT(config_);
  if (!jwt.ok()) return jwt.error();
  // Trailing slashes are dropped so that a base ending in "/api/v3/" does not give a double slash
  // before "app".
  std::string base = config_.api_url.empty() ? kDefaultAPIURL : config_.api_url;
  while (base.ends_with('/')) base.pop_back();
  platform::http::Request req{
      .method = "POST",
      .url = base + "/app/installations/" + config_.installation_id + "/access_tokens",
      .headers = {{"Authorization", "Bearer " + *jwt}, {"Accept", "application/vnd.github+json"}}};
  auto resp = http_->Do(ctx, req);
  if (!resp.ok()) return Error::Wrap(resp.error(), "failed to request installation token");
  if (resp->status != 201 && resp->status != 200) {
    return Error::Format("failed to request installation token: status {}: {}", resp->status,
                         resp->body.substr(0, 512));
  }
  // With exceptions turned off, bad JSON yields a discarded value, which the next condition tests
  // before it looks up any field.
  auto body = platform::json::Json::parse(resp->body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("token") ||
      !body["token"].is_string() || !body.contains("expires_at") ||
      !body["expires_at"].is_string()) {
    return Error::New("failed to read installation token: unexpected response");
  }
  auto expires = platform::core::ParseRFC3339(body["expires_at"].get<std::string>());
  if (!expires.ok()) return Error::Wrap(expires.error(), "failed to read installation token");
  return std::make_shared<const AppToken>(body["token"].get<std::string>(), *expires);
}

Result<std::shared_ptr<const AppToken>> Client::GetToken(const Context& ctx) {
  if (config_.cache == nullptr) return RequestToken(ctx);
  pkg::cache::Options opts;
  // The involved object is passed on only when all four parts are set.
  if (!config_.kind.empty() && !config_.name.empty() && !config_.namespace_.empty() &&
      !config_.operation.empty()) {
    opts.push_back(pkg::cache::WithInvolvedObject(config_.kind, config_.name, config_.namespace_,
                                                  config_.operation));
  }
  // The callback runs RequestToken with the context the cache hands it, and an error from it comes
  // back through got.
  auto got = config_.cache->GetOrSet(
      ctx, CacheKey(),
      [this](const Context& c) -> Result<pkg::cache::TokenPtr> {
        auto token = RequestToken(c);
        if (!token.ok()) return token.error();
        return pkg::cache::TokenPtr(*token);
      },
      opts);
  if (!got.ok()) return got.error();
  // The cache stores tokens by their base type, so the cast yields null if the entry is not an
  // AppToken.
  auto token = std::dynamic_pointer_cast<const AppToken>(got->token);
  if (!token) return Error::New("the token cache holds a token of another kind for this key");
  return token;
}

// Each call builds a new Client, so tokens are shared between calls only through a cache given in
// opts.
Result<Credentials> GetCredentials(const Context& ctx, const std::vector<OptFunc>& opts) {
  auto client = Client::New(opts);
  if (!client.ok()) return client.error();
  auto token = client->GetToken(ctx);
  if (!token.ok()) return token.error();
  return Credentials{kAccessTokenUsername, (*token)->token};
}

}  // namespace pkg::git::github
