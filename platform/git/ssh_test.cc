/*
 * Tests cloning and pushing over SSH against real sshd instances that differ in host keys, key
 * exchange and certificates. The suite set-up makes the client keys and a seed repository once and
 * pushes the seed to each server; every clone then goes through CloneMain with options built by
 * Auth. The tests cover host key checking, client keys and passphrases, algorithm lists,
 * certificate authorities and a push under a hostile environment. The algorithm lists are globals,
 * so a test that sets them must clear them again for the next one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/core/strings.h"
#include "platform/git/client.h"
#include "platform/git/testing/argv_watcher.h"
#include "platform/git/testing/git_server.h"
#include "platform/git/testing/ssh_server.h"

namespace platform::git::gitdriver {
namespace {

using testing::ArgvWatcher;
using testing::Sh;
using testing::SSHServer;
namespace fs = std::filesystem;

// Used between single quotes in a shell command and also searched for in command lines.
const std::string kPassphrase = "open sesame 4711";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Three sshd instances (the usual host keys, RSA only, one key exchange
// method) serving the same seeded repository "shop", and client keys: one
// plain, one encrypted, one the servers do not know.
class SSHTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qv-sshtest-XXXXXX";
    keys_ = mkdtemp(tmpl);
    Sh(keys_,
       "ssh-keygen -q -t ed25519 -N '' -C c -f client && "
       "ssh-keygen -q -t ed25519 -N '" +
           kPassphrase +
           "' -C c -f encrypted && "
           "ssh-keygen -q -t ed25519 -N '' -C c -f stranger && "
           "ssh-keygen -q -t ed25519 -N '' -C ca -f host_ca && "
           "git init -q --initial-branch=main seed && cd seed && "
           "git -c user.name=S -c user.email=s@example.com commit -q --allow-empty -m one");
    // Only these two public keys are let in; "stranger" is left out on purpose so that a login
    // with it is denied.
    std::string authorized = ReadFile(keys_ + "/client.pub") + ReadFile(keys_ + "/encrypted.pub");
    main_ = new SSHServer(authorized);
    // With RSA as its only host key type, this server can prove itself only by RSA signatures.
    rsa_ = new SSHServer(authorized, {.host_key_types = {"rsa"}});
    // Offers a single key exchange method, so whether a connection succeeds depends on the
    // client's list alone.
    kex_ = new SSHServer(authorized, {.host_key_types = {"ed25519"},
                                      .kex_algorithms = "diffie-hellman-group16-sha512"});
    certified_ = new SSHServer(authorized,
                               {.host_key_types = {"ed25519"}, .host_ca_key = keys_ + "/host_ca"});
    // Each server gets its own bare "shop", filled from the same seed, so a clone of main has one
    // commit to find.
    for (SSHServer* s : {main_, rsa_, kex_, certified_}) {
      Sh(keys_ + "/seed", "git push -q '" + s->CreateRepository("shop") + "' main");
    }
  }
  static void TearDownTestSuite() {
    delete main_;
    delete rsa_;
    delete kex_;
    delete certified_;
    fs::remove_all(keys_);
  }

  void SetUp() override {
    // The counter gives each call a fresh directory (work-0, work-1 and so on). Tests call SetUp
    // again before a further clone, because one test may clone many times.
    work_ = fs::path(keys_) / ("work-" + std::to_string(counter_++));
    fs::create_directories(work_);
  }

  // A known_hosts line in the bracketed form that OpenSSH uses for ports other than 22.
  static std::string Listed(const SSHServer& s, const std::string& type) {
    return "[127.0.0.1]:" + std::to_string(s.port()) + " " + s.HostKey(type) + "\n";
  }

  // For SSH the password field carries the passphrase of the key, not a login password.
  AuthOptions Auth(const std::string& key_file, const std::string& known_hosts,
                   const std::string& passphrase = "") {
    return AuthOptions{.transport = "ssh",
                       .host = "127.0.0.1",
                       .username = "root",
                       .password = passphrase,
                       .identity = ReadFile(keys_ + "/" + key_file),
                       .known_hosts = known_hosts};
  }

  Result<std::optional<git::Commit>> CloneMain(const AuthOptions& auth, const SSHServer& s) {
    // The client is kept in client_ after the clone, so a test can go on to commit and push with
    // it.
    auto c = Client::New(work_.string(), auth);
    EXPECT_TRUE(c.ok());
    client_ = std::move(*c);
    return client_->Clone(ctx_, s.URL("shop"), CloneConfig{{.branch = "main"}});
  }

  // Counts the connections the server has logged since it started; callers compare two readings,
  // as the log covers all tests of the suite.
  static int Connections(const SSHServer& s) {
    std::string log = ReadFile(s.root() + "/sshd.log");
    int n = 0;
    // Moving on by one character keeps find from returning the same match again.
    for (size_t at = 0; (at = log.find("Connection from", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  core::Context ctx_ = core::Context::Background();
  fs::path work_;
  std::unique_ptr<Client> client_;
  static std::string keys_;
  static SSHServer* main_;
  static SSHServer* rsa_;
  static SSHServer* kex_;
  static SSHServer* certified_;  // host certificates signed by host_ca
  // Static, because gtest makes a new fixture object for each test and the directory names must
  // not repeat.
  static int counter_;
};

std::string SSHTest::keys_;
SSHServer* SSHTest::main_ = nullptr;
SSHServer* SSHTest::rsa_ = nullptr;
SSHServer* SSHTest::kex_ = nullptr;
SSHServer* SSHTest::certified_ = nullptr;
int SSHTest::counter_ = 0;

TEST_F(SSHTest, HostKeyVerification) {
  std::string port = std::to_string(main_->port());
  std::string hashed_file = keys_ + "/hashed";
  std::ofstream(hashed_file) << Listed(*main_, "ed25519");
  // Hashes the host names in the file in place, which turns the line into one that starts with
  // "|1|".
  Sh(keys_, "ssh-keygen -q -H -f hashed >/dev/null 2>&1");
  std::string hashed = ReadFile(hashed_file);
  ASSERT_TRUE(hashed.starts_with("|1|")) << hashed;
  std::string stranger = ReadFile(keys_ + "/stranger.pub");
  // Cuts off the trailing comment of the public key, leaving the type and the key data.
  stranger = stranger.substr(0, stranger.rfind(' '));

  const std::string unknown = "ssh: host key verification failed: knownhosts: key is unknown";
  // Several cases turn on detail. A bare host name means port 22, so it does not match this
  // server's port. With only the ecdsa key listed, only that type is offered and the server shows
  // that key. The stranger's key has the same type as the server's ed25519 key, which makes it a
  // mismatch and not an unknown key. A revocation wins over a listing of the same key.
  struct Case {
    std::string name;
    std::string known_hosts;
    std::string want_error;  // the end of the clone error; empty: cloned
  } cases[] = {
      {"bracketed port", Listed(*main_, "ed25519"), ""},
      {"host:port", "127.0.0.1:" + port + " " + main_->HostKey("ed25519"), ""},
      {"hashed", hashed, ""},
      {"listed type chosen by the server", Listed(*main_, "ecdsa"), ""},
      {"unlisted host", "[127.0.0.2]:" + port + " " + main_->HostKey("ed25519"), unknown},
      {"entry for port 22 only", "127.0.0.1 " + main_->HostKey("ed25519"), unknown},
      {"no known_hosts data", "", unknown},
      {"other key listed", "[127.0.0.1]:" + port + " " + stranger,
       "ssh: host key verification failed: knownhosts: key mismatch"},
      {"revoked host key", Listed(*main_, "ed25519") + "@revoked * " + main_->HostKey("ed25519"),
       "ssh: host key verification failed: knownhosts: key is revoked"},
  };
  for (const Case& c : cases) {
    SetUp();
    auto got = CloneMain(Auth("client", c.known_hosts), *main_);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << core::ToString(got.error());
      ASSERT_TRUE(got->has_value()) << c.name;
      // A SHA-1 commit hash has 40 hexadecimal digits.
      EXPECT_EQ((*got)->hash.hex.size(), 40u) << c.name;
      EXPECT_TRUE(fs::exists(work_ / ".git")) << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    std::string text = got.error().text();
    // Only the two ends of the message are compared, since the URL between them holds the server's
    // port.
    EXPECT_TRUE(text.starts_with("unable to clone 'ssh://")) << c.name << ": " << text;
    EXPECT_TRUE(text.ends_with("': " + c.want_error)) << c.name << ": " << text;
  }
}

TEST_F(SSHTest, ClientKeys) {
  struct Case {
    std::string name;
    std::string key;
    std::string passphrase;
    std::string want_error;  // part of the error; empty: cloned
    // False where the key must already fail to open locally, before the server sees any
    // connection.
    bool connects;
  } cases[] = {
      {"plain key", "client", "", "", true},
      {"encrypted key", "encrypted", kPassphrase, "", true},
      {"key the server does not know", "stranger", "", "Permission denied", true},
      {"wrong passphrase", "encrypted", "wrong",
       "unable to construct auth method with options: ssh: failed to read private key: incorrect "
       "passphrase supplied to decrypt private key",
       false},
      {"missing passphrase", "encrypted", "", "incorrect passphrase", false},
  };
  for (const Case& c : cases) {
    SetUp();
    // Read before the clone so that a connection made by this case alone shows up as a difference.
    int before = Connections(*main_);
    auto got = CloneMain(Auth(c.key, Listed(*main_, "ed25519"), c.passphrase), *main_);
    EXPECT_EQ(got.ok(), c.want_error.empty()) << c.name << ": " << core::ToString(got.error());
    if (!c.want_error.empty()) {
      EXPECT_NE(core::ToString(got.error()).find(c.want_error), std::string::npos)
          << c.name << ": " << core::ToString(got.error());
    }
    if (!c.connects) {
      EXPECT_EQ(Connections(*main_), before) << c.name;
    }
  }
  // Creating the client succeeds even without a key; the error comes from the clone, when the
  // transport is set up.
  auto no_key = Client::New(work_.string(), AuthOptions{.transport = "ssh", .username = "root"});
  ASSERT_TRUE(no_key.ok());
  EXPECT_EQ(
      core::ToString((*no_key)->Clone(ctx_, main_->URL("shop"), {{.branch = "main"}}).error()),
      "unable to construct auth method with options: ssh: no key found");
}

TEST_F(SSHTest, AlgorithmLists) {
  // A lone ssh-rsa entry admits the server's SHA-2 RSA signatures.
  auto rsa = CloneMain(Auth("client", Listed(*rsa_, "rsa")), *rsa_);
  EXPECT_TRUE(rsa.ok()) << core::ToString(rsa.error());

  // A method this server does not offer, so the two sides cannot agree and the connection ends
  // before any host key is checked.
  KexAlgos = {"curve25519-sha256"};
  SetUp();
  auto kex_refused = CloneMain(Auth("client", Listed(*kex_, "ed25519")), *kex_);
  ASSERT_FALSE(kex_refused.ok());
  EXPECT_NE(kex_refused.error().text().find("no matching key exchange method"), std::string::npos)
      << kex_refused.error().text();
  // Now the list holds the server's one method, and the same clone goes through.
  KexAlgos = {"diffie-hellman-group16-sha512"};
  SetUp();
  auto kex_ok = CloneMain(Auth("client", Listed(*kex_, "ed25519")), *kex_);
  EXPECT_TRUE(kex_ok.ok()) << core::ToString(kex_ok.error());
  KexAlgos.clear();

  // The command line's host key list wins over the listed types: the
  // server then shows its ed25519 key, while only its ecdsa key is listed.
  HostKeyAlgos = {"ssh-ed25519"};
  SetUp();
  auto forced = CloneMain(Auth("client", Listed(*main_, "ecdsa")), *main_);
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and the list
  // would stay set for later tests.
  HostKeyAlgos.clear();
  ASSERT_FALSE(forced.ok());
  EXPECT_TRUE(forced.error().text().ends_with("knownhosts: key mismatch")) << forced.error().text();
}

// A host listed only through its certificate authority is accepted by its
// host certificate; the same server is refused when another host is the
// authority's.
TEST_F(SSHTest, HostCertificateAuthority) {
  std::string ca = ReadFile(keys_ + "/host_ca.pub");
  // Drops the comment "ca" at the end of the line, so only type and key data go into the entry.
  ca = ca.substr(0, ca.rfind(' '));
  std::string port = std::to_string(certified_->port());
  auto ok = CloneMain(Auth("client", "@cert-authority [127.0.0.1]:" + port + " " + ca + "\n"),
                      *certified_);
  EXPECT_TRUE(ok.ok()) << core::ToString(ok.error());
  SetUp();
  // Differs from the accepted entry only in the host address. No authority then applies to the
  // dialled host, so the certificate does not help.
  auto refused = CloneMain(Auth("client", "@cert-authority [127.0.0.2]:" + port + " " + ca + "\n"),
                           *certified_);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("ssh: host key verification failed"), std::string::npos)
      << refused.error().text();
}

// Nothing of the caller's environment reaches git or ssh, no secret shows
// in any command line, and no key file is left behind.
TEST_F(SSHTest, PushWithCleanEnvironment) {
  std::string sessions = keys_ + "/sessions";
  fs::create_directories(sessions);
  // Gathers the session directories in one place, so that the check at the end can tell whether
  // one was left behind.
  setenv("TMPDIR", sessions.c_str(), 1);
  // Each of the settings from here on would break git or ssh if a child inherited it: "false" as
  // the ssh command fails at once, and a GIT_DIR that does not exist leaves git without a
  // repository.
  setenv("GIT_SSH_COMMAND", "false", 1);
  setenv("GIT_SSH", "/bin/false", 1);
  setenv("SSH_AUTH_SOCK", "/nonexistent/agent.sock", 1);
  setenv("GIT_DIR", "/nonexistent", 1);
  setenv("GIT_CONFIG_PARAMETERS", "'core.sshcommand'='false'", 1);
  std::string key = ReadFile(keys_ + "/encrypted");
  std::string key_line = core::Split(key, "\n")[1];
  {
    // Runs through clone, commit and push, and looks for the passphrase as well as the key text.
    ArgvWatcher watcher({kPassphrase, key_line});
    auto got = CloneMain(Auth("encrypted", Listed(*main_, "ed25519"), kPassphrase), *main_);
    ASSERT_TRUE(got.ok()) << core::ToString(got.error());
    std::ofstream(work_ / "new.txt") << "pushed over ssh\n";
    auto commit =
        client_->Commit(ctx_, Commit{.author = {"Bot", "bot@example.com"}, .message = "add"});
    ASSERT_TRUE(commit.error.ok()) << core::ToString(commit.error);
    // Pushes to a branch the seed does not have, so finding it on the server shows that this push
    // made it.
    Error pushed = client_->Push(ctx_, PushConfig{.refspecs = {"HEAD:refs/heads/from-ssh"}});
    EXPECT_TRUE(pushed.ok()) << core::ToString(pushed);
    // Shows that the watcher did look; zero leaks would mean little otherwise.
    EXPECT_GT(watcher.scans(), 0);
    EXPECT_EQ(watcher.leaks(), 0);
  }
  // Must happen before the git calls below, which would otherwise inherit the broken GIT_DIR from
  // this process.
  for (const char* name : {"TMPDIR", "GIT_SSH_COMMAND", "GIT_SSH", "SSH_AUTH_SOCK", "GIT_DIR",
                           "GIT_CONFIG_PARAMETERS"}) {
    unsetenv(name);
  }
  EXPECT_TRUE(fs::is_empty(sessions));
  // Asks the server's bare repository directly and compares its branch with the local HEAD, so the
  // push is checked by its effect and not just by its return value.
  std::string bare = main_->root() + "/repos/shop.git";
  EXPECT_EQ(core::TrimSpace(Sh(bare, "git rev-parse refs/heads/from-ssh")),
            core::TrimSpace(Sh(work_.string(), "git rev-parse HEAD")));
}

}  // namespace
}  // namespace platform::git::gitdriver
