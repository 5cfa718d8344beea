// Each accepted connection is served by its own thread with blocking Beast
// I/O: requests on one connection are sequential anyway, and long watch
// streams must not hold up other clients. A monitor thread shuts down idle
// connections and tells streaming handlers when their peer has gone.
#include "platform/http/server/server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

#include "platform/core/strings.h"

namespace platform::http::server {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using core::Error;
using core::ErrorKind;
using core::Result;
using Clock = std::chrono::steady_clock;

constexpr auto kMonitorPeriod = std::chrono::milliseconds(50);
constexpr auto kStopGrace = std::chrono::seconds(5);

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// What the monitor thread needs to know about one connection.
struct ConnState {
  enum class Phase { kReading, kHandling, kClosed };
  std::mutex mu;
  int fd = -1;
  Phase phase = Phase::kReading;
  Clock::time_point last_activity = Clock::now();
  bool stopping = false;
  std::stop_source done;  // peer gone or server stopping
  std::atomic<bool> finished{false};
  std::jthread thread;

  void SetPhase(Phase p) {
    std::lock_guard lock(mu);
    phase = p;
    last_activity = Clock::now();
  }
  // Unblocks whatever the connection thread is waiting for in the kernel.
  void ShutdownSocket(int how) {
    std::lock_guard lock(mu);
    if (phase != Phase::kClosed && fd >= 0) ::shutdown(fd, how);
  }
};

std::optional<PeerCertificate> VerifiedPeer(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  std::optional<PeerCertificate> out;
  if (SSL_get_verify_result(ssl) == X509_V_OK) {
    PeerCertificate peer;
    X509_NAME* subject = X509_get_subject_name(cert);
    auto entries = [&](int nid) {
      std::vector<std::string> values;
      for (int i = X509_NAME_get_index_by_NID(subject, nid, -1); i >= 0;
           i = X509_NAME_get_index_by_NID(subject, nid, i)) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, data);
        if (n >= 0) values.emplace_back(reinterpret_cast<char*>(utf8), n);
        OPENSSL_free(utf8);
      }
      return values;
    };
    auto cns = entries(NID_commonName);
    if (!cns.empty()) peer.common_name = cns.front();
    peer.organizations = entries(NID_organizationName);
    out = std::move(peer);
  }
  X509_free(cert);
  return out;
}

template <typename Stream>
class Writer final : public ResponseWriter {
 public:
  Writer(Stream& stream, ConnState& conn, bool head, bool keep_alive)
      : stream_(stream), conn_(conn), head_(head), keep_alive_(keep_alive) {}

