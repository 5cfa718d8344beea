/*
 * Answers Azure token, container registry, Key Vault and resource manager requests from in-memory
 * tables, on one loopback TLS server. A test first registers clients, clusters and vault keys,
 * then points the code under test at url(). Handle picks a branch by method and path, notes the
 * call, checks the credentials and replies. The two token branches record what they hand out in
 * issued_, and the registry, vault and cluster branches look their caller's token up there, so a
 * token request has to come first. Setters, calls() and Handle share mu_, so requests are served
 * one at a time.
 */
#include "test/cloud/azure_standin.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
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

// Builds a token with a readable exp claim and a fixed text as its signature part. A client can
// read the expiry from it, but a signature check would fail.
std::string JWT(int64_t exp) {
  return platform::core::Base64RawURLEncode(R"({"alg":"RS256"})") + "." +
         platform::core::Base64RawURLEncode(fmt::format(R"({{"exp":{}}})", exp)) + ".c2ln";
}

// Returns the certificate's DER bytes, or with `sha1` the 20-byte SHA-1 digest of that DER, which
// is what an x5t header carries. PEM text that does not parse gives an empty string.
std::string CertificateDER(const std::string& cert_pem, bool sha1) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "";
  std::string out;
  if (sha1) {
    unsigned char digest[20];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha1(), digest, &n);
    out.assign(reinterpret_cast<char*>(digest), n);
  } else {
    unsigned char* der = nullptr;
    // With a null `der`, i2d_X509 allocates the buffer itself and returns its length, or a
    // negative value on failure. The buffer belongs to this function, hence the OPENSSL_free after
    // the copy.
    int n = i2d_X509(cert, &der);
    if (n > 0) out.assign(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
  }
  X509_free(cert);
  return out;
}

// Checks a certificate-signed client assertion: thumbprint, RS256
// signature, audience, issuer and subject, and a sent chain's first
// certificate. `chained` tells whether a chain came along.
bool VerifyCertificateAssertion(const std::string& assertion, const std::string& cert_pem,
                                const std::string& audience, const std::string& client,
                                bool& chained) {
  platform::json::Json h, claims;
  if (!VerifyRS256JWT(assertion, cert_pem, h, claims)) return false;
  // The two header fields use different encodings: x5t is base64url without padding over the
  // digest, while x5c entries are standard base64 over the whole DER. Mixing them up would reject
  // good assertions.
  std::string x5t = platform::core::Base64RawURLEncode(CertificateDER(cert_pem, true));
  // Set before the chain itself is checked, so the caller learns that a chain was sent even when
  // its first certificate is the wrong one. If the signature check above fails, `chained` keeps
  // the caller's value.
  chained = h.contains("x5c");
  if (chained && !(h["x5c"].is_array() && !h["x5c"].empty() && h["x5c"][0].is_string() &&
                   h["x5c"][0].get<std::string>() ==
                       platform::core::Base64Encode(CertificateDER(cert_pem, false)))) {
    return false;
  }
  // Issuer and subject must both be the client id, since the client vouches for itself. A missing
  // claim reads as an empty string and so fails against a non-empty expected value.
  return h.value("x5t", "") == x5t && claims.value("aud", "") == audience &&
         claims.value("iss", "") == client && claims.value("sub", "") == client;
}

// Runs RSA-OAEP with SHA-256 for both the label hash and MGF1, in either direction. Any failure
// gives an empty string, which callers cannot tell from an empty plaintext. Encryption takes at
// most the modulus size less 66 bytes: a 2048-bit key has 256 bytes, so up to 190 bytes of input
// fit.
std::string OAEP(const std::string& key_pem, const std::string& in, bool encrypt) {
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::string out;
  size_t n = 0;
  auto data = reinterpret_cast<const unsigned char*>(in.data());
  // The chain stops at the first step that fails. The last step passes a null output, which only
  // asks OpenSSL for an upper bound on the result size in `n`.
  bool ok = ctx != nullptr &&
            (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
            (encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &n, data, in.size())
                     : EVP_PKEY_decrypt(ctx, nullptr, &n, data, in.size())) == 1;
  if (ok) {
    out.resize(n);
    auto dst = reinterpret_cast<unsigned char*>(out.data());
    ok = (encrypt ? EVP_PKEY_encrypt(ctx, dst, &n, data, in.size())
                  : EVP_PKEY_decrypt(ctx, dst, &n, data, in.size())) == 1;
    // The second call overwrites `n` with the real length. When decrypting, that is usually
    // shorter than the bound, so without this resize the plaintext would end in stray zero bytes.
    out.resize(ok ? n : 0);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? out : "";
}

}  // namespace

