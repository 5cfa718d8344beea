// The HTTP client every component uses for outside calls (Kubernetes API,
// registries, artifact downloads, cloud identity services). One Client keeps a
// pool of idle connections that all threads share; calls are thread-safe and
// end early when their Context ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/http/headers.h"

namespace platform::http {

using platform::core::Context;
using platform::core::Duration;
using platform::core::Error;
using platform::core::Result;

struct TLSConfig {
  std::string ca_pem{};  // trusted roots; empty means the system's
  // A directory of hashed CA files (as made by "openssl rehash"), trusted
  // as well.
  std::string ca_dir{};
  std::string cert_pem{};  // client certificate, with key_pem
  std::string key_pem{};
  // The name the server certificate is checked against and sent as SNI,
  // instead of the host of the URL (Kubernetes "tls-server-name").
  std::string server_name{};
  bool insecure = false;  // skip verification of the server certificate
};

struct ClientOptions {
  TLSConfig tls{};
  // Every request goes through this proxy ("http://[user:pass@]host:port").
  std::string proxy{};
  // When `proxy` is empty: take the proxy from HTTPS_PROXY/HTTP_PROXY and
  // NO_PROXY (either case). Without it no proxy is used at all.
  bool proxy_from_environment = false;
  std::string user_agent{};
  // Limit of a whole Do call (connect, send, receive); zero means none.
  // Streams are limited only by their own Request::timeout and the Context.
  Duration timeout{};
  Duration connect_timeout = std::chrono::seconds(30);
  bool follow_redirects = false;
  int max_redirects = 10;
  // Largest response body accepted; zero means no limit.
  int64_t max_response_bytes = 0;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Overrides ClientOptions::timeout when non-zero.
  Duration timeout{};
  // Overrides ClientOptions::max_response_bytes when non-zero.
  int64_t max_response_bytes = 0;
};

struct Response {
  int status = 0;
  Headers headers{};
  std::string body{};

  std::string Header(std::string_view name) const { return headers.Header(name); }
};

// Why a call failed before a whole response arrived. Found on errors with
// Error::Find<TransportFailure>(); retry policies branch on `reason`.
struct TransportFailure : platform::core::ErrorDetail {
  enum class Reason {
    kInvalidRequest,     // bad URL, method or header; nothing was sent
    kUnsupportedScheme,  // not http or https
    kResolve,            // host name not found
    kConnect,            // connection refused or unreachable
    kTLS,                // handshake failed
    kUntrustedCertificate,
    kTooManyRedirects,
    kTimeout,  // the request's own time limit
    kResponseTooLarge,
    kCanceled,  // the Context ended
    kOther,
  };
  explicit TransportFailure(Reason r) : reason(r) {}
  Reason reason;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends the request and reads the whole response. Any status is a
  // successful call; errors are transport failures and Context ends.
  Result<Response> Do(const Context& ctx, const Request& req);

  // Sends the request and hands the body to `on_data` chunk by chunk as it
  // arrives, whatever the status. `head`, when given, holds status and
  // headers before the first chunk is handed over. Returning false from
  // `on_data` ends the call early, without error. Returns the status.
  Result<int> Stream(const Context& ctx, const Request& req,
                     std::function<bool(std::string_view chunk)> on_data, Response* head);

  const ClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "Get", "Post", ...: how a method is named in error texts.
std::string MethodForError(std::string_view method);

}  // namespace platform::http
