// The project's one small HTTP/1.1 server layer (over Boost.Beast/Asio):
// plain or TLS (in-memory PEM, optional client-certificate verification),
// keep-alive, a request body limit, whole or chunked streaming responses that
// learn when the peer has gone, files by sendfile(2), quick answers on the
// I/O threads, and a graceful Stop(). Used by the metrics,
// probe and profiling servers, the artifact file server, the development
// cluster and test stand-ins.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/core/result.h"

namespace platform::http::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Identity of a TLS client whose certificate verified against the client CA.
struct PeerCertificate {
  std::string common_name;                 // subject CN
  std::vector<std::string> organizations;  // subject O, in order
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the raw request target: path plus "?query"
  std::string path;    // target up to "?", still percent-encoded
  std::string query;   // target after "?", raw ("" when absent)
  Headers headers;     // as received, in order
  std::string body;
  bool tls = false;
  std::string remote_address;           // "ip:port"
  std::optional<PeerCertificate> peer;  // set only for a verified client certificate

  // The first value of a header (case-insensitive name), "" when absent.
  std::string_view Header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// How a handler answers: either Send() once, or StartStream() then any number
// of WriteChunk() calls. A handler that returns without answering gets a 500.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Sends a whole response (Content-Length framing). Only once.
  virtual core::Error Send(const Response& response) = 0;
  // Sends status and headers at once with chunked framing.
  virtual core::Error StartStream(int status, const Headers& headers) = 0;
  // Sends one chunk and flushes it. Fails once the peer has gone.
  virtual core::Error WriteChunk(std::string_view data) = 0;
  // Sends the first `size` bytes of the open file `fd` as the whole body
  // (Content-Length framing; on plain connections by sendfile(2), so the
  // bytes never pass through this process). Only once. A file that turns
  // out shorter fails and the connection is closed. This default streams
  // the file in chunks.
  virtual core::Error SendFile(int status, const Headers& headers, int fd, size_t size);

  // True once the peer has disconnected or the server is stopping.
  virtual bool Done() const = 0;
  // Stopped when Done() becomes true; wait on it instead of polling.
  virtual std::stop_token DoneToken() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Answers a request at once on the I/O thread, or passes it on (std::nullopt)
// to the Handler on a worker thread. It must not block: only cheap local work
// such as reading a small file, never waiting on the network or other threads.
using QuickHandler = std::function<std::optional<Response>(const Request&)>;

struct TLSOptions {
  std::string cert_pem;  // server certificate (chain)
  std::string key_pem;
  // When set, client certificates are requested and verified against it;
  // clients without one are still served (peer stays empty).
  std::string client_ca_pem;
};

struct Options {
  std::string address = "127.0.0.1:0";  // "host:port"; port 0 picks a free port
  std::optional<TLSOptions> tls;
  size_t body_limit = 3 * 1024 * 1024;
  // At this many open connections the one idle longest is closed for a new
  // one; only when none is idle is the new one refused.
  size_t max_connections = 4096;
  // A kept-alive connection that sends nothing for this long is closed.
  core::Duration idle_timeout = std::chrono::minutes(5);
  // Once a request has begun, its header must be complete within this time,
  // and the body must keep arriving (no pause longer than idle_timeout).
  core::Duration header_timeout = std::chrono::seconds(30);
  // A TLS client must finish its handshake within this time.
  core::Duration handshake_timeout = std::chrono::seconds(10);
  // Answer for a request whose body exceeds body_limit (default: 413 text).
  std::function<Response()> body_too_large;
  // Threads running the I/O loop: accepting, reading requests, quick answers.
  int io_threads = 2;
  // When set, every complete request is offered to it first, on the I/O thread.
  QuickHandler quick_handler;
};

class Server {
 public:
  // Binds, listens and starts serving.
  static core::Result<std::unique_ptr<Server>> Start(Options options, Handler handler);
  virtual ~Server() = default;

  virtual int port() const = 0;
  // "host:port" actually bound.
  virtual std::string address() const = 0;
  // Stops accepting, ends streams and idle connections, waits for requests in
  // flight to finish. Idempotent.
  virtual void Stop() = 0;
  // Stop() that waits at most `grace` for requests in flight, then cuts them
  // off; false when some had to be cut. Later calls return the first result.
  virtual bool Shutdown(core::Duration grace) = 0;
};

// Splits "a=1&b=x%20y" into decoded pairs ("+" is a space), in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
// Percent-decodes s; "+" becomes a space only when plus_is_space.
std::string PercentDecode(std::string_view s, bool plus_is_space = false);
// The reason phrase of a status code ("Not Found").
std::string_view StatusText(int status);

}  // namespace platform::http::server