// Returns null if the certificate cannot be issued or the server does not start.
std::unique_ptr<AzureStandIn> AzureStandIn::Start(const platform::http::testing::TestCA& ca) {
  auto cert =
      ca.Issue({.common_name = "azure-standin", .dns_names = {"localhost"}, .ips = {"127.0.0.1"}});
  if (!cert.ok()) return nullptr;
  std::unique_ptr<AzureStandIn> s(new AzureStandIn());
  // Keeps a copy of the CA, because KeyVaultEncrypt issues keys from it long after this call has
  // returned.
  s->ca_ = ca;
  // The handler captures the raw pointer. It stays valid when the unique_ptr is returned, because
  // moving that does not move the object it owns.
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
  // Stopped in the destructor body because the tables Handle uses are declared after server_ and
  // would otherwise be destroyed before it. server_ is still null when Start gives up after
  // creating the object.
  if (server_) server_->Stop();
}

// Takes no lock, because Handle calls it while holding mu_ and std::mutex is not recursive.
// Locking here would deadlock.
std::string AzureStandIn::url() const {
  return fmt::format("https://127.0.0.1:{}", server_->port());
}

void AzureStandIn::AllowClient(const std::string& tenant, const std::string& client,
                               const std::string& assertion_or_secret) {
  std::lock_guard lock(mu_);
  // One value per tenant and client: a second call replaces the first. Handle compares it with
  // whichever proof the request carries, so the same entry serves for an assertion or a secret.
  clients_[tenant + "/" + client] = assertion_or_secret;
}

void AzureStandIn::AllowCertificateClient(const std::string& tenant, const std::string& client,
                                          const std::string& cert_pem) {
  std::lock_guard lock(mu_);
  cert_clients_[tenant + "/" + client] = cert_pem;
}

