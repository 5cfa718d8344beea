// Drives the server with the curl command-line client on loopback.
#include "platform/http/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/core/files.h"
#include "platform/http/testing/test_ca.h"
#include "platform/process/process.h"

namespace platform::http::server {
namespace {

// The tests start a real server in this process on a free loopback port and drive it from outside:
// curl child processes send ordinary requests, and a raw socket sends what curl will not. Most of
// them compare the answer with text built by the handler, so a wrong parse shows up as a wrong
// string. Handlers run on the server's threads, so what they share with a test body is atomic or
// guarded by a mutex. Captured locals are declared before the server, which is therefore destroyed
// first. The TLS tests add a fixture that issues fresh certificates.
struct CommandResult {
  int exit_code = -1;
  std::string output;
};

// `argv` run in `dir`: its exit code and standard output.
CommandResult RunCommand(std::vector<std::string> argv, const std::string& dir = "") {
  CommandResult r;
  platform::process::Command cmd;
  cmd.argv = std::move(argv);
  cmd.dir = dir;
  auto run = platform::process::Run(platform::core::Context::Background(), cmd);
  // A command that could not be run at all keeps exit_code at -1 and an empty output, which no
  // normal exit status can be mistaken for.
  if (!run.ok()) return r;
  r.exit_code = run->exit_code;
  r.output = run->out;
  return r;
}

// curl -sS with `args`.
CommandResult Curl(const std::vector<std::string>& args) {
  // -s drops the progress meter and -S keeps error messages, so standard output holds just what
  // the server sent plus whatever -w adds. Several URLs in one call share a curl process, and so
  // can share a connection.
  std::vector<std::string> argv = {"curl", "-sS"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

// The port has to come from the running server, because the default address asks for port 0. The
// path is glued on behind the port and must begin with "/".
std::string Url(const Server& s, std::string_view path, bool tls = false) {
  return fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", s.port(), path);
}

// A raw TCP client, for what curl will not send: silence, dribbles, garbage.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is stored, not asserted, since one test wants the connection to fail. Success
    // means that the kernel completed the TCP handshake; the server may not have accepted the
    // connection yet. Without a socket, fd_ is -1, connect fails too and connected_ stays false.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes fd_, so a copy would close the same descriptor number twice, perhaps
  // after it had been reused.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process. A partial send counts as failure.
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Everything the server sends until it closes the connection or `limit` passes.
  // `closed` tells which of the two happened.
  std::string ReadUntilClosed(std::chrono::milliseconds limit, bool* closed) {
    std::string out;
    // The deadline is fixed once and the remaining time recomputed on each pass, so a server that
    // keeps sending small pieces cannot stretch the wait beyond `limit`.
    auto deadline = std::chrono::steady_clock::now() + limit;
    *closed = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      // Both a timeout and a poll error return what has arrived so far, with *closed still false.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset; either way the
      // connection is over and counts as closed.
      if (n <= 0) {
        *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Linux keeps one entry per thread of the process in /proc/self/task, so this counts the server's
// threads together with the test's own.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Answers with a description of what it received.
void EchoHandler(Request& req, ResponseWriter& w) {
  std::string text = fmt::format("method={} path={} query={} body={} x-test={}\n", req.method,
                                 req.path, req.query, req.body, req.Header("X-Test"));
  // The extra line appears just for a verified client certificate, so a test can tell from the
  // output whether the server set peer.
  if (req.peer) {
    text += "cn=" + req.peer->common_name;
    for (const auto& o : req.peer->organizations) text += " o=" + o;
    text += "\n";
  }
  w.Send(Response{200, {{"Content-Type", "text/plain"}}, text}).ok();
}

TEST(ServerTest, ServesPlainRequests) {
  auto server = Server::Start(Options{}, EchoHandler);
  ASSERT_TRUE(server.ok()) << core::ToString(server.error());
  auto& s = **server;
  EXPECT_GT(s.port(), 0);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // The first case pins down that path and query reach the handler raw: "%2F" stays encoded and
  // "a+b" keeps its plus. The HEAD case discards the headers curl prints and lets -w write the
  // status alone.
  std::vector<Case> cases = {
      {"get with query",
       {"-H", "X-Test: one", Url(s, "/a/b%2Fc?x=1&y=a+b")},
       "method=GET path=/a/b%2Fc query=x=1&y=a+b body= x-test=one\n"},
      {"post body",
       {"-X", "POST", "--data-binary", "hello", Url(s, "/p")},
       "method=POST path=/p query= body=hello x-test=\n"},
      {"head has no body", {"-I", Url(s, "/h"), "-o", "/dev/null", "-w", "%{http_code}"}, "200"},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.output, c.want) << c.name;
  }
}

TEST(ServerTest, KeepsConnectionsAlive) {
  std::mutex mu;
  // remote_address includes the client's port, and a new connection made while the first is open
  // has another port. One entry after three requests therefore means one connection.
  std::set<std::string> remotes;
  auto server = Server::Start(Options{}, [&](Request& req, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      remotes.insert(req.remote_address);
    }
    w.Send(Response{200, {}, "ok"}).ok();
  });
  ASSERT_TRUE(server.ok());
  auto r = Curl({Url(**server, "/1"), Url(**server, "/2"), Url(**server, "/3")});
  EXPECT_EQ(r.output, "okokok");
  std::lock_guard lock(mu);
  EXPECT_EQ(remotes.size(), 1u);
}

TEST(ServerTest, RefusesOversizedBodies) {
  Options opts;
  // The 4096-byte body below is four times this limit, while the "small" body of the second
  // request fits well within it.
  opts.body_limit = 1024;
  opts.body_too_large = [] { return Response{413, {}, "too large"}; };
  auto server = Server::Start(opts, EchoHandler);
  ASSERT_TRUE(server.ok());
  std::string big(4096, 'x');
  // -w prints the status after the body, so one string checks both the text from body_too_large
  // and its code: "too large" followed by " 413".
  auto r = Curl({"-w", " %{http_code}", "-X", "POST", "--data-binary", big, Url(**server, "/")});
  EXPECT_EQ(r.output, "too large 413");
  // The server keeps serving after refusing.
  r = Curl({"-X", "POST", "--data-binary", "small", Url(**server, "/")});
  EXPECT_EQ(r.output, "method=POST path=/ query= body=small x-test=\n");
}

TEST(ServerTest, IdleConnectionsHoldNoThreadAndGiveWayToNewClients) {
  Options opts;
  // With 300 silent clients and curl there are 301 connections for 64 places, so at least 237 must
  // be closed before curl can be served.
  opts.max_connections = 64;
  auto server = Server::Start(opts, EchoHandler);
  ASSERT_TRUE(server.ok());
  // Counted after Start(), so the server's standing threads are in the baseline. The margin of 10
  // below leaves room for threads started to serve the request, but not for one per idle
  // connection.
  size_t before = ThreadCount();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>((*server)->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Every connection has been accepted once a request on a later one is served.
  auto r = Curl({"-m", "10", Url(**server, "/after-idle")});
  EXPECT_EQ(r.output, "method=GET path=/after-idle query= body= x-test=\n");
  EXPECT_LT(ThreadCount(), before + 10) << "threads grow with idle connections";
}

TEST(ServerTest, RunningOutOfFileDescriptorsNeitherSpinsNorLocksOut) {
  auto server = Server::Start(Options{}, EchoHandler);
  ASSERT_TRUE(server.ok());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The limit leaves exactly 41 free descriptor numbers: room for 20 clients
  // and the 20 connections the server accepts for them; the 21st client
  // leaves it without one to accept with. Open descriptors can sit between
  // free numbers (sanitizer runtimes, the server's own), so free numbers are
  // counted rather than assumed to follow the first free one.
  int free_seen = 0;
  int fd = 0;
  // F_GETFD fails with EBADF exactly for numbers that are not open. The loop ends one past the
  // 41st free number, which is what the limit needs, as it is one above the highest usable number.
  // If 0 to 9 are open and the rest free, fd ends at 51 and 10 to 50 are the 41 usable ones.
  for (; free_seen < 41; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ++free_seen;
  }
  rlimit low = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
  // soft one again without privileges.
  low.rlim_cur = static_cast<rlim_t>(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::unique_ptr<RawClient>> clients;
  // Twenty clients and their accepted ends use at most 40 numbers, so the 21st client can still
  // open its own socket with the last one, and nothing is left for accept().
  for (int i = 0; i < 21; ++i) {
    clients.push_back(std::make_unique<RawClient>((*server)->port()));
    // The limit has to be restored before FAIL() returns from the test, or later tests in this
    // process would run short of descriptors.
    if (!clients.back()->connected()) {
      ::setrlimit(RLIMIT_NOFILE, &saved);
      FAIL() << "client " << i << " could not connect";
    }
  }
  // User plus system time over the whole process, the server's threads included. A thread spinning
  // through the 500 ms sleep would use close to 500 ms of it, well over the 200 ms allowed below.
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  auto cpu_before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto cpu_used = cpu() - cpu_before;
  // The last client waits in the backlog until an idle connection makes room.
  clients.back()->Send("GET /more HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string answer = clients.back()->ReadUntilClosed(std::chrono::seconds(5), &closed);
  // Restored before the checks on the results, so that nothing after this point runs under the
  // lowered limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(cpu_used, std::chrono::milliseconds(200)) << "accept loop spins";
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(ServerTest, AnswersMalformedRequests) {
  auto server = Server::Start(Options{}, EchoHandler);
  ASSERT_TRUE(server.ok());
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  // Each case breaks a different stage: the request line, a header line, a header value, and the
  // header's total size. The last one sends 1100 * 1024 = 1,126,400 filler bytes, a little over 1
  // MiB.
  std::vector<Case> cases = {
      {"not http", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"huge header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client((*server)->port());
    ASSERT_TRUE(client.connected());
    // The result is not checked, because the server may refuse and close before it has taken in
    // the whole of a huge header.
    client.Send(c.request);
    bool closed = false;
    std::string answer = client.ReadUntilClosed(std::chrono::seconds(5), &closed);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << c.name;
    // After a request that cannot be parsed there is no telling where the next one would begin, so
    // the connection must not be kept alive.
    EXPECT_TRUE(closed) << c.name;
  }
}

TEST(ServerTest, SlowHeadersAreCutOff) {
  struct Case {
    std::string name;
    std::vector<std::string> drips;  // sent 100 ms apart
  };
  // The second case sends 12 single bytes over about 1.2 s, three times the 400 ms deadline. If
  // each byte restarted the timer, the connection would outlive the dribble; the deadline must run
  // from the start of the request.
  std::vector<Case> cases = {
      {"header never finished", {"GET / HTTP/1.1\r\n", "Host: x\r\n"}},
      {"header dribbled", std::vector<std::string>(12, "X")},
  };
  Options opts;  // the idle timeout stays long: the header has its own deadline
  opts.header_timeout = std::chrono::milliseconds(400);
  auto server = Server::Start(opts, EchoHandler);
  ASSERT_TRUE(server.ok());
  for (const auto& c : cases) {
    RawClient client((*server)->port());
    ASSERT_TRUE(client.connected());
    auto start = std::chrono::steady_clock::now();
    for (const auto& d : c.drips) {
      // A failed send means the server has already cut the connection, which is the result wanted
      // here, so the remaining drips are skipped.
      if (!client.Send(d)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool closed = false;
    client.ReadUntilClosed(std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed) << c.name;
    // Two seconds is far below the default header timeout of 30 s and idle timeout of 5 minutes,
    // so passing shows that the configured 400 ms was applied.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
  }
  // A request that completes in time is served as usual.
  auto r = Curl({Url(**server, "/ok")});
  EXPECT_EQ(r.output, "method=GET path=/ok query= body= x-test=\n");
}

TEST(ServerTest, RejectsBadAddresses) {
  // In turn: no port at all, a port above 65535, an octet above 255, and a port that is not a
  // number. Start() must report each as an error result.
  for (const char* addr : {"nonsense", "127.0.0.1:99999", "999.1.1.1:0", "127.0.0.1:x"}) {
    Options opts;
    opts.address = addr;
    EXPECT_FALSE(Server::Start(opts, EchoHandler).ok()) << addr;
  }
}

TEST(ServerTest, StreamsUntilThePeerGoes) {
  std::atomic<bool> saw_done{false};
  std::atomic<int> chunks{0};
  auto server = Server::Start(Options{}, [&](Request&, ResponseWriter& w) {
    // An Error converts to true on failure, so this returns when the stream could not be started;
    // the same test guards the write in the loop below.
    if (w.StartStream(200, {{"Content-Type", "application/json"}})) return;
    while (!w.Done()) {
      if (w.WriteChunk("{\"n\":" + std::to_string(chunks++) + "}\n")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    saw_done = true;
  });
  ASSERT_TRUE(server.ok());
  // -N stops curl from buffering its output, and --max-time makes it hang up after half a second.
  // At 20 ms a chunk that leaves time for about 25 chunks, of which the check needs the first two.
  auto r = Curl({"-N", "--max-time", "0.5", Url(**server, "/watch")});
  EXPECT_NE(r.exit_code, 0);  // curl timed out and hung up
  EXPECT_NE(r.output.find("{\"n\":0}\n{\"n\":1}\n"), std::string::npos) << r.output;
  // The server learns of the hang-up some time after curl has exited, so the handler gets up to
  // 200 * 10 ms = 2 s to leave its loop.
  for (int i = 0; i < 200 && !saw_done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(saw_done);
}

TEST(ServerTest, StreamEndsCleanlyWhenTheHandlerReturns) {
  auto server = Server::Start(Options{}, [&](Request&, ResponseWriter& w) {
    if (w.StartStream(200, {})) return;
    w.WriteChunk("a\n").ok();
    w.WriteChunk("b\n").ok();
  });
  ASSERT_TRUE(server.ok());
  auto r = Curl({"-N", Url(**server, "/")});
  // curl reports an error when a chunked body stops without its final zero-length chunk, so exit
  // code 0 shows that the server ended the stream properly once the handler returned.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "a\nb\n");
}

TEST(ServerTest, StopEndsOpenStreams) {
  std::atomic<bool> started{false};
  auto server = Server::Start(Options{}, [&](Request&, ResponseWriter& w) {
    if (w.StartStream(200, {})) return;
    started = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is constantly false and nobody notifies cv, so the stop token is the one thing
    // that ends this wait. If Stop() did not trigger it, the handler would sit here until curl
    // gave up.
    cv.wait(lock, w.DoneToken(), [] { return false; });
  });
  ASSERT_TRUE(server.ok());
  std::jthread client([&] { Curl({"-N", "--max-time", "20", Url(**server, "/")}); });
  for (int i = 0; i < 500 && !started; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(started);
  auto begin = std::chrono::steady_clock::now();
  (*server)->Stop();
  // curl would hang up by itself only after 20 s, so returning within 3 s shows that Stop() ended
  // the stream and not the client.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
}

TEST(ServerTest, QuickHandlerAnswersOrPassesOn) {
  std::mutex mu;
  std::set<std::string> remotes;
  // Called from the I/O threads by the quick handler and from worker threads by the handler, hence
  // the lock. A request that is passed on is noted twice, which the set absorbs.
  auto note = [&](const Request& req) {
    std::lock_guard lock(mu);
    remotes.insert(req.remote_address);
  };
  Options opts;
  opts.io_threads = 3;
  opts.quick_handler = [&](const Request& req) -> std::optional<Response> {
    note(req);
    if (req.path == "/throw") throw std::runtime_error("boom");
    if (req.path != "/quick") return std::nullopt;
    return Response{200, {{"X-Quick", "yes"}}, "quick"};
  };
  auto server = Server::Start(opts, [&](Request& req, ResponseWriter& w) {
    note(req);
    w.Send(Response{200, {}, "handler " + req.path}).ok();
  });
  ASSERT_TRUE(server.ok());
  auto& s = **server;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // -w appends the downloaded size to the printed headers, so the trailing 0 in the HEAD case
  // proves that no body followed, although Content-Length still gives the 5 bytes of "quick".
  std::vector<Case> cases = {
      {"quick answer", {Url(s, "/quick")}, "quick"},
      {"passed on", {Url(s, "/other")}, "handler /other"},
      {"head keeps the length, drops the body",
       {"-sI", Url(s, "/quick"), "-w", "%{size_download}"},
       "HTTP/1.1 200 OK\r\nX-Quick: yes\r\nContent-Length: 5\r\n\r\n0"},
      {"http/1.0 gets the connection closed",
       {"-0", "-si", Url(s, "/quick")},
       "HTTP/1.1 200 OK\r\nX-Quick: yes\r\nContent-Length: 5\r\nConnection: close\r\n\r\nquick"},
      {"a throwing quick handler answers 500",
       {"-o", "/dev/null", "-w", "%{http_code}", Url(s, "/throw")},
       "500"},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.output, c.want) << c.name;
  }

  // Quick answers and handed-on requests share one kept-alive connection.
  {
    // The cases above each used a connection of their own, so their addresses are cleared. The
    // lock must be released before the next Curl(): the handlers need mu to answer, and curl would
    // wait for them while the test held it.
    std::lock_guard lock(mu);
    remotes.clear();
  }
  auto r = Curl({Url(s, "/quick"), Url(s, "/a"), Url(s, "/quick"), Url(s, "/b")});
  EXPECT_EQ(r.output, "quickhandler /aquickhandler /b");
  std::lock_guard lock(mu);
  EXPECT_EQ(remotes.size(), 1u);
}

TEST(ServerTest, SendsFiles) {
  const std::string path =
      std::filesystem::temp_directory_path() / ("server-sendfile-" + std::to_string(::getpid()));
  std::string content;
  // Numbered lines make the content differ along the file, so a repeated, skipped or misplaced
  // block changes the result. The loop stops at or just past 3 MiB (3,145,728 bytes).
  for (int i = 0; content.size() < (3u << 20); ++i) content += std::to_string(i) + "\n";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a request can open it.
  std::ofstream(path) << content;
  auto server = Server::Start(Options{}, [&](Request& req, ResponseWriter& w) {
    // The handler opens and closes the descriptor itself, so SendFile() must have finished with it
    // by the time it returns.
    int fd = ::open(path.c_str(), O_RDONLY);
    // "/short" claims more bytes than the file has.
    size_t size = content.size() + (req.path == "/short" ? 10 : 0);
    w.SendFile(200, {{"Content-Type", "text/plain"}}, fd, size).ok();
    ::close(fd);
  });
  ASSERT_TRUE(server.ok());
  const std::string out = path + ".out";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int want_exit;
    std::string want_output;
    std::string want_file;
  };
  // In the "/short" case the header announces 10 bytes more than exist. The client must still
  // receive the file's real content and then see the connection end, which curl reports as exit
  // code 18.
  std::vector<Case> cases = {
      {"whole file", {"-o", out, Url(**server, "/")}, 0, "", content},
      {"head has the length only",
       {"-sI", Url(**server, "/"), "-w", "%{size_download}"},
       0,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(content.size()) + "\r\n\r\n0",
       ""},
      {"a file shorter than announced ends the connection",
       {"-o", out, Url(**server, "/short")},
       18,  // curl: partial file
       "",
       content},
  };
  for (const auto& c : cases) {
    // Each case starts without an output file, so a download that wrote nothing cannot pass on the
    // file left by an earlier case.
    std::filesystem::remove(out);
    auto r = Curl(c.args);
    EXPECT_EQ(r.exit_code, c.want_exit) << c.name;
    EXPECT_EQ(r.output, c.want_output) << c.name;
    if (!c.want_file.empty()) {
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MB strings on a mismatch.
      EXPECT_TRUE(core::ReadFile(out).value_or("") == c.want_file) << c.name;
    }
  }
  std::filesystem::remove(path);
  std::filesystem::remove(out);
}

// A client that asks for a large answer and never reads it holds the
// request in flight: Shutdown() waits out the grace, then cuts it off,
// whether a handler streams it or a quick answer is being written.
TEST(ServerTest, ShutdownCutsOffStalledAnswersAfterTheGrace) {
  // 16 MiB has to be more than the socket buffers on both ends take in. A smaller answer could be
  // written out completely without the client reading any of it, and nothing would be left in
  // flight.
  const std::string big(16 << 20, 'x');
  struct Case {
    std::string name;
    bool quick;
  };
  for (const Case& c : std::vector<Case>{{"streamed by a handler", false}, {"quick", true}}) {
    std::atomic<bool> answering{false};
    Options opts;
    // With the quick handler set, it answers the request itself and the streaming handler below is
    // not reached; otherwise the request goes straight to that handler.
    if (c.quick) {
      opts.quick_handler = [&](const Request&) {
        answering = true;
        return Response{200, {}, big};
      };
    }
    auto server = Server::Start(opts, [&](Request&, ResponseWriter& w) {
      answering = true;
      if (w.StartStream(200, {})) return;
      // Like a file download: ends only when done or when a write fails.
      for (int i = 0; i < 16; ++i) {
        if (w.WriteChunk(std::string_view(big).substr(0, 1 << 20))) return;
      }
    });
    ASSERT_TRUE(server.ok()) << c.name;
    RawClient stalled((*server)->port());
    ASSERT_TRUE(stalled.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")) << c.name;
    RawClient idle((*server)->port());
    ASSERT_TRUE(idle.connected());
    for (int i = 0; i < 500 && !answering; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(answering) << c.name;

    auto begin = std::chrono::steady_clock::now();
    std::atomic<bool> clean{true};
    std::jthread stopper([&] { clean = (*server)->Shutdown(std::chrono::milliseconds(1500)); });
    // Idle connections close at once, not after the grace.
    bool closed = false;
    // The 1000 ms limit is shorter than the 1500 ms grace, so a close seen here cannot be the
    // cut-off at the end of the grace.
    idle.ReadUntilClosed(std::chrono::milliseconds(1000), &closed);
    EXPECT_TRUE(closed) << c.name << ": idle connection still open";
    // Joining first makes sure that Shutdown() has returned and that `clean` holds its result
    // before either is checked.
    stopper.join();
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_FALSE(clean) << c.name;
    // The lower bound shows that the grace was really granted, with 100 ms of tolerance; the upper
    // bound shows that the stalled answer did not hold Shutdown() much beyond it.
    EXPECT_GE(took, std::chrono::milliseconds(1400)) << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(3500)) << c.name;
    EXPECT_FALSE(RawClient((*server)->port()).connected()) << c.name << ": still accepting";
  }
}

TEST(ServerTest, ShutdownLetsRequestsInFlightFinish) {
  std::atomic<bool> started{false};
  auto server = Server::Start(Options{}, [&](Request&, ResponseWriter& w) {
    started = true;
    // Keeps the request in flight while Shutdown() is called, yet far within its five seconds of
    // grace, so the result must be true and the answer complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.Send(Response{200, {}, "finished"}).ok();
  });
  ASSERT_TRUE(server.ok());
  CommandResult got;
  std::jthread client([&] { got = Curl({"-m", "10", Url(**server, "/")}); });
  for (int i = 0; i < 500 && !started; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(started);
  EXPECT_TRUE((*server)->Shutdown(std::chrono::seconds(5)));
  // The client thread writes `got`, so it must be joined before the output is read.
  client.join();
  EXPECT_EQ(got.output, "finished");
}

TEST(ServerTest, HandlerWithoutAnswerGets500) {
  auto server = Server::Start(Options{}, [](Request&, ResponseWriter&) {});
  ASSERT_TRUE(server.ok());
  auto r = Curl({"-o", "/dev/null", "-w", "%{http_code}", Url(**server, "/")});
  EXPECT_EQ(r.output, "500");
}

// Gives each test its own directory of PEM files: a CA, a server and a client certificate issued
// by it, and a client certificate from a second CA. They are files because curl takes paths, while
// the server takes the same text in memory through Read(). The process id and counter_ keep
// directories of parallel runs and successive tests apart.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("server-tls-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    auto ca = testing::TestCA::Create();
    auto intruder_ca = testing::TestCA::Create("intruder-ca");
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs with
    // certificates missing.
    ASSERT_TRUE(ca.ok() && intruder_ca.ok());
    testing::CertificateRequest srv;
    srv.common_name = "localhost";
    srv.dns_names = {"localhost"};
    srv.ips = {"127.0.0.1"};
    testing::CertificateRequest cli;
    cli.common_name = "admin";
    cli.organizations = {"system:masters", "dev"};
    testing::CertificateRequest other;
    other.common_name = "intruder";
    auto srv_pair = ca->Issue(srv);
    auto cli_pair = ca->Issue(cli);
    auto other_pair = intruder_ca->Issue(other);
    ASSERT_TRUE(srv_pair.ok() && cli_pair.ok() && other_pair.ok());
    Write("ca.crt", ca->cert_pem());
    for (const auto& [name, pair] : {std::pair{"srv", *srv_pair}, std::pair{"cli", *cli_pair},
                                     std::pair{"other", *other_pair}}) {
      Write(std::string(name) + ".crt", pair.cert_pem);
      Write(std::string(name) + ".key", pair.key_pem);
    }
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Read(const std::string& name) {
    std::ifstream f(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  static inline int counter_ = 0;
};

TEST_F(TLSTest, VerifiesClientCertificates) {
  Options opts;
  // The third member is the client CA. It makes the server ask for a client certificate, and the
  // intruder's CA is deliberately not in it.
  opts.tls = TLSOptions{Read("srv.crt"), Read("srv.key"), Read("ca.crt")};
  auto server = Server::Start(opts, EchoHandler);
  ASSERT_TRUE(server.ok()) << core::ToString(server.error());
  std::string url = Url(**server, "/x", true);

  auto r =
      Curl({"--cacert", Path("ca.crt"), "--cert", Path("cli.crt"), "--key", Path("cli.key"), url});
  EXPECT_EQ(r.exit_code, 0);
  // The organizations must come out in the order in which the certificate was requested, because
  // EchoHandler prints them as it finds them.
  EXPECT_EQ(r.output, "method=GET path=/x query= body= x-test=\ncn=admin o=system:masters o=dev\n");

  // No client certificate: served, without a peer identity.
  r = Curl({"--cacert", Path("ca.crt"), url});
  EXPECT_EQ(r.output, "method=GET path=/x query= body= x-test=\n");

  // A certificate from another CA does not get through the handshake.
  r = Curl(
      {"--cacert", Path("ca.crt"), "--cert", Path("other.crt"), "--key", Path("other.key"), url});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.output, "");
}

TEST_F(TLSTest, HandshakesMustFinishInTime) {
  Options opts;
  opts.tls = TLSOptions{Read("srv.crt"), Read("srv.key"), ""};
  opts.handshake_timeout = std::chrono::milliseconds(300);
  auto server = Server::Start(opts, EchoHandler);
  ASSERT_TRUE(server.ok());
  // A plain TCP connection that sends no bytes never begins the TLS handshake, so
  // handshake_timeout is what has to end it. The 2 s bound below lies well under the 10 s default.
  RawClient silent((*server)->port());
  ASSERT_TRUE(silent.connected());
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  silent.ReadUntilClosed(std::chrono::seconds(5), &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  auto r = Curl({"--cacert", Path("ca.crt"), Url(**server, "/x", true)});
  EXPECT_EQ(r.output, "method=GET path=/x query= body= x-test=\n");
}

TEST_F(TLSTest, RejectsBadKeyMaterial) {
  Options opts;
  // The key is a real one, so the unreadable certificate alone must make Start() fail, before any
  // client connects.
  opts.tls = TLSOptions{"not a cert", Read("srv.key"), ""};
  EXPECT_FALSE(Server::Start(opts, EchoHandler).ok());
}

TEST(QueryTest, ParsesAndDecodes) {
  struct Case {
    std::string name, in;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // The escapes case shows "%3D" and "%2C" turning into "=" and "," inside the value without
  // splitting the pair. A name without "=" gets an empty value, and "%zz" (not hex) and "%4" (cut
  // short) are kept as written.
  std::vector<Case> cases = {
      {"empty", "", {}},
      {"pairs", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"escapes",
       "labelSelector=app%3Dweb%2Ctier+in+(a)",
       {{"labelSelector", "app=web,tier in (a)"}}},
      {"no value", "watch&x=", {{"watch", ""}, {"x", ""}}},
      {"bad escape kept", "a=%zz%4", {{"a", "%zz%4"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQuery(c.in), c.want) << c.name;
  // Unlike ParseQuery(), PercentDecode() leaves "+" alone unless told otherwise, since a plus is
  // an ordinary character outside a query.
  EXPECT_EQ(PercentDecode("a+b%20c"), "a+b c");
}

}  // namespace
}  // namespace platform::http::server
