/*
 * Gets Microsoft Entra access tokens over HTTP and serves the two calls that spend them: the
 * registry token exchange and the AKS resource manager requests. A factory reads or checks its
 * settings and returns a credential that does not change afterwards. Each GetToken of a networked
 * credential builds one request, sends it and passes the answer to ParseToken, which works out the
 * token and its expiry. Certificates are parsed once, at creation, but a new assertion is signed
 * for each request. No token is cached here, so a caller who wants to reuse one must keep it.
 */
#include "pkg/auth/azure/implementation.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/cloud/rs256.h"
#include "platform/core/base64.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/http/proxy.h"
#include "platform/http/url.h"
#include "platform/json/json.h"

namespace pkg::auth::azure {
namespace {

using platform::core::Error;
using platform::core::ReadFile;
using platform::http::GetEnv;

// Ends in a slash because TokenURL appends the tenant directly; WithSlash gives other hosts the
// same form.
constexpr char kPublicAuthority[] = "https://login.microsoftonline.com/";
// Has no trailing slash, since Call's URL pattern puts one right after it.
constexpr char kARMEndpoint[] = "https://management.azure.com";
constexpr char kAKSAPIVersion[] = "2024-05-01";

// A variable that is set to an empty string counts as present, unlike in the checks that test
// GetEnv's answer with empty().
bool Present(const char* name) { return std::getenv(name) != nullptr; }

// Bounds how much of a response body can end up in an error message.
std::string Excerpt(const std::string& body) {
  return std::string(platform::core::TruncateUTF8(body, 512));
}

// expires_in / expires_on arrive as numbers or as numeric strings.
int64_t Number(const platform::json::Json& j, const char* key) {
  // The key must be checked first: operator[] on a const JSON object may not be used with a
  // missing key. Missing keys, other types and text that is not numeric all come out as 0, which
  // ParseToken treats as no value.
  if (!j.contains(key)) return 0;
  if (j[key].is_number()) return j[key].get<int64_t>();
  if (j[key].is_string()) return std::atoll(j[key].get<std::string>().c_str());
  return 0;
}

// Shared by client credentials and managed identity; `who` only labels the errors. Only status 200
// can give a token.
Result<AccessToken> ParseToken(const std::string& who, const platform::http::Response& resp) {
  // With exceptions turned off, a body that is not JSON gives a discarded value. It fails the
  // is_object() checks below, so a plain text or HTML answer ends in an error and not in a throw.
  auto j = platform::json::Json::parse(resp.body, nullptr, false);
  if (resp.status != 200) {
    std::string detail = Excerpt(resp.body);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
      // The OAuth error fields replace the raw excerpt when they are there. For example,
      // {"error":"invalid_client","error_description":"bad secret"} with status 401 ends in
      // "status code 401: invalid_client: bad secret".
      detail = j["error"].get<std::string>();
      if (j.contains("error_description") && j["error_description"].is_string()) {
        detail += ": " + j["error_description"].get<std::string>();
      }
    }
    return Error::Format("{} authentication failed: status code {}: {}", who, resp.status, detail);
  }
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string()) {
    return Error::Format("{} authentication failed: answer has no access_token", who);
  }
  AccessToken t;
  t.token = j["access_token"].get<std::string>();
  // An absolute expiry wins over a relative one. With expires_on "1700000000" that second is used
  // as it is; with only expires_in 3599 the token expires 3599 seconds from now. If neither is
  // usable the expiry is the current time, so the token counts as expired at once.
  if (int64_t on = Number(j, "expires_on"); on > 0) {
    t.expires_on = Time(std::chrono::seconds(on));
  } else {
    t.expires_on = platform::core::Now() + std::chrono::seconds(Number(j, "expires_in"));
  }
  return t;
}

// A client certificate and its key, for signed client assertions.
struct CertificateKey {
  std::string thumbprint;          // base64url SHA-1 of the DER certificate ("x5t")
  std::vector<std::string> chain;  // base64 DER certificates, the key's own first ("x5c")
  // Unencrypted PEM text of the private key, the form in which SignRS256 is given it.
  std::string key_pem;
};