std::string AzureStandIn::KeyVaultEncrypt(const std::string& name, const std::string& version,
                                          const std::string& plain) {
  std::lock_guard lock(mu_);
  // The reference points into the map, so assigning to `key` below stores the new key for later
  // calls and for Handle. If issuing fails the entry stays empty, the result is an empty string,
  // and the next call tries again.
  std::string& key = vault_keys_[name + "/" + version];
  if (key.empty()) {
    auto pair = ca_->Issue({.common_name = "key-vault", .rsa = true});
    if (pair.ok()) key = pair->key_pem;
  }
  return platform::core::Base64RawURLEncode(OAEP(key, plain, true));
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

// Holds mu_ for the whole request, so the tables can be read and changed without further locking.
// Nothing called from here may lock mu_ again.
void AzureStandIn::Handle(srv::Request& req, srv::ResponseWriter& w) {
  std::lock_guard lock(mu_);
  auto form = srv::ParseQuery(req.body);
  auto query = srv::ParseQuery(req.query);
  std::string bearer(req.Header("Authorization"));
  // Another scheme or a missing header leaves `bearer` empty, which matches no entry in issued_,
  // since each issued token starts with a prefix such as "entra-".
  bearer = bearer.starts_with("Bearer ") ? bearer.substr(7) : "";
  if (req.method == "POST" && req.path.ends_with("/oauth2/v2.0/token")) {
    // Takes the first path segment. For "/t1/oauth2/v2.0/token" the second slash is at index 3, so
    // substr(1, 2) gives "t1".
    std::string tenant = req.path.substr(1, req.path.find('/', 1) - 1);
    std::string client = Param(form, "client_id");
    // Recorded before any check, so calls() lists refused requests too.
    calls_.push_back(fmt::format("token {} {} {}", tenant, client, Param(form, "scope")));
    std::string proof = Param(form, "client_assertion");
    // The assertion wins when both are sent; the secret is used only when there is no assertion.
    if (proof.empty()) proof = Param(form, "client_secret");
    auto it = clients_.find(tenant + "/" + client);
    auto cert = cert_clients_.find(tenant + "/" + client);
    bool chained = false;
    // Either registration is enough: an exact match of the proof, or an assertion signed by the
    // registered certificate. The expected audience is the full URL of this very endpoint, tenant
    // included.
    bool accepted = (it != clients_.end() && it->second == proof) ||
                    (cert != cert_clients_.end() &&
                     VerifyCertificateAssertion(Param(form, "client_assertion"), cert->second,
                                                url() + req.path, client, chained));
    // Extends the entry pushed above. This works because mu_ is held throughout, so no other
    // request can have added one in between.
    if (chained) calls_.back() += " x5c";
    if (!accepted || Param(form, "grant_type") != "client_credentials") {
      (void)w.Send(Json(401, {{"error", "invalid_client"},
                              {"error_description", "AADSTS700016: Application not found"}}));
      return;
    }
    // counter_ is shared by both kinds of access token, so the numbers never repeat: "entra-1" may
    // be followed by "mi-2".
    std::string token = fmt::format("entra-{}", ++counter_);
    issued_[token] = Param(form, "scope");
    (void)w.Send(
        Json(200, {{"token_type", "Bearer"}, {"expires_in", 3599}, {"access_token", token}}));
  } else if (req.method == "GET" && req.path == "/metadata/identity/oauth2/token") {
    calls_.push_back("mi " + Param(query, "resource"));
    // The metadata service demands this header with the exact value "true"; the call has already
    // been recorded by then.
    if (req.Header("Metadata") != "true") {
      (void)w.Send(Json(400, {{"error", "invalid_request"}}));
      return;
    }
    std::string token = fmt::format("mi-{}", ++counter_);
    // Stored in the form of an Entra scope, so that the Key Vault branch can compare one string
    // for both kinds of token. A resource sent with a trailing slash would give "//.default" and
    // not match there.
    issued_[token] = Param(query, "resource") + "/.default";
    int64_t on = std::chrono::duration_cast<std::chrono::seconds>(
                     (platform::core::Now() + std::chrono::hours(1)).time_since_epoch())
                     .count();
    (void)w.Send(Json(200, {{"access_token", token},
                            {"expires_in", "3599"},
                            {"expires_on", std::to_string(on)},
                            {"token_type", "Bearer"}}));
  } else if (req.method == "POST" && req.path == "/oauth2/exchange") {
    calls_.push_back("acr " + Param(form, "service"));
    // Accepts a token issued for any scope; only its presence in issued_ counts.
    if (!issued_.contains(Param(form, "access_token")) ||
        Param(form, "grant_type") != "access_token") {
      (void)w.Send(Json(401, {{"errors", {{{"code", "UNAUTHORIZED"}}}}}));
      return;
    }
    int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                      (platform::core::Now() + std::chrono::hours(3)).time_since_epoch())
                      .count();
    (void)w.Send(Json(200, {{"refresh_token", JWT(exp)}}));
  } else if (req.method == "POST" && req.path.starts_with("/keys/") &&
             (req.path.ends_with("/decrypt") || req.path.ends_with("/encrypt"))) {
    // Key Vault: /keys/{name}/{version}/{operation}, with a token for Key
    // Vault.
    const bool decrypt = req.path.ends_with("/decrypt");
    // Cuts the 6 characters of "/keys/" and the 8 of "/decrypt" or "/encrypt", which are equally
    // long. "/keys/k/1/decrypt" has 17 characters, so 3 remain: "k/1", the form used as key in
    // vault_keys_.
    std::string key = req.path.substr(6, req.path.size() - 6 - 8);
    calls_.push_back(fmt::format("keyvault {} {}", decrypt ? "decrypt" : "encrypt", key));
    auto in = platform::json::Json::parse(req.body, nullptr, false);
    // Looks the key up without creating it: even an encrypt request gets a 404 until
    // KeyVaultEncrypt has made that name and version.
    auto it = vault_keys_.find(key);
    auto issued = issued_.find(bearer);
    // The scope must match exactly, so a token issued for another service is refused. This comes
    // first, so a caller without a fitting token gets 401 whatever else is wrong.
    if (issued == issued_.end() || issued->second != "https://vault.azure.net/.default") {
      (void)w.Send(Json(401, {{"error", {{"code", "Unauthorized"}, {"message", "no token"}}}}));
    } else if (Param(query, "api-version").empty()) {
      (void)w.Send(Json(400, {{"error", {{"code", "MissingApiVersionParameter"}}}}));
    } else if (it == vault_keys_.end()) {
      (void)w.Send(Json(404, {{"error", {{"code", "KeyNotFound"}, {"message", key}}}}));
    } else {
      auto value = platform::core::Base64Decode(in.is_object() ? in.value("value", "") : "");
      std::string out = value.ok() && in.value("alg", "") == "RSA-OAEP-256"
                            ? OAEP(it->second, *value, !decrypt)
                            : "";
      // Covers undecodable input, another algorithm and a failed RSA operation alike. A ciphertext
      // of an empty plaintext ends here too.
      if (out.empty()) {
        (void)w.Send(Json(400, {{"error", {{"code", "BadParameter"}, {"message", "bad data"}}}}));
      } else {
        (void)w.Send(Json(200, {{"kid", url() + "/keys/" + key},
                                {"value", platform::core::Base64RawURLEncode(out)}}));
      }
    }
  } else if (req.path.starts_with("/subscriptions/")) {
    calls_.push_back(fmt::format("arm {} {}", req.method, req.path));
    if (!issued_.contains(bearer)) {
      (void)w.Send(Json(
          401, {{"error", {{"code", "InvalidAuthenticationToken"}, {"message", "bad token"}}}}));
      return;
    }
    bool list = req.path.ends_with("/listClusterUserCredential");
    // Drops the action segment, so that the last segment is the cluster name in both cases: a path
    // ending in "/c1/listClusterUserCredential" and one ending in "/c1" both give "c1".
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
      // The profile is left out entirely, rather than set to false, when the cluster was
      // registered without Entra.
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
