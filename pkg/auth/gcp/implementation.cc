/*
 * Fetches Google access tokens and reads GKE cluster settings over HTTP. DefaultToken takes a
 * credentials file if it finds one and the metadata server if not; the type in the file then
 * selects a signed JWT, a refresh token or a federated exchange. Answers of token endpoints share
 * one parser, while impersonation has its own format. The rewriter is the only state and nothing
 * is cached, so each call sends new requests. Callers that already hold the text of a key use
 * ParseKeyFile first and then the public KeyFileToken.
 */
#include "pkg/auth/gcp/implementation.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "platform/cloud/rs256.h"
#include "platform/core/base64.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/http/proxy.h"
#include "platform/http/url.h"
#include "platform/json/json.h"

namespace pkg::auth::gcp {
namespace {

using platform::core::Error;
using platform::core::ReadFile;
using platform::http::GetEnv;

// Used when a key file names no token_uri.
constexpr char kDefaultTokenURL[] = "https://oauth2.googleapis.com/token";

// Limits how much of a server's answer can end up in an error message.
std::string Excerpt(const std::string& body) {
  return std::string(platform::core::TruncateUTF8(body, 512));
}

// {"access_token","expires_in","token_type"} from a token endpoint.
Result<OAuthToken> ParseTokenAnswer(const platform::http::Response& resp) {
  if (resp.status < 200 || resp.status > 299) {
    return Error::Format("oauth2: cannot fetch token: status code {}: {}", resp.status,
                         Excerpt(resp.body));
  }
  // With false as the last argument the parser does not throw; bad JSON gives a value that is not
  // an object and so fails the next test.
  auto j = platform::json::Json::parse(resp.body, nullptr, false);
  // The order matters: the type is checked before get, which would throw on a value that is not a
  // string.
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string() ||
      j["access_token"].get<std::string>().empty()) {
    return Error::New("oauth2: server response missing access_token");
  }
  OAuthToken t;
  t.access_token = j["access_token"].get<std::string>();
  if (j.contains("token_type") && j["token_type"].is_string()) {
    t.token_type = j["token_type"].get<std::string>();
  }
  // The lifetime may come as a number or as text, so 3599 and "3599" give the same result. Text
  // that is no number becomes 0, and with 0 or less the expiry keeps its default value.
  int64_t expires_in = 0;
  if (j.contains("expires_in")) {
    if (j["expires_in"].is_number()) expires_in = j["expires_in"].get<int64_t>();
    if (j["expires_in"].is_string())
      expires_in = std::atoll(j["expires_in"].get<std::string>().c_str());
  }
  if (expires_in > 0) t.expiry = platform::core::Now() + std::chrono::seconds(expires_in);
  return t;
}

// A missing field and one of the wrong type both read as empty. The contains test must come first,
// because operator[] on a const object requires the key to exist.
std::string Field(const platform::json::Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// A token for the key file of a service account (an RS256-signed JWT
// exchanged at its token_uri) or of an authorized user (its refresh token).
Result<OAuthToken> KeyFileToken(const Context& ctx, const platform::json::Json& j,
                                const std::vector<std::string>& scopes,
                                const platform::http::ClientOptions& http,
                                const URLRewriter& rewrite) {
  std::string type = Field(j, "type");
  std::string token_uri = Field(j, "token_uri");
  if (token_uri.empty()) token_uri = kDefaultTokenURL;
  platform::http::Request req;
  req.method = "POST";
  // Only the address of the request is rewritten. The aud claim below keeps the original
  // token_uri, since that is the audience the token service expects.
  req.url = rewrite ? rewrite(token_uri) : token_uri;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  if (type == "service_account") {
    // JWT times are whole seconds since the epoch. With now at 1700000000, iat is that number and
    // exp is 1700003600, one hour later.
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(platform::core::Now().time_since_epoch())
            .count();
    std::string header =
        platform::json::Json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", Field(j, "private_key_id")}}
            .dump();
    std::string claims = platform::json::Json{
        {"iss", Field(j, "client_email")},
        {"scope", platform::core::Join(scopes, " ")},
        {"aud", token_uri},
        {"iat", now},
        {"exp", now + 3600}}.dump();
    // The signature covers exactly this text, so the same string has to go into the assertion
    // below; dumping the JSON again in another form would break it.
    std::string signing_input = platform::core::Base64RawURLEncode(header) + "." +
                                platform::core::Base64RawURLEncode(claims);
    auto sig = platform::cloud::SignRS256(Field(j, "private_key"), signing_input);
    if (!sig.ok()) return Error::Wrap(sig.error(), "google: could not parse key");
    req.body = platform::http::EncodeQuery(
        {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
         {"assertion", signing_input + "." + platform::core::Base64RawURLEncode(*sig)}});
  } else if (type == "authorized_user") {
    // The scopes are not sent here. By the OAuth rules a refresh without a scope yields the scopes
    // first granted to the refresh token, so the caller's list has no effect for this type.
    req.body = platform::http::EncodeQuery({{"grant_type", "refresh_token"},
                                            {"client_id", Field(j, "client_id")},
                                            {"client_secret", Field(j, "client_secret")},
                                            {"refresh_token", Field(j, "refresh_token")}});
  } else {
    // Reached before a client exists, so an unknown type never causes a request.
    return Error::Format("google: unsupported credentials type {}", platform::core::Quote(type));
  }
  platform::http::Client client(http);
  auto resp = client.Do(ctx, req);
  if (!resp.ok()) return Error::Wrap(resp.error(), "oauth2: cannot fetch token");
  return ParseTokenAnswer(*resp);
}

class DefaultImplementation : public Implementation {
 public:
  explicit DefaultImplementation(URLRewriter rewrite) : rewrite_(std::move(rewrite)) {}

  Result<OAuthToken> DefaultToken(const Context& ctx, const std::vector<std::string>& scopes,
                                  const platform::http::ClientOptions& http) const override {
    std::string path = GetEnv("GOOGLE_APPLICATION_CREDENTIALS");
    // A path set in the variable is final: if that file cannot be read or used, the call fails and
    // does not go on to the well-known file or the metadata server.
    if (path.empty()) {
      std::string home = GetEnv("HOME");
      std::string well_known = home + "/.config/gcloud/application_default_credentials.json";
      // An empty HOME would turn the path into one at the file system root, hence the first test.
      // Only existence is checked, so a file that exists but cannot be read is an error later, not
      // a reason to ask the metadata server.
      if (!home.empty() && ::access(well_known.c_str(), F_OK) == 0) path = well_known;
    }
    if (!path.empty()) return FromFile(ctx, path, scopes, http);
    return FromMetadata(ctx, scopes);
  }

  // Sends one request, or two when an impersonation URL is set: the subject token is traded for a
  // federated token, which then pays for a token of the service account.
  Result<OAuthToken> ExternalAccountToken(
      const Context& ctx, const ExternalAccountConfig& c,
      const platform::http::ClientOptions& http) const override {
    bool impersonate = !c.service_account_impersonation_url.empty();
    // When impersonating, the federated token only needs to call IAM.
    std::string scope = impersonate ? "https://www.googleapis.com/auth/cloud-platform"
                                    : platform::core::Join(c.scopes, " ");
    platform::http::Request req;
    req.method = "POST";
    req.url = Rewrite(c.token_url);
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = platform::http::EncodeQuery(
        {{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
         {"audience", c.audience},
         {"scope", scope},
         {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
         {"subject_token", c.subject_token},
         {"subject_token_type", c.subject_token_type}});
    platform::http::Client client(http);
    auto resp = client.Do(ctx, req);
    if (!resp.ok()) return Error::Wrap(resp.error(), "oauth2/google: unable to exchange token");
    if (resp->status != 200) {
      return Error::Format("oauth2/google: status code {}: {}", resp->status, Excerpt(resp->body));
    }
    auto sts = ParseTokenAnswer(*resp);
    if (!sts.ok()) return sts.error();
    // Without impersonation the federated token, already limited to the caller's scopes, is the
    // result.
    if (!impersonate) return sts;

    platform::http::Request imp;
    imp.method = "POST";
    imp.url = Rewrite(c.service_account_impersonation_url);
    imp.headers = {{"Content-Type", "application/json"},
                   {"Authorization", "Bearer " + sts->access_token}};
    // The caller's scopes, held back from the first exchange, apply here. They go as a JSON array,
    // not joined by spaces as in the form body above.
    imp.body = platform::json::Json{{"scope", c.scopes}, {"lifetime", "3600s"}}.dump();
    auto iresp = client.Do(ctx, imp);
    if (!iresp.ok())
      return Error::Wrap(iresp.error(), "impersonate: unable to generate access token");
    if (iresp->status != 200) {
      return Error::Format("impersonate: status code {}: {}", iresp->status, Excerpt(iresp->body));
    }
    auto j = platform::json::Json::parse(iresp->body, nullptr, false);
    if (!j.is_object() || !j.contains("accessToken") || !j["accessToken"].is_string() ||
        !j.contains("expireTime") || !j["expireTime"].is_string()) {
      return Error::New("impersonate: answer is missing accessToken or expireTime");
    }
    // This answer gives an absolute time, unlike the expires_in seconds of a token endpoint, so
    // the local clock plays no part in it.
    auto expiry = platform::core::ParseRFC3339(j["expireTime"].get<std::string>());
    if (!expiry.ok()) return Error::Wrap(expiry.error(), "impersonate: unable to parse expiry");
    OAuthToken t;
    t.access_token = j["accessToken"].get<std::string>();
    t.expiry = *expiry;
    return t;
  }

  Result<GKECluster> GetCluster(const Context& ctx, const std::string& name,
                                const std::string& access_token,
                                const platform::http::ClientOptions& http) const override {
    platform::http::Request req;
    // The name is put in as it stands, so it must be the full resource path, in the form
    // projects/p/locations/l/clusters/c.
    req.url = Rewrite("https://container.googleapis.com/v1/" + name);
    req.headers = {{"Authorization", "Bearer " + access_token}};
    platform::http::Client client(http);
    auto resp = client.Do(ctx, req);
    if (!resp.ok()) return resp.error();
    // Parsed before the status is checked, because a failed call may carry a readable message in
    // its JSON. If it does not, the excerpt of the body is used.
    auto j = platform::json::Json::parse(resp->body, nullptr, false);
    if (resp->status != 200) {
      std::string message = Excerpt(resp->body);
      if (j.is_object() && j.contains("error") && j["error"].is_object() &&
          j["error"].contains("message") && j["error"]["message"].is_string()) {
        message = j["error"]["message"].get<std::string>();
      }
      return Error::Format("googleapi: Error {}: {}", resp->status, message);
    }
    GKECluster out;
    // A 200 answer that is no JSON object gives an empty cluster and no error, so callers have to
    // check the endpoint before they use it.
    if (!j.is_object()) return out;
    if (j.contains("endpoint") && j["endpoint"].is_string()) {
      out.endpoint = j["endpoint"].get<std::string>();
    }
    if (j.contains("masterAuth") && j["masterAuth"].is_object()) {
      // Kept apart from the certificate, so that a caller can tell a missing masterAuth from one
      // without a CA.
      out.has_master_auth = true;
      const auto& m = j["masterAuth"];
      if (m.contains("clusterCaCertificate") && m["clusterCaCertificate"].is_string()) {
        // Passed on as the API sent it, still in base64.
        out.cluster_ca_certificate = m["clusterCaCertificate"].get<std::string>();
      }
    }
    return out;
  }

  Result<std::string> Metadata(const Context& ctx, const std::string& path) const override {
    auto resp = MetadataGet(ctx, path);
    if (!resp.ok()) return resp.error();
    return std::string(platform::core::TrimSpace(resp->body));
  }

 private:
  // An empty rewriter leaves URLs as they are, which is the normal case outside tests.
  std::string Rewrite(const std::string& url) const { return rewrite_ ? rewrite_(url) : url; }

  static std::string MetadataHost() {
    std::string host = GetEnv("GCE_METADATA_HOST");
    return host.empty() ? "metadata.google.internal" : host;
  }

  Result<platform::http::Response> MetadataGet(const Context& ctx, const std::string& path) const {
    // The caller's client options are not used here; these requests have their own. Off Google
    // Cloud there may be no such server, and the timeout bounds the wait before DefaultToken
    // fails.
    platform::http::ClientOptions http;
    http.timeout = std::chrono::seconds(10);
    platform::http::Client client(http);
    std::string url = fmt::format("http://{}/computeMetadata/v1/{}", MetadataHost(), path);
    // The metadata server refuses requests that lack this header.
    auto resp = client.Do(ctx, {.url = url, .headers = {{"Metadata-Flavor", "Google"}}});
    if (!resp.ok()) return resp.error();
    if (resp->status != 200) {
      return Error::Format("metadata: GCE metadata \"{}\" not defined (status {})", path,
                           resp->status);
    }
    return resp;
  }

  Result<OAuthToken> FromMetadata(const Context& ctx,
                                  const std::vector<std::string>& scopes) const {
    std::vector<std::string> escaped;
    // Each scope is escaped before the join, so the commas between them stay separators, while the
    // colon and slashes of a scope become %3A and %2F.
    for (const auto& s : scopes) escaped.push_back(platform::http::QueryEscape(s));
    auto resp = MetadataGet(ctx, "instance/service-accounts/default/token?scopes=" +
                                     platform::core::Join(escaped, ","));
    if (!resp.ok()) {
      return Error::Wrap(resp.error(), "google: could not find default credentials");
    }
    return ParseTokenAnswer(*resp);
  }

  Result<OAuthToken> FromFile(const Context& ctx, const std::string& path,
                              const std::vector<std::string>& scopes,
                              const platform::http::ClientOptions& http) const {
    auto text = ReadFile(path);
    if (!text.ok()) return Error::Wrap(text.error(), "google: error getting credentials");
    auto j = platform::json::Json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
      return Error::Format("google: error getting credentials using {}: not a credentials file",
                           path);
    }
    // Federation has to branch off here, because KeyFileToken knows only two types and would
    // refuse this one.
    if (j["type"] == "external_account") return FromExternalAccount(ctx, j, scopes, http);
    return KeyFileToken(ctx, j, scopes, http, rewrite_);
  }

  // Workload identity federation described by a file: the subject token
  // comes from a file or a URL. Sources that run a program are refused.
  Result<OAuthToken> FromExternalAccount(const Context& ctx, const platform::json::Json& j,
                                         const std::vector<std::string>& scopes,
                                         const platform::http::ClientOptions& http) const {
    // Returns empty for anything that is not a string in an object. This lets the code below read
    // from an absent format or a failed parse without further checks.
    auto text = [](const platform::json::Json& o, const char* key) {
      return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>()
                                                                    : std::string();
    };
    const platform::json::Json source =
        j.contains("credential_source") ? j["credential_source"] : platform::json::Json();
    if (!source.is_object()) {
      return Error::New("google: external account credentials have no credential_source");
    }
    // Tested before file and url, so a source that names a program as well as a file is still
    // refused.
    if (source.contains("executable") || source.contains("environment_id")) {
      return Error::New(
          "google: external account credential sources that run programs or read cloud "
          "metadata are not supported");
    }
    std::string raw;
    // If both file and url are given, the file is used and the URL is never called.
    if (std::string file = text(source, "file"); !file.empty()) {
      auto content = ReadFile(file);
      if (!content.ok())
        return Error::Wrap(content.error(), "google: unable to read subject token");
      raw = *content;
    } else if (std::string url = text(source, "url"); !url.empty()) {
      platform::http::Request req;
      req.url = url;
      if (source.contains("headers") && source["headers"].is_object()) {
        for (const auto& [k, v] : source["headers"].items()) {
          // Headers whose value is not a string are left out without an error.
          if (v.is_string()) req.headers.emplace_back(k, v.get<std::string>());
        }
      }
      platform::http::Client client(http);
      auto resp = client.Do(ctx, req);
      if (!resp.ok()) return Error::Wrap(resp.error(), "google: unable to fetch subject token");
      if (resp->status != 200) {
        return Error::Format("google: subject token URL answered status {}", resp->status);
      }
      raw = resp->body;
    } else {
      return Error::New("google: external account credential_source has no file or url");
    }
    // Token files often end in a newline, which must not become part of the token. This trimmed
    // text is the result unless the format says json.
    std::string subject(platform::core::TrimSpace(raw));
    const platform::json::Json format =
        source.contains("format") ? source["format"] : platform::json::Json();
    if (text(format, "type") == "json") {
      auto doc = platform::json::Json::parse(raw, nullptr, false);
      // For the body {"v":"abc"} and the field name v the subject becomes abc. Bad JSON, a missing
      // name and a missing field all give an empty string and end in the error below.
      subject = text(doc, text(format, "subject_token_field_name").c_str());
      if (subject.empty()) return Error::New("google: subject token field is missing");
    }
    ExternalAccountConfig config;
    config.audience = text(j, "audience");
    config.subject_token_type = text(j, "subject_token_type");
    config.token_url = text(j, "token_url");
    if (config.token_url.empty()) config.token_url = "https://sts.googleapis.com/v1/token";
    config.scopes = scopes;
    config.subject_token = subject;
    // If the file has no such field this is empty, which is how ExternalAccountToken knows to stop
    // after the first exchange.
    config.service_account_impersonation_url = text(j, "service_account_impersonation_url");
    return ExternalAccountToken(ctx, config, http);
  }

  URLRewriter rewrite_;
};

}  // namespace

// Narrower than FromFile: external_account is refused here, so key text handed in by a caller
// cannot direct this program to a file or URL for a subject token.
Result<platform::json::Json> ParseKeyFile(std::string_view text) {
  auto j = platform::json::Json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
    return Error::New("google: not a credentials file: expected a JSON object with a type");
  }
  std::string type = j["type"].get<std::string>();
  if (type != "service_account" && type != "authorized_user") {
    return Error::Format("google: unsupported credentials type {}", platform::core::Quote(type));
  }
  return j;
}

Result<OAuthToken> KeyFileToken(const Context& ctx, const platform::json::Json& key_file,
                                const std::vector<std::string>& scopes,
                                const platform::http::ClientOptions& http) {
  // The fifth argument selects the internal function of the same name; the null rewriter means
  // that the token_uri is called as written.
  return KeyFileToken(ctx, key_file, scopes, http, nullptr);
}

// The result is shared and const, and its methods change no member, so several providers can hold
// the same one.
std::shared_ptr<const Implementation> NewDefaultImplementation(URLRewriter rewrite) {
  return std::make_shared<DefaultImplementation>(std::move(rewrite));
}

}  // namespace pkg::auth::gcp
