/*
 * Sends API requests with throttling, credentials and limited retries. New runs Init, which loads
 * the TLS material and creates the HTTP client, and hands out a client only if that succeeds. Do
 * takes a limiter token, lets Build and AddAuth assemble the request, sends it, and may repeat the
 * whole round. DoText adds the status check and DoJson the parsing, while StreamLines makes one
 * attempt and delivers the body line by line. mu_ guards the cached token, the exec credential and
 * the HTTP client, which a new client certificate replaces.
 */
#include "platform/kube/rest_client.h"

#include <fstream>
#include <sstream>

#include "platform/core/base64.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/http/retry/retry.h"
#include "platform/json/json.h"
#include "platform/kube/errors.h"

namespace platform::kube {
namespace {

using core::Error;
using core::Result;
using Json = platform::json::Json;
using SteadyClock = std::chrono::steady_clock;

constexpr char kDefaultUserAgent[] = "quarvel/v1 (linux/amd64) kubernetes-client";
constexpr int kMaxThrottledRetries = 3;

// Guards the process-wide observer, which all RestClient instances share.
std::mutex observer_mu;
RequestObserver& Observer() {
  static RequestObserver observer;
  return observer;
}

}  // namespace

void RestClient::SetRequestObserver(RequestObserver observer) {
  std::lock_guard lock(observer_mu);
  Observer() = std::move(observer);
}

// limiter_ reads config_ and not the moved-from parameter, so config_ must stay declared before
// limiter_ in the class.
RestClient::RestClient(RestConfig config)
    : config_(std::move(config)), limiter_(config_.qps, config_.burst) {}

RestClient::~RestClient() = default;

Result<std::shared_ptr<RestClient>> RestClient::New(RestConfig config) {
  std::shared_ptr<RestClient> c(new RestClient(std::move(config)));
  if (Error e = c->Init()) return e;
  return c;
}

// Inline certificate and key data win over the matching file settings; a file is read only when
// its inline value is empty. A file that can't be read fails the whole setup.
Error RestClient::Init() {
  base_url_ = ServerURL(config_);
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // Request paths already carry their "/api" or "/apis" prefix, so only an unset path or "/api" is
  // accepted.
  if (!config_.api_path.empty() && config_.api_path != "/api") {
    return Error::New("a custom API path is not supported", core::ErrorKind::kInvalid);
  }
  http::TLSConfig tls;
  tls.ca_pem = config_.ca_data;
  if (tls.ca_pem.empty() && !config_.ca_file.empty()) {
    auto ca = core::ReadFile(config_.ca_file);
    if (!ca.ok()) return Error::Wrapf(ca.error(), "unable to load root certificates");
    tls.ca_pem = std::move(*ca);
  }
  tls.cert_pem = config_.cert_data;
  tls.key_pem = config_.key_data;
  if (tls.cert_pem.empty() && !config_.cert_file.empty()) {
    auto cert = core::ReadFile(config_.cert_file);
    if (!cert.ok()) return Error::Wrapf(cert.error(), "unable to load client certificate");
    tls.cert_pem = std::move(*cert);
  }
  if (tls.key_pem.empty() && !config_.key_file.empty()) {
    auto key = core::ReadFile(config_.key_file);
    if (!key.ok()) return Error::Wrapf(key.error(), "unable to load client key");
    tls.key_pem = std::move(*key);
  }
  tls.server_name = config_.server_name;
  tls.insecure = config_.insecure;
  http_options_.tls = std::move(tls);
  http_options_.proxy = config_.proxy_url;
  // The proxy settings of the environment count only when the config names no proxy.
  http_options_.proxy_from_environment = config_.proxy_url.empty();
  std::string ua = config_.user_agent.empty() ? kDefaultUserAgent : config_.user_agent;
  // Checking here reports a bad user agent once, at creation, rather than on a later request.
  if (!http::ValidHeaderValue(ua))
    return Error::New("invalid user agent", core::ErrorKind::kInvalid);
  http_options_.user_agent = ua;
  http_options_.timeout = config_.timeout;
  http_ = std::make_shared<http::Client>(http_options_);
  token_ = config_.bearer_token;
  token_read_ = SteadyClock::now();
  return {};
}

// Returns a shared pointer so that a running request keeps its client alive when AddAuth replaces
// http_.
std::shared_ptr<http::Client> RestClient::HttpClient() {
  std::lock_guard lock(mu_);
  return http_;
}

// A configured token serves until token_file_refresh has passed since Init, and then the file
// takes over. With no token yet, the file is read at once. A failed or empty periodic read keeps
// the old token.
std::string RestClient::CurrentToken() {
  std::lock_guard lock(mu_);
  if (!config_.bearer_token_file.empty() &&
      SteadyClock::now() - token_read_ >= config_.token_file_refresh) {
    // Set before the read, so a failing file is not retried on each request while an older token
    // is held.
    token_read_ = SteadyClock::now();
    auto text = core::ReadFile(config_.bearer_token_file);
    if (text.ok()) {
      std::string t(core::TrimSpace(*text));
      if (!t.empty()) token_ = std::move(t);
    }
  } else if (token_.empty() && !config_.bearer_token_file.empty()) {
    auto text = core::ReadFile(config_.bearer_token_file);
    if (text.ok()) token_ = std::string(core::TrimSpace(*text));
    token_read_ = SteadyClock::now();
  }
  return token_;
}

void RestClient::InvalidateExecCredential() {
  std::lock_guard lock(mu_);
  exec_cred_.reset();
}

// Picks one source in a fixed order: the token callback, then the exec plugin, then the static or
// file token. Basic auth is used only if the chosen source gives an empty token. Impersonation
// headers are added on top of whichever was used.
Error RestClient::AddAuth(const core::Context& ctx, http::Request& out) {
  std::string token;
  if (config_.bearer_token_source) {
    auto current = config_.bearer_token_source(ctx);
    if (!current.ok()) return Error::Wrapf(current.error(), "getting credentials");
    token = std::move(*current);
  } else if (config_.exec) {
    std::unique_lock lock(mu_);
    // A credential counts as stale ten seconds early, so that it does not expire on the way: one
    // that ends at 12:00:00 is renewed from 11:59:50. Without an expiration it stays in use until
    // InvalidateExecCredential drops it.
    bool fresh = exec_cred_ && (!exec_cred_->expiration ||
                                *exec_cred_->expiration - std::chrono::seconds(10) > core::Now());
    if (!fresh) {
      // The plugin runs unlocked because it may take long, and other threads need mu_ for
      // HttpClient. Several callers may therefore run it at once, and the last to finish sets the
      // cached credential.
      lock.unlock();
      auto cred = RunExecPlugin(ctx, *config_.exec, base_url_, http_options_.tls.ca_pem);
      if (!cred.ok()) return Error::Wrapf(cred.error(), "getting credentials");
      lock.lock();
      // A new HTTP client is built only if the plugin returned a different certificate or key. A
      // credential with just a token leaves the present client in place.
      bool certs_changed =
          !cred->cert_data.empty() && (cred->cert_data != http_options_.tls.cert_pem ||
                                       cred->key_data != http_options_.tls.key_pem);
      if (certs_changed) {
        http_options_.tls.cert_pem = cred->cert_data;
        http_options_.tls.key_pem = cred->key_data;
        http_ = std::make_shared<http::Client>(http_options_);
      }
      exec_cred_ = std::move(*cred);
    }
    token = exec_cred_->token;
  } else {
    token = CurrentToken();
  }
  if (!token.empty()) {
    if (!http::ValidHeaderValue(token))
      return Error::New("the bearer token holds invalid characters");
    out.headers.emplace_back("Authorization", "Bearer " + token);
  } else if (!config_.username.empty() || !config_.password.empty()) {
    out.headers.emplace_back(
        "Authorization", "Basic " + core::Base64Encode(config_.username + ":" + config_.password));
  }
  const ImpersonationConfig& imp = config_.impersonate;
  if (!imp.user.empty()) out.headers.emplace_back("Impersonate-User", imp.user);
  if (!imp.uid.empty()) out.headers.emplace_back("Impersonate-Uid", imp.uid);
  for (const auto& g : imp.groups) out.headers.emplace_back("Impersonate-Group", g);
  for (const auto& [k, vs] : imp.extra) {
    // The key becomes part of a header name, so it is percent-encoded: "a/b" gives
    // "Impersonate-Extra-a%2Fb". Each value gets its own header.
    for (const auto& v : vs)
      out.headers.emplace_back("Impersonate-Extra-" + EscapeQueryValue(k), v);
  }
  // Runs last so that it also covers the headers Build added before. The error names the header
  // but not its value, which may be a credential.
  for (const auto& [name, value] : out.headers) {
    if (!http::ValidHeaderValue(value)) {
      return Error::New(fmt::format("invalid value for header {}", name),
                        core::ErrorKind::kInvalid);
    }
  }
  return {};
}

// The path must start with "/" because it is joined directly to base_url_, from which Init strips
// trailing slashes.
Result<http::Request> RestClient::Build(const core::Context& ctx, const RestRequest& req) {
  if (req.path.empty() || req.path.front() != '/') {
    return Error::New(fmt::format("invalid request path {}", core::Quote(req.path)),
                      core::ErrorKind::kInvalid);
  }
  http::Request out;
  out.method = req.method;
  out.url = base_url_ + req.path + EncodeQuery(req.query);
  out.body = req.body;
  out.timeout = req.timeout;
  out.headers.emplace_back("Accept", "application/json, */*");
  if (!req.content_type.empty()) out.headers.emplace_back("Content-Type", req.content_type);
  // The HTTP layer asks for gzip and decodes it unless told otherwise.
  if (config_.disable_compression) out.headers.emplace_back("Accept-Encoding", "identity");
  if (Error e = AddAuth(ctx, out)) return e;
  return out;
}

// Calls a copy of the observer after the lock is released, so a slow observer holds up no other
// request and may itself call SetRequestObserver. A status of 0 means that no response came back.
void RestClient::Observe(std::string_view method, int status, SteadyClock::time_point start) {
  RequestObserver observer;
  {
    std::lock_guard lock(observer_mu);
    observer = Observer();
  }
  if (observer) observer(method, status, SteadyClock::now() - start);
}

// Returns HTTP error statuses as ordinary responses; an Error means that no usable answer was
// obtained. Each attempt takes a new limiter token and builds the request again, so a retry picks
// up renewed credentials.
Result<RestResponse> RestClient::Do(const core::Context& ctx, const RestRequest& req) {
  for (int attempt = 0;; ++attempt) {
    if (Error e = limiter_.Wait(ctx)) return e;
    auto built = Build(ctx, req);
    if (!built.ok()) return built.error();
    auto start = SteadyClock::now();
    requests_.fetch_add(1);
    // HttpClient must be called after Build, since AddAuth may just have swapped in a client with
    // a new certificate.
    auto resp = HttpClient()->Do(ctx, *built);
    Observe(req.method, resp.ok() ? resp->status : 0, start);
    if (!resp.ok()) return resp.error();
    // Comes before both retry rules, so such a request returns its first answer even on a 401 or
    // 429.
    if (req.single_attempt)
      return RestResponse{resp->status, std::move(resp->headers), std::move(resp->body)};
    // Only the first attempt qualifies, so a server that keeps answering 401 can't make the plugin
    // run in a loop.
    if (resp->status == 401 && config_.exec && attempt == 0) {
      InvalidateExecCredential();  // the plugin's credential may have been revoked
      continue;
    }
    // A throttled answer with Retry-After is retried a few times, as the
    // server asked, with the pause capped so that a bad header cannot park us.
    std::string retry_after = resp->Header("Retry-After");
    // Attempts 0 to 2 may be followed by another, which gives at most four sends. A 401 retry uses
    // up one of them. Without a Retry-After header the answer goes straight to the caller.
    if ((resp->status == 429 || resp->status >= 500) && attempt < kMaxThrottledRetries &&
        !retry_after.empty()) {
      // A header that can't be parsed counts as zero and is raised to the one second minimum; a
      // request for 60 seconds is cut to 10.
      auto asked = http::ParseRetryAfter(retry_after, core::Now()).value_or(core::Duration::zero());
      auto pause =
          std::clamp<core::Duration>(asked, std::chrono::seconds(1), std::chrono::seconds(10));
      if (ctx.WaitFor(pause)) return ctx.Err();
      continue;
    }
    return RestResponse{resp->status, std::move(resp->headers), std::move(resp->body)};
  }
}

Result<std::string> RestClient::DoText(const core::Context& ctx, const RestRequest& req) {
  auto resp = Do(ctx, req);
  if (!resp.ok()) return resp.error();
  if (Error e = ErrorFromResponse(resp->status, resp->body)) return e;
  return std::move(resp->body);
}

Result<Json> RestClient::DoJson(const core::Context& ctx, const RestRequest& req) {
  auto body = DoText(ctx, req);
  if (!body.ok()) return body.error();
  // An empty body becomes an empty object, as parsing it would fail although the request
  // succeeded.
  if (body->empty()) return Json::object();
  auto parsed = json::Parse(*body);
  if (!parsed.ok()) {
    return Error::Wrapf(parsed.error(), "unable to decode the answer to {} {}", req.method,
                        req.path);
  }
  return parsed;
}

// on_line gets non-empty lines without their newline and returns false to end the stream, which is
// not an error. Nothing is retried here, so lines already delivered are not repeated.
Error RestClient::StreamLines(const core::Context& ctx, const RestRequest& req,
                              const std::function<bool(std::string_view)>& on_line) {
  if (Error e = limiter_.Wait(ctx)) return e;
  auto built = Build(ctx, req);
  if (!built.ok()) return built.error();
  std::string pending;
  std::string error_body;
  http::Response head;
  bool stopped = false;
  auto start = SteadyClock::now();
  requests_.fetch_add(1);
  auto status = HttpClient()->Stream(
      ctx, *built,
      [&](std::string_view chunk) {
        // Stream has to fill in head before it passes the first chunk, because the status decides
        // whether the bytes are lines or error text. Error text stops growing once it reaches 1 <<
        // 20 bytes (1 MiB).
        if (head.status < 200 || head.status >= 300) {
          error_body.append(chunk);
          return error_body.size() < (1 << 20);
        }
        pending.append(chunk);
        size_t pos;
        // Chunks may break anywhere. After "ab\ncd" the line "ab" is delivered and "cd" waits in
        // pending for the next chunk.
        while ((pos = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, pos);
          pending.erase(0, pos + 1);
          if (!line.empty() && !on_line(line)) {
            stopped = true;
            return false;
          }
        }
        return true;
      },
      &head);
  Observe(req.method, status.ok() ? *status : 0, start);
  if (!status.ok()) {
    // An ended context takes precedence, so the caller sees its own cancellation or deadline
    // instead of the transport error that followed from it.
    if (ctx.Done()) return ctx.Err();
    return status.error();
  }
  if (*status < 200 || *status >= 300) return ErrorFromResponse(*status, error_body);
  // The last line may lack a newline and is delivered here, unless on_line already asked to stop.
  if (!stopped && !pending.empty()) on_line(pending);
  return {};
}

}  // namespace platform::kube
