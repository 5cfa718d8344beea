// Connections wait without a thread: accepting, TLS handshakes, idle
// keep-alive periods and reading a request's header and body run
// asynchronously on a few I/O threads, each step under a deadline. A complete
// request is first offered to the quick handler, whose answer is written
// asynchronously on the I/O thread; otherwise it goes to a worker thread,
// which runs the handler with blocking writes (a watch stream may last as
// long as it likes) and then hands the connection back to the I/O threads. A monitor thread tells
// streaming handlers when their peer has gone.
#include "platform/http/server/server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/http/server/worker_pool.h"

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
// How long a cut-off handler may take to notice its failed write and return.
constexpr auto kCutOffWait = std::chrono::seconds(1);
// After an error answer the rest of what the client sends is read and
// dropped for a moment, so that closing does not reset the connection
// before the client has read the answer.
constexpr auto kLingerAfterError = std::chrono::seconds(1);
constexpr size_t kHeaderLimit = 1024 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

// Set while a thread runs the I/O loop: a request that completes on that
// thread is handed back here and handled by the same thread (which first
// makes sure enough others keep running the loop), saving a wake-up.
thread_local std::function<void()>* tls_handoff = nullptr;
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(20);
// Connections an I/O loop takes before the next loop gets any.
constexpr int kLoopFill = 8;

// Reads the first `size` bytes of fd in pieces for `write`; a file shorter
// than `size` fails.
Error ForEachFileChunk(int fd, size_t size, const std::function<Error(std::string_view)>& write) {
  constexpr size_t kFileChunk = 128 * 1024;
  std::unique_ptr<char[]> buf(new char[kFileChunk]);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buf.get(), std::min(kFileChunk, size - done), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Wrap(Error::New(std::strerror(errno)), "failed to read file");
    if (n == 0) return Error::New("failed to read file: it ended early");
    if (Error e = write(std::string_view(buf.get(), static_cast<size_t>(n)))) return e;
    done += static_cast<size_t>(n);
  }
  return {};
}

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

// What the server, its monitor and Stop() see of one connection.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // kHandling: a handler runs on a worker; kWriting: a quick answer is being
  // written. Both are requests in flight.
  enum class Phase { kHandshake, kIdle, kReading, kHandling, kWriting, kClosed };
  virtual ~Connection() {
    if (loop_connections != nullptr) --*loop_connections;
  }

  virtual void Start() = 0;
  // Closes the connection unless a request is in flight on it (that one ends
  // when its answer is out). Safe from any thread.
  virtual void CloseUnlessHandling() = 0;

  std::atomic<Phase> phase{Phase::kHandshake};
  std::atomic<int> fd{-1};
  std::atomic<Clock::rep> idle_since{0};
  std::atomic<bool> evicted{false};              // chosen to make room for a new connection
  std::atomic<int>* loop_connections = nullptr;  // its loop's count, while it lives
  std::stop_source done;                         // peer gone or server stopping
};

template <typename Stream>
class Writer final : public ResponseWriter {
 public:
  Writer(Stream& stream, Connection& conn, bool head, bool keep_alive)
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

  Error SendFile(int status, const Headers& headers, int fd, size_t size) override {
    if (answered_) return Error::New("response already sent");
    answered_ = true;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), 11};
    for (const auto& [k, v] : headers) res.insert(k, v);
    res.content_length(size);
    res.keep_alive(keep_alive_);
    beast::error_code ec;
    bhttp::write(stream_, res, ec);
    Error err;
    if (ec) {
      err = Error::Wrap(Error::New(ec.message()), "failed to write response");
    } else if (!head_) {
      err = kPlain ? SendFileDirect(fd, size) : ForEachFileChunk(fd, size, [&](std::string_view d) {
        net::write(stream_, net::buffer(d.data(), d.size()), ec);
        return ec ? Error::Wrap(Error::New(ec.message()), "failed to write response") : Error();
      });
    }
    if (err) {
      failed_ = true;
      conn_.done.request_stop();
    }
    return err;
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
  static constexpr bool kPlain = std::is_same_v<Stream, tcp::socket>;

  // The kernel moves the bytes from the page cache to the socket; a peer
  // that reads slowly is waited for, one that has gone (or a Stop() that
  // shut the socket down) fails the call.
  Error SendFileDirect(int fd, size_t size) {
    const int sock = beast::get_lowest_layer(stream_).native_handle();
    off_t offset = 0;
    while (static_cast<size_t>(offset) < size) {
      size_t left = std::min<size_t>(size - static_cast<size_t>(offset), 0x7ffff000);
      ssize_t n = core::WithoutSigpipe([&] { return ::sendfile(sock, fd, &offset, left); });
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{sock, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      if (n == 0) return Error::New("failed to send file: it ended early");
      return Error::Wrap(Error::New(std::strerror(errno)), "failed to send file");
    }
    return {};
  }

  Stream& stream_;
  Connection& conn_;
  bool head_;
  bool keep_alive_;
  bool answered_ = false;
  bool streaming_ = false;
  bool failed_ = false;
};