std::string DERBase64(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to go back through
  // OPENSSL_free once it has been encoded. On failure there is no buffer and the result is an
  // empty string.
  int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  std::string out = platform::core::Base64Encode(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return out;
}

// The certificates and the private key of PEM text, or else of a PKCS#12
// file opened with `password`; the certificate of the key comes first.
Result<CertificateKey> ParseCertificate(const std::string& data, const std::string& password) {
  // Owns each certificate collected below; they are raw OpenSSL pointers, so every return after
  // this must have freed them and the key.
  std::vector<X509*> certs;
  EVP_PKEY* key = nullptr;
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  // The certificate loop has read the first BIO to its end, so the key needs a new one from the
  // start of the data. PEM readers skip blocks of other types, which is why the key may stand
  // before, between or after the certificates.
  bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Also resets the list and the key, so the PKCS#12 branch can start from an empty state and fill
  // both again without a double free.
  auto release = [&] {
    for (X509* c : certs) X509_free(c);
    certs.clear();
    EVP_PKEY_free(key);
    key = nullptr;
  };
  // Both parts are needed. PEM text with certificates but no readable key, or the reverse, drops
  // what was found, is tried as PKCS#12 and then fails with the message below.
  if (certs.empty() || key == nullptr) {
    // Not PEM: a PKCS#12 file.
    release();
    bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    PKCS12* p12 = d2i_PKCS12_bio(bio, nullptr);
    BIO_free(bio);
    X509* cert = nullptr;
    STACK_OF(X509)* extra = nullptr;
    // PKCS12_parse hands over ownership of the key, the matching certificate and the extra
    // certificates. The failure path frees whatever was filled in; the OpenSSL free functions
    // accept null for the rest.
    if (p12 == nullptr || PKCS12_parse(p12, password.c_str(), &key, &cert, &extra) != 1 ||
        cert == nullptr || key == nullptr) {
      PKCS12_free(p12);
      X509_free(cert);
      sk_X509_pop_free(extra, X509_free);
      EVP_PKEY_free(key);
      return Error::New("failed to parse the certificate: expected PEM or PKCS#12 with a key");
    }
    PKCS12_free(p12);
    certs.push_back(cert);
    while (extra != nullptr && sk_X509_num(extra) > 0) certs.push_back(sk_X509_shift(extra));
    // The loop has moved the certificates into `certs`, so only the emptied stack is freed here
    // and not its elements.
    sk_X509_free(extra);
  }
  // The key's own certificate leads the chain.
  auto own = std::find_if(certs.begin(), certs.end(),
                          [&](X509* c) { return X509_check_private_key(c, key) == 1; });
  // A key without its certificate is refused here, since the thumbprint would otherwise name a
  // certificate that cannot verify the signature.
  if (own == certs.end()) {
    release();
    return Error::New("failed to parse the certificate: no certificate matches the private key");
  }
  // Moves the one matching certificate to the front and keeps the order of the others: [A, B, K]
  // with K matching becomes [K, A, B]. The thumbprint and the chain below both rely on this
  // position.
  std::rotate(certs.begin(), own, own + 1);
  unsigned char der_hash[SHA_DIGEST_LENGTH];
  unsigned int n = 0;
  // Hashes the DER form of the leading certificate; SHA-1 gives 20 bytes, and `n` receives that
  // length.
  X509_digest(certs.front(), EVP_sha1(), der_hash, &n);
  CertificateKey out;
  out.thumbprint =
      platform::core::Base64RawURLEncode(std::string_view(reinterpret_cast<char*>(der_hash), n));
  for (X509* c : certs) out.chain.push_back(DERBase64(c));
  BIO* kb = BIO_new(BIO_s_mem());
  // No cipher and no password are passed, so the key is written unencrypted, even when it came
  // from a PKCS#12 file with a password.
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* pem = nullptr;
  // The pointer refers to memory inside the BIO, so the text has to be copied before BIO_free.
  long len = BIO_get_mem_data(kb, &pem);
  out.key_pem.assign(pem, static_cast<size_t>(len));
  BIO_free(kb);
  release();
  return out;
}

// Reads the file once; a certificate replaced on disk later is not noticed by a credential already
// built from it.
Result<CertificateKey> LoadCertificate(const std::string& path, const std::string& password) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  return ParseCertificate(*text, password);
}

