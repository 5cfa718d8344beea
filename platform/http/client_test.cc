// Drives the client against the project's HTTP server on loopback: plain and
// TLS, streaming, time limits, cancellation, redirects and a forward proxy.
#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/server/server.h"
#include "platform/http/testing/test_ca.h"

namespace platform::http {
namespace {

namespace srv = platform::http::server;
using platform::core::ErrorKind;
using Reason = TransportFailure::Reason;
using std::chrono::milliseconds;

std::string Gzip(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

int QueryInt(const srv::Request& req, const std::string& name, int fallback) {
  for (const auto& [k, v] : srv::ParseQuery(req.query)) {
    if (k == name) return std::stoi(v);
  }
  return fallback;
}

// The routes every test server answers.
void Routes(srv::Request& req, srv::ResponseWriter& w) {
  const std::string& p = req.path;
  if (p == "/echo") {
    std::string text = fmt::format(
        "method={}\nbody={}\nua={}\nx-in={}\ncontent-type={}\nhost={}\nremote={}\naccept={}\n",
        req.method, req.body, req.Header("User-Agent"), req.Header("X-In"),
        req.Header("Content-Type"), req.Header("Host"), req.remote_address, req.Header("Accept"));
    if (req.peer) text += "cn=" + req.peer->common_name + "\n";
    (void)w.Send(
        {200, {{"X-Out", "out-value"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}}, text});
  } else if (p.starts_with("/status/")) {
    int status = std::stoi(p.substr(8));
    (void)w.Send({status, {}, status == 204 ? "" : "status body"});
  } else if (p == "/slow") {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, w.DoneToken(), milliseconds(QueryInt(req, "ms", 3000)), [] { return false; });
    (void)w.Send({200, {}, "slow"});
  } else if (p == "/stream") {
    int n = QueryInt(req, "n", 5);
    int ms = QueryInt(req, "ms", 10);
    (void)w.StartStream(200, {{"Content-Type", "text/plain"}});
    for (int i = 0; i < n && !w.Done(); ++i) {
      if (!w.WriteChunk(fmt::format("chunk-{}\n", i)).ok()) return;
      std::this_thread::sleep_for(milliseconds(ms));
    }
  } else if (p == "/big") {
    (void)w.Send({200, {}, std::string(QueryInt(req, "n", 100000), 'x')});
  } else if (p == "/gzip") {
    (void)w.Send({200, {{"Content-Encoding", "gzip"}}, Gzip("hello compressed world")});
  } else if (p == "/redirect") {
    (void)w.Send({302, {{"Location", "/echo"}}, ""});
  } else if (p == "/loop") {
    (void)w.Send({302, {{"Location", "/loop"}}, ""});
  } else {
    (void)w.Send({404, {}, "not found"});
  }
}

std::string Field(const std::string& body, const std::string& key) {
  size_t at = body.find(key + "=");
  if (at == std::string::npos) return "<absent>";
  size_t start = at + key.size() + 1;
  return body.substr(start, body.find('\n', start) - start);
}

std::unique_ptr<srv::Server> StartServer(srv::Options opts = {}, srv::Handler handler = Routes) {
  auto s = srv::Server::Start(std::move(opts), std::move(handler));
  EXPECT_TRUE(s.ok()) << core::ToString(s.error());
  return s.ok() ? std::move(s.value()) : nullptr;
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = StartServer().release(); }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    server_ = nullptr;
  }
  static std::string Url(std::string_view path) {
    return fmt::format("http://127.0.0.1:{}{}", server_->port(), path);
  }
  static inline srv::Server* server_ = nullptr;
  Context bg_ = Context::Background();
};

