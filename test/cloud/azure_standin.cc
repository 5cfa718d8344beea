#include "test/cloud/azure_standin.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/cloud/jwt.h"
#include "platform/core/base64.h"
#include "platform/core/duration.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "test/cloud/standin_util.h"

namespace test::cloud {
namespace {

namespace srv = platform::http::server;

std::string JWT(int64_t exp) {
  return platform::core::Base64RawURLEncode(R"({"alg":"RS256"})") + "." +
         platform::core::Base64RawURLEncode(fmt::format(R"({{"exp":{}}})", exp)) + ".c2ln";
}

// Checks a certificate-signed client assertion: thumbprint, RS256
// signature, audience, issuer and subject.
bool VerifyCertificateAssertion(const std::string& assertion, const std::string& cert_pem,
                                const std::string& audience, const std::string& client) {
  auto parts = platform::core::Split(assertion, ".");
  if (parts.size() != 3) return false;
  auto header = platform::core::Base64Decode(parts[0]);
  auto sig = platform::core::Base64Decode(parts[2]);
  auto claims = platform::cloud::ParseJWTClaims(assertion);
  if (!header.ok() || !sig.ok() || !claims.ok()) return false;
  auto h = platform::json::Json::parse(*header, nullptr, false);
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return false;
  unsigned char digest[20];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha1(), digest, &n);
  std::string x5t =
      platform::core::Base64RawURLEncode(std::string_view(reinterpret_cast<char*>(digest), n));
  EVP_PKEY* key = X509_get_pubkey(cert);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string input = parts[0] + "." + parts[1];
  bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  X509_free(cert);
  return ok && h.is_object() && h.value("alg", "") == "RS256" && h.value("x5t", "") == x5t &&
         claims->value("aud", "") == audience && claims->value("iss", "") == client &&
         claims->value("sub", "") == client;
}

}  // namespace

std::unique_ptr<AzureStandIn> AzureStandIn::Start(const platform::http::testing::TestCA& ca) {
  auto cert =
      ca.Issue({.common_name = "azure-standin", .dns_names = {"localhost"}, .ips = {"127.0.0.1"}});
  if (!cert.ok()) return nullptr;
  std::unique_ptr<AzureStandIn> s(new AzureStandIn());
  AzureStandIn* self = s.get();
  srv::Options opts;
  opts.tls = srv::TLSOptions{cert->cert_pem, cert->key_pem, ""};
  auto server = srv::Server::Start(
      opts, [self](srv::Request& r, srv::ResponseWriter& w) { self->Handle(r, w); });
  if (!server.ok()) return nullptr;
  s->server_ = std::move(server.value());
  return s;
}

AzureStandIn::~AzureStandIn() {
  if (server_) server_->Stop();
}

std::string AzureStandIn::url() const {
  return fmt::format("https://127.0.0.1:{}", server_->port());
}

void AzureStandIn::AllowClient(const std::string& tenant, const std::string& client,
                               const std::string& assertion_or_secret) {
  std::lock_guard lock(mu_);
  clients_[tenant + "/" + client] = assertion_or_secret;
}

void AzureStandIn::AllowCertificateClient(const std::string& tenant, const std::string& client,
                                          const std::string& cert_pem) {
  std::lock_guard lock(mu_);
  cert_clients_[tenant + "/" + client] = cert_pem;
}

void AzureStandIn::SetCluster(const std::string& name, bool entra,
                              std::vector<std::string> kubeconfigs) {
  std::lock_guard lock(mu_);
  clusters_[name] = {entra, std::move(kubeconfigs)};
}

