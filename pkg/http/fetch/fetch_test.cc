#include "pkg/http/fetch/fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/tar/writer.h"
#include "platform/http/server/server.h"
#include "platform/log/sink.h"
#include "platform/process/process.h"

namespace pkg::http::fetch {
namespace {

namespace fs = std::filesystem;
namespace srv = platform::http::server;
using platform::core::Context;

std::string MakeArchive() {
  std::string raw;
  tar::Writer w([&](std::string_view d) {
    raw.append(d);
    return Error();
  });
  auto add = [&](const std::string& name, char type, const std::string& data) {
    tar::Header h;
    h.name = name;
    h.typeflag = type;
    h.mode = 0644;
    h.size = static_cast<int64_t>(data.size());
    if (type == tar::kTypeSymlink) h.linkname = "/etc/passwd";
    EXPECT_FALSE(w.WriteHeader(h));
    EXPECT_FALSE(w.Write(data));
  };
  add("deploy/app.yaml", tar::kTypeReg, "kind: ConfigMap\n");
  add("deploy/link", tar::kTypeSymlink, "");
  EXPECT_FALSE(w.Close());
  return tar::Gzip(raw);
}

// Digest of data computed by an outside tool.
std::string ToolDigest(const std::string& tool, const std::string& data, const fs::path& dir) {
  fs::path f = dir / "digest-input";
  std::ofstream(f, std::ios::binary) << data;
  platform::process::Command cmd;
  std::istringstream words(tool);  // a program and its flags, e.g. "b3sum --no-names"
  for (std::string w; words >> w;) cmd.argv.push_back(w);
  cmd.argv.push_back(f.string());
  auto run = platform::process::Run(platform::core::Context::Background(), cmd);
  EXPECT_TRUE(run.ok() && run->Succeeded())
      << tool << ": " << (run.ok() ? run->err : run.error().text());
  if (!run.ok()) return "";
  std::istringstream in(run->out);
  std::string hex;
  in >> hex;
  return hex;
}

class FetchTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    archive_ = new std::string(MakeArchive());
    auto s = srv::Server::Start({}, [](srv::Request& r, srv::ResponseWriter& w) { Handle(r, w); });
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    delete archive_;
  }

  static void Handle(srv::Request& r, srv::ResponseWriter& w) {
    int n;
    {
      std::lock_guard<std::mutex> l(mu_);
      n = ++hits_[r.path];
      last_target_ = r.target;
    }
    srv::Response resp;
    if (r.path == "/art.tgz") {
      resp.body = *archive_;
    } else if (r.path == "/notgzip") {
      resp.body = "plain text";
    } else if (r.path == "/moved") {
      resp.status = 302;
      resp.headers = {{"Location", "/art.tgz"}};
    } else if (r.path == "/403") {
      resp.status = 403;
    } else if (r.path == "/500") {
      resp.status = 500;
      resp.body = std::string(10000, 'e');
    } else if (r.path == "/429-then-ok") {
      if (n == 1) {
        resp.status = 429;
        resp.headers = {{"Retry-After", "7"}};
      } else {
        resp.body = *archive_;
      }
    } else if (r.path == "/503-date-then-ok") {
      if (n == 1) {
        resp.status = 503;
        resp.headers = {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}};
      } else {
        resp.body = *archive_;
      }
    } else if (r.path == "/429") {
      resp.status = 429;
    } else if (r.path == "/501") {
      resp.status = 501;
    } else if (r.path == "/stall") {
      (void)w.StartStream(200, {});
      (void)w.WriteChunk("partial");
      std::stop_token t = w.DoneToken();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lk(m);
      cv.wait_for(lk, t, std::chrono::seconds(10), [] { return false; });
      return;
    } else {
      resp.status = 404;
    }
    (void)w.Send(resp);
  }

  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("fetch-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "out");
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    std::lock_guard<std::mutex> l(mu_);
    hits_.clear();
  }
  void TearDown() override {
    // The temporary download is removed on every way out.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    return hits_[path];
  }
  std::string Sha256() { return "sha256:" + ToolDigest("sha256sum", *archive_, dir_); }

  // A fetcher as the programs build it, with waits recorded instead of slept.
  std::unique_ptr<ArchiveFetcher> Fetcher(int retries, std::vector<Option> extra = {}) {
    std::vector<Option> opts = {WithRetries(retries), WithMaxDownloadSize(-1),
                                WithUntar({tar::WithMaxUntarSize(-1)}), WithHostnameOverwrite("")};
    opts.push_back(WithSleeper([this](const Context&, Duration d) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      return Error();
    }));
    for (auto& o : extra) opts.push_back(o);
    return ArchiveFetcher::New(opts);
  }

  static inline srv::Server* server_ = nullptr;
  static inline std::string* archive_ = nullptr;
  static inline std::mutex mu_;
  static inline std::map<std::string, int> hits_;
  static inline std::string last_target_;
  fs::path dir_;
  std::vector<int64_t> waits_;
};