  Error Send(const Response& r) override {
    if (answered_) return Error::New("response already sent");
    answered_ = true;
    beast::error_code ec;
    if (head_) {
      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(r.status), 11};
      for (const auto& [k, v] : r.headers) res.insert(k, v);
      res.content_length(r.body.size());
      res.keep_alive(keep_alive_);
      bhttp::write(stream_, res, ec);
    } else {
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), 11};
      for (const auto& [k, v] : r.headers) res.insert(k, v);
      res.body() = r.body;
      res.keep_alive(keep_alive_);
      res.prepare_payload();
      bhttp::write(stream_, res, ec);
    }
    if (ec) {
      failed_ = true;
      return Error::Wrap(Error::New(ec.message()), "failed to write response");
    }
    return {};
  }

  Error StartStream(int status, const Headers& headers) override {
    if (answered_) return Error::New("response already sent");
    answered_ = true;
    streaming_ = true;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), 11};
    for (const auto& [k, v] : headers) res.insert(k, v);
    res.keep_alive(keep_alive_);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    beast::error_code ec;
    bhttp::write_header(stream_, sr, ec);
    if (ec) {
      failed_ = true;
      return Error::Wrap(Error::New(ec.message()), "failed to write stream header");
    }
    return {};
  }

  Error WriteChunk(std::string_view data) override {
    if (!streaming_) return Error::New("no stream started");
    if (failed_) return Error::New("stream closed");
    if (data.empty() || head_) return {};
    beast::error_code ec;
    net::write(stream_, bhttp::make_chunk(net::buffer(data.data(), data.size())), ec);
    if (ec) {
      failed_ = true;
      conn_.done.request_stop();
      return Error::Wrap(Error::New(ec.message()), "failed to write chunk");
    }
    return {};
  }

  bool Done() const override { return failed_ || conn_.done.stop_requested(); }
  std::stop_token DoneToken() const override { return conn_.done.get_token(); }

  // Ends a stream cleanly; false when the connection cannot be reused.
  bool Finish() {
    if (!answered_) {
      Response r{
          500, {{"Content-Type", "text/plain; charset=utf-8"}}, "handler sent no response\n"};
      Send(r).ok();
    }
    if (streaming_ && !failed_) {
      beast::error_code ec;
      net::write(stream_, bhttp::make_chunk_last(), ec);
      if (ec) failed_ = true;
    }
    return !failed_;
  }

 private:
  Stream& stream_;
  ConnState& conn_;
  bool head_;
  bool keep_alive_;
  bool answered_ = false;
  bool streaming_ = false;
  bool failed_ = false;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(Options options, Handler handler)
      : options_(std::move(options)), handler_(std::move(handler)), acceptor_(ioc_) {}
  ~ServerImpl() override { Stop(); }

  Error Listen() {
    std::string host = "127.0.0.1";
    std::string port_text = "0";
    auto colon = options_.address.rfind(':');
    if (colon == std::string::npos)
      return Error::Format("invalid listen address {}", core::Quote(options_.address));
    host = options_.address.substr(0, colon);
    port_text = options_.address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "0.0.0.0";
    int port = 0;
    try {
      port = std::stoi(port_text);
    } catch (...) {
      return Error::Format("invalid listen address {}", core::Quote(options_.address));
    }
    if (port < 0 || port > 65535)
      return Error::Format("invalid listen address {}", core::Quote(options_.address));
    beast::error_code ec;
    auto addr = net::ip::make_address(host, ec);
    if (ec) return Error::Format("invalid listen host {}: {}", core::Quote(host), ec.message());
    tcp::endpoint ep(addr, static_cast<uint16_t>(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) acceptor_.non_blocking(true, ec);
    if (ec) return Error::Format("failed to listen on {}: {}", options_.address, ec.message());
    bound_ = acceptor_.local_endpoint(ec);
    if (ec) return Error::Format("failed to listen on {}: {}", options_.address, ec.message());

    if (options_.tls) {
      if (Error err = SetUpTLS(*options_.tls)) return err;
    }
    accept_thread_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
    monitor_thread_ = std::jthread([this](std::stop_token st) { MonitorLoop(st); });
    return {};
  }

  int port() const override { return bound_.port(); }
  std::string address() const override {
    auto a = bound_.address();
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(bound_.port());
    return a.to_string() + ":" + std::to_string(bound_.port());
  }

  void Stop() override {
    std::call_once(stop_once_, [this] { DoStop(); });
  }

 private:
  Error SetUpTLS(const TLSOptions& tls) {
    try {
      ssl_ctx_.emplace(ssl::context::tls_server);
      ssl_ctx_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                            ssl::context::no_tlsv1_1);
      ssl_ctx_->use_certificate_chain(net::buffer(tls.cert_pem));
      ssl_ctx_->use_private_key(net::buffer(tls.key_pem), ssl::context::pem);
      if (!tls.client_ca_pem.empty()) {
        ssl_ctx_->add_certificate_authority(net::buffer(tls.client_ca_pem));
        ssl_ctx_->set_verify_mode(ssl::verify_peer);
      }
      // Resumed sessions of verified clients need a session id context;
      // without one OpenSSL refuses the resumption with an internal-error
      // alert (seen after a client dropped a connection and reconnected).
      static const unsigned char kSessionContext[] = "platform-http-server";
      SSL_CTX_set_session_id_context(ssl_ctx_->native_handle(), kSessionContext,
                                     sizeof(kSessionContext) - 1);
    } catch (const std::exception& e) {
      return Error::Format("failed to set up TLS: {}", e.what());
    }
    return {};
  }

  void AcceptLoop(std::stop_token st) {
    int lfd = acceptor_.native_handle();
    while (!st.stop_requested()) {
      pollfd p{lfd, POLLIN, 0};
      int n = ::poll(&p, 1, 100);
      ReapFinished();
      if (n <= 0) continue;
      beast::error_code ec;
      tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      if (ec) continue;
      std::lock_guard lock(mu_);
      if (conns_.size() >= options_.max_connections || stopping_) {
        sock.close(ec);
        continue;
      }
      auto conn = std::make_shared<ConnState>();
      conn->fd = sock.native_handle();
      conns_.push_back(conn);
      ConnState* state = conn.get();  // owned by conns_ until joined
      conn->thread = std::jthread(
          [this, state, s = std::move(sock)]() mutable { Serve(std::move(s), *state); });
    }
  }

  void ReapFinished() {
    std::list<std::shared_ptr<ConnState>> done;
    {
      std::lock_guard lock(mu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->finished) {
          done.push_back(*it);
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Joined outside the lock: the threads have already left Serve().
    for (auto& c : done) {
      if (c->thread.joinable()) c->thread.join();
    }
  }

  void MonitorLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      std::this_thread::sleep_for(kMonitorPeriod);
      std::vector<std::shared_ptr<ConnState>> conns;
      {
        std::lock_guard lock(mu_);
        conns.assign(conns_.begin(), conns_.end());
      }
      auto now = Clock::now();
      for (auto& c : conns) {
        std::lock_guard lock(c->mu);
        if (c->phase == ConnState::Phase::kClosed || c->fd < 0) continue;
        if (c->phase == ConnState::Phase::kReading) {
          if (now - c->last_activity > options_.idle_timeout) ::shutdown(c->fd, SHUT_RDWR);
          continue;
        }
        if (c->done.stop_requested()) continue;
        pollfd p{c->fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
          c->done.request_stop();
        }
      }
    }
  }

  void Serve(tcp::socket sock, ConnState& conn) {
    std::string remote;
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    sock.set_option(tcp::no_delay(true), ec);
    if (ssl_ctx_) {
      beast::ssl_stream<tcp::socket> stream(std::move(sock), *ssl_ctx_);
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) {
        auto peer = VerifiedPeer(stream.native_handle());
        ServeRequests(stream, conn, remote, true, peer);
      }
      CloseConn(conn, beast::get_lowest_layer(stream));
    } else {
      ServeRequests(sock, conn, remote, false, std::nullopt);
      CloseConn(conn, sock);
    }
    conn.finished = true;
  }

  void CloseConn(ConnState& conn, tcp::socket& sock) {
    std::lock_guard lock(conn.mu);
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    conn.phase = ConnState::Phase::kClosed;
    conn.fd = -1;
  }

  template <typename Stream>
  void ServeRequests(Stream& stream, ConnState& conn, const std::string& remote, bool tls,
                     const std::optional<PeerCertificate>& peer) {
    beast::flat_buffer buffer;
    for (;;) {
      {
        std::lock_guard lock(conn.mu);
        if (conn.stopping) return;
        conn.phase = ConnState::Phase::kReading;
        conn.last_activity = Clock::now();
      }
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(options_.body_limit);
      parser.header_limit(1024 * 1024);
      beast::error_code ec;
      bhttp::read(stream, buffer, parser, ec);
      if (ec == bhttp::error::body_limit) {
        conn.SetPhase(ConnState::Phase::kHandling);
        Writer<Stream> w(stream, conn, false, false);
        Response r = options_.body_too_large
                         ? options_.body_too_large()
                         : Response{413,
                                    {{"Content-Type", "text/plain; charset=utf-8"}},
                                    "request entity too large\n"};
        w.Send(r).ok();
        return;
      }
      if (ec) return;
      conn.SetPhase(ConnState::Phase::kHandling);
      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
      req.body = std::move(msg.body());
      req.tls = tls;
      req.remote_address = remote;
      req.peer = peer;
      bool keep_alive = msg.keep_alive();
      Writer<Stream> w(stream, conn, msg.method() == bhttp::verb::head, keep_alive);
      try {
        handler_(req, w);
      } catch (const std::exception& e) {
        // A handler must not throw; answer rather than lose the connection.
        w.Send(Response{500,
                        {{"Content-Type", "text/plain; charset=utf-8"}},
                        std::string("internal server error: ") + e.what() + "\n"})
            .ok();
      }
      if (!w.Finish() || !keep_alive) return;
    }
  }

  void DoStop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    accept_thread_.request_stop();
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::shared_ptr<ConnState>> conns;
    {
      std::lock_guard lock(mu_);
      conns.assign(conns_.begin(), conns_.end());
    }
    for (auto& c : conns) {
      std::lock_guard lock(c->mu);
      c->stopping = true;
      c->done.request_stop();
      if (c->phase == ConnState::Phase::kReading && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    auto deadline = Clock::now() + kStopGrace;
    for (auto& c : conns) {
      while (!c->finished && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!c->finished) c->ShutdownSocket(SHUT_RDWR);
    }
    for (auto& c : conns) {
      if (c->thread.joinable()) c->thread.join();
    }
    monitor_thread_.request_stop();
    if (monitor_thread_.joinable()) monitor_thread_.join();
    {
      std::lock_guard lock(mu_);
      conns_.clear();
    }
    beast::error_code ec;
    acceptor_.close(ec);
  }

  Options options_;
  Handler handler_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  tcp::endpoint bound_;
  std::optional<ssl::context> ssl_ctx_;
  std::mutex mu_;
  std::list<std::shared_ptr<ConnState>> conns_;
  bool stopping_ = false;
  std::once_flag stop_once_;
  std::jthread accept_thread_;
  std::jthread monitor_thread_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

Result<std::unique_ptr<Server>> Server::Start(Options options, Handler handler) {
  auto server = std::make_unique<ServerImpl>(std::move(options), std::move(handler));
  if (Error err = server->Listen()) return err;
  return std::unique_ptr<Server>(std::move(server));
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& part : core::Split(query, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(PercentDecode(part, true), "");
    } else {
      out.emplace_back(PercentDecode(std::string_view(part).substr(0, eq), true),
                       PercentDecode(std::string_view(part).substr(eq + 1), true));
    }
  }
  return out;
}

std::string_view StatusText(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string_view(r.data(), r.size());
}

}  // namespace platform::http::server
