/*
 * Exercises building a RestConfig from kubeconfig files and from the in-cluster files, choosing a
 * URL scheme, and running a credential plugin. The fixture gives each test a scratch directory,
 * and the tests write kubeconfigs, certificates, tokens and scripts there before passing their
 * paths to the loaders. Two sample kubeconfigs that clash on purpose feed the merge test, and they
 * serve again in the test of which source LoadConfig picks. LoadConfig reads KUBECONFIG and HOME
 * from the process environment, so the tests that set these share state with the rest of the
 * process and must put them back.
 */
#include "platform/kube/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/kube/exec.h"

namespace platform::kube {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  // The process id in the name keeps two test binaries running at the same time out of each
  // other's files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kube-config-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates missing parent directories, so a nested name such as "a/certs/client.crt" works. The
  // stream is a temporary that closes at the end of its statement, so the text is on disk before
  // the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path dir_;
};

// The client certificate is a relative path while the key is inline data, so one user covers both
// ways of naming credentials.
constexpr char kFirst[] = R"(apiVersion: v1
kind: Config
current-context: one
clusters:
- name: c1
  cluster:
    server: https://one.example:6443
    certificate-authority-data: Q0EtREFUQQ==
    tls-server-name: one.internal
contexts:
- name: one
  context: {cluster: c1, user: u1, namespace: team}
- name: shared
  context: {cluster: c1, user: u1}
users:
- name: u1
  user:
    client-certificate: certs/client.crt
    client-key-data: S0VZ
    as: alice
    as-groups: [devs, ops]
)";

// Clashes with kFirst on the cluster name c1 and on current-context. Its server for c1 must never
// show up in a merged result, while c2, u2 and the context two are new names and must survive.
constexpr char kSecond[] = R"(apiVersion: v1
kind: Config
current-context: two
clusters:
- name: c1
  cluster: {server: https://ignored.example}
- name: c2
  cluster: {server: "http://127.0.0.1:8080"}
contexts:
- name: two
  context: {cluster: c2, user: u2}
users:
- name: u2
  user: {token: abc, exec: {command: /bin/true, args: ["--x"], env: [{name: A, value: B}]}}
)";

TEST_F(ConfigTest, MergesFilesFirstWins) {
  std::string first = Write("a/config", kFirst);
  Write("a/certs/client.crt", "CERT-PEM");
  std::string second = Write("b/config", kSecond);
  // The missing path sits between two good ones: it is skipped, and the file after it is still
  // merged.
  auto merged = LoadKubeconfigFiles({first, dir_ / "missing", second});
  ASSERT_TRUE(merged.ok()) << merged.error().text();
  EXPECT_EQ((*merged)["current-context"], "one");
  // The two files hold three cluster entries, but c1 is in both and counts once, which leaves c1
  // and c2.
  EXPECT_EQ((*merged)["clusters"].size(), 2u);

  auto c = RestConfigFromKubeconfig(*merged);
  ASSERT_TRUE(c.ok()) << c.error().text();
  // The server comes from the first definition of c1, not from the ignored.example entry in the
  // second file.
  EXPECT_EQ(c->host, "https://one.example:6443");
  EXPECT_EQ(c->ca_data, "CA-DATA");
  // Files are named, not read, while parsing; relative to the file's directory.
  EXPECT_EQ(c->cert_file, (dir_ / "a/certs/client.crt").string());
  EXPECT_EQ(c->cert_data, "");
  EXPECT_EQ(c->key_data, "KEY");
  EXPECT_EQ(c->server_name, "one.internal");
  EXPECT_EQ(c->context_namespace, "team");
  EXPECT_EQ(c->impersonate.user, "alice");
  EXPECT_EQ(c->impersonate.groups, (std::vector<std::string>{"devs", "ops"}));

  // An explicit context name overrides the merged current-context, which is still "one".
  auto two = RestConfigFromKubeconfig(*merged, "two");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->host, "http://127.0.0.1:8080");
  EXPECT_EQ(two->bearer_token, "abc");
  // The user has both a token and an exec section, and both are carried over; parsing does not
  // pick one of them.
  ASSERT_TRUE(two->exec.has_value());
  EXPECT_EQ(two->exec->command, "/bin/true");
  EXPECT_EQ(two->exec->args, (std::vector<std::string>{"--x"}));

  // Three inputs that must give an error: a context name nobody defines, a list in which no file
  // exists, and a file whose YAML list is never closed.
  EXPECT_FALSE(RestConfigFromKubeconfig(*merged, "nope").ok());
  EXPECT_FALSE(LoadKubeconfigFiles({(dir_ / "missing").string()}).ok());
  EXPECT_FALSE(LoadKubeconfigFiles({Write("bad", "clusters: [")}).ok());
}