std::vector<std::string> AzureStandIn::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void AzureStandIn::Handle(srv::Request& req, srv::ResponseWriter& w) {
  std::lock_guard lock(mu_);
  auto form = srv::ParseQuery(req.body);
  auto query = srv::ParseQuery(req.query);
  std::string bearer(req.Header("Authorization"));
  bearer = bearer.starts_with("Bearer ") ? bearer.substr(7) : "";
  if (req.method == "POST" && req.path.ends_with("/oauth2/v2.0/token")) {
    std::string tenant = req.path.substr(1, req.path.find('/', 1) - 1);
    std::string client = Param(form, "client_id");
    calls_.push_back(fmt::format("token {} {} {}", tenant, client, Param(form, "scope")));
    std::string proof = Param(form, "client_assertion");
    if (proof.empty()) proof = Param(form, "client_secret");
    auto it = clients_.find(tenant + "/" + client);
    auto cert = cert_clients_.find(tenant + "/" + client);
    bool accepted = (it != clients_.end() && it->second == proof) ||
                    (cert != cert_clients_.end() &&
                     VerifyCertificateAssertion(Param(form, "client_assertion"), cert->second,
                                                url() + req.path, client));
    if (!accepted || Param(form, "grant_type") != "client_credentials") {
      (void)w.Send(Json(401, {{"error", "invalid_client"},
                              {"error_description", "AADSTS700016: Application not found"}}));
      return;
    }
    std::string token = fmt::format("entra-{}", ++counter_);
    issued_[token] = true;
    (void)w.Send(
        Json(200, {{"token_type", "Bearer"}, {"expires_in", 3599}, {"access_token", token}}));
  } else if (req.method == "GET" && req.path == "/metadata/identity/oauth2/token") {
    calls_.push_back("mi " + Param(query, "resource"));
    if (req.Header("Metadata") != "true") {
      (void)w.Send(Json(400, {{"error", "invalid_request"}}));
      return;
    }
    std::string token = fmt::format("mi-{}", ++counter_);
    issued_[token] = true;
    int64_t on = std::chrono::duration_cast<std::chrono::seconds>(
                     (platform::core::Now() + std::chrono::hours(1)).time_since_epoch())
                     .count();
    (void)w.Send(Json(200, {{"access_token", token},
                            {"expires_in", "3599"},
                            {"expires_on", std::to_string(on)},
                            {"token_type", "Bearer"}}));
  } else if (req.method == "POST" && req.path == "/oauth2/exchange") {
    calls_.push_back("acr " + Param(form, "service"));
    if (!issued_.contains(Param(form, "access_token")) ||
        Param(form, "grant_type") != "access_token") {
      (void)w.Send(Json(401, {{"errors", {{{"code", "UNAUTHORIZED"}}}}}));
      return;
    }
    int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                      (platform::core::Now() + std::chrono::hours(3)).time_since_epoch())
                      .count();
    (void)w.Send(Json(200, {{"refresh_token", JWT(exp)}}));
  } else if (req.path.starts_with("/subscriptions/")) {
    calls_.push_back(fmt::format("arm {} {}", req.method, req.path));
    if (!issued_.contains(bearer)) {
      (void)w.Send(Json(
          401, {{"error", {{"code", "InvalidAuthenticationToken"}, {"message", "bad token"}}}}));
      return;
    }
    bool list = req.path.ends_with("/listClusterUserCredential");
    std::string path = list ? req.path.substr(0, req.path.rfind('/')) : req.path;
    std::string name = path.substr(path.rfind('/') + 1);
    auto it = clusters_.find(name);
    if (it == clusters_.end()) {
      (void)w.Send(
          Json(404, {{"error", {{"code", "ResourceNotFound"}, {"message", "not found"}}}}));
      return;
    }
    if (!list) {
      platform::json::Json props = {{"fqdn", name + ".hcp.example"}};
      if (it->second.first) props["aadProfile"] = {{"managed", true}};
      (void)w.Send(Json(200, {{"name", name}, {"properties", props}}));
      return;
    }
    platform::json::Json kubeconfigs = platform::json::Json::array();
    for (const auto& k : it->second.second) {
      kubeconfigs.push_back({{"name", "clusterUser"}, {"value", platform::core::Base64Encode(k)}});
    }
    (void)w.Send(Json(200, {{"kubeconfigs", kubeconfigs}}));
  } else {
    (void)w.Send(Json(404, {{"error", "unknown path"}}));
  }
}

}  // namespace test::cloud
