/*
 * Exercises the choice of rate limits and the sanitising of remote kubeconfigs. ProbeServer is a
 * local HTTP server whose handler records each request and answers with a chosen status and
 * header; a test sets those fields, calls Start, points a configuration at Host() and then reads
 * the records under the mutex. The KubeConfig tests need no server: they pass in configurations
 * built by hand or parsed from text and compare the resulting fields.
 */
#include "pkg/runtime/client/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "pkg/flowcontrol/flowcontrol.h"
#include "platform/http/server/server.h"
#include "platform/kube/config.h"

namespace pkg::runtime::client {
namespace {

using namespace std::chrono_literals;
namespace server = platform::http::server;
using platform::core::Context;

// An API server stand-in that answers the priority-and-fairness probe.
struct ProbeServer {
  // Set this and the header value before Start, because the handler reads both without taking the
  // lock.
  int status = 200;
  std::string flow_schema_uid;  // empty: header absent
  // Guards the vectors below, which the handler fills while the test runs elsewhere.
  std::mutex mu;
  std::vector<std::string> methods, paths, agents;
  // Declared last so that it is destroyed first: the handler holds `this` and uses the members
  // above.
  std::unique_ptr<server::Server> srv;

  void Start() {
    auto s = server::Server::Start({}, [this](server::Request& r, server::ResponseWriter& w) {
      {
        // The inner block limits the lock to the recording, so it is released before the response
        // is sent.
        std::lock_guard lock(mu);
        methods.push_back(r.method);
        paths.push_back(r.path);
        agents.push_back(std::string(r.Header("User-Agent")));
      }
      server::Response resp;
      resp.status = status;
      if (!flow_schema_uid.empty())
        resp.headers.emplace_back("X-Kubernetes-PF-FlowSchema-UID", flow_schema_uid);
      (void)w.Send(resp);
    });
    ASSERT_TRUE(s.ok()) << s.error().text();
    srv = std::move(*s);
  }
  // Start must have succeeded, since `srv` is null until then.
  std::string Host() const { return "http://127.0.0.1:" + std::to_string(srv->port()); }
};

TEST(GetConfigTest, RateLimitsFollowTheProbe) {
  struct Case {
    std::string name;
    int status;
    std::string uid;
    Options opts;
    float want_qps;
    int want_burst;
  };
  // The header alone decides. Status 500 with it still gives -1 and -1, while 503 without it
  // leaves the options' 7 and 9 in place.
  std::vector<Case> cases = {
      {"flow schema header switches limits off", 200, "abc", {50, 300}, -1, -1},
      {"any status counts", 500, "abc", {10, 20}, -1, -1},
      {"no header keeps defaults", 200, "", {50, 300}, 50, 300},
      {"error status without header", 503, "", {7, 9}, 7, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeServer ps;
    ps.status = c.status;
    ps.flow_schema_uid = c.uid;
    ps.Start();
    RestConfig cfg;
    cfg.host = ps.Host();
    cfg.user_agent = "probe-test/1";
    ApplyRateLimits(cfg, c.opts);
    EXPECT_EQ(cfg.qps, c.want_qps);
    EXPECT_EQ(cfg.burst, c.want_burst);
    // The handler writes the records on the server's side, so they are read under the same mutex.
    std::lock_guard lock(ps.mu);
    ASSERT_EQ(ps.methods.size(), 1u);  // one request, no retries
    EXPECT_EQ(ps.methods[0], "HEAD");
    EXPECT_EQ(ps.paths[0], "/livez/ping");
    EXPECT_EQ(ps.agents[0], "probe-test/1");
    ps.srv->Stop();
  }
}

// An unanswered probe ends in the same place as an answer without the header: the values 12 and 34
// are used.
TEST(GetConfigTest, UnreachableServerKeepsFlagValues) {
  RestConfig cfg;
  cfg.host = "http://127.0.0.1:1";  // nothing listens there
  ApplyRateLimits(cfg, Options{12, 34});
  EXPECT_EQ(cfg.qps, 12);
  EXPECT_EQ(cfg.burst, 34);
  auto ctx = Context::Background();
  // ApplyRateLimits drops the probe's error, so the probe is called directly to see its text.
  auto r = flowcontrol::IsEnabled(ctx, cfg);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, making this a prefix test; the rest of the
  // text is the connection error.
  EXPECT_EQ(r.error().text().rfind("making /livez/ping request: ", 0), 0u) << r.error().text();
}

TEST(GetConfigTest, FlagDefaults) {
  Options o;
  platform::flags::FlagSet fs("test");
  o.BindFlags(fs);
  // Parsing no arguments must leave the registered defaults in the bound fields.
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{}).ok());
  EXPECT_EQ(o.QPS, 50);
  EXPECT_EQ(o.Burst, 300);
  std::string usage = fs.FlagUsages();
  EXPECT_NE(usage.find("The maximum queries-per-second of requests sent to the Kubernetes API."),
            std::string::npos);
  EXPECT_NE(
      usage.find("The maximum burst queries-per-second of requests sent to the Kubernetes API."),
      std::string::npos);
  // The second group is added to the same flag set. Passing one of its flags must leave the other
  // false, which shows that the two permissions are independent.
  KubeConfigOptions k;
  k.BindFlags(fs);
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"--insecure-kubeconfig-tls"}).ok());
  EXPECT_TRUE(k.InsecureTLS);
  EXPECT_FALSE(k.InsecureExecProvider);
}

