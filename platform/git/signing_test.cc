/*
 * Tests the signer with real keys that gpg generates once for the suite and exports as armoured
 * files. One test feeds key rings of several kinds to Read and checks the counts, the encrypted
 * flag and the error texts. The other makes signed and unsigned commits through the git client and
 * has git verify them against the suite's own GnuPG home. It also watches command lines for the
 * passphrase and looks for directories and agents left over afterwards.
 */
#include "platform/git/signing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/core/strings.h"
#include "platform/git/client.h"
#include "platform/git/testing/argv_watcher.h"
#include "platform/git/testing/git_server.h"

namespace platform::git {
namespace {

using testing::ArgvWatcher;
using testing::Sh;
namespace fs = std::filesystem;

// Stands between single quotes in shell commands, so it must not hold one itself. The gpg calls of
// the suite set-up do carry it as an argument, which is why the watcher starts only later, inside
// the test.
const std::string kPassphrase = "signing pass 0815";

// Keys made by gpg in a home of the test's own: "plain" without and
// "locked" with a passphrase; the verifier home trusts both public keys.
class SigningTest : public ::testing::Test {
 protected:
  // The files end up as plain.asc, locked.asc, public.asc (no secret part) and both.asc, which is
  // two armoured blocks one after the other and so counts as two keys.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qv-signtest-XXXXXX";
    root_ = mkdtemp(tmpl);
    Sh(root_,
       "mkdir -m 700 gpg && export GNUPGHOME=\"$PWD/gpg\" && "
       "gpg -q --batch --passphrase '' --quick-gen-key 'Plain <plain@example.com>' ed25519 sign && "
       "gpg -q --batch --pinentry-mode loopback --passphrase '" +
           kPassphrase +
           "' --quick-gen-key 'Locked <locked@example.com>' ed25519 sign && "
           "gpg -q --batch --armor --export-secret-keys plain@example.com > plain.asc && "
           "gpg -q --batch --pinentry-mode loopback --passphrase '" +
           kPassphrase +
           "' --armor --export-secret-keys locked@example.com > locked.asc && "
           "gpg -q --batch --armor --export plain@example.com > public.asc && "
           "cat plain.asc locked.asc > both.asc");
  }
  static void TearDownTestSuite() {
    // The agent gpg started for this home must end before the home is deleted.
    Sh(root_, "gpgconf --homedir gpg --kill gpg-agent");
    fs::remove_all(root_);
  }