// What a connection needs from its server.
struct ServerShared {
  const Options& options;
  const Handler& handler;
  WorkerPool& workers;
  std::atomic<bool>& stopping;
};

// One connection's life: its steps run on the connection's strand, except
// the handler, which runs on a worker while nothing else touches the stream.
template <typename Stream>
class Session final : public Connection {
 public:
  Session(ServerShared server, Stream stream)
      : server_(server), stream_(std::move(stream)), timer_(stream_.get_executor()) {}

  void Start() override {
    net::post(stream_.get_executor(), [self = Self()] { self->Begin(); });
  }

  void CloseUnlessHandling() override {
    net::post(stream_.get_executor(), [self = Self()] {
      if (self->phase != Phase::kHandling && self->phase != Phase::kWriting) self->Close();
    });
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;

  void Begin() {
    auto& sock = beast::get_lowest_layer(stream_);
    beast::error_code ec;
    fd = sock.native_handle();
    auto ep = sock.remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    sock.set_option(tcp::no_delay(true), ec);
    if constexpr (kTLS) {
      ArmTimer(server_.options.handshake_timeout);
      stream_.async_handshake(ssl::stream_base::server, [self = Self()](beast::error_code failure) {
        self->OnHandshake(failure);
      });
    } else {
      WaitForRequest();
    }
  }

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  // Closes the connection when `d` passes before the step it guards ends
  // (the step's own completion disarms it). Steps come and go with every
  // request, so they only move a deadline; the timer is set again only when
  // the deadline comes before its expiry, and when it fires early it waits
  // on for the deadline of the step then running.
  void ArmTimer(core::Duration d) {
    deadline_ = Clock::now() + d;
    if (timer_waiting_ && timer_.expiry() <= deadline_) return;
    timer_.expires_at(deadline_);  // a pending wait ends as aborted
    WaitForDeadline();
  }
  void DisarmTimer() { deadline_ = Clock::time_point::max(); }

  void WaitForDeadline() {
    timer_waiting_ = true;
    timer_.async_wait([self = Self()](beast::error_code ec) {
      if (ec) return;  // replaced by a sooner wait, or closed
      self->timer_waiting_ = false;
      if (self->phase == Phase::kClosed || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() >= self->deadline_) return self->Close();
      self->timer_.expires_at(self->deadline_);
      self->WaitForDeadline();
    });
  }

  void OnHandshake(beast::error_code ec) {
    DisarmTimer();
    if (ec) return Close();
    if constexpr (kTLS) peer_ = VerifiedPeer(stream_.native_handle());
    WaitForRequest();
  }

  // Idle between requests: no deadline beyond the idle timeout, and no
  // thread, until the first byte of the next request arrives.
  void WaitForRequest() {
    if (server_.stopping || done.stop_requested()) return Close();
    phase = Phase::kIdle;
    idle_since = Clock::now().time_since_epoch().count();
    if (buffer_.size() > 0) return ReadHeader();
    ArmTimer(server_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = Self()](beast::error_code ec, size_t n) {
                              self->DisarmTimer();
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    phase = Phase::kReading;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(server_.options.body_limit);
    ArmTimer(server_.options.header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = Self()](beast::error_code ec, size_t) {
                               self->DisarmTimer();
                               if (ec) return self->Refuse(ec);
                               self->ReadBody();
                             });
  }

  // The body arrives under a deadline that restarts with every read.
  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    ArmTimer(server_.options.idle_timeout);
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = Self()](beast::error_code ec, size_t) {
                             self->DisarmTimer();
                             if (ec) return self->Refuse(ec);
                             self->ReadBody();
                           });
  }

  // Answers a request that cannot be served, or closes quietly when the
  // peer went away or took too long.
  void Refuse(beast::error_code ec) {
    std::optional<Response> answer;
    if (ec == bhttp::error::body_limit) {
      answer = server_.options.body_too_large
                   ? server_.options.body_too_large()
                   : Response{413,
                              {{"Content-Type", "text/plain; charset=utf-8"}},
                              "request entity too large\n"};
    } else if (ec == bhttp::error::header_limit) {
      answer = ErrorAnswer(431);
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      answer = ErrorAnswer(400);
    }
    if (!answer) return Close();
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(answer->status), 11);
    for (const auto& [k, v] : answer->headers) res->insert(k, v);
    res->body() = answer->body;
    res->keep_alive(false);
    res->prepare_payload();
    ArmTimer(server_.options.header_timeout);
    bhttp::async_write(stream_, *res, [self = Self(), res](beast::error_code failure, size_t) {
      self->DisarmTimer();
      if (failure) return self->Close();
      self->Linger();
    });
  }

  static Response ErrorAnswer(int status) {
    std::string text = std::to_string(status) + " " + std::string(StatusText(status));
    return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, text};
  }

  void Linger() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    ArmTimer(std::chrono::duration_cast<core::Duration>(kLingerAfterError));
    Drain();
  }
  void Drain() {
    beast::get_lowest_layer(stream_).async_read_some(net::buffer(drain_),
                                                     [self = Self()](beast::error_code ec, size_t) {
                                                       if (ec) {
                                                         self->DisarmTimer();
                                                         return self->Close();
                                                       }
                                                       self->Drain();
                                                     });
  }

  void Dispatch() {
    // In flight before the check, so that a Stop() that this check misses
    // sees the request in flight and waits for it.
    phase = Phase::kHandling;
    if (server_.stopping) return Close();
    request_ = MakeRequest();
    if (server_.options.quick_handler) {
      std::optional<Response> answer;
      try {
        answer = server_.options.quick_handler(request_);
      } catch (const std::exception& e) {
        answer = InternalError(e);
      }
      if (answer) return WriteQuick(*answer);
    }
    std::function<void()> handle = [self = Self()] { self->Handle(); };
    if (tls_handoff != nullptr && !*tls_handoff) {
      *tls_handoff = std::move(handle);
    } else {
      server_.workers.Run(std::move(handle));
    }
  }

  Request MakeRequest() {
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    req.body = std::move(msg.body());
    req.tls = kTLS;
    req.remote_address = remote_;
    req.peer = peer_;
    return req;
  }

  // A handler must not throw; answer rather than lose the connection.
  static Response InternalError(const std::exception& e) {
    return Response{500,
                    {{"Content-Type", "text/plain; charset=utf-8"}},
                    std::string("internal server error: ") + e.what() + "\n"};
  }

  // Writes a quick answer without a thread: status line and header fields
  // are formatted into one reused buffer and go out with the body in one
  // gathered write.
  void WriteQuick(Response& answer) {
    phase = Phase::kWriting;
    auto& msg = parser_->get();
    const bool head = msg.method() == bhttp::verb::head;
    const bool keep_alive = msg.keep_alive();
    out_head_.clear();
    out_head_ += "HTTP/1.1 ";
    out_head_ += std::to_string(answer.status);
    out_head_ += ' ';
    out_head_ += StatusText(answer.status);
    out_head_ += "\r\n";
    for (const auto& [k, v] : answer.headers) {
      out_head_ += k;
      out_head_ += ": ";
      out_head_ += v;
      out_head_ += "\r\n";
    }
    out_head_ += "Content-Length: ";
    out_head_ += std::to_string(answer.body.size());
    out_head_ += keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
    out_body_ = head ? std::string() : std::move(answer.body);
    request_ = Request();
    parser_.reset();
    std::array<net::const_buffer, 2> out{net::buffer(out_head_), net::buffer(out_body_)};
    ArmTimer(server_.options.idle_timeout);
    net::async_write(stream_, out, [self = Self(), keep_alive](beast::error_code ec, size_t) {
      self->DisarmTimer();
      self->out_body_.clear();
      if (ec || !keep_alive) return self->Close();
      self->WaitForRequest();
    });
  }

  // Runs on a worker thread; the stream is this thread's alone until the
  // connection is handed back.
  void Handle() {
    auto& msg = parser_->get();
    Request req = std::move(request_);
    request_ = Request();
    bool keep_alive = msg.keep_alive();
    Writer<Stream> w(stream_, *this, msg.method() == bhttp::verb::head, keep_alive);
    try {
      server_.handler(req, w);
    } catch (const std::exception& e) {
      w.Send(InternalError(e)).ok();
    }
    bool reuse = w.Finish() && keep_alive;
    parser_.reset();
    net::post(stream_.get_executor(), [self = Self(), reuse] {
      self->phase = Phase::kIdle;
      if (reuse) {
        self->WaitForRequest();
      } else {
        self->Close();
      }
    });
  }

  void Close() {
    if (phase == Phase::kClosed) return;
    phase = Phase::kClosed;
    DisarmTimer();
    timer_.cancel();
    auto& sock = beast::get_lowest_layer(stream_);
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    fd = -1;
  }

  ServerShared server_;
  Stream stream_;
  net::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // of the step running
  bool timer_waiting_ = false;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request request_;       // the request being answered
  std::string out_head_;  // a quick answer's status line and header fields
  std::string out_body_;  // and its body, until written
  std::string remote_;
  std::optional<PeerCertificate> peer_;
  char drain_[4096];
};