TEST_F(ClientTest, SendsRequestsAndReadsResponses) {
  Client client(ClientOptions{.user_agent = "quarvel-test/1"});
  struct Case {
    std::string name;
    Request req;
    int status;
    std::map<std::string, std::string> fields;
  };
  std::vector<Case> cases = {
      {"get",
       {.url = Url("/echo"), .headers = {{"X-In", "v1"}}},
       200,
       {{"method", "GET"},
        {"x-in", "v1"},
        {"ua", "quarvel-test/1"},
        {"content-type", ""},
        {"accept", ""}}},
      {"post with body and type",
       {.method = "POST",
        .url = Url("/echo"),
        .headers = {{"Content-Type", "application/json"}},
        .body = "{\"a\":1}"},
       200,
       {{"method", "POST"}, {"body", "{\"a\":1}"}, {"content-type", "application/json"}}},
      {"post without type adds none",
       {.method = "POST", .url = Url("/echo"), .body = "raw"},
       200,
       {{"body", "raw"}, {"content-type", ""}}},
      {"put",
       {.method = "PUT", .url = Url("/echo"), .body = "p"},
       200,
       {{"method", "PUT"}, {"body", "p"}}},
      {"patch",
       {.method = "PATCH", .url = Url("/echo"), .body = "[]"},
       200,
       {{"method", "PATCH"}, {"body", "[]"}}},
      {"delete without body",
       {.method = "DELETE", .url = Url("/echo")},
       200,
       {{"method", "DELETE"}, {"body", ""}}},
      {"caller's user agent wins",
       {.url = Url("/echo"), .headers = {{"User-Agent", "mine"}}},
       200,
       {{"ua", "mine"}}},
      {"status passes through", {.url = Url("/status/503")}, 503, {}},
      {"not found", {.url = Url("/nope")}, 404, {}},
  };
  for (const auto& c : cases) {
    auto resp = client.Do(bg_, c.req);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().text();
    EXPECT_EQ(resp->status, c.status) << c.name;
    for (const auto& [k, v] : c.fields) EXPECT_EQ(Field(resp->body, k), v) << c.name << " " << k;
  }
}

TEST_F(ClientTest, HeadHasNoBody) {
  Client client;
  auto resp = client.Do(bg_, {.method = "HEAD", .url = Url("/big?n=10")});
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(resp->Header("content-length"), "10");
}

TEST_F(ClientTest, CollectsResponseHeadersWithoutCase) {
  Client client;
  auto resp = client.Do(bg_, {.url = Url("/echo")});
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->Header("x-out"), "out-value");
  EXPECT_EQ(resp->Header("X-OUT"), "out-value");
  EXPECT_EQ(resp->headers.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST_F(ClientTest, DecodesGzip) {
  Client client;
  auto resp = client.Do(bg_, {.url = Url("/gzip")});
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->body, "hello compressed world");
}

TEST_F(ClientTest, ReusesConnections) {
  Client client;
  std::set<std::string> remotes;
  for (int i = 0; i < 5; ++i) {
    auto resp = client.Do(bg_, {.url = Url("/echo")});
    ASSERT_TRUE(resp.ok());
    remotes.insert(Field(resp->body, "remote"));
  }
  EXPECT_EQ(remotes.size(), 1u);
}

TEST_F(ClientTest, ServesManyThreads) {
  Client client;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto resp = client.Do(Context::Background(), {.url = Url("/echo")});
          if (resp.ok() && resp->status == 200) ok++;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 16 * 20);
}

TEST_F(ClientTest, RefusesInvalidRequestsBeforeSending) {
  std::atomic<int> hits{0};
  auto counting = StartServer({}, [&](srv::Request& r, srv::ResponseWriter& w) {
    hits++;
    Routes(r, w);
  });
  std::string url = fmt::format("http://127.0.0.1:{}/echo", counting->port());
  Client client;
  struct Case {
    std::string name;
    Request req;
    std::string want;
    Reason reason;
  };
  std::vector<Case> cases = {
      {"CRLF in value",
       {.url = url, .headers = {{"X-Bad", "a\r\nX-Injected: 1"}}},
       "Get \"" + url + "\": invalid header field value for \"X-Bad\"",
       Reason::kInvalidRequest},
      {"NUL in value",
       {.url = url, .headers = {{"Authorization", std::string("Bearer a\0b", 10)}}},
       "Get \"" + url + "\": invalid header field value for \"Authorization\"",
       Reason::kInvalidRequest},
      {"bad name",
       {.url = url, .headers = {{"X Bad", "v"}}},
       "Get \"" + url + "\": invalid header field name \"X Bad\"",
       Reason::kInvalidRequest},
      {"bad method",
       {.method = "GE T", .url = url},
       "Ge t \"" + url + "\": invalid method \"GE T\"",
       Reason::kInvalidRequest},
      {"unsupported scheme",
       {.url = "ftp://127.0.0.1/x"},
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"",
       Reason::kUnsupportedScheme},
      {"no host",
       {.url = "http:///x"},
       "Get \"http:///x\": no Host in request URL",
       Reason::kInvalidRequest},
  };
  for (const auto& c : cases) {
    auto resp = client.Do(bg_, c.req);
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_EQ(resp.error().text(), c.want) << c.name;
    auto* failure = resp.error().Find<TransportFailure>();
    ASSERT_NE(failure, nullptr) << c.name;
    EXPECT_EQ(failure->reason, c.reason) << c.name;
  }
  EXPECT_EQ(hits.load(), 0);
  counting->Stop();
}