TEST_F(FetchTest, DownloadsVerifiesAndExtractsWithoutLinks) {
  Error err = Fetcher(0)->FetchWithContext(Context::Background(), URL("/art.tgz"), Sha256(),
                                           (dir_ / "out").string());
  ASSERT_FALSE(err) << err.text();
  std::ifstream in(dir_ / "out/deploy/app.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "kind: ConfigMap\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "out/deploy/link")));
}

struct DigestCase {
  std::string name;
  std::string tool;    // computes the right digest; empty when `digest` is fixed
  std::string prefix;  // algorithm
  std::string digest;  // used when tool is empty
  std::string want;    // error text, empty for success
};

class DigestTest : public FetchTest, public testing::WithParamInterface<DigestCase> {};

TEST_P(DigestTest, Verifies) {
  const auto& c = GetParam();
  std::string digest = c.digest;
  if (!c.tool.empty()) digest = c.prefix + ToolDigest(c.tool, *archive_, dir_);
  Error err = Fetcher(0)->FetchWithContext(Context::Background(), URL("/art.tgz"), digest,
                                           (dir_ / "out").string());
  if (c.want.empty()) {
    EXPECT_FALSE(err) << err.text();
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DigestTest,
    testing::Values(
        DigestCase{"sha256", "sha256sum", "sha256:", "", ""},
        DigestCase{"sha256_without_prefix", "sha256sum", "", "", ""},
        DigestCase{"sha384", "sha384sum", "sha384:", "", ""},
        DigestCase{"sha512", "sha512sum", "sha512:", "", ""},
        DigestCase{"blake3", "b3sum --no-names", "blake3:", "", ""},
        DigestCase{"empty", "", "", "", "failed to verify archive: empty digest"},
        DigestCase{
            "no_colon_short", "", "", "abc",
            "failed to verify archive: failed to parse digest 'sha256:abc': invalid checksum "
            "digest length"},
        DigestCase{"upper_case_hex", "", "", "sha256:" + std::string(64, 'A'),
                   "failed to verify archive: failed to parse digest 'sha256:" +
                       std::string(64, 'A') + "': invalid checksum digest format"},
        DigestCase{"md5", "", "", "md5:" + std::string(32, 'a'),
                   "failed to verify archive: failed to parse digest 'md5:" + std::string(32, 'a') +
                       "': unsupported digest algorithm"},
        DigestCase{"sha1_not_available", "", "", "sha1:" + std::string(40, 'a'),
                   "failed to verify archive: failed to parse digest 'sha1:" +
                       std::string(40, 'a') + "': unsupported digest algorithm"},
        DigestCase{
            "bad_shape", "", "", "SHA256:abc",
            "failed to verify archive: failed to parse digest 'SHA256:abc': invalid checksum "
            "digest format"},
        DigestCase{"nothing_after_colon", "", "", "sha256:",
                   "failed to verify archive: failed to parse digest 'sha256:': invalid checksum "
                   "digest format"},
        DigestCase{"mismatch", "", "", "sha256:" + std::string(64, '0'),
                   "failed to verify archive: computed digest doesn't match provided 'sha256:" +
                       std::string(64, '0') +
                       "' (check whether file size exceeds max download size)"}),
    [](const testing::TestParamInfo<DigestCase>& i) { return i.param.name; });

TEST_F(FetchTest, SHA1OnlyWhenAllowed) {
  const std::string digest = "sha1:" + ToolDigest("sha1sum", *archive_, dir_);
  Error err = Fetcher(0)->FetchWithContext(Context::Background(), URL("/art.tgz"), digest,
                                           (dir_ / "out").string());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("unsupported digest algorithm"), std::string::npos);
  err = Fetcher(0, {WithSHA1Digests()})
            ->FetchWithContext(Context::Background(), URL("/art.tgz"), digest,
                               (dir_ / "out").string());
  EXPECT_FALSE(err) << err.text();
}

TEST_F(FetchTest, WithoutExtractionStoresTheFileOnce) {
  auto fetcher = ArchiveFetcher::New({WithRetries(0)});
  Error err = fetcher->FetchWithContext(Context::Background(), URL("/art.tgz"), Sha256(),
                                        (dir_ / "out").string());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(fs::file_size(dir_ / "out/art.tgz"), archive_->size());
  EXPECT_EQ(fs::status(dir_ / "out/art.tgz").permissions() & fs::perms::all, fs::perms(0600));
  err = fetcher->FetchWithContext(Context::Background(), URL("/art.tgz"), Sha256(),
                                  (dir_ / "out").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "failed to create target file: open " + (dir_ / "out/art.tgz").string() +
                            ": file exists");
}

