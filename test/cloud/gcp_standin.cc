/*
 * Plays the Google side of token exchange, impersonation, OAuth, cluster lookup and KMS on a TLS
 * server, and the metadata server on a second, plain-HTTP one. Tests fill the tables through the
 * setters, and both handlers read them under the shared mu_. Tokens from either server go into
 * issued_, which the later calls check, so a typical path is an exchange, an impersonation with
 * that token and then a cluster lookup. KMS asks for more: its token must also have a suitable
 * scope in token_scopes_, which only the OAuth branch fills.
 */
#include "test/cloud/gcp_standin.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/cloud/jwt.h"
#include "platform/core/base64.h"
#include "platform/core/duration.h"
#include "test/cloud/standin_util.h"

namespace test::cloud {
namespace {

namespace srv = platform::http::server;

}  // namespace

// Returns null unless the certificate and both servers come up. Both handlers capture the raw
// pointer, which stays valid because the object itself does not move when the unique_ptr does.
std::unique_ptr<GCPStandIn> GCPStandIn::Start(const platform::http::testing::TestCA& ca) {
  auto cert =
      ca.Issue({.common_name = "gcp-standin", .dns_names = {"localhost"}, .ips = {"127.0.0.1"}});
  if (!cert.ok()) return nullptr;
  std::unique_ptr<GCPStandIn> s(new GCPStandIn());
  GCPStandIn* self = s.get();
  srv::Options opts;
  opts.tls = srv::TLSOptions{cert->cert_pem, cert->key_pem, ""};
  auto server = srv::Server::Start(
      opts, [self](srv::Request& r, srv::ResponseWriter& w) { self->Handle(r, w); });
  auto metadata = srv::Server::Start(
      srv::Options{},
      [self](srv::Request& r, srv::ResponseWriter& w) { self->HandleMetadata(r, w); });
  if (!server.ok() || !metadata.ok()) return nullptr;
  s->server_ = std::move(server.value());
  s->metadata_ = std::move(metadata.value());
  return s;
}

GCPStandIn::~GCPStandIn() {
  // Both servers are stopped before the members are destroyed, because the tables their handlers
  // use are declared later and would go first. Either pointer is null if Start gave up early.
  if (server_) server_->Stop();
  if (metadata_) metadata_->Stop();
}

// Takes no lock, because Handle calls it with mu_ held when it checks an assertion's audience.
std::string GCPStandIn::url() const { return fmt::format("https://127.0.0.1:{}", server_->port()); }
std::string GCPStandIn::metadata_host() const {
  return fmt::format("127.0.0.1:{}", metadata_->port());
}

void GCPStandIn::AllowSubject(const std::string& subject_token, const std::string& audience) {
  std::lock_guard lock(mu_);
  // Each subject token is tied to one audience; registering it again replaces the earlier one.
  subjects_[subject_token] = audience;
}
void GCPStandIn::AllowServiceAccount(const std::string& email, const std::string& key_pem) {
  std::lock_guard lock(mu_);
  service_accounts_[email] = key_pem;
}
// Locks and hands over to Seal. Handle already holds mu_ when it encrypts, so it calls Seal
// directly; calling this method from there would deadlock.
std::string GCPStandIn::KMSEncrypt(const std::string& resource_id, const std::string& plain) {
  std::lock_guard lock(mu_);
  return Seal(resource_id, plain);
}
// Nothing is encrypted: the blob is a label, and the plaintext waits in kms_ until a decrypt
// request presents that label. The table size makes each label unique, as entries are not removed.
// With an empty table, sealing twice under "r" encodes "kms-r-0" and then "kms-r-1", even for
// equal plaintexts.
std::string GCPStandIn::Seal(const std::string& resource_id, const std::string& plain) {
  std::string blob =
      platform::core::Base64Encode(fmt::format("kms-{}-{}", resource_id, kms_.size()));
  kms_[blob] = {resource_id, plain};
  return blob;
}
// `path` is relative to "/computeMetadata/v1/", without a leading slash. A value set for the
// default account's token path has no effect, because HandleMetadata answers that path before it
// looks here.
void GCPStandIn::SetMetadata(const std::string& path, const std::string& value) {
  std::lock_guard lock(mu_);
  metadata_values_[path] = value;
}
void GCPStandIn::SetCluster(const std::string& name, const std::string& endpoint,
                            const std::string& ca_pem) {
  std::lock_guard lock(mu_);
  // `name` must be the full resource path starting with "projects/", because Handle looks clusters
  // up by the request path without "/v1/".
  clusters_[name] = {endpoint, ca_pem};
}
int GCPStandIn::metadata_requests() const {
  std::lock_guard lock(mu_);
  return metadata_requests_;
}
std::vector<std::string> GCPStandIn::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void GCPStandIn::HandleMetadata(srv::Request& req, srv::ResponseWriter& w) {
  std::lock_guard lock(mu_);
  // Counted before the header check, so metadata_requests() includes refused requests.
  ++metadata_requests_;
  if (req.Header("Metadata-Flavor") != "Google") {
    (void)w.Send({403, {}, "missing Metadata-Flavor"});
    return;
  }
  std::string path = req.path.substr(std::string("/computeMetadata/v1/").size());
  if (path == "instance/service-accounts/default/token") {
    std::string token = fmt::format("metadata-{}", ++counter_);
    // Recorded in issued_ but not in token_scopes_: this token works for impersonation and cluster
    // lookups, while the KMS branch refuses it for lack of a scope.
    issued_[token] = true;
    calls_.push_back("metadata-token " + req.query);
    (void)w.Send(
        Json(200, {{"access_token", token}, {"expires_in", 3599}, {"token_type", "Bearer"}}));
    return;
  }
  // Other paths are answered with exactly the text a test registered, or with 404.
  auto it = metadata_values_.find(path);
  if (it == metadata_values_.end()) {
    (void)w.Send({404, {{"Metadata-Flavor", "Google"}}, "not found"});
    return;
  }
  (void)w.Send({200, {{"Metadata-Flavor", "Google"}, {"Content-Type", "text/plain"}}, it->second});
}

// Holds mu_ for the whole request, so helpers called from here must not lock it. Branches note the
// call before checking it, so calls() shows refused requests as well.
void GCPStandIn::Handle(srv::Request& req, srv::ResponseWriter& w) {
  std::lock_guard lock(mu_);
  std::string bearer(req.Header("Authorization"));
  // Without a "Bearer " prefix this stays empty, and the empty string is not an issued token.
  bearer = bearer.starts_with("Bearer ") ? bearer.substr(7) : "";
  if (req.method == "POST" && req.path == "/v1/token") {
    auto p = srv::ParseQuery(req.body);
    calls_.push_back(fmt::format("sts {} {}", Param(p, "audience"), Param(p, "scope")));
    // The token must be registered and the audience must equal the one registered with it. An
    // unknown token, a wrong audience and a wrong type all get the same answer.
    auto it = subjects_.find(Param(p, "subject_token"));
    if (Param(p, "grant_type") != "urn:ietf:params:oauth:grant-type:token-exchange" ||
        Param(p, "subject_token_type") != "urn:ietf:params:oauth:token-type:jwt" ||
        it == subjects_.end() || it->second != Param(p, "audience")) {
      (void)w.Send(Json(400, {{"error", "invalid_grant"},
                              {"error_description", "The audience in ID Token does not match"}}));
      return;
    }
    std::string token = fmt::format("sts-{}", ++counter_);
    issued_[token] = true;
    (void)w.Send(Json(200, {{"access_token", token},
                            {"issued_token_type", "urn:ietf:params:oauth:token-type:access_token"},
                            {"token_type", "Bearer"},
                            {"expires_in", 3600}}));
  } else if (req.method == "POST" && req.path.ends_with(":generateAccessToken")) {
    // Cuts the fixed prefix and suffix off the path and decodes what is left, since the "@" of an
    // email may arrive as "%40".
    std::string email = srv::PercentDecode(
        req.path.substr(std::string("/v1/projects/-/serviceAccounts/").size(),
                        req.path.size() - std::string("/v1/projects/-/serviceAccounts/").size() -
                            std::string(":generateAccessToken").size()));
    calls_.push_back(fmt::format("impersonate {} {}", email, bearer));
    // Any issued token may impersonate any email; the accounts given to AllowServiceAccount play
    // no part here. The email goes into the new token, so a later call's bearer shows who was
    // impersonated.
    if (!issued_.contains(bearer)) {
      (void)w.Send(Json(401, {{"error", {{"code", 401}, {"message", "bad credentials"}}}}));
      return;
    }
    std::string token = fmt::format("impersonated-{}-{}", email, ++counter_);
    issued_[token] = true;
    (void)w.Send(Json(200, {{"accessToken", token},
                            {"expireTime", platform::core::FormatRFC3339(platform::core::Now() +
                                                                         std::chrono::hours(1))}}));
  } else if (req.method == "GET" && req.path.starts_with("/v1/projects/")) {
    // Drops the 4 characters of "/v1/", which leaves "projects/..." as the table key and as the
    // name in the reply.
    std::string name = req.path.substr(4);
    calls_.push_back("cluster " + name);
    auto it = clusters_.find(name);
    // The token is checked before the lookup result, so a caller without a good token gets 401
    // even for an unknown cluster.
    if (!issued_.contains(bearer)) {
      (void)w.Send(Json(401, {{"error", {{"code", 401}, {"message", "bad credentials"}}}}));
    } else if (it == clusters_.end()) {
      (void)w.Send(Json(404, {{"error", {{"code", 404}, {"message", "Not found: " + name}}}}));
    } else {
      (void)w.Send(Json(
          200, {{"name", name},
                {"endpoint", it->second.first},
                {"masterAuth",
                 {{"clusterCaCertificate", platform::core::Base64Encode(it->second.second)}}}}));
    }
  } else if (req.method == "POST" && req.path == "/token") {
    auto p = srv::ParseQuery(req.body);
    std::string grant = Param(p, "grant_type");
    std::string scope;
    // One fixed refresh token is accepted. A grant type other than this one and the JWT bearer
    // below leaves `ok` false.
    bool ok = grant == "refresh_token" && Param(p, "refresh_token") == "good-refresh";
    if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      // The service account's own key signed it, for this endpoint, now.
      platform::json::Json header, claims;
      std::string assertion = Param(p, "assertion");
      // The issuer has to be read before the signature can be checked, because it selects the key.
      // Nothing is granted on this reading: VerifyRS256JWT must then succeed with that key.
      auto unverified = platform::cloud::ParseJWTClaims(assertion);
      auto key = service_accounts_.find(unverified.ok() ? unverified->value("iss", "") : "");
      int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(platform::core::Now().time_since_epoch())
              .count();
      // The assertion must be unexpired, issued no more than 60 seconds in the future and valid
      // for at most 3600. With now = 1000 and iat = 1000, exp = 4600 passes and 4601 fails. A
      // missing iat defaults to now + 120 in the first test, beyond the now + 60 limit, so it is
      // refused. The order matters, since the claims are filled in by the signature check.
      ok = key != service_accounts_.end() &&
           VerifyRS256JWT(assertion, key->second, header, claims) &&
           (claims.value("aud", "") == "https://oauth2.googleapis.com/token" ||
            claims.value("aud", "") == url() + "/token") &&
           claims.value("exp", int64_t{0}) > now && claims.value("iat", now + 120) <= now + 60 &&
           claims.value("exp", int64_t{0}) - claims.value("iat", int64_t{0}) <= 3600;
      scope = claims.value("scope", "");
    }
    calls_.push_back("oauth " + grant + (scope.empty() ? "" : " " + scope));
    if (!ok) {
      (void)w.Send(Json(400, {{"error", "invalid_grant"}}));
      return;
    }
    std::string token = fmt::format("adc-{}", ++counter_);
    issued_[token] = true;
    // The KMS branch decides by this scope. It is empty for the refresh token grant, so such a
    // token cannot be used for KMS.
    token_scopes_[token] = scope;
    (void)w.Send(
        Json(200, {{"access_token", token}, {"expires_in", 3599}, {"token_type", "Bearer"}}));
  } else if (req.method == "POST" && req.path.starts_with("/v1/projects/") &&
             (req.path.ends_with(":decrypt") || req.path.ends_with(":encrypt"))) {
    // Cloud KMS: a token with a scope that covers KMS; decrypt opens only a
    // ciphertext made by this crypto key.
    const bool decrypt = req.path.ends_with(":decrypt");
    // Cuts "/v1/" (4 characters) and ":decrypt" or ":encrypt" (8 each). "/v1/projects/p/k:decrypt"
    // has 24 characters, which leaves the 12 of "projects/p/k".
    std::string resource = req.path.substr(4, req.path.size() - 4 - 8);
    calls_.push_back(fmt::format("kms {} {}", decrypt ? "decrypt" : "encrypt", resource));
    // Parsing with exceptions turned off yields a discarded value for malformed JSON. The
    // is_object() tests below turn that into empty fields, so it ends in a 400 rather than a
    // throw.
    auto in = platform::json::Json::parse(req.body, nullptr, false);
    // The lookup goes through contains() first because operator[] would add an entry for each
    // unknown token.
    std::string scope = token_scopes_.contains(bearer) ? token_scopes_[bearer] : "";
    // A blob is found whatever key it was sealed under, so the decrypt check also compares the
    // stored resource with the requested one. Encrypting needs no earlier registration: any
    // resource name works, as long as the plaintext decodes and is not empty.
    auto it = kms_.find(in.is_object() ? in.value("ciphertext", "") : "");
    auto plain = platform::core::Base64Decode(in.is_object() ? in.value("plaintext", "") : "");
    if (!issued_.contains(bearer) || (scope.find("auth/cloudkms") == std::string::npos &&
                                      scope.find("auth/cloud-platform") == std::string::npos)) {
      (void)w.Send(Json(401, {{"error", {{"code", 401}, {"status", "UNAUTHENTICATED"}}}}));
    } else if (decrypt ? it == kms_.end() || it->second.first != resource
                       : !plain.ok() || plain->empty()) {
      (void)w.Send(Json(400, {{"error",
                               {{"code", 400},
                                {"message", decrypt ? "Decryption failed" : "bad plaintext"},
                                {"status", "INVALID_ARGUMENT"}}}}));
    } else if (decrypt) {
      (void)w.Send(Json(200, {{"plaintext", platform::core::Base64Encode(it->second.second)},
                              {"usedPrimary", true}}));
    } else {
      (void)w.Send(Json(200, {{"name", resource + "/cryptoKeyVersions/1"},
                              {"ciphertext", Seal(resource, *plain)}}));
    }
  } else {
    (void)w.Send(Json(404, {{"error", {{"code", 404}, {"message", "unknown path"}}}}));
  }
}

}  // namespace test::cloud