// A client assertion signed with the certificate's key, for `audience`; with
// `send_chain` the header carries the certificate chain.
Result<std::string> CertificateAssertion(const CertificateKey& cert, const std::string& client,
                                         const std::string& audience, bool send_chain = false) {
  // JWT times are whole seconds since the Unix epoch, so the clock value is cut down to seconds.
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(platform::core::Now().time_since_epoch())
          .count();
  // A random ID makes each assertion distinct, even when two are made within the same second.
  unsigned char jti[16];
  RAND_bytes(jti, sizeof jti);
  // The thumbprint tells the token endpoint which registered certificate to verify the signature
  // with.
  platform::json::Json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"x5t", cert.thumbprint}};
  if (send_chain) header["x5c"] = cert.chain;
  // The client is both issuer and subject, because it vouches for itself. The assertion lasts ten
  // minutes: with now = 1000, nbf is 1000 and exp is 1600. That is enough because GetToken asks
  // for a new one for each request.
  std::string claims = platform::json::Json{
      {"aud", audience},
      {"exp", now + 600},
      {"iss", client},
      {"jti", platform::core::Base64RawURLEncode(
                  std::string_view(reinterpret_cast<char*>(jti), sizeof jti))},
      {"nbf", now},
      {"sub", client}}.dump();
  // The signature covers exactly this text, the encoded header and claims with the dot between
  // them. The same string must go into the result; dumping the JSON again could change the bytes
  // and break the signature.
  std::string input = platform::core::Base64RawURLEncode(header.dump()) + "." +
                      platform::core::Base64RawURLEncode(claims);
  auto sig = platform::cloud::SignRS256(cert.key_pem, input);
  if (!sig.ok()) return sig.error();
  return input + "." + platform::core::Base64RawURLEncode(*sig);
}

std::string WithSlash(std::string host) {
  if (!host.ends_with('/')) host += '/';
  return host;
}

// Reads the environment on each call, so a credential without a fixed authority follows a later
// change of AZURE_AUTHORITY_HOST.
std::string Authority() {
  std::string host = GetEnv("AZURE_AUTHORITY_HOST");
  return WithSlash(host.empty() ? kPublicAuthority : host);
}

std::string TokenURL(const std::string& authority, const std::string& tenant) {
  return fmt::format("{}{}/oauth2/v2.0/token", authority.empty() ? Authority() : authority,
                     platform::http::EscapePathSegment(tenant));
}

// An explicit authority host: the credential's secret or assertion goes
// there, so only over https.
Result<std::string> CheckedAuthority(const std::string& host) {
  // An empty host means the public cloud here and does not fall back to AZURE_AUTHORITY_HOST, so
  // explicit settings do not depend on the environment.
  if (host.empty()) return WithSlash(kPublicAuthority);
  if (!host.starts_with("https://")) {
    return Error::New("cannot use an authority host without https");
  }
  return WithSlash(host);
}

// Client credentials at the Entra token endpoint, with an assertion or a
// secret.
class ClientCredential : public TokenCredential {
 public:
  // An empty `authority` is AZURE_AUTHORITY_HOST or the public cloud's,
  // read at each request.
  ClientCredential(std::string who, std::string tenant, std::string client,
                   std::function<Result<std::string>(const Context&)> assertion, std::string secret,
                   platform::http::ClientOptions http, std::string authority = "")
      : who_(std::move(who)),
        tenant_(std::move(tenant)),
        client_(std::move(client)),
        assertion_(std::move(assertion)),
        secret_(std::move(secret)),
        http_(std::move(http)),
        authority_(std::move(authority)) {}

