/*
 * Runs RestClient against a real HTTP server on the loopback address and checks both ends: what
 * the caller gets back and what reached the server. Each test points a RestConfig at a StandIn,
 * builds a client with New, sends requests and then reads the recorded ones. Tests that need
 * another answer replace the callback before the first request. The server handler and the test
 * body share the recorded requests, so both take the same mutex.
 */
#include "platform/kube/rest_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/http/server/server.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/errors.h"

namespace platform::kube {
namespace {

namespace server = http::server;
using core::Context;

// Records the requests it gets and answers from a script.
struct StandIn {
  std::mutex mu;
  std::vector<server::Request> requests;
  std::function<server::Response(const server::Request&)> answer = [](const server::Request&) {
    return server::Response{200, {{"Content-Type", "application/json"}}, "{}"};
  };
  // Declared last so that it is destroyed first: the handler uses mu, requests and answer, which
  // must still exist while the server shuts down.
  std::unique_ptr<server::Server> srv;

  StandIn() {
    auto s = server::Server::Start({}, [this](server::Request& r, server::ResponseWriter& w) {
      server::Response resp;
      {
        // The lock also covers the call of answer, so scripts with counters run for one request at
        // a time. A script must not lock mu itself, because std::mutex is not recursive.
        std::lock_guard lock(mu);
        requests.push_back(r);
        resp = answer(r);
      }
      (void)w.Send(resp);
    });
    EXPECT_TRUE(s.ok());
    srv = std::move(*s);
  }
  // Takes the port from the running server, so no test depends on a fixed port number.
  std::string Host() const { return "http://127.0.0.1:" + std::to_string(srv->port()); }
};

TEST(RestClientTest, CredentialsAndImpersonationHeaders) {
  struct Case {
    std::string name;
    RestConfig config;
    std::vector<std::pair<std::string, std::string>> want;
  };
  RestConfig token;
  token.bearer_token = "tok";
  token.user_agent = "agent/1";
  RestConfig basic;
  basic.username = "user";
  // The password holds a colon on purpose: in basic auth only the first colon separates user and
  // password, so the rest must arrive unchanged.
  basic.password = "pa:ss";
  RestConfig imp;
  imp.impersonate.user = "system:serviceaccount:ns:sa";
  imp.impersonate.groups = {"g1", "g2"};
  imp.impersonate.extra = {{"scopes", {"view"}}};
  std::vector<Case> cases = {
      {"bearer token and agent",
       token,
       {{"Authorization", "Bearer tok"}, {"User-Agent", "agent/1"}}},
      {"basic auth", basic, {{"Authorization", "Basic dXNlcjpwYTpzcw=="}}},
      {"impersonation",
       imp,
       {{"Impersonate-User", "system:serviceaccount:ns:sa"},
        {"Impersonate-Group", "g1"},
        {"Impersonate-Extra-scopes", "view"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps requests[0] tied to the configuration under test.
    StandIn s;
    c.config.host = s.Host();
    auto rest = RestClient::New(c.config);
    ASSERT_TRUE(rest.ok());
    ASSERT_TRUE(
        (*rest)->DoJson(Context::Background(), MakeRequest("GET", "/api/v1/namespaces")).ok());
    std::lock_guard lock(s.mu);
    ASSERT_EQ(s.requests.size(), 1u);
    for (const auto& [k, v] : c.want) EXPECT_EQ(s.requests[0].Header(k), v) << k;
    if (c.name == "impersonation") {
      // Header() yielded just "g1" above, so the count is what shows that the second group was
      // sent too.
      EXPECT_EQ(s.requests[0].HeaderValues("Impersonate-Group").size(), 2u);
    }
  }
}

TEST(RestClientTest, HeaderInjectionIsRefused) {
  StandIn s;
  RestConfig c;
  c.host = s.Host();
  // The CR LF would end the Authorization line and turn the rest into a header of its own.
  c.bearer_token = "s3cret\r\nX-Evil: 1";
  auto rest = RestClient::New(c);
  // Creating the client succeeds with such a token; the refusal is expected only when a request is
  // sent.
  ASSERT_TRUE(rest.ok());
  auto r = (*rest)->DoJson(Context::Background(), MakeRequest("GET", "/api"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos);  // the secret is not echoed
  std::lock_guard lock(s.mu);
  // An empty record shows that the request was stopped before it reached the server, not merely
  // answered with an error.
  EXPECT_TRUE(s.requests.empty());
}

TEST(RestClientTest, ThrottledAnswersAreRetriedAsAsked) {
  StandIn s;
  int calls = 0;
  s.answer = [&](const server::Request&) {
    // Only the first call is throttled. The caller should see just the second answer, with the
    // wait of one second in between.
    if (++calls == 1) {
      return server::Response{
          429,
          {{"Retry-After", "1"}, {"Content-Type", "application/json"}},
          R"({"kind":"Status","reason":"TooManyRequests","message":"slow","code":429})"};
    }
    return server::Response{200, {{"Content-Type", "application/json"}}, R"({"kind":"ConfigMap"})"};
  };
  RestConfig c;
  c.host = s.Host();
  auto rest = RestClient::New(c);
  auto start = std::chrono::steady_clock::now();
  auto r = (*rest)->DoJson(Context::Background(),
                           MakeRequest("GET", "/api/v1/namespaces/a/configmaps/b"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The bound lies 100 ms below the second asked for in Retry-After, so small timer differences do
  // not fail the test, while an immediate retry still does.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(calls, 2);
}

TEST(RestClientTest, WatchErrorsAreTyped) {
  StandIn s;
  s.answer = [](const server::Request&) {
    return server::Response{
        403,
        {{"Content-Type", "application/json"}},
        R"({"kind":"Status","reason":"Forbidden","message":"configmaps is forbidden","code":403})"};
  };
  RestConfig c;
  c.host = s.Host();
  auto rest = RestClient::New(c);
  DynamicClient client(*rest);
  // The empty group selects the core API, which is why the path checked below starts with /api/v1.
  core::Error e = client.Watch(Context::Background(), {"", "v1", "configmaps"}, "ns", {},
                               [](WatchEvent&) { return true; });
  EXPECT_TRUE(e.Is(core::ErrorKind::kForbidden));
  EXPECT_EQ(e.text(), "configmaps is forbidden");
  std::lock_guard lock(s.mu);
  // One recorded request means that a 403 ends the watch and is not retried.
  ASSERT_EQ(s.requests.size(), 1u);
  EXPECT_EQ(s.requests[0].path, "/api/v1/namespaces/ns/configmaps");
  EXPECT_NE(s.requests[0].query.find("watch=true"), std::string::npos);
}

TEST(RestClientTest, TokenFileIsRead) {
  StandIn s;
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's file.
  std::string path = testing::TempDir() + "/token-" + std::to_string(getpid());
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    // The trailing newline must not reach the header: the check below expects the token alone
    // after "Bearer ".
    std::fputs("file-token\n", f);
    std::fclose(f);
  }
  RestConfig c;
  c.host = s.Host();
  c.bearer_token_file = path;
  c.token_file_refresh = std::chrono::milliseconds(50);
  auto rest = RestClient::New(c);
  ASSERT_TRUE((*rest)->Do(Context::Background(), MakeRequest("GET", "/api")).ok());
  // The token rotates on disk; the client picks the new one up.
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("rotated-token\n", f);
    std::fclose(f);
  }
  // 80 ms is longer than the 50 ms refresh interval, so the token read for the first request is
  // out of date by the second. With a sleep shorter than the interval the old token could still be
  // sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ASSERT_TRUE((*rest)->Do(Context::Background(), MakeRequest("GET", "/api")).ok());
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.requests.size(), 2u);
  EXPECT_EQ(s.requests[0].Header("Authorization"), "Bearer file-token");
  EXPECT_EQ(s.requests[1].Header("Authorization"), "Bearer rotated-token");
  std::remove(path.c_str());
}

TEST(RestClientTest, TokenSourceIsAskedForEveryRequest) {
  StandIn s;
  RestConfig c;
  c.host = s.Host();
  c.bearer_token = "static";  // the source takes its place
  int asked = 0;
  c.bearer_token_source = [&](const Context&) -> core::Result<std::string> {
    // Calls one and two yield token-1 and token-2, and the third fails. The distinct values prove
    // that no earlier token is reused.
    if (++asked == 3) return core::Error::New("token service down");
    return "token-" + std::to_string(asked);
  };
  auto rest = RestClient::New(c);
  ASSERT_TRUE(rest.ok());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*rest)->Do(Context::Background(), MakeRequest("GET", "/api")).ok());
  }
  auto failed = (*rest)->Do(Context::Background(), MakeRequest("GET", "/api"));
  EXPECT_EQ(failed.error().text(), "getting credentials: token service down");
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.requests.size(), 2u);  // no request without credentials
  EXPECT_EQ(s.requests[0].Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(s.requests[1].Header("Authorization"), "Bearer token-2");
}

}  // namespace
}  // namespace platform::kube