TEST_F(FetchTest, RedirectsAreFollowed) {
  Error err = Fetcher(0)->FetchWithContext(Context::Background(), URL("/moved"), Sha256(),
                                           (dir_ / "out").string());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Hits("/moved"), 1);
  EXPECT_EQ(Hits("/art.tgz"), 1);
}

TEST_F(FetchTest, NotFoundIsDistinguishedAndNotRetried) {
  Error err = Fetcher(3)->FetchWithContext(Context::Background(), URL("/missing"), Sha256(),
                                           (dir_ / "out").string());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrFileNotFound()));
  EXPECT_EQ(err.text(), "file not found");
  EXPECT_EQ(Hits("/missing"), 1);
}

TEST_F(FetchTest, ForbiddenIsNotRetried) {
  Error err = Fetcher(3)->FetchWithContext(Context::Background(), URL("/403"), Sha256(),
                                           (dir_ / "out").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "failed to download archive from " + URL("/403") + " (status: 403 Forbidden)");
  EXPECT_EQ(Hits("/403"), 1);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(FetchTest, NotImplementedIsNotRetried) {
  Error err = Fetcher(3)->FetchWithContext(Context::Background(), URL("/501"), Sha256(),
                                           (dir_ / "out").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "failed to download archive from " + URL("/501") + " (status: 501 Not Implemented)");
  EXPECT_EQ(Hits("/501"), 1);
}

TEST_F(FetchTest, ServerErrorsAreRetriedWithBackoffThenGivenUp) {
  Error err = Fetcher(5)->FetchWithContext(Context::Background(), URL("/500"), Sha256(),
                                           (dir_ / "out").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "failed to download archive: GET " + URL("/500") +
                            " giving up after 6 attempt(s): unexpected HTTP status 500 Internal "
                            "Server Error");
  EXPECT_EQ(Hits("/500"), 6);
  EXPECT_EQ(waits_, (std::vector<int64_t>{5, 10, 20, 30, 30}));
}

TEST_F(FetchTest, TooManyRequestsHonoursRetryAfter) {
  Error err = Fetcher(2)->FetchWithContext(Context::Background(), URL("/429-then-ok"), Sha256(),
                                           (dir_ / "out").string());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(waits_, (std::vector<int64_t>{7}));
  EXPECT_TRUE(fs::exists(dir_ / "out/deploy/app.yaml"));
}

TEST_F(FetchTest, RetryAfterDateInThePastWaitsNothing) {
  Error err = Fetcher(2)->FetchWithContext(Context::Background(), URL("/503-date-then-ok"),
                                           Sha256(), (dir_ / "out").string());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(waits_, (std::vector<int64_t>{0}));
}

TEST_F(FetchTest, TooManyRequestsGivesUpWithoutCause) {
  Error err = Fetcher(1)->FetchWithContext(Context::Background(), URL("/429"), Sha256(),
                                           (dir_ / "out").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "failed to download archive: GET " + URL("/429") + " giving up after 2 attempt(s)");
}

TEST_F(FetchTest, BodyOverTheLimitIsRefusedBeforeTheDigest) {
  const auto size = static_cast<int64_t>(archive_->size());
  Error err =
      Fetcher(0, {WithMaxDownloadSize(size - 1)})
          ->FetchWithContext(Context::Background(), URL("/art.tgz"), "", (dir_ / "out").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "artifact is 1 bytes greater than the max download size of " +
                            std::to_string(size - 1) + " bytes");
  // Exactly at the limit passes.
  err = Fetcher(0, {WithMaxDownloadSize(size)})
            ->FetchWithContext(Context::Background(), URL("/art.tgz"), Sha256(),
                               (dir_ / "out").string());
  EXPECT_FALSE(err) << err.text();
}

TEST_F(FetchTest, MatchingDigestButNotGzipFailsAtExtraction) {
  std::string digest = "sha256:" + ToolDigest("sha256sum", "plain text", dir_);
  Error err = Fetcher(0)->FetchWithContext(Context::Background(), URL("/notgzip"), digest,
                                           (dir_ / "out").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "failed to extract archive (check whether file size exceeds max download size): "
            "requires gzip-compressed body: gzip: invalid header");
}

TEST_F(FetchTest, HostnameOverwriteKeepsSchemePathAndQuery) {
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  Error err =
      Fetcher(0, {WithHostnameOverwrite(host)})
          ->FetchWithContext(Context::Background(), "http://source.invalid:9090/art.tgz?rev=1",
                             Sha256(), (dir_ / "out").string());
  ASSERT_FALSE(err) << err.text();
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_EQ(last_target_, "/art.tgz?rev=1");
}

TEST_F(FetchTest, HostnameOverwriteRefusesUnparsableURL) {
  Error err = Fetcher(0, {WithHostnameOverwrite("127.0.0.1:1")})
                  ->FetchWithContext(Context::Background(), "http://bad host/x", Sha256(),
                                     (dir_ / "out").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().find("failed to download"), std::string::npos);
}

TEST_F(FetchTest, PasswordsAreMaskedInMessagesAndLogs) {
  auto sink = std::make_shared<platform::log::MemorySink>();
  platform::log::Config cfg;
  cfg.sink = sink;
  auto logger = platform::log::New(cfg);
  const std::string port = std::to_string(server_->port());
  // A server error and a refused connection, both with credentials in the URL.
  for (const std::string& url : {"http://user:s3cr3t@127.0.0.1:" + port + "/500",
                                 std::string("http://user:s3cr3t@127.0.0.1:1/x")}) {
    Error err =
        Fetcher(1, {WithLogger(logger)})
            ->FetchWithContext(Context::Background(), url, Sha256(), (dir_ / "out").string());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().find("s3cr3t"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("//xxxxx@"), std::string::npos) << err.text();
  }
  Error err = Fetcher(0)->FetchWithContext(Context::Background(),
                                           "http://u:s3cr3t@127.0.0.1:" + port + "/403", Sha256(),
                                           (dir_ / "out").string());
  EXPECT_EQ(err.text(), "failed to download archive from http://xxxxx@127.0.0.1:" + port +
                            "/403 (status: 403 Forbidden)");
  EXPECT_EQ(sink->Text().find("s3cr3t"), std::string::npos);
  EXPECT_NE(sink->Text().find("request failed"), std::string::npos);
}

TEST_F(FetchTest, RefusedConnectionIsRetried) {
  Error err = Fetcher(2)->FetchWithContext(Context::Background(), "http://127.0.0.1:1/x", Sha256(),
                                           (dir_ / "out").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.text().rfind("failed to download archive: GET http://127.0.0.1:1/x giving up after 3 "
                       "attempt(s): ",
                       0),
      0u)
      << err.text();
  EXPECT_EQ(waits_, (std::vector<int64_t>{5, 10}));
}

TEST_F(FetchTest, DeadlineEndsTheBackoff) {
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto fetcher = ArchiveFetcher::New({WithRetries(9), WithUntar({})});
  const auto start = std::chrono::steady_clock::now();
  Error err = fetcher->FetchWithContext(ctx.ctx, URL("/500"), Sha256(), (dir_ / "out").string());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(platform::core::ErrorKind::kDeadlineExceeded)) << err.text();
  // Usually during the first back-off wait; on a slow machine the first
  // attempt itself may run into the deadline.
  EXPECT_EQ(err.text().rfind("failed to download archive: ", 0), 0u) << err.text();
  EXPECT_NE(err.text().find("context deadline exceeded"), std::string::npos) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(FetchTest, StalledBodyEndsWithTheAttemptTimeout) {
  const auto start = std::chrono::steady_clock::now();
  Error err = Fetcher(3, {WithAttemptTimeout(std::chrono::seconds(1))})
                  ->FetchWithContext(Context::Background(), URL("/stall"), Sha256(),
                                     (dir_ / "out").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("failed to copy temp contents: ", 0), 0u) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A server that answers 200 with a declared length and closes the
// connection after `sent` bytes of the body.
class BrokenBodyServer {
 public:
  explicit BrokenBodyServer(std::string sent) : sent_(std::move(sent)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token) { Serve(); });
  }
  ~BrokenBodyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/art.tgz"; }
  int answers() const { return answers_; }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + sent_;
      (void)!::write(c, answer.data(), answer.size());
      ++answers_;
      ::close(c);
    }
  }
  std::string sent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> answers_{0};
  std::jthread thread_;
};

// A good answer whose body breaks off is a failed copy, not a failed
// request: it is not asked again.
TEST_F(FetchTest, BrokenBodyOfAGoodAnswerIsNotRetried) {
  for (const std::string sent : {"", "partial"}) {
    BrokenBodyServer broken(sent);
    Error err = Fetcher(3)->FetchWithContext(Context::Background(), broken.URL(), Sha256(),
                                             (dir_ / "out").string());
    ASSERT_TRUE(err) << "after " << sent.size() << " bytes";
    EXPECT_EQ(err.text().rfind("failed to copy temp contents: ", 0), 0u) << err.text();
    EXPECT_EQ(broken.answers(), 1) << "after " << sent.size() << " bytes";
    EXPECT_TRUE(waits_.empty());
    waits_.clear();
  }
}

}  // namespace
}  // namespace pkg::http::fetch