  static std::string Read(const std::string& name) {
    std::ifstream in(root_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::string root_;
};

std::string SigningTest::root_;

TEST_F(SigningTest, ReadKeyRing) {
  struct Case {
    std::string name;
    std::string armoured;
    std::string want_error;
    // The error cases leave out this field and the next; they are then zero and false, and the
    // loop never looks at them.
    int entities;
    bool encrypted;
  } cases[] = {
      {"plain", Read("plain.asc"), "", 1, false},
      {"locked", Read("locked.asc"), "", 1, true},
      {"two keys", Read("both.asc"), "", 2, false},
      {"public key only", Read("public.asc"), "openpgp: the key ring holds no secret key"},
      {"armour without a key",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n=twTO\n-----END PGP PUBLIC KEY BLOCK-----\n",
       "openpgp: no key found"},
      {"not armoured", "hello", "openpgp: no key found"},
  };
  for (const Case& c : cases) {
    auto signer = OpenPGPSigner::Read(c.armoured);
    if (!c.want_error.empty()) {
      EXPECT_EQ(core::ToString(signer.error()), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(signer.ok()) << c.name << ": " << core::ToString(signer.error());
    EXPECT_EQ((*signer)->entities(), c.entities) << c.name;
    EXPECT_EQ((*signer)->encrypted(), c.encrypted) << c.name;
  }
  auto locked = OpenPGPSigner::Read(Read("locked.asc"));
  ASSERT_TRUE(locked.ok());
  // The order counts: the wrong passphrase must not be stored, so signing still fails until the
  // right one is given.
  EXPECT_FALSE((*locked)->Decrypt("wrong").ok());
  EXPECT_FALSE((*locked)->Sign("data").ok());
  EXPECT_TRUE((*locked)->Decrypt(kPassphrase).ok());
}

// Signed commits pass git verify-commit, keep committer equal to author and
// chain onto each other; no passphrase shows in any command line, and no
// key, home directory or agent is left behind.
TEST_F(SigningTest, SignedCommitsVerify) {
  std::string sessions = root_ + "/sessions";
  fs::create_directories(sessions);
  // Sends the temporary directories of the signing sessions to a place of the test's own, where
  // leftovers can be seen at the end.
  setenv("TMPDIR", sessions.c_str(), 1);
  std::string work = root_ + "/work";
  {
    // The watcher, signers and client live in this inner scope, so they are gone before the checks
    // for leftovers.
    ArgvWatcher watcher({kPassphrase});
    auto locked = OpenPGPSigner::Read(Read("locked.asc"));
    ASSERT_TRUE(locked.ok()) << core::ToString(locked.error());
    ASSERT_TRUE((*locked)->Decrypt(kPassphrase).ok());
    auto plain = OpenPGPSigner::Read(Read("plain.asc"));
    ASSERT_TRUE(plain.ok());
    auto client = gitdriver::Client::New(work, std::nullopt);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(
        (*client)->Init(core::Context::Background(), "https://example.com/r.git", "main").ok());
    git::Commit info{.author = {"Auto Mation", "auto@example.com"}, .message = "first\n\nbody\n"};
    auto first = (*client)->Commit(core::Context::Background(), info,
                                   {.files = {{"a.txt", "one\n"}}, .signer = *locked});
    ASSERT_TRUE(first.error.ok()) << core::ToString(first.error);
    info.message = "second";
    // Signed with the other key, to show that a commit's parent may have a different signer.
    auto second = (*client)->Commit(core::Context::Background(), info,
                                    {.files = {{"a.txt", "two\n"}}, .signer = *plain});
    ASSERT_TRUE(second.error.ok()) << core::ToString(second.error);
    auto unsigned_commit =
        (*client)->Commit(core::Context::Background(), info, {.files = {{"b.txt", "three\n"}}});
    ASSERT_TRUE(unsigned_commit.error.ok());
    // A line break in the author's name would begin a new header line in the commit object, so the
    // commit has to fail.
    auto bad = (*client)->Commit(core::Context::Background(),
                                 git::Commit{.author = {"Evil\nparent x", "e@example.com"}},
                                 {.files = {{"c.txt", "x"}}, .signer = *plain});
    EXPECT_FALSE(bad.error.ok());
    // Without at least one scan, a leak count of zero would prove nothing.
    EXPECT_GT(watcher.scans(), 0);
    EXPECT_EQ(watcher.leaks(), 0);

    std::string verify = "GNUPGHOME='" + root_ + "/gpg' git verify-commit ";
    Sh(work, verify + first.hash + " 2>/dev/null");
    Sh(work, verify + second.hash + " 2>/dev/null");
    // The shell's "!" turns the exit status round: this command succeeds only when verification of
    // the unsigned commit fails.
    Sh(work, "! " + verify + unsigned_commit.hash + " 2>/dev/null");
    EXPECT_EQ(core::TrimSpace(Sh(work, "git rev-parse " + second.hash + "^")), first.hash);
    EXPECT_EQ(core::TrimSpace(Sh(work, "git log -1 --format='%an %ae|%cn %ce|%B' " + first.hash)),
              "Auto Mation auto@example.com|Auto Mation auto@example.com|first\n\nbody");
    EXPECT_EQ(core::TrimSpace(Sh(work, "git show " + second.hash + ":a.txt")), "two");
    Sh(work, "git fsck --strict --no-progress >/dev/null 2>&1");
  }
  unsetenv("TMPDIR");
  EXPECT_TRUE(fs::is_empty(sessions));
  // No agent of a signing home is still running (an agent ends on its
  // own once told to; give it a moment).
  auto agents = [&] {
    // Counts processes whose command line mentions the sessions directory; entries of /proc
    // without a readable cmdline give an empty string and are not counted.
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find(sessions) != std::string::npos) ++n;
    }
    return n;
  };
  // Polls for at most 200 rounds of 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && agents() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(agents(), 0);
}

}  // namespace
}  // namespace platform::git