  // Sends a new request on every call and changes no member.
  Result<AccessToken> GetToken(const Context& ctx, const TokenRequest& req) const override {
    // OAuth takes several scopes as one value separated by spaces, so "a" and "b" are sent as "a
    // b".
    platform::http::QueryValues form = {{"client_id", client_},
                                        {"scope", platform::core::Join(req.scopes, " ")},
                                        {"grant_type", "client_credentials"}};
    // An assertion function takes the place of the secret; the two are never sent together. The
    // factories that pass a function pass an empty secret, and those that pass a secret pass
    // nullptr here.
    if (assertion_) {
      auto assertion = assertion_(ctx);
      if (!assertion.ok()) return Error::Wrapf(assertion.error(), "{}", who_);
      form.emplace_back("client_assertion_type",
                        "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
      form.emplace_back("client_assertion", *assertion);
    } else {
      form.emplace_back("client_secret", secret_);
    }
    platform::http::Request r;
    r.method = "POST";
    r.url = TokenURL(authority_, tenant_);
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = platform::http::EncodeQuery(form);
    platform::http::Client client(http_);
    auto resp = client.Do(ctx, r);
    if (!resp.ok()) return Error::Wrapf(resp.error(), "{} authentication failed", who_);
    return ParseToken(who_, *resp);
  }

 private:
  std::string who_, tenant_, client_;
  // Called once per GetToken, so it can return a fresh value each time; empty when the credential
  // uses a secret.
  std::function<Result<std::string>(const Context&)> assertion_;
  std::string secret_;
  platform::http::ClientOptions http_;
  std::string authority_;
};

// The managed identity of the machine or pod (IMDS), or of App Service.
class ManagedIdentityCredential : public TokenCredential {
 public:
  ManagedIdentityCredential(std::string client_id, platform::http::ClientOptions http)
      : client_id_(std::move(client_id)), http_(std::move(http)) {}

  // These endpoints take a single resource rather than a scope list, so only the first scope is
  // used.
  Result<AccessToken> GetToken(const Context& ctx, const TokenRequest& req) const override {
    std::string resource = req.scopes.empty() ? "" : req.scopes.front();
    if (resource.ends_with("/.default")) resource.resize(resource.size() - 9);
    platform::http::Request r;
    platform::http::QueryValues q = {{"resource", resource}};
    // A system-assigned identity has no ID to send, so the parameter is left out rather than sent
    // empty.
    if (!client_id_.empty()) q.emplace_back("client_id", client_id_);
    std::string endpoint = GetEnv("IDENTITY_ENDPOINT");
    // IDENTITY_ENDPOINT is set by the App Service host and wins over IMDS. The two differ in API
    // version and in the header they require, so each branch sets its own.
    if (!endpoint.empty()) {
      q.emplace_back("api-version", "2019-08-01");
      r.url = endpoint + "?" + platform::http::EncodeQuery(q);
      r.headers = {{"X-IDENTITY-HEADER", GetEnv("IDENTITY_HEADER")}};
    } else {
      std::string host = GetEnv("AZURE_POD_IDENTITY_AUTHORITY_HOST");
      // The link-local address at which the Azure instance metadata service answers. Trailing
      // slashes are cut below because the path already begins with one.
      if (host.empty()) host = "http://169.254.169.254";
      while (host.ends_with('/')) host.pop_back();
      q.emplace_back("api-version", "2018-02-01");
      r.url = host + "/metadata/identity/oauth2/token?" + platform::http::EncodeQuery(q);
      // IMDS rejects requests without this header.
      r.headers = {{"Metadata", "true"}};
    }
    // Works on a copy so that the member keeps its settings. Both proxy sources are switched off
    // because a link-local endpoint can only be reached from the machine itself; a proxy would ask
    // its own machine's metadata service, or none.
    platform::http::ClientOptions http = http_;
    http.proxy.clear();
    http.proxy_from_environment = false;
    platform::http::Client client(http);
    auto resp = client.Do(ctx, r);
    if (!resp.ok())
      return Error::Wrap(resp.error(), "ManagedIdentityCredential authentication failed");
    return ParseToken("ManagedIdentityCredential", *resp);
  }

 private:
  std::string client_id_;
  platform::http::ClientOptions http_;
};

// Ignores the scopes and the expiry: the same token is handed out even after expires_on. It suits
// short work with a token that was just fetched.
class StaticCredential : public TokenCredential {
 public:
  explicit StaticCredential(AccessToken t) : t_(std::move(t)) {}
  Result<AccessToken> GetToken(const Context&, const TokenRequest&) const override { return t_; }

 private:
  AccessToken t_;
};

class ResourceManagerClient : public AKSClient {
 public:
  ResourceManagerClient(std::string subscription, TokenCredentialPtr credential,
                        platform::http::ClientOptions http, URLRewriter rewrite)
      : subscription_(std::move(subscription)),
        credential_(std::move(credential)),
        http_(std::move(http)),
        rewrite_(std::move(rewrite)) {}