TEST_F(ClientTest, ErrorTextsHidePasswords) {
  Client client;
  auto resp = client.Do(bg_, {.url = "ftp://user:hunter2@127.0.0.1/x"});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().text(),
            "Get \"ftp://xxxxx@127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST_F(ClientTest, TimeLimitsAndCancellation) {
  Client client;
  struct Case {
    std::string name;
    Duration request_timeout;
    Duration ctx_timeout;
    Duration cancel_after;
    ErrorKind kind;
    std::string want;
  };
  std::string url = Url("/slow?ms=5000");
  std::vector<Case> cases = {
      {"request timeout",
       milliseconds(200),
       {},
       {},
       ErrorKind::kTimeout,
       "Get \"" + url + "\": request timed out after 200ms"},
      {"context deadline",
       {},
       milliseconds(200),
       {},
       ErrorKind::kDeadlineExceeded,
       "Get \"" + url + "\": context deadline exceeded"},
      {"deadline before timeout",
       milliseconds(3000),
       milliseconds(200),
       {},
       ErrorKind::kDeadlineExceeded,
       "Get \"" + url + "\": context deadline exceeded"},
      {"cancel from another thread",
       {},
       {},
       milliseconds(200),
       ErrorKind::kCanceled,
       "Get \"" + url + "\": context canceled"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = c.ctx_timeout > Duration::zero() ? Context::WithTimeout(bg_, c.ctx_timeout)
                                                          : Context::WithCancel(bg_);
    std::jthread canceller;
    if (c.cancel_after > Duration::zero()) {
      canceller = std::jthread([&, cancel = cancel](std::stop_token st) {
        std::mutex mu;
        std::unique_lock lock(mu);
        std::condition_variable_any cv;
        if (!cv.wait_for(lock, st, c.cancel_after, [] { return false; })) cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(ctx, {.url = url, .timeout = c.request_timeout});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_TRUE(resp.error().Is(c.kind)) << c.name << ": " << resp.error().text();
    EXPECT_EQ(resp.error().text(), c.want) << c.name;
    EXPECT_LT(took, milliseconds(1500)) << c.name;
    EXPECT_GE(took, milliseconds(150)) << c.name;
    cancel();
  }
}

TEST_F(ClientTest, EndedContextSendsNothing) {
  Client client;
  auto [ctx, cancel] = Context::WithCancel(bg_);
  cancel();
  auto resp = client.Do(ctx, {.url = Url("/echo")});
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(ErrorKind::kCanceled));
}

TEST_F(ClientTest, ConnectionRefusedIsUnavailable) {
  auto gone = StartServer();
  int port = gone->port();
  gone->Stop();
  gone.reset();
  Client client;
  auto resp = client.Do(bg_, {.url = fmt::format("http://127.0.0.1:{}/x", port)});
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(ErrorKind::kUnavailable));
  EXPECT_EQ(resp.error().text(),
            fmt::format("Get \"http://127.0.0.1:{0}/x\": dial tcp 127.0.0.1:{0}: connect: "
                        "connection refused",
                        port));
  EXPECT_EQ(resp.error().Find<TransportFailure>()->reason, Reason::kConnect);
}

TEST_F(ClientTest, StreamsChunks) {
  Client client;
  struct Case {
    std::string name;
    std::string path;
    int stop_after;  // stop after this many chunks; 0 = read all
    int want_chunks;
  };
  std::vector<Case> cases = {
      {"all chunks", "/stream?n=5&ms=5", 0, 5},
      {"stop early", "/stream?n=100&ms=20", 2, 2},
      {"empty body", "/status/204", 0, 0},
  };
  for (const auto& c : cases) {
    std::string all;
    int chunks = 0;
    Response head;
    int status_at_first_chunk = -1;
    auto status = client.Stream(
        bg_, {.url = Url(c.path)},
        [&](std::string_view chunk) {
          if (chunks == 0) status_at_first_chunk = head.status;
          all += chunk;
          // Chunks may be merged in transit; count lines instead.
          chunks = static_cast<int>(std::count(all.begin(), all.end(), '\n'));
          return c.stop_after == 0 || chunks < c.stop_after;
        },
        &head);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().text();
    EXPECT_EQ(head.status, *status) << c.name;
    if (c.want_chunks > 0) {
      EXPECT_EQ(status_at_first_chunk, 200) << c.name;
      EXPECT_EQ(head.Header("content-type"), "text/plain") << c.name;
      EXPECT_EQ(chunks, c.want_chunks) << c.name;
      EXPECT_TRUE(all.starts_with("chunk-0\nchunk-1\n")) << c.name;
    } else {
      EXPECT_EQ(*status, 204) << c.name;
      EXPECT_EQ(all, "") << c.name;
    }
  }
}

TEST_F(ClientTest, CancelsMidStream) {
  Client client;
  auto [ctx, cancel] = Context::WithCancel(bg_);
  int chunks = 0;
  auto start = std::chrono::steady_clock::now();
  auto status = client.Stream(
      ctx, {.url = Url("/stream?n=1000&ms=50")},
      [&, cancel = cancel](std::string_view) {
        if (++chunks == 3) cancel();
        return true;
      },
      nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(ErrorKind::kCanceled)) << status.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  EXPECT_GE(chunks, 3);
  EXPECT_LT(chunks, 10);
}

TEST_F(ClientTest, LimitsResponseSize) {
  Client client(ClientOptions{.max_response_bytes = 1000});
  struct Case {
    std::string name;
    Request req;
    bool stream;
    bool ok;
  };
  std::vector<Case> cases = {
      {"within the limit", {.url = Url("/big?n=1000")}, false, true},
      {"declared length over the limit", {.url = Url("/big?n=1001")}, false, false},
      {"chunked body over the limit", {.url = Url("/stream?n=200&ms=0")}, true, false},
      {"request raises the limit",
       {.url = Url("/big?n=5000"), .max_response_bytes = 5000},
       false,
       true},
  };
  for (const auto& c : cases) {
    Error err;
    if (c.stream) {
      auto s = client.Stream(
          bg_, c.req, [](std::string_view) { return true; }, nullptr);
      err = s.error();
    } else {
      auto r = client.Do(bg_, c.req);
      err = r.error();
    }
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << core::ToString(err);
    if (!c.ok) {
      ASSERT_NE(err.Find<TransportFailure>(), nullptr) << c.name;
      EXPECT_EQ(err.Find<TransportFailure>()->reason, Reason::kResponseTooLarge) << c.name;
      EXPECT_NE(err.text().find("response body exceeds the limit of"), std::string::npos);
    }
  }
}

TEST_F(ClientTest, RedirectPolicy) {
  struct Case {
    std::string name;
    bool follow;
    std::string path;
    int status;
    Reason failure;
  };
  std::vector<Case> cases = {
      {"not followed by default", false, "/redirect", 302, Reason::kOther},
      {"followed when asked", true, "/redirect", 200, Reason::kOther},
      {"loop stops", true, "/loop", 0, Reason::kTooManyRedirects},
  };
  for (const auto& c : cases) {
    Client client(ClientOptions{.follow_redirects = c.follow, .max_redirects = 3});
    auto resp = client.Do(bg_, {.url = Url(c.path)});
    if (c.status == 0) {
      ASSERT_FALSE(resp.ok()) << c.name;
      EXPECT_EQ(resp.error().Find<TransportFailure>()->reason, c.failure) << c.name;
      EXPECT_NE(resp.error().text().find("stopped after 3 redirects"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().text();
    EXPECT_EQ(resp->status, c.status) << c.name;
    if (c.status == 302) {
      EXPECT_EQ(resp->Header("Location"), "/echo") << c.name;
    } else {
      EXPECT_EQ(Field(resp->body, "method"), "GET") << c.name;
    }
  }
}

TEST_F(ClientTest, GoesThroughAnExplicitProxy) {
  // A forward proxy: takes absolute-form requests and relays them.
  std::atomic<int> relayed{0};
  Client upstream;
  auto proxy = StartServer({}, [&](srv::Request& req, srv::ResponseWriter& w) {
    if (!req.target.starts_with("http://")) {
      (void)w.Send({400, {}, "not a proxy request"});
      return;
    }
    relayed++;
    auto resp = upstream.Do(Context::Background(), {.method = req.method, .url = req.target});
    if (!resp.ok()) {
      (void)w.Send({502, {}, resp.error().text()});
      return;
    }
    (void)w.Send({resp->status, {{"Via", "1.1 test-proxy"}}, resp->body});
  });
  Client client(ClientOptions{.proxy = fmt::format("http://127.0.0.1:{}", proxy->port())});
  auto resp = client.Do(bg_, {.url = Url("/echo")});
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->Header("via"), "1.1 test-proxy");
  EXPECT_EQ(Field(resp->body, "method"), "GET");
  EXPECT_EQ(relayed.load(), 1);

  // Without a proxy option the environment is ignored.
  setenv("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", proxy->port()).c_str(), 1);
  setenv("http_proxy", fmt::format("http://127.0.0.1:{}", proxy->port()).c_str(), 1);
  Client direct;
  auto direct_resp = direct.Do(bg_, {.url = Url("/echo")});
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  ASSERT_TRUE(direct_resp.ok());
  EXPECT_EQ(direct_resp->Header("via"), "");
  EXPECT_EQ(relayed.load(), 1);
  proxy->Stop();
}

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = testing::TestCA::Create();
    ASSERT_TRUE(ca.ok());
    ca_ = new testing::TestCA(std::move(ca.value()));
    auto server_cert = ca_->Issue({.common_name = "api", .dns_names = {"api.internal"}});
    auto ip_cert =
        ca_->Issue({.common_name = "local", .dns_names = {"localhost"}, .ips = {"127.0.0.1"}});
    auto client_cert = ca_->Issue({.common_name = "client-a", .organizations = {"team"}});
    ASSERT_TRUE(server_cert.ok() && ip_cert.ok() && client_cert.ok());
    client_ = new testing::KeyPair(client_cert.value());
    srv::Options by_ip;
    by_ip.tls = srv::TLSOptions{ip_cert->cert_pem, ip_cert->key_pem, ca_->cert_pem()};
    by_ip_ = StartServer(by_ip).release();
    srv::Options by_name;
    by_name.tls = srv::TLSOptions{server_cert->cert_pem, server_cert->key_pem, ""};
    by_name_ = StartServer(by_name).release();
  }
  static void TearDownTestSuite() {
    for (auto* s : {by_ip_, by_name_}) {
      s->Stop();
      delete s;
    }
    delete ca_;
    delete client_;
  }
  static inline testing::TestCA* ca_ = nullptr;
  static inline testing::KeyPair* client_ = nullptr;
  static inline srv::Server* by_ip_ = nullptr;
  static inline srv::Server* by_name_ = nullptr;
};

TEST_F(TLSTest, TrustsAHashedCADirectory) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("ca-dir-{}", getpid());
  std::filesystem::create_directories(dir);
  BIO* bio = BIO_new_mem_buf(ca_->cert_pem().data(), static_cast<int>(ca_->cert_pem().size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  std::string name = fmt::format("{:08x}.0", X509_subject_name_hash(cert));
  X509_free(cert);
  std::ofstream(dir / name) << ca_->cert_pem();
  Client client(ClientOptions{.tls = {.ca_dir = dir.string()}});
  auto resp = client.Do(Context::Background(),
                        {.url = fmt::format("https://127.0.0.1:{}/echo", by_ip_->port())});
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
}

TEST_F(TLSTest, VerifiesServersAndPresentsClientCertificates) {
  struct Case {
    std::string name;
    TLSConfig tls;
    srv::Server* server;
    bool ok;
    std::string cn;  // expected peer CN seen by the server
    Reason failure;
  };
  std::vector<Case> cases = {
      {"CA blob", {.ca_pem = ca_->cert_pem()}, by_ip_, true, "<absent>", Reason::kOther},
      {"client certificate",
       {.ca_pem = ca_->cert_pem(), .cert_pem = client_->cert_pem, .key_pem = client_->key_pem},
       by_ip_,
       true,
       "client-a",
       Reason::kOther},
      {"unknown CA", {}, by_ip_, false, "", Reason::kUntrustedCertificate},
      {"insecure skips verification", {.insecure = true}, by_ip_, true, "<absent>", Reason::kOther},
      {"name mismatch",
       {.ca_pem = ca_->cert_pem()},
       by_name_,
       false,
       "",
       Reason::kUntrustedCertificate},
      {"server name override",
       {.ca_pem = ca_->cert_pem(), .server_name = "api.internal"},
       by_name_,
       true,
       "<absent>",
       Reason::kOther},
  };
  for (const auto& c : cases) {
    Client client(ClientOptions{.tls = c.tls});
    std::string url = fmt::format("https://127.0.0.1:{}/echo", c.server->port());
    auto resp = client.Do(Context::Background(), {.url = url});
    if (!c.ok) {
      ASSERT_FALSE(resp.ok()) << c.name;
      auto* failure = resp.error().Find<TransportFailure>();
      ASSERT_NE(failure, nullptr) << c.name;
      EXPECT_EQ(failure->reason, c.failure) << c.name << ": " << resp.error().text();
      continue;
    }
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().text();
    EXPECT_EQ(resp->status, 200) << c.name;
    EXPECT_EQ(Field(resp->body, "cn"), c.cn) << c.name;
    // The Host header names the address that was dialled.
    EXPECT_EQ(Field(resp->body, "host"), fmt::format("127.0.0.1:{}", c.server->port())) << c.name;
  }
}

}  // namespace
}  // namespace platform::http
