/*
 * Runs a small HTTP token service that lets docker-registry's token authentication be tested end
 * to end. Start obtains a signing key from the test CA and launches the server, whose handler
 * passes each request to Issue. Issue checks the path and the Basic credentials, then signs a
 * token for the requested scope. RegistryAuthConfig produces the matching registry settings, and
 * needs the running server because the realm contains its port.
 */
#include "platform/oci/testing/token_issuer.h"

#include "platform/cloud/rs256.h"
#include "platform/core/base64.h"
#include "platform/core/duration.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace platform::oci::testing {

namespace {

using Json = platform::json::Json;

// The base64 DER of a PEM certificate: its body without armour and breaks.
std::string CertificateDERBase64(const std::string& pem) {
  // The x5c header wants the certificate as one unbroken base64 string, so the BEGIN and END lines
  // are skipped and the rest joined.
  std::string out;
  for (const std::string& line : core::Split(pem, "\n")) {
    if (line.empty() || line.starts_with("-----")) continue;
    out += line;
  }
  return out;
}

// "repository:team/app:pull,push" as a claim's access entry.
Json AccessFor(const std::string& scope) {
  // The example above splits into type "repository", name "team/app" and actions ["pull", "push"].
  // A scope without exactly three parts, such as an empty one, grants nothing but still gets a
  // token.
  auto parts = core::Split(scope, ":");
  if (parts.size() != 3) return Json::array();
  return Json::array(
      {{{"type", parts[0]}, {"name", parts[1]}, {"actions", core::Split(parts[2], ",")}}});
}

}  // namespace

core::Result<std::unique_ptr<TokenIssuer>> TokenIssuer::Start(const http::testing::TestCA& ca,
                                                              std::string user,
                                                              std::string password) {
  auto signer = ca.Issue({.common_name = "token-issuer", .rsa = true});
  if (!signer) return signer.error();
  std::unique_ptr<TokenIssuer> issuer(new TokenIssuer());
  issuer->user_ = std::move(user);
  issuer->password_ = std::move(password);
  issuer->signer_ = *signer;
  // The handler keeps a raw pointer to the heap object, which stays valid when the unique_ptr is
  // moved to the caller. The credentials and key are set before the server starts because a
  // request may arrive at once.
  TokenIssuer* self = issuer.get();
  auto server = http::server::Server::Start(
      {}, [self](http::server::Request& req, http::server::ResponseWriter& w) {
        (void)w.Send(self->Issue(req));
      });
  if (!server) return server.error();
  issuer->server_ = std::move(*server);
  return issuer;
}

std::string TokenIssuer::realm() const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + "/token";
}

std::string TokenIssuer::RegistryAuthConfig(const std::string& root_cert_path) const {
  return "auth:\n  token:\n    realm: " + realm() + "\n    service: " + kService +
         "\n    issuer: " + kIssuer + "\n    rootcertbundle: " + root_cert_path + "\n";
}

http::server::Response TokenIssuer::Issue(const http::server::Request& req) {
  if (req.path != "/token") return {404, {}, "not found"};
  // The whole header value is compared, so the scheme's spelling and the base64 text must match
  // exactly.
  if (req.Header("Authorization") != "Basic " + core::Base64Encode(user_ + ":" + password_)) {
    return {401, {}, R"({"errors":[{"code":"UNAUTHORIZED","message":"bad credentials"}]})"};
  }
  std::string scope;
  std::string service;
  // If a parameter is repeated, its last value wins, so a token covers a single scope.
  for (const auto& [k, v] : http::server::ParseQuery(req.query)) {
    if (k == "scope") scope = v;
    if (k == "service") service = v;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Json header = {{"typ", "JWT"},
                 {"alg", "RS256"},
                 {"x5c", Json::array({CertificateDERBase64(signer_.cert_pem)})}};
  // Times are in whole seconds: with now = 1000 the token is valid from 990 to 1300, the 10 s
  // allowing for small clock differences. The audience echoes the requested service, which has to
  // equal kService for the registry to accept it.
  Json claims = {{"iss", kIssuer},
                 {"sub", user_},
                 {"aud", service},
                 {"exp", now + 300},
                 {"nbf", now - 10},
                 {"iat", now},
                 {"jti", std::to_string(++serial_)},
                 {"access", AccessFor(scope)}};
  // The signature covers this exact text, so the token below reuses the string and does not
  // serialize the JSON again.
  std::string signing_input =
      core::Base64RawURLEncode(header.dump()) + "." + core::Base64RawURLEncode(claims.dump());
  auto signature = cloud::SignRS256(signer_.key_pem, signing_input);
  if (!signature) return {500, {}, signature.error().text()};
  std::string token = signing_input + "." + core::Base64RawURLEncode(*signature);
  // Counted only after signing succeeded; a request without a scope, such as a plain login, leaves
  // the count alone.
  if (!scope.empty()) ++scoped_tokens_;
  Json body = {{"token", token}, {"expires_in", 300}};
  return {200, {{"Content-Type", "application/json"}}, body.dump()};
}

}  // namespace platform::oci::testing