  // An answer that is not JSON or has no properties object is no error here; it leaves both flags
  // false, and the caller decides what that means. Only a failed call returns an error.
  Result<ManagedCluster> Get(const Context& ctx, const std::string& rg,
                             const std::string& name) const override {
    auto resp = Call(ctx, "GET", rg, name, "");
    if (!resp.ok()) return resp.error();
    auto j = platform::json::Json::parse(resp->body, nullptr, false);
    ManagedCluster out;
    if (j.is_object() && j.contains("properties") && j["properties"].is_object()) {
      out.has_properties = true;
      const auto& p = j["properties"];
      // A JSON null counts as no profile, since only an object passes.
      out.has_aad_profile = p.contains("aadProfile") && p["aadProfile"].is_object();
    }
    return out;
  }

  Result<std::vector<CredentialResult>> ListClusterUserCredentials(
      const Context& ctx, const std::string& rg, const std::string& name) const override {
    auto resp = Call(ctx, "POST", rg, name, "/listClusterUserCredential");
    if (!resp.ok()) return resp.error();
    auto j = platform::json::Json::parse(resp->body, nullptr, false);
    std::vector<CredentialResult> out;
    // No kubeconfigs array gives an empty list, not an error.
    if (!j.is_object() || !j.contains("kubeconfigs") || !j["kubeconfigs"].is_array()) return out;
    // An entry without a name or value is still added, with empty strings, so positions in the
    // result match those in the answer. One value that cannot be decoded fails the whole list.
    for (const auto& k : j["kubeconfigs"]) {
      CredentialResult r;
      if (k.contains("name") && k["name"].is_string()) r.name = k["name"].get<std::string>();
      if (k.contains("value") && k["value"].is_string()) {
        auto decoded = platform::core::Base64Decode(k["value"].get<std::string>());
        if (!decoded.ok()) return Error::Wrap(decoded.error(), "failed to decode kubeconfig");
        r.value = std::move(decoded.value());
      }
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  // The common path of both cluster operations: token, URL, request, then a status check. A
  // response that gets back to the caller has status 200.
  Result<platform::http::Response> Call(const Context& ctx, const std::string& method,
                                        const std::string& rg, const std::string& name,
                                        const std::string& suffix) const {
    // Names no scopes, so the credential must yield a resource manager token on its own.
    // NewRESTConfig meets this by passing a static credential.
    auto token = credential_->GetToken(ctx, {});
    if (!token.ok()) return token.error();
    platform::http::Request r;
    r.method = method;
    std::string url = fmt::format(
        "{}/subscriptions/{}/resourceGroups/{}/providers/Microsoft.ContainerService/"
        "managedClusters/{}{}?api-version={}",
        kARMEndpoint, platform::http::EscapePathSegment(subscription_),
        platform::http::EscapePathSegment(rg), platform::http::EscapePathSegment(name), suffix,
        kAKSAPIVersion);
    // The rewriter changes only where the request goes; the error text below still shows the URL
    // from before the rewrite.
    r.url = rewrite_ ? rewrite_(url) : url;
    r.headers = {{"Authorization", "Bearer " + token->token}};
    platform::http::Client client(http_);
    auto resp = client.Do(ctx, r);
    if (!resp.ok()) return resp.error();
    if (resp->status != 200) {
      // Starting values for an answer without the usual error object; each is replaced separately,
      // so a body with only a message still reports code "Unknown".
      std::string code = "Unknown", message = Excerpt(resp->body);
      auto j = platform::json::Json::parse(resp->body, nullptr, false);
      if (j.is_object() && j.contains("error") && j["error"].is_object()) {
        if (j["error"].contains("code") && j["error"]["code"].is_string()) {
          code = j["error"]["code"].get<std::string>();
        }
        if (j["error"].contains("message") && j["error"]["message"].is_string()) {
          message = j["error"]["message"].get<std::string>();
        }
      }
      return Error::Format("{} {}\nRESPONSE {}\nERROR CODE: {}\n{}", method,
                           platform::http::RedactURL(url), resp->status, code, message);
    }
    return resp;
  }

  std::string subscription_;
  TokenCredentialPtr credential_;
  platform::http::ClientOptions http_;
  URLRewriter rewrite_;
};

// Passes the rewriter to the registry exchange and the cluster client. Token requests of the
// credentials made here do not go through it.
class DefaultImplementation : public Implementation {
 public:
  explicit DefaultImplementation(URLRewriter rewrite) : rewrite_(std::move(rewrite)) {}

  Result<std::optional<std::string>> ExchangeAADAccessTokenForACRRefreshToken(
      const Context& ctx, const std::string& endpoint, const std::string& grant_type,
      const std::string& service, const std::string& access_token,
      const platform::http::ClientOptions& http) const override {
    platform::http::Request r;
    r.method = "POST";
    std::string url = endpoint + "/oauth2/exchange";
    r.url = rewrite_ ? rewrite_(url) : url;
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = platform::http::EncodeQuery(
        {{"grant_type", grant_type}, {"service", service}, {"access_token", access_token}});
    platform::http::Client client(http);
    auto resp = client.Do(ctx, r);
    if (!resp.ok()) return resp.error();
    if (resp->status != 200) {
      return Error::Format("POST {}\nRESPONSE {}\n{}", url, resp->status, Excerpt(resp->body));
    }
    auto j = platform::json::Json::parse(resp->body, nullptr, false);
    // A 200 answer without a string refresh_token is reported as nullopt, apart from transport and
    // status errors, so that the caller can word that case itself.
    if (!j.is_object() || !j.contains("refresh_token") || !j["refresh_token"].is_string()) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(j["refresh_token"].get<std::string>());
  }

  Result<TokenCredentialPtr> NewClientAssertionCredential(
      const std::string& tenant_id, const std::string& client_id,
      std::function<Result<std::string>(const Context&)> assertion,
      const platform::http::ClientOptions& http) const override {
    // `assertion` must be callable, because an empty function would select the secret branch with
    // an empty secret. No authority is given, so the host is looked up at each request.
    return TokenCredentialPtr(std::make_shared<ClientCredential>(
        "ClientAssertionCredential", tenant_id, client_id, std::move(assertion), "", http));
  }

  Result<TokenCredentialPtr> NewDefaultAzureCredential(
      const platform::http::ClientOptions& http) const override {
    return NewDefaultAzureCredentialWithoutShellOut(http);
  }

  // Chooses by configuration alone and requests no token, so the first complete source is final: a
  // wrong secret fails in GetToken and does not move on to the next source. A client secret is
  // preferred over a certificate path. A certificate that cannot be loaded does fall through to
  // workload identity and then to managed identity.
  Result<TokenCredentialPtr> NewDefaultAzureCredentialWithoutShellOut(
      const platform::http::ClientOptions& http) const override {
    std::vector<std::string> errors;
    // 1. A service principal from the environment (client secret).
    std::string tenant = GetEnv("AZURE_TENANT_ID");
    std::string client = GetEnv("AZURE_CLIENT_ID");
    std::string secret = GetEnv("AZURE_CLIENT_SECRET");
    if (tenant.empty()) {
      errors.push_back("EnvironmentCredential: missing environment variable AZURE_TENANT_ID");
    } else if (client.empty()) {
      errors.push_back("EnvironmentCredential: missing environment variable AZURE_CLIENT_ID");
    } else if (secret.empty() && !GetEnv("AZURE_CLIENT_CERTIFICATE_PATH").empty()) {
      auto cert = LoadCertificate(GetEnv("AZURE_CLIENT_CERTIFICATE_PATH"),
                                  GetEnv("AZURE_CLIENT_CERTIFICATE_PASSWORD"));
      if (cert.ok()) {
        // Computed once, now, with the authority that the environment names at this moment.
        std::string audience = TokenURL("", tenant);
        return TokenCredentialPtr(std::make_shared<ClientCredential>(
            "ClientCertificateCredential", tenant, client,
            [cert = *cert, client, audience](const Context&) {
              return CertificateAssertion(cert, client, audience);
            },
            "", http));
      }
      errors.push_back("EnvironmentCredential: " + cert.error().text());
    } else if (secret.empty()) {
      errors.push_back(
          "EnvironmentCredential: incomplete environment variable configuration. Only "
          "AZURE_TENANT_ID and AZURE_CLIENT_ID are set");
    } else {
      return TokenCredentialPtr(std::make_shared<ClientCredential>("EnvironmentCredential", tenant,
                                                                   client, nullptr, secret, http));
    }
    // 2. Workload identity: the projected token file, read on every use.
    if (Present("AZURE_CLIENT_ID") && Present("AZURE_FEDERATED_TOKEN_FILE") &&
        Present("AZURE_AUTHORITY_HOST") && Present("AZURE_TENANT_ID")) {
      std::string file = GetEnv("AZURE_FEDERATED_TOKEN_FILE");
      if (file.empty()) {
        errors.push_back(
            "Workload Identity: no token file specified. Check pod configuration "
            "or set TokenFilePath in the options");
      } else {
        return TokenCredentialPtr(std::make_shared<ClientCredential>(
            "WorkloadIdentityCredential", tenant, client,
            [file](const Context&) -> Result<std::string> {
              // Kubernetes replaces projected tokens before they expire, so text read once at
              // creation would go stale in a long-lived credential.
              auto text = ReadFile(file);
              if (!text.ok()) return text.error();
              // Removes surrounding white space, such as a final newline, which would otherwise
              // become part of the assertion.
              return std::string(platform::core::TrimSpace(*text));
            },
            "", http));
      }
    } else {
      errors.push_back(
          "Workload Identity: missing environment variables for workload identity. Check webhook "
          "and pod configuration");
    }
    // 3. Managed identity; creating it needs nothing, so the chain ends here.
    return TokenCredentialPtr(std::make_shared<ManagedIdentityCredential>(client, http));
  }

  Result<std::shared_ptr<const AKSClient>> NewManagedClustersClient(
      const std::string& subscription_id, TokenCredentialPtr credential,
      const platform::http::ClientOptions& http) const override {
    // Without this check the request path would contain an empty subscription segment.
    if (subscription_id.empty()) return Error::New("parameter subscriptionID cannot be empty");
    return std::shared_ptr<const AKSClient>(
        std::make_shared<ResourceManagerClient>(subscription_id, credential, http, rewrite_));
  }

 private:
  URLRewriter rewrite_;
};

}  // namespace

Result<TokenCredentialPtr> NewClientSecretCredential(const std::string& tenant,
                                                     const std::string& client,
                                                     const std::string& secret,
                                                     const std::string& authority_host,
                                                     const platform::http::ClientOptions& http) {
  // Runs before the credential exists, so a secret is never held for a host that was refused. The
  // checked value is never empty, which also keeps AZURE_AUTHORITY_HOST out of later requests.
  auto authority = CheckedAuthority(authority_host);
  if (!authority.ok()) return authority.error();
  return TokenCredentialPtr(std::make_shared<ClientCredential>(
      "ClientSecretCredential", tenant, client, nullptr, secret, http, *authority));
}

Result<TokenCredentialPtr> NewClientCertificateCredential(
    const std::string& tenant, const std::string& client, const std::string& certificate,
    const std::string& password, bool send_chain, const std::string& authority_host,
    const platform::http::ClientOptions& http) {
  auto authority = CheckedAuthority(authority_host);
  if (!authority.ok()) return authority.error();
  // Bad certificate data or a wrong password shows up here, at creation, rather than at the first
  // token request.
  auto cert = ParseCertificate(certificate, password);
  if (!cert.ok()) return cert.error();
  // Built with the same function and arguments as the request URL in GetToken, so the audience
  // claim equals the address the assertion is posted to.
  std::string audience = TokenURL(*authority, tenant);
  // The function keeps its own copy of the key and chain, so it does not depend on the lifetime of
  // the arguments.
  return TokenCredentialPtr(std::make_shared<ClientCredential>(
      "ClientCertificateCredential", tenant, client,
      [cert = *cert, client, audience, send_chain](const Context&) {
        return CertificateAssertion(cert, client, audience, send_chain);
      },
      "", http, *authority));
}

TokenCredentialPtr NewManagedIdentityCredential(const std::string& client_id,
                                                const platform::http::ClientOptions& http) {
  return std::make_shared<ManagedIdentityCredential>(client_id, http);
}

TokenCredentialPtr NewStaticTokenCredential(AccessToken token) {
  return std::make_shared<StaticCredential>(std::move(token));
}

std::shared_ptr<const Implementation> NewDefaultImplementation(URLRewriter rewrite) {
  return std::make_shared<DefaultImplementation>(std::move(rewrite));
}

}  // namespace pkg::auth::azure