TEST_F(ConfigTest, LoadConfigOrder) {
  std::string kc = Write("kc", kSecond);
  // kSecond is used here and kFirst for the home directory below, so the host alone tells which
  // source LoadConfig used.
  setenv("KUBECONFIG", kc.c_str(), 1);
  auto c = LoadConfig();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->host, "http://127.0.0.1:8080");
  unsetenv("KUBECONFIG");

  // In-cluster: service host and port plus the token and CA files.
  Write("sa/token", "tok-1\n");
  Write("sa/ca.crt", "CA-PEM");
  setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  // The directory is passed in because the default is a fixed absolute path that exists only
  // inside a pod.
  auto in = InClusterConfig((dir_ / "sa").string());
  ASSERT_TRUE(in.ok()) << in.error().text();
  EXPECT_EQ(in->host, "https://10.0.0.1:443");
  // The token file ends in a newline, which must not become part of the token.
  EXPECT_EQ(in->bearer_token, "tok-1");
  // The path is kept beside the token already read, so that a rotated token can be picked up
  // later.
  EXPECT_EQ(in->bearer_token_file, (dir_ / "sa" / "token").string());
  EXPECT_EQ(in->ca_data, "CA-PEM");
  // The token and CA files are still there, so the missing service host alone makes this fail.
  // Unsetting it also lets the LoadConfig call below get as far as the home directory.
  unsetenv("KUBERNETES_SERVICE_HOST");
  EXPECT_FALSE(InClusterConfig((dir_ / "sa").string()).ok());

  // Neither: the user's default file.
  std::string home = (dir_ / "home").string();
  Write("home/.kube/config", kFirst);
  Write("home/.kube/certs/client.crt", "C");
  const char* old_home = getenv("HOME");
  // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  auto def = LoadConfig();
  // HOME is put back before the assertion, since a failing ASSERT returns from the test at once
  // and would leave HOME pointing into the scratch directory.
  setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(def.ok()) << def.error().text();
  EXPECT_EQ(def->host, "https://one.example:6443");
}

TEST_F(ConfigTest, MissingKubeconfigErrorsNameThePath) {
  const std::string missing = (dir_ / "missing").string();
  const std::string home = (dir_ / "empty-home").string();
  const char* old_home = getenv("HOME");
  std::string saved = old_home ? old_home : "";
  struct Case {
    std::string name, kubeconfig, want;
  };
  // The trailing colon in the first case adds an empty entry to the path list, and the message
  // must name only the real path. The second case sets KUBECONFIG to an empty string, which counts
  // as not set, so the search goes on to the home directory, which is never created.
  const std::vector<Case> cases = {
      {"KUBECONFIG names no file", missing + ":", "no kubeconfig file found at " + missing},
      {"no KUBECONFIG, no default file", "",
       "invalid configuration: no configuration has been provided: not in a cluster and no "
       "kubeconfig file at " +
           home + "/.kube/config; set KUBECONFIG to the path of a kubeconfig file"},
  };
  setenv("HOME", home.c_str(), 1);
  for (const auto& c : cases) {
    setenv("KUBECONFIG", c.kubeconfig.c_str(), 1);
    auto got = LoadConfig();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  unsetenv("KUBECONFIG");
  setenv("HOME", saved.c_str(), 1);
}

TEST(ServerURLTest, Scheme) {
  struct Case {
    std::string name;
    RestConfig config;
    std::string want;
  };
  RestConfig with_ca;
  with_ca.host = "api:6443";
  with_ca.ca_data = "CA";
  RestConfig with_cert;
  with_cert.host = "api:6443";
  // Naming a certificate file is enough to select https, as the scheme depends on which fields are
  // filled in.
  with_cert.cert_file = "/c";
  RestConfig insecure;
  // There is no port here, and the expected URL shows that none is added.
  insecure.host = "api";
  insecure.insecure = true;
  RestConfig bare;
  bare.host = "api:8080";
  RestConfig empty;
  RestConfig full;
  // An explicit http scheme wins even though CA data is present, which would turn a bare host into
  // https.
  full.host = "http://x:1";
  full.ca_data = "CA";
  std::vector<Case> cases = {
      {"CA data means TLS", with_ca, "https://api:6443"},
      {"client certificate means TLS", with_cert, "https://api:6443"},
      {"insecure means TLS", insecure, "https://api"},
      {"bare host is plain HTTP", bare, "http://api:8080"},
      {"empty host is localhost", empty, "http://localhost"},
      {"a scheme is kept", full, "http://x:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ServerURL(c.config), c.want) << c.name;
}

TEST_F(ConfigTest, ExecPlugin) {
  // The plugin echoes what it was given, proving argv and environment.
  std::string script = Write(
      "plugin.sh",
      "#!/bin/sh\n"
      "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
      "\"status\":{\"token\":\"%s-%s-%s\",\"expirationTimestamp\":\"2030-01-01T00:00:00Z\"}}' "
      "\"$1\" \"$PLUGIN_VAR\" \"$(echo \"$KUBERNETES_EXEC_INFO\" | grep -c ExecCredential)\"\n");
  // A file written through a stream has no execute permission, so the script could not be started
  // without this.
  fs::permissions(script, fs::perms::owner_all);
  ExecConfig exec;
  exec.command = script;
  exec.args = {"arg one; rm -rf /"};  // one argument, never interpreted by a shell
  exec.env = {{"PLUGIN_VAR", "v"}};
  auto cred = RunExecPlugin(core::Context::Background(), exec, "https://api", "");
  ASSERT_TRUE(cred.ok()) << cred.error().text();
  // The parts are the first argument, the variable from exec.env and the number of
  // KUBERNETES_EXEC_INFO lines that mention ExecCredential. The argument arrives whole, spaces and
  // semicolon included, and the final 1 shows that the variable was set.
  EXPECT_EQ(cred->token, "arg one; rm -rf /-v-1");
  ASSERT_TRUE(cred->expiration.has_value());

  // Prints to standard output and then fails. The error must give the exit status but not repeat
  // the output, because a plugin's output can hold a credential.
  std::string failing = Write("fail.sh", "#!/bin/sh\necho secret-token-value\nexit 3\n");
  fs::permissions(failing, fs::perms::owner_all);
  exec.command = failing;
  auto bad = RunExecPlugin(core::Context::Background(), exec, "https://api", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("exit status 3"), std::string::npos);
  EXPECT_EQ(bad.error().text().find("secret-token-value"), std::string::npos);

  // A command that cannot be started must also come back as an error result.
  exec.command = (dir_ / "does-not-exist").string();
  EXPECT_FALSE(RunExecPlugin(core::Context::Background(), exec, "https://api", "").ok());
}

}  // namespace
}  // namespace platform::kube