// Fills both the fields that may pass the sanitiser and those that must not, with recognisable
// values, so anything carried over by mistake shows up in a comparison.
RestConfig Remote() {
  RestConfig in;
  in.host = "https://remote:6443";
  in.user_agent = "theirs";
  in.timeout = 5min;
  in.ca_data = "CA";
  in.cert_data = "CERT";
  in.key_data = "KEY";
  in.ca_file = "/etc/controller/ca.crt";
  in.cert_file = "/etc/controller/tls.crt";
  in.key_file = "/etc/controller/tls.key";
  in.bearer_token = "token";
  in.bearer_token_file = "/var/run/secrets/token";
  in.username = "u";
  in.password = "p";
  in.server_name = "remote.internal";
  in.insecure = true;
  in.qps = 1000;
  in.burst = 2000;
  in.impersonate.user = "system:admin";
  // `exec` is optional and must hold a value before its command can be set.
  in.exec = platform::kube::ExecConfig();
  in.exec->command = "get-token";
  return in;
}

TEST(KubeConfigTest, TenantKubeconfigNeverReachesLocalFiles) {
  // A tenant names the controller's own credential files, a file that does
  // not exist and one that never ends.
  const std::string own = ::testing::TempDir() + "/own-client.pem";
  std::ofstream(own) << "CONTROLLER SECRET";
  struct Case {
    std::string name, cert, key;
  };
  const std::vector<Case> cases = {
      {"the controller's files", own, own},
      {"a missing file", "/nonexistent/cert.pem", "/nonexistent/key.pem"},
      {"an endless file", "/dev/zero", "/dev/zero"},
  };
  for (const auto& c : cases) {
    // {0} and {1} take the two paths, while doubled braces come out as single YAML braces. The CA
    // uses the certificate path and the token file uses the key path, so each row covers four file
    // references.
    auto parsed = platform::kube::RestConfigFromKubeconfigText(fmt::format(
        R"(apiVersion: v1
clusters: [{{name: c, cluster: {{server: "https://remote:6443", certificate-authority: {0}}}}}]
users: [{{name: u, user: {{client-certificate: {0}, client-key: {1}, tokenFile: {1}}}}}]
contexts: [{{name: x, context: {{cluster: c, user: u}}}}]
current-context: x
)",
        c.cert, c.key));
    // Parsing has to succeed even for missing files, which shows that it does not open them;
    // reading /dev/zero to its end would never return.
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().text();
    auto out = KubeConfig(*parsed, {});
    ASSERT_TRUE(out.has_value()) << c.name;
    // The joined string is empty only if each part is, so one comparison covers four fields. This
    // one shows that no file content was loaded, and the next that no path is left for a later
    // client to open.
    EXPECT_EQ(out->cert_data + out->key_data + out->ca_data + out->bearer_token, "") << c.name;
    EXPECT_EQ(out->cert_file + out->key_file + out->ca_file + out->bearer_token_file, "") << c.name;
  }
}

// A provider's configuration keeps asking its token cache after sanitising.
TEST(KubeConfigTest, KeepsTheTokenSourceOfAProvider) {
  RestConfig in;
  in.host = "https://remote:6443";
  in.bearer_token_source =
      [](const platform::core::Context&) -> platform::core::Result<std::string> {
    return std::string("current");
  };
  auto out = KubeConfig(in, {});
  ASSERT_TRUE(out.has_value());
  // Calling an empty std::function throws, so its presence is asserted first.
  ASSERT_TRUE(out->bearer_token_source);
  auto token = out->bearer_token_source(platform::core::Context::Background());
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "current");
}

TEST(KubeConfigTest, Sanitises) {
  // No input configuration gives no output, rather than a default one.
  EXPECT_FALSE(KubeConfig(std::nullopt, {}).has_value());

  auto out = KubeConfig(Remote(), {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->host, "https://remote:6443");
  EXPECT_EQ(out->ca_data, "CA");
  EXPECT_EQ(out->cert_data, "CERT");
  EXPECT_EQ(out->key_data, "KEY");
  EXPECT_EQ(out->bearer_token, "token");
  EXPECT_FALSE(out->bearer_token_source);
  EXPECT_EQ(out->username, "u");
  EXPECT_EQ(out->password, "p");
  EXPECT_EQ(out->server_name, "remote.internal");
  // Never carried over: files, impersonation, limits, the input's agent and time-out.
  EXPECT_EQ(out->ca_file, "");
  EXPECT_EQ(out->cert_file, "");
  EXPECT_EQ(out->key_file, "");
  EXPECT_EQ(out->bearer_token_file, "");
  EXPECT_TRUE(out->impersonate.empty());
  // The input had 1000 and 2000; 0 is what a fresh configuration holds.
  EXPECT_EQ(out->qps, 0);
  EXPECT_EQ(out->burst, 0);
  EXPECT_EQ(out->user_agent, "");
  // The options name no time-out, so the default applies and the input's five minutes are ignored.
  EXPECT_EQ(out->timeout, 30s);
  // Gated by the options.
  EXPECT_FALSE(out->insecure);
  EXPECT_FALSE(out->exec.has_value());

  // The same input is run again with both permissions given, so every difference from the first
  // result comes from the options.
  KubeConfigOptions allow;
  allow.InsecureExecProvider = true;
  allow.InsecureTLS = true;
  allow.UserAgent = "mine";
  allow.Timeout = 10s;
  out = KubeConfig(Remote(), allow);
  EXPECT_TRUE(out->insecure);
  ASSERT_TRUE(out->exec.has_value());
  EXPECT_EQ(out->exec->command, "get-token");
  // Allowing the plugin does not give it the controller's environment.
  EXPECT_FALSE(out->exec->inherit_env);
  EXPECT_EQ(out->user_agent, "mine");
  EXPECT_EQ(out->timeout, 10s);
}

}  // namespace
}  // namespace pkg::runtime::client
