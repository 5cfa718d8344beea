// The REST transport to one API server: URL building, credentials (bearer
// token, token file, basic auth, exec plugin, client certificates),
// impersonation headers, client-side throttling and typed errors.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/kube/config.h"
#include "platform/kube/exec.h"
#include "platform/kube/ratelimit.h"
#include "platform/kube/resource.h"

namespace platform::kube {

struct RestRequest {
  std::string method = "GET";
  std::string path;  // already escaped, from ResourcePath or a fixed text
  Query query;
  std::string body;
  std::string content_type;
  core::Duration timeout{};     // overrides the configuration's time-out
  bool single_attempt = false;  // no retry of throttled or unauthorized answers
};

inline RestRequest MakeRequest(std::string method, std::string path, Query query = {},
                               std::string body = {}, std::string content_type = {}) {
  RestRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

struct RestResponse {
  int status = 0;
  http::Headers headers;
  std::string body;
};

// Called after every request: method, status (0 for transport failures),
// the path template's verb and the latency. Used for client metrics.
using RequestObserver =
    std::function<void(std::string_view method, int status, core::Duration latency)>;

class RestClient {
 public:
  static core::Result<std::shared_ptr<RestClient>> New(RestConfig config);
  ~RestClient();

  // Sends a request; any status is a result. Transport failures are errors.
  core::Result<RestResponse> Do(const core::Context& ctx, const RestRequest& req);
  // Sends a request and returns the body of the answer; non-2xx answers
  // become typed errors.
  core::Result<std::string> DoText(const core::Context& ctx, const RestRequest& req);
  // Sends a request and decodes the JSON answer; non-2xx answers become typed errors.
  core::Result<platform::json::Json> DoJson(const core::Context& ctx, const RestRequest& req);
  // Streams a newline-delimited answer (watch). Ends when `on_line` returns
  // false, the server closes the stream or the context ends. A non-2xx answer
  // is returned as a typed error.
  core::Error StreamLines(const core::Context& ctx, const RestRequest& req,
                          const std::function<bool(std::string_view line)>& on_line);

  const RestConfig& config() const { return config_; }
  TokenBucket& limiter() { return limiter_; }
  // Requests sent since creation (all of them, throttled or not).
  uint64_t request_count() const { return requests_.load(); }

  // Process-wide observer for client metrics.
  static void SetRequestObserver(RequestObserver observer);

 private:
  explicit RestClient(RestConfig config);
  core::Error Init();
  core::Result<http::Request> Build(const core::Context& ctx, const RestRequest& req);
  core::Error AddAuth(const core::Context& ctx, http::Request& out);
  std::string CurrentToken();
  void InvalidateExecCredential();
  std::shared_ptr<http::Client> HttpClient();
  void Observe(std::string_view method, int status, std::chrono::steady_clock::time_point start);

  RestConfig config_;
  std::string base_url_;
  TokenBucket limiter_;
  std::atomic<uint64_t> requests_{0};

  std::mutex mu_;
  http::ClientOptions http_options_;
  std::shared_ptr<http::Client> http_;
  std::string token_;
  std::chrono::steady_clock::time_point token_read_;
  std::optional<ExecCredential> exec_cred_;
};

}  // namespace platform::kube