// One I/O loop: its own event queue and timers, run by one thread of the
// pool (briefly two while its runner hands over to a handler), so that the
// loops' threads never contend for a queue.
struct Loop {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(ioc)};
  // A timer makes the loop's event queue (its epoll, event and timer
  // descriptors) now: made lazily at the loop's first connection, it could
  // meet a process out of descriptors and throw out of the loop.
  net::steady_timer reactor{ioc};
  std::atomic<int> runners{0};
  std::atomic<int> connections{0};
};

std::vector<std::unique_ptr<Loop>> MakeLoops(int n) {
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < std::max(1, n); ++i) loops.push_back(std::make_unique<Loop>());
  return loops;
}

class ServerImpl final : public Server {
 public:
  ServerImpl(Options options, Handler handler)
      : loops_(MakeLoops(options.io_threads)),
        options_(std::move(options)),
        handler_(std::move(handler)),
        acceptor_(net::make_strand(loops_.front()->ioc)),
        accept_pause_(acceptor_.get_executor()) {}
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
    if (ec) return Error::Format("failed to listen on {}: {}", options_.address, ec.message());
    bound_ = acceptor_.local_endpoint(ec);
    if (ec) return Error::Format("failed to listen on {}: {}", options_.address, ec.message());

    if (options_.tls) {
      if (Error err = SetUpTLS(*options_.tls)) return err;
    }
    Accept();
    for (auto& loop : loops_) {
      loop->runners = 1;
      workers_.Run([this, l = loop.get()] { RunIO(l); });
    }
    monitor_thread_ = std::jthread([this](std::stop_token st) { MonitorLoop(st); });
    return {};
  }

  int port() const override { return bound_.port(); }
  std::string address() const override {
    auto a = bound_.address();
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(bound_.port());
    return a.to_string() + ":" + std::to_string(bound_.port());
  }

  void Stop() override { Shutdown(kStopGrace); }

  bool Shutdown(core::Duration grace) override {
    std::call_once(stop_once_, [this, grace] { stopped_cleanly_ = DoStop(grace); });
    return stopped_cleanly_;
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

  // Runs one I/O loop. A thread that receives a complete request for the
  // handler leaves the loop to run it (starting another runner, as none
  // would be left) and afterwards rejoins the loop if it is short of a
  // runner, else goes back to the pool.
  void RunIO(Loop* loop) {
    std::function<void()> handoff;
    while (!loop->ioc.stopped()) {
      tls_handoff = &handoff;
      loop->ioc.run_one();
      tls_handoff = nullptr;
      if (!handoff) continue;
      auto handle = std::move(handoff);
      handoff = nullptr;
      if (loop->runners.fetch_sub(1) - 1 < 1) {
        ++loop->runners;  // the loop never runs without a thread
        workers_.Run([this, loop] { RunIO(loop); });
      }
      handle();
      int runners = 0;
      if (!loop->runners.compare_exchange_strong(runners, 1)) return;
    }
    --loop->runners;
  }

  ServerShared Shared() { return ServerShared{options_, handler_, workers_, stopping_}; }

  // The loop for the next connection: the first one not yet holding
  // kLoopFill connections, else the least loaded. Few connections thus
  // share few loops, which stay busy and take several events per wake-up,
  // rather than every loop sleeping and waking for each request.
  Loop* PickLoop() {
    Loop* least = loops_.front().get();
    for (auto& loop : loops_) {
      int n = loop->connections;
      if (n < kLoopFill) return loop.get();
      if (n < least->connections) least = loop.get();
    }
    return least;
  }

  void Accept() {
    Loop* loop = PickLoop();
    acceptor_.async_accept(net::make_strand(loop->ioc),
                           [this, loop](beast::error_code ec, tcp::socket sock) {
                             if (ec == net::error::operation_aborted || stopping_) return;
                             if (!ec) {
                               Admit(std::move(sock), loop);
                               return Accept();
                             }
                             // Out of file descriptors (or another failure that would repeat at
                             // once): free one if a connection is idle, and pause rather than spin.
                             {
                               std::lock_guard lock(mu_);
                               EvictIdleLocked();
                             }
                             accept_pause_.expires_after(kAcceptRetryPause);
                             accept_pause_.async_wait([this](beast::error_code wait_ec) {
                               if (!wait_ec && !stopping_) Accept();
                             });
                           });
  }

  void Admit(tcp::socket sock, Loop* loop) {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      std::erase_if(conns_, [](const auto& c) { return c.expired(); });
      if (conns_.size() >= options_.max_connections && !EvictIdleLocked()) {
        beast::error_code ec;
        sock.close(ec);
        return;
      }
      if (ssl_ctx_) {
        conn = std::make_shared<Session<beast::ssl_stream<tcp::socket>>>(
            Shared(), beast::ssl_stream<tcp::socket>(std::move(sock), *ssl_ctx_));
      } else {
        conn = std::make_shared<Session<tcp::socket>>(Shared(), std::move(sock));
      }
      conns_.push_back(conn);
    }
    ++loop->connections;
    conn->loop_connections = &loop->connections;
    conn->Start();
  }

  // Closes the connection idle the longest to make room; false when none is idle.
  bool EvictIdleLocked() {
    std::shared_ptr<Connection> oldest;
    for (const auto& weak : conns_) {
      auto c = weak.lock();
      if (!c || c->phase != Connection::Phase::kIdle || c->evicted) continue;
      if (!oldest || c->idle_since < oldest->idle_since) oldest = c;
    }
    if (!oldest) return false;
    oldest->evicted = true;
    oldest->CloseUnlessHandling();
    return true;
  }

  std::vector<std::shared_ptr<Connection>> Live() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Connection>> out;
    for (const auto& weak : conns_) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  void MonitorLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      std::this_thread::sleep_for(kMonitorPeriod);
      for (auto& c : Live()) {
        int fd = c->fd;
        if (c->phase != Connection::Phase::kHandling || fd < 0 || c->done.stop_requested())
          continue;
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
          c->done.request_stop();
        }
      }
    }
  }

  bool DoStop(core::Duration grace) {
    stopping_ = true;
    net::post(acceptor_.get_executor(), [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      accept_pause_.cancel();
    });
    for (auto& c : Live()) {
      c->done.request_stop();
      c->CloseUnlessHandling();
    }
    // Streaming handlers see Done() and return, other requests in flight
    // finish; those still writing after the grace period have their socket
    // shut down under them, which fails their next write.
    auto deadline = Clock::now() + grace;
    auto in_flight = [this] {
      std::vector<std::shared_ptr<Connection>> out;
      for (auto& c : Live()) {
        auto phase = c->phase.load();
        if (phase == Connection::Phase::kHandling || phase == Connection::Phase::kWriting)
          out.push_back(std::move(c));
      }
      return out;
    };
    while (!in_flight().empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool cut = false;
    for (auto& c : in_flight()) {
      cut = true;
      int fd = c->fd;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    auto cut_deadline = Clock::now() + kCutOffWait;
    while (!in_flight().empty() && Clock::now() < cut_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& c : Live()) c->CloseUnlessHandling();
    for (auto& loop : loops_) loop->work.reset();
    auto io_deadline = Clock::now() + std::chrono::seconds(1);
    while (!Live().empty() && Clock::now() < io_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& loop : loops_) loop->ioc.stop();
    workers_.Stop();
    monitor_thread_.request_stop();
    if (monitor_thread_.joinable()) monitor_thread_.join();
    return !cut;
  }

  // The I/O loops outlive everything that uses them.
  std::vector<std::unique_ptr<Loop>> loops_;
  Options options_;
  Handler handler_;
  tcp::acceptor acceptor_;
  net::steady_timer accept_pause_;  // on the acceptor's strand
  tcp::endpoint bound_;
  std::optional<ssl::context> ssl_ctx_;
  WorkerPool workers_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::list<std::weak_ptr<Connection>> conns_;
  std::once_flag stop_once_;
  bool stopped_cleanly_ = false;
  std::jthread monitor_thread_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Error ResponseWriter::SendFile(int status, const Headers& headers, int fd, size_t size) {
  if (Error e = StartStream(status, headers)) return e;
  return ForEachFileChunk(fd, size, [&](std::string_view data) { return WriteChunk(data); });
}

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
