/*
 * Talks to a registry in layers. A public call goes through OnEndpoint, which has Resolve pick the
 * scheme and then runs the matching "At" method; that method sends its requests through Send. Send
 * attaches whatever authorization is already known, and on a 401 asks Authorization for an answer
 * to the challenge, which may call FetchToken, before trying once more. Tokens, Basic headers and
 * the fetch counter are shared between threads under mu_, which is not held during network calls.
 * The scheme found for a local registry lives in the process-wide EndpointCache instead.
 */
#include "platform/oci/client.h"

#include <arpa/inet.h>

#include "platform/core/base64.h"
#include "platform/digest/digest.h"
#include "platform/http/url.h"
#include "platform/json/json.h"
#include "platform/oci/challenge.h"
#include "platform/oci/endpoint_cache.h"

namespace platform::oci {

using core::Context;
using core::Error;
using core::Result;

namespace {

// The registry is a bare "host:port", so a scheme is put in front to make it parse as a URL. When
// parsing fails, the text itself is used as the host.
std::string HostOf(std::string_view registry) {
  auto url = http::ParseURL("https://" + std::string(registry));
  return url ? url->Hostname() : std::string(registry);
}

// "GET https://...: unexpected status 404: NAME_UNKNOWN: repository name not
// known to registry", with the registry's own error when it sent one.
Error StatusError(const http::Request& req, const http::Response& resp) {
  std::string detail;
  auto doc = json::Parse(resp.body);
  if (doc.ok() && doc->is_object() && doc->contains("errors") && (*doc)["errors"].is_array()) {
    for (const auto& e : (*doc)["errors"]) {
      if (!detail.empty()) detail += "; ";
      detail += e.value("code", "") + ": " + e.value("message", "");
    }
  } else {
    // Bodies that are not a registry error document, such as a proxy's HTML page, are cut to 256
    // bytes to keep the message short.
    detail = resp.body.substr(0, 256);
  }
  std::string text =
      fmt::format("{} {}: unexpected status {}", req.method, http::RedactURL(req.url), resp.status);
  if (!detail.empty()) text += ": " + detail;
  // The kind matters beyond the message: WrongScheme reads kBadRequest as a possible sign of plain
  // HTTP sent to a TLS port.
  core::ErrorKind kind = resp.status == 400   ? core::ErrorKind::kBadRequest
                         : resp.status == 401 ? core::ErrorKind::kUnauthorized
                         : resp.status == 403 ? core::ErrorKind::kForbidden
                         : resp.status == 404 ? core::ErrorKind::kNotFound
                                              : core::ErrorKind::kUnknown;
  return Error::New(text, kind);
}

// The probe only needs to learn whether a registry completes a TLS handshake:
// it skips the certificate check (and with it the loading of the system's
// trusted roots, tens of milliseconds) and sends no credentials; the calls
// that follow verify as usual. It keeps the client certificate, without which
// a registry that requires one refuses the handshake.
http::ClientOptions ProbeTransport(http::ClientOptions transport) {
  transport.tls.insecure = true;
  transport.tls.ca_pem.clear();
  transport.tls.ca_dir.clear();
  return transport;
}

// True when a call failed the way it does on the wrong scheme: a TLS
// handshake with a plain-HTTP registry, or plain HTTP sent to a TLS port
// (which servers answer with 400).
bool WrongScheme(const Error& error) {
  auto* failure = error.Find<http::TransportFailure>();
  // A transport failure is judged by its reason alone, so a timeout or a refused connection does
  // not cause a new probe.
  if (failure != nullptr) return failure->reason == http::TransportFailure::Reason::kTLS;
  return error.Is(core::ErrorKind::kBadRequest);
}

std::string BasicHeader(const Credentials& c) {
  return "Basic " + core::Base64Encode(c.username + ":" + c.password);
}

}  // namespace

bool IsLoopbackRegistry(std::string_view registry) {
  std::string host = HostOf(registry);
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool IsLocalRegistry(std::string_view registry) {
  if (IsLoopbackRegistry(registry)) return true;
  std::string host = HostOf(registry);
  if (host.ends_with(".local")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
  }
  in6_addr v6{};
  // Unique local addresses, fc00::/7. The mask clears the lowest bit of the first byte, so both fc
  // and fd match.
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && (v6.s6_addr[0] & 0xfe) == 0xfc;
}

// Both transports are built from options_, which therefore has to stay declared before them in the
// class: members are initialized in declaration order.
Client::Client(ClientOptions options)
    : options_(std::move(options)),
      http_(options_.transport),
      probe_(ProbeTransport(options_.transport)) {}

int Client::token_fetches() const {
  std::lock_guard lock(mu_);
  return token_fetches_;
}

Credentials Client::CredentialsFor(const Repository& repository) const {
  // Fixed credentials replace the keychain entirely; it is not consulted even when it holds an
  // entry for this repository.
  if (options_.credentials) return *options_.credentials;
  if (options_.keychain) return options_.keychain->Resolve(repository);
  return {};
}

// Picks the scheme, probing only when it has to. A repository marked insecure gets plain HTTP and
// a non-local registry gets TLS, both without a request or a cache lookup. Just the local ones are
// looked up in the cache and, failing that, probed.
Result<Client::Endpoint> Client::Resolve(const Context& ctx, const Repository& repository) {
  const std::string& registry = repository.registry;
  auto endpoint = [&](bool plain) {
    return Endpoint{(plain ? "http://" : "https://") + registry, plain};
  };
  if (repository.insecure) return endpoint(true);
  if (!IsLocalRegistry(registry)) return endpoint(false);
  EndpointCache& cache = EndpointCache::Shared();
  if (auto plain = cache.Plain(registry)) {
    Endpoint remembered = endpoint(*plain);
    // Tells OnEndpoint that this scheme may be out of date, which is what permits its second run.
    remembered.remembered = true;
    return remembered;
  }
  // Try TLS first; fall back to plain HTTP only when the registry does not
  // speak TLS at all.
  auto ping = probe_.Do(ctx, {.method = "GET", .url = "https://" + registry + "/v2/"});
  bool plain = false;
  // Any HTTP response will do here, a 401 included, since it proves that the TLS handshake
  // completed.
  if (!ping.ok()) {
    auto* failure = ping.error().Find<http::TransportFailure>();
    // Other failures, such as a refused connection, say nothing about the scheme. They are
    // returned without being remembered, so the next call probes again.
    if (failure == nullptr || failure->reason != http::TransportFailure::Reason::kTLS) {
      return Error::Wrap(ping.error(), "failed to reach registry " + registry);
    }
    plain = true;
  }
  cache.Remember(registry, plain);
  return endpoint(plain);
}

Result<std::string> Client::FetchToken(const Context& ctx, const Repository& repository,
                                       const Endpoint& endpoint, const std::string& realm,
                                       const std::string& service, const std::string& scope) {
  // Send looks tokens up under the same "registry scope" text; a change to the format has to be
  // made in both places.
  std::string key = repository.registry + " " + scope;
  {
    // The lock covers just the lookup, so a slow token endpoint does not block other callers. Two
    // threads that miss together both fetch, and the later result replaces the earlier one.
    std::lock_guard lock(mu_);
    auto it = tokens_.find(key);
    if (it != tokens_.end() && std::chrono::steady_clock::now() < it->second.expires) {
      return it->second.value;
    }
  }
  auto realm_url = http::ParseURL(realm);
  if (!realm_url || (realm_url->scheme != "https" && realm_url->scheme != "http")) {
    return Error::Format("invalid token realm '{}'", http::RedactURL(realm));
  }
  http::QueryValues query;
  if (!service.empty()) query.emplace_back("service", service);
  query.emplace_back("scope", scope);
  // A realm may already carry a query, in which case the parameters are appended with "&" instead
  // of starting a new one with "?".
  http::Request req{
      .method = "GET",
      .url = realm + (realm.find('?') == std::string::npos ? "?" : "&") + http::EncodeQuery(query)};
  Credentials creds = CredentialsFor(repository);
  // Credentials go to a plain-HTTP realm only where plain HTTP was chosen
  // for the registry itself (marked insecure) or never leaves the machine.
  bool plain_ok = repository.insecure || IsLoopbackRegistry(realm_url->host);
  // When the realm does not qualify, the request still goes out, but anonymously, which can be
  // enough for a public repository.
  if (!creds.anonymous() && (realm_url->scheme == "https" || plain_ok)) {
    req.headers.emplace_back("Authorization", BasicHeader(creds));
  }
  (void)endpoint;
  auto resp = http_.Do(ctx, req);
  if (!resp) return Error::Wrap(resp.error(), "failed to fetch registry token");
  if (resp->status != 200)
    return Error::Wrap(StatusError(req, *resp), "failed to fetch registry token");
  auto doc = json::Parse(resp->body);
  if (!doc || !doc->is_object()) return Error::New("failed to fetch registry token: invalid JSON");
  std::string token = doc->value("token", "");
  // Token endpoints may use either name for the same thing; "token" wins when both are filled.
  if (token.empty()) token = doc->value("access_token", "");
  if (token.empty()) return Error::New("failed to fetch registry token: no token in response");
  // The lifetime assumed when the answer gives none, or one that is not a positive number.
  int64_t expires_in = 60;
  if (auto it = doc->find("expires_in");
      it != doc->end() && it->is_number() && it->get<int64_t>() > 0) {
    expires_in = it->get<int64_t>();
  }
  // The early renewal is a tenth of the lifetime, at most 10 seconds: a 60 second token is reused
  // for 54 seconds, a 300 second one for 290. Below 10 seconds the integer division gives 0 and
  // the full lifetime is used.
  std::lock_guard lock(mu_);
  ++token_fetches_;
  // Renew a little early so a token never expires in flight.
  tokens_[key] = {token, std::chrono::steady_clock::now() + std::chrono::seconds(expires_in) -
                             std::chrono::seconds(std::min<int64_t>(expires_in / 10, 10))};
  return token;
}

// Turns a 401 response into the Authorization value for the next attempt. An empty string means
// there is nothing to answer with, which Send treats as final; an error means that answering was
// refused or failed.
Result<std::string> Client::Authorization(const Context& ctx, const Repository& repository,
                                          const Endpoint& endpoint, const http::Response& denied) {
  Challenge challenge = ParseChallenge(denied.Header("WWW-Authenticate"));
  Credentials creds = CredentialsFor(repository);
  // This comes before the scheme is looked at, so it covers Basic and Bearer challenges alike. It
  // concerns local registries that fell back to plain HTTP without being loopback or marked
  // insecure. Anonymous callers pass, having nothing to disclose.
  if (endpoint.plain && !creds.anonymous() && !repository.insecure &&
      !IsLoopbackRegistry(repository.registry)) {
    return Error::Format("refusing to send credentials over plain HTTP to {}", repository.registry);
  }
  if (challenge.scheme == "basic") {
    if (creds.anonymous()) return std::string();
    std::lock_guard lock(mu_);
    // Remembered so that later requests to this registry carry the header at once instead of first
    // drawing a 401.
    basic_[repository.registry] = BasicHeader(creds);
    return BasicHeader(creds);
  }
  if (challenge.scheme == "bearer") {
    // A parameter missing from the challenge reads as an empty string, and FetchToken rejects an
    // empty realm. The scope is built from the repository path rather than copied from the
    // challenge, so that the token is stored under the key Send looks for.
    auto token = FetchToken(ctx, repository, endpoint, challenge.params["realm"],
                            challenge.params["service"], "repository:" + repository.path + ":pull");
    if (!token) return token.error();
    return "Bearer " + *token;
  }
  return std::string();
}

// Returns whatever response the registry finally gives, error statuses included; callers check the
// status themselves. An error result means that no response arrived or that authorization could
// not be obtained.
Result<http::Response> Client::Send(const Context& ctx, const Repository& repository,
                                    const Endpoint& endpoint, http::Request request) {
  std::string auth;
  {
    std::lock_guard lock(mu_);
    if (auto it = basic_.find(repository.registry); it != basic_.end()) auth = it->second;
    auto tok = tokens_.find(repository.registry + " repository:" + repository.path + ":pull");
    // An unexpired token takes precedence over a remembered Basic header.
    if (tok != tokens_.end() && std::chrono::steady_clock::now() < tok->second.expires) {
      auth = "Bearer " + tok->second.value;
    }
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each attempt starts from the untouched request; reusing the first copy would send two
    // Authorization headers on the retry.
    http::Request req = request;
    if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
    auto resp = http_.Do(ctx, req);
    if (!resp) return resp.error();
    if (resp->status != 401 || attempt == 1) return resp;
    auto next = Authorization(ctx, repository, endpoint, *resp);
    if (!next) return next.error();
    // An identical value has just been refused, so sending it again is pointless and the caller
    // gets the 401 itself.
    if (next->empty() || *next == auth) return resp;
    auth = *next;
  }
  // The second attempt returns on each path above; this line is here because the function needs a
  // final return.
  return Error::New("unreachable");
}

template <typename T, typename Call>
Result<T> Client::OnEndpoint(const Context& ctx, const Repository& repository, Call call) {
  auto endpoint = Resolve(ctx, repository);
  if (!endpoint) return endpoint.error();
  Result<T> result = call(*endpoint);
  // A scheme probed or fixed during this very call is not questioned; only one taken from the
  // cache can be stale.
  if (result || !endpoint->remembered || !WrongScheme(result.error())) return result;
  // The registry was restarted with or without TLS since it was probed.
  EndpointCache::Shared().Forget(repository.registry);
  endpoint = Resolve(ctx, repository);
  if (!endpoint) return endpoint.error();
  // `call` may run twice, so it must not leave partial results behind. ListTagsAt meets this by
  // collecting into its own local vector. The second result stands, whatever it is.
  return call(*endpoint);
}

Result<std::vector<std::string>> Client::ListTags(const Context& ctx,
                                                  const Repository& repository) {
  auto tags = OnEndpoint<std::vector<std::string>>(ctx, repository, [&](const Endpoint& endpoint) {
    return ListTagsAt(ctx, repository, endpoint);
  });
  if (!tags) return Error::Wrapf(tags.error(), "failed to list tags of {}", repository.Name());
  return tags;
}

Result<std::vector<std::string>> Client::ListTagsAt(const Context& ctx,
                                                    const Repository& repository,
                                                    const Endpoint& endpoint) {
  auto origin = http::ParseURL(endpoint.base);
  std::vector<std::string> tags;
  std::string url = endpoint.base + "/v2/" + repository.path + "/tags/list";
  for (int page = 0; !url.empty(); ++page) {
    // With max_pages = 2, pages 0 and 1 are fetched and a link to a third one fails the listing.
    // The caller gets an error rather than a shortened list that looks complete.
    if (page >= options_.max_pages) {
      return Error::Format("more than {} pages", options_.max_pages);
    }
    http::Request req{.method = "GET", .url = url, .max_response_bytes = options_.max_page_bytes};
    auto resp = Send(ctx, repository, endpoint, req);
    if (!resp) return resp.error();
    if (resp->status != 200) return StatusError(req, *resp);
    auto doc = json::Parse(resp->body);
    if (!doc || !doc->is_object()) return Error::Format("GET {}: invalid JSON", url);
    // A missing or null "tags" counts as an empty page, and its next link is still followed.
    if (auto it = doc->find("tags"); it != doc->end() && it->is_array()) {
      for (const auto& t : *it) {
        if (t.is_string()) tags.push_back(t.get<std::string>());
      }
    }
    std::string next = NextLink(resp->Header("Link"));
    if (next.empty()) break;
    // The link is appended to the base as text, so even "//elsewhere/x" remains a path on this
    // registry.
    if (next.starts_with("/")) {
      url = endpoint.base + next;
      continue;
    }
    auto target = http::ParseURL(next);
    // A relative link without a leading slash, such as "list?last=b", has no scheme and is
    // rejected here.
    if (!target || target->scheme.empty()) {
      return Error::Format("invalid next link '{}'", http::RedactURL(next));
    }
    // Pages stay on the registry: credentials must not follow a link elsewhere.
    if (target->scheme != origin->scheme || target->host != origin->host) {
      return Error::Format("refusing next link to another origin '{}'", http::RedactURL(next));
    }
    url = next;
  }
  return tags;
}

Result<std::string> Client::ManifestDigest(const Context& ctx, const Reference& reference) {
  const Repository& repository = reference.repository;
  auto digest = OnEndpoint<std::string>(ctx, repository, [&](const Endpoint& endpoint) {
    return ManifestDigestAt(ctx, reference, endpoint);
  });
  if (!digest) {
    return Error::Wrapf(digest.error(), "failed to fetch manifest digest of {}:{}",
                        repository.Name(), reference.Identifier());
  }
  return digest;
}

// Asks with HEAD first, which spares the manifest download and is enough when the registry names
// the digest in a header.
Result<std::string> Client::ManifestDigestAt(const Context& ctx, const Reference& reference,
                                             const Endpoint& endpoint) {
  const Repository& repository = reference.repository;
  std::string url =
      endpoint.base + "/v2/" + repository.path + "/manifests/" + reference.Identifier();
  http::Request head{
      .method = "HEAD", .url = url, .headers = {{"Accept", std::string(kManifestAccept)}}};
  auto resp = Send(ctx, repository, endpoint, head);
  if (!resp) return resp.error();
  if (resp->status != 200) return StatusError(head, *resp);
  if (std::string digest = resp->Header("Docker-Content-Digest"); !digest.empty()) return digest;
  // Without the header the digest is that of the manifest bytes.
  http::Request get = head;
  // The copy keeps the Accept header, so both requests ask for the same manifest types.
  get.method = "GET";
  get.max_response_bytes = 4 << 20;
  auto body = Send(ctx, repository, endpoint, get);
  if (!body) return body.error();
  if (body->status != 200) return StatusError(get, *body);
  // The digest covers the exact bytes received; parsing and writing out the JSON again could
  // change it.
  return "sha256:" + digest::Sha256(body->body);
}

}  // namespace platform::oci
