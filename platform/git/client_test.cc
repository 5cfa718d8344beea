/*
 * Drives Client end to end against a local git server that is started once for the suite and
 * seeded with one repository. A typical test takes a fresh work directory, builds a client for it,
 * clones from the server, and then compares the returned commit and the files on disk with the
 * seed repository or with the bare one. The server, the seed path and the directory counter are
 * shared by all tests, so tests that change a remote push to a bare repository or a branch of
 * their own. Request counts and command-line scans are read as before-and-after differences or
 * totals, because clone results alone cannot show what was transferred or leaked.
 */
#include "platform/git/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/core/strings.h"
#include "platform/git/testing/argv_watcher.h"
#include "platform/git/testing/git_server.h"
#include "platform/git/testing/proxy.h"

namespace platform::git::gitdriver {
namespace {

using testing::ArgvWatcher;
using testing::GitServer;
using testing::Sh;
namespace fs = std::filesystem;

// The server is built with this one set of credentials. The password and token are also what
// ArgvWatcher looks for, so they must be strings that would not turn up in an unrelated command
// line.
const std::string kUser = "robot";
const std::string kPassword = "s3cret-pass-4711";
const std::string kToken = "tok-0815-bearer";

// The remote "shop": main with three commits (a second one, a tagged one in
// between), a branch "dev", annotated and lightweight tags, two semantic
// versions that differ only in build metadata, and files in two directories.
class ClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test. Rev reads the seed later, so its branches and tags must stay
  // where this script leaves them.
  static void SetUpTestSuite() {
    server_ = new GitServer(kUser, kPassword, kToken);
    std::string bare = server_->CreateRepository("shop");
    seed_ = server_->root() + "/seed";
    // On main, apps/a.yaml reads a1, a2 and a3 in commits one, two and three. Branch dev leaves
    // main at two, so it holds a2. The committer dates put build.2 a hundred seconds after
    // build.1, which decides the tie between the two equal versions. v1.2 points at the same
    // commit as build.2, and a lenient parser would rank it higher as 1.2.0; the semver case
    // expects it not to be chosen.
    Sh(server_->root(),
       "git init -q --initial-branch=main seed && cd seed && "
       "git config user.name Seed && git config user.email seed@example.com && "
       "mkdir -p apps other && echo a1 > apps/a.yaml && echo o1 > other/o.yaml && "
       "echo top > README && git add -A && "
       "GIT_COMMITTER_DATE='1700000000 +0000' git commit -qm one && "
       "git tag -a v1.0.0 -m 'release 1.0.0' && git tag light && "
       "git tag 1.1.0+build.1 && "
       "echo a2 > apps/a.yaml && git add -A && "
       "GIT_COMMITTER_DATE='1700000100 +0000' git commit -qm two && "
       "git tag 1.1.0+build.2 && git tag v1.2 && "
       "git checkout -q -b dev && echo d > dev.txt && git add -A && git commit -qm dev && "
       "git checkout -q main && echo a3 > apps/a.yaml && git add -A && "
       "GIT_COMMITTER_DATE='1700000200 +0000' git commit -qm three && "
       "git push -q --all '" +
           bare + "' && git push -q --tags '" + bare + "'");
  }
  static void TearDownTestSuite() { delete server_; }

  // Also called by hand inside tests to get another empty directory. Call it before NewClient,
  // which hands over whatever work_ is at that moment.
  void SetUp() override {
    work_ = fs::path(server_->root()) / ("work-" + std::to_string(counter_++));
    fs::create_directories(work_);
  }

  // Resolves a revision in the seed. Hashes differ from run to run because the author dates are
  // not fixed, so expectations are looked up here and not written as literals. For an annotated
  // tag the plain name gives the tag object's hash, and "v1.0.0^{commit}" gives the commit it
  // points to.
  static std::string Rev(const std::string& rev) {
    return std::string(core::TrimSpace(Sh(seed_, "git rev-parse '" + rev + "'")));
  }

  // The default auth names a transport without credentials. Passing std::nullopt is a different
  // case, which Clone rejects.
  std::unique_ptr<Client> NewClient(
      std::optional<AuthOptions> auth = AuthOptions{.transport = "http"}, ClientOptions opts = {}) {
    auto c = Client::New(work_.string(), std::move(auth), opts);
    // EXPECT and not ASSERT, since ASSERT returns void and cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(c.ok()) << core::ToString(c.error());
    return std::move(*c);
  }

  // A missing file reads as an empty string, so compare the result with non-empty content to prove
  // that the file exists.
  std::string Read(const std::string& rel) {
    std::ifstream in(work_ / rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Static because SetUpTestSuite fills it before a fixture object exists.
  static GitServer* server_;
  static std::string seed_;
  // Static because GoogleTest makes a new fixture for each test; a member counter would restart at
  // zero and hand out directories already in use.
  static int counter_;
  fs::path work_;
  core::Context ctx_ = core::Context::Background();
};

GitServer* ClientTest::server_ = nullptr;
std::string ClientTest::seed_;
int ClientTest::counter_ = 0;

// Runs each way of selecting a revision and checks the commit, the reference reported for it and
// the checked-out file. The file content tells the commits apart: a1, a2 or a3 shows which one is
// really in the work tree.
TEST_F(ClientTest, CloneStrategies) {
  struct Case {
    std::string name;
    CloneConfig config;
    std::string want_rev;  // revision in the seed whose commit is checked out
    std::string want_ref;
    std::string want_file;  // content of apps/a.yaml
    // Set where the selected reference is an annotated tag, so that the tag object is expected
    // along with the commit.
    bool annotated_tag = false;
  } cases[] = {
      {"branch shallow", {{.branch = "main"}, false, "", true}, "main", "refs/heads/main", "a3\n"},
      {"branch full", {{.branch = "main"}}, "main", "refs/heads/main", "a3\n"},
      {"default master is missing", {}, "", "", ""},
      {"tag wins over branch",
       {{.branch = "main", .tag = "v1.0.0"}},
       "v1.0.0^{commit}",
       "refs/tags/v1.0.0",
       "a1\n",
       true},
      {"lightweight tag", {{.tag = "light"}}, "light", "refs/tags/light", "a1\n"},
      {"semver picks the later commit among equals",
       {{.semver = ">=1.1.0 <2.0.0"}},
       "1.1.0+build.2",
       "refs/tags/1.1.0+build.2",
       "a2\n"},
      {"refname branch", {{.ref_name = "refs/heads/dev"}}, "dev", "refs/heads/dev", "a2\n"},
      {"refname peeled tag",
       {{.ref_name = "refs/tags/v1.0.0^{}"}},
       "v1.0.0^{commit}",
       "refs/tags/v1.0.0^{}",
       "a1\n",
       true},
      {"commit with branch", {{.branch = "main", .commit = ""}}, "main", "refs/heads/main", "a3\n"},
  };
  // A commit in the middle of main, by hash, on a shallow request: full history is fetched.
  cases[std::size(cases) - 1].config.commit = Rev("main~1");
  // The row is patched by position, so new cases must go before it. Its commit is the parent of
  // the branch head, which a clone of depth one would not contain.
  cases[std::size(cases) - 1].config.shallow_clone = true;
  cases[std::size(cases) - 1].want_rev = "main~1";
  cases[std::size(cases) - 1].want_file = "a2\n";
  for (Case& c : cases) {
    // git refuses to clone into a directory that has content, so each case needs a new one.
    SetUp();
    auto client = NewClient();
    auto got = client->Clone(ctx_, server_->URL("anon", "shop"), c.config);
    // An empty want_rev marks the failing case: no strategy is set, and the remote has main but no
    // master.
    if (c.want_rev.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(IsRepositoryNotFound(got.error())) << core::ToString(got.error());
      EXPECT_TRUE(core::ToString(got.error()).starts_with("unable to clone: "))
          << core::ToString(got.error());
      // A failed clone must leave the client without a repository.
      EXPECT_FALSE(client->has_repository());
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << core::ToString(got.error());
    ASSERT_TRUE(got->has_value()) << c.name;
    const Commit& commit = **got;
    EXPECT_EQ(commit.hash.hex, Rev(c.want_rev)) << c.name;
    EXPECT_EQ(commit.reference, c.want_ref) << c.name;
    EXPECT_EQ(Read("apps/a.yaml"), c.want_file) << c.name;
    EXPECT_EQ(commit.author.email, "seed@example.com") << c.name;
    // The raw object is filled in because it was read from the clone; ShortCutMakesNoTransfer
    // expects the opposite.
    EXPECT_FALSE(commit.encoded.empty()) << c.name;
    EXPECT_TRUE(client->has_repository()) << c.name;
    if (c.annotated_tag) {
      ASSERT_TRUE(commit.referencing_tag.has_value()) << c.name;
      // This is the tag object's own hash, not the commit's, which was compared above. The peeled
      // reference name carries the tag as well.
      EXPECT_EQ(commit.referencing_tag->hash.hex, Rev("v1.0.0")) << c.name;
      EXPECT_EQ(commit.referencing_tag->message, "release 1.0.0\n") << c.name;
    }
  }
}

// Even when a shallow clone is asked for, a commit hash needs history: main~2 lies two commits
// behind the branch head.
TEST_F(ClientTest, CloneByCommitIsNeverShallow) {
  auto client = NewClient();
  CloneConfig config{{.commit = Rev("main~2")}, false, "", true};
  auto got = client->Clone(ctx_, server_->URL("anon", "shop"), config);
  ASSERT_TRUE(got.ok()) << core::ToString(got.error());
  // With no branch in the config there is no reference to report, so the printed form is the bare
  // "sha1:<hex>".
  EXPECT_EQ((*got)->reference, "");
  EXPECT_EQ((*got)->String(), "sha1:" + Rev("main~2"));
  // git keeps this file in a repository whose history is cut off, so its absence shows that the
  // full history was fetched.
  EXPECT_FALSE(fs::exists(work_ / ".git/shallow"));
  // An abbreviated hash names no object: it is never expanded.
  SetUp();
  auto short_client = NewClient();
  CloneConfig abbreviated{{.commit = Rev("main").substr(0, 12)}};
  auto bad = short_client->Clone(ctx_, server_->URL("anon", "shop"), abbreviated);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(core::ToString(bad.error()).starts_with("unable to resolve commit object for '"))
      << core::ToString(bad.error());
}

// When the remote still lists the last observed commit, Clone answers from the listing alone. The
// result is a partial commit, and the client holds no repository afterwards.
TEST_F(ClientTest, ShortCutMakesNoTransfer) {
  struct Case {
    CloneConfig config;
    std::string listed_rev;
    std::string ref;
  } cases[] = {
      {{{.branch = "main"}}, "main", "refs/heads/main"},
      // An annotated tag compares against the commit it points to.
      {{{.tag = "v1.0.0"}}, "v1.0.0^{commit}", "refs/tags/v1.0.0"},
  };
  for (Case& c : cases) {
    SetUp();
    // Searching from index 5 skips the slash after "refs". In "refs/heads/main" the next slash is
    // at index 10, which leaves "main"; in "refs/tags/v1.0.0" it is at 9, which leaves "v1.0.0".
    std::string name = c.ref.substr(c.ref.find('/', 5) + 1);
    c.config.last_observed_commit = name + "/" + Rev(c.listed_rev);  // the older revision form
    // The server's log spans all tests, so the count is taken as a difference. In git's protocol
    // version 2 the reference listing is itself a POST to this path, and a fetch adds at least one
    // more.
    int posts = server_->CountRequests("POST /anon/shop.git/git-upload-pack");
    auto client = NewClient();
    auto got = client->Clone(ctx_, server_->URL("anon", "shop"), c.config);
    ASSERT_TRUE(got.ok()) << core::ToString(got.error());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->hash.hex, Rev(c.listed_rev));
    EXPECT_EQ((*got)->reference, c.ref);
    // The hash comes from the listing and the commit object was not downloaded, so there is
    // nothing to encode.
    EXPECT_TRUE((*got)->encoded.empty());
    EXPECT_FALSE(client->has_repository());
    EXPECT_TRUE(fs::is_empty(work_));
    // One reference listing and no fetch.
    EXPECT_EQ(server_->CountRequests("POST /anon/shop.git/git-upload-pack"), posts + 1);
  }
  // A changed remote head clones.
  SetUp();
  auto client = NewClient();
  // Here the observed revision is in the "<name>@sha1:<hex>" form and names the parent of the
  // current head, so it must not match.
  CloneConfig stale{{.branch = "main"}, false, "main@sha1:" + Rev("main~1")};
  int posts = server_->CountRequests("POST /anon/shop.git/git-upload-pack");
  auto got = client->Clone(ctx_, server_->URL("anon", "shop"), stale);
  ASSERT_TRUE(got.ok()) << core::ToString(got.error());
  // A lower bound, because the listing is followed by a clone that may take several requests.
  EXPECT_GE(server_->CountRequests("POST /anon/shop.git/git-upload-pack"), posts + 2);
  EXPECT_EQ((*got)->hash.hex, Rev("main"));
  EXPECT_TRUE(client->has_repository());
}

// Looks references up without cloning. A reference that is not listed gives an empty string and no
// error, while a malformed name is an error.
TEST_F(ClientTest, RemoteReferences) {
  auto client = NewClient();
  std::string url = server_->URL("anon", "shop");
  struct Case {
    std::string ref;
    std::string want;  // revision in the seed, empty: not listed
  } cases[] = {
      {"refs/heads/main", "main"},
      {"refs/tags/v1.0.0", "v1.0.0^{commit}"},
      {"refs/tags/v1.0.0^{}", "v1.0.0^{commit}"},
      {"refs/tags/light", "light"},
      {"heads/main", ""},  // listing patterns match tails; names must match whole
  };
  for (const Case& c : cases) {
    auto got = client->RemoteHead(ctx_, url, c.ref);
    ASSERT_TRUE(got.ok()) << c.ref << ": " << core::ToString(got.error());
    // The result repeats the name as it was asked for, so "refs/tags/v1.0.0" and its "^{}" form
    // give different strings with the same commit hash.
    EXPECT_EQ(*got, c.want.empty() ? "" : c.ref + "@sha1:" + Rev(c.want)) << c.ref;
  }
  EXPECT_EQ(core::ToString(client->RemoteHead(ctx_, url, "/refs/heads/main").error()),
            "ref /refs/heads/main is invalid; Git refs cannot begin or end with a slash '/'");
  // Clone turns the empty lookup result into an error, since it has no commit to check out.
  CloneConfig missing{{.ref_name = "refs/heads/nope"}};
  EXPECT_EQ(core::ToString(client->Clone(ctx_, url, missing).error()),
            "unable to resolve ref 'refs/heads/nope' to a specific commit");
}

// Bad combinations of URL and auth must fail before a request is sent, so that a credential does
// not reach the network over plain HTTP. The last row permits credentials over HTTP and shows that
// this does not lift the rule against two kinds of auth.
TEST_F(ClientTest, URLAndAuthChecksComeFirst) {
  std::string url = server_->URL("bearer", "shop");
  struct Case {
    std::string url;
    AuthOptions auth;
    bool insecure;
    std::string want;
  } cases[] = {
      {url,
       {.transport = "http", .bearer_token = kToken},
       false,
       "bearer token cannot be sent over HTTP"},
      {url, {.transport = "http", .username = "u"}, false, "basic auth cannot be sent over HTTP"},
      {"http://u:p@127.0.0.1/x.git",
       {.transport = "http"},
       false,
       "URL cannot contain credentials when using HTTP"},
      {url,
       {.transport = "http", .username = "u", .bearer_token = "t"},
       true,
       "basic auth and bearer token cannot be set at the same time"},
  };
  int before = server_->CountRequests("/bearer/");
  for (const Case& c : cases) {
    SetUp();
    auto client = NewClient(c.auth, {.insecure_credentials_over_http = c.insecure});
    auto got = client->Clone(ctx_, c.url, CloneConfig{{.branch = "main"}});
    EXPECT_EQ(core::ToString(got.error()), c.want);
  }
  // The error texts alone would not prove the order of the checks; the unchanged request count
  // does.
  EXPECT_EQ(server_->CountRequests("/bearer/"), before);
  SetUp();
  auto no_auth = NewClient(std::nullopt);
  EXPECT_EQ(
      core::ToString(no_auth->Clone(ctx_, server_->URL("anon", "shop"), CloneConfig{}).error()),
      "unable to checkout repo with an empty set of auth options");
}

// Looks for the password and token in command lines while clones and pushes run, and for session
// files left behind afterwards. The rows with wrong credentials cover the failure path, which must
// clean up too.
TEST_F(ClientTest, CredentialsStayOutOfArgvAndDisk) {
  std::string session_root = server_->root() + "/sessions";
  fs::create_directories(session_root);
  // Sends temporary directories to a place the test can inspect. The variable belongs to the whole
  // process, so it is unset again after the loop.
  setenv("TMPDIR", session_root.c_str(), 1);
  // Must exist before the first client runs git, or early command lines would go unseen.
  ArgvWatcher watcher({kPassword, kToken});
  struct Case {
    std::string area;
    AuthOptions auth;
    bool want_ok;
  } cases[] = {
      {"basic", {.transport = "http", .username = kUser, .password = kPassword}, true},
      {"basic", {.transport = "http", .username = kUser, .password = "wrong"}, false},
      {"bearer", {.transport = "http", .bearer_token = kToken}, true},
      {"bearer", {.transport = "http", .bearer_token = "wrong"}, false},
      {"basic",
       {.transport = "http", .username = kUser, .password = kPassword, .ca_file = "not a CA"},
       true},
  };
  for (const Case& c : cases) {
    SetUp();
    auto client = NewClient(c.auth, {.insecure_credentials_over_http = true});
    auto got = client->Clone(ctx_, server_->URL(c.area, "shop"), CloneConfig{{.branch = "main"}});
    EXPECT_EQ(got.ok(), c.want_ok) << c.area << ": " << core::ToString(got.error());
    if (!got.ok()) continue;
    EXPECT_EQ((*got)->hash.hex, Rev("main"));
    // The client is still alive here, so session files have to go when the operation ends and not
    // when the client is destroyed.
    EXPECT_TRUE(fs::is_empty(session_root));
    // A push with the same credentials.
    std::ofstream(work_ / "new.txt") << work_.string();
    // No files are passed: Commit picks up new.txt, which was written straight into the work tree.
    auto commit =
        client->Commit(ctx_, Commit{.author = {"Bot", "bot@example.com"}, .message = "add"});
    ASSERT_TRUE(commit.error.ok()) << core::ToString(commit.error);
    // The target branch is named after the work directory, for example work-7. It is new for each
    // case, and main of the shared remote stays where other tests expect it.
    Error pushed = client->Push(
        ctx_, PushConfig{.refspecs = {"HEAD:refs/heads/" + work_.filename().string()}});
    EXPECT_TRUE(pushed.ok()) << core::ToString(pushed);
  }
  unsetenv("TMPDIR");
  // Without at least one scan, a leak count of zero would prove nothing.
  EXPECT_GT(watcher.scans(), 0);
  EXPECT_EQ(watcher.leaks(), 0);
  // Every session directory (credential files, private HOME) is gone.
  EXPECT_TRUE(fs::is_empty(session_root));
}

// HTTPS with the server's CA, a client certificate where the server asks
// for one, and a proxy with credentials: every tunnel goes through it and
// its password shows in no command line.
TEST_F(ClientTest, HTTPSClientCertificateAndProxy) {
  // AuthOptions is given the text of the certificates and the key, not their paths.
  const std::string ca = server_->ReadFile("ca.crt");
  const std::string cert = server_->ReadFile("client.crt");
  const std::string key = server_->ReadFile("client.key");
  struct Case {
    std::string name;
    std::string area;
    AuthOptions auth;
    bool want_ok;
  } cases[] = {
      {"trusted CA", "anon", {.transport = "https", .ca_file = ca}, true},
      {"unknown CA", "anon", {.transport = "https"}, false},
      {"client certificate",
       "cert",
       {.transport = "https", .client_cert = cert, .client_key = key, .ca_file = ca},
       true},
      {"no client certificate", "cert", {.transport = "https", .ca_file = ca}, false},
      {"basic over https",
       "basic",
       {.transport = "https", .username = kUser, .password = kPassword, .ca_file = ca},
       true},
  };
  for (const Case& c : cases) {
    SetUp();
    // The client is a temporary that is gone after this statement; the result is returned by value
    // and outlives it.
    auto got = NewClient(c.auth)->Clone(ctx_, server_->HTTPSURL(c.area, "shop"),
                                        CloneConfig{{.branch = "main"}});
    // The failing rows matter as much as the others: they show that the server's certificate is
    // verified and that the "cert" area really demands a client certificate.
    EXPECT_EQ(got.ok(), c.want_ok) << c.name << ": " << core::ToString(got.error());
    if (got.ok()) {
      EXPECT_EQ((*got)->hash.hex, Rev("main")) << c.name;
    }
  }

  const std::string proxy_password = "proxy-pass-9931";
  testing::Proxy proxy(server_->root(), "proxyuser", proxy_password);
  // Watches the proxy password together with the basic auth password, since this clone uses both.
  ArgvWatcher watcher({proxy_password, kPassword});
  SetUp();
  auto client = NewClient(
      AuthOptions{.transport = "https", .username = kUser, .password = kPassword, .ca_file = ca},
      {.proxy = {.url = proxy.URL(), .username = "proxyuser", .password = proxy_password}});
  auto got =
      client->Clone(ctx_, server_->HTTPSURL("basic", "shop"), CloneConfig{{.branch = "main"}});
  ASSERT_TRUE(got.ok()) << core::ToString(got.error());
  // The clone would also succeed over a direct connection, so a counted CONNECT is what shows that
  // the proxy was used.
  EXPECT_GE(proxy.CountConnects(), 1);
  // With a wrong proxy password the tunnel is asked for and refused.
  int before = proxy.CountConnects();
  SetUp();
  auto wrong =
      NewClient(AuthOptions{.transport = "https", .ca_file = ca},
                {.proxy = {.url = proxy.URL(), .username = "proxyuser", .password = "wrong"}})
          ->Clone(ctx_, server_->HTTPSURL("anon", "shop"), CloneConfig{{.branch = "main"}});
  EXPECT_FALSE(wrong.ok());
  // The higher count places the failure at the proxy: a tunnel was requested, and the "anon" area
  // asks for no credentials of its own.
  EXPECT_GT(proxy.CountConnects(), before);
  EXPECT_GT(watcher.scans(), 0);
  EXPECT_EQ(watcher.leaks(), 0);
}

// Submodules are checked out to a nesting depth of ten; credentials reach
// the submodules of the remote's own host only.
TEST_F(ClientTest, Submodules) {
  CloneConfig recursive;
  recursive.branch = "main";
  recursive.recurse_submodules = true;
  // chain0 holds chain1 as submodule "sub", which holds chain2, ... chain11.
  std::string ident = "-c user.name=S -c user.email=s@example.com -c protocol.file.allow=always";
  // Built from the innermost repository outwards, because "submodule add" clones the next one and
  // needs it to have a commit. chain11 is the leaf and has no submodule.
  for (int i = 11; i >= 0; --i) {
    std::string name = "chain" + std::to_string(i);
    std::string bare = server_->CreateRepository(name);
    std::string seed = server_->root() + "/seed-" + name;
    std::string add = i == 11 ? "echo leaf > leaf.txt"
                              : "git " + ident + " submodule --quiet add " +
                                    server_->URL("anon", "chain" + std::to_string(i + 1)) + " sub";
    Sh(server_->root(), "git init -q --initial-branch=main '" + seed + "' && cd '" + seed +
                            "' && " + add + " && git add -A && git " + ident +
                            " commit -qm c && git push -q '" + bare + "' main");
  }
  auto got = NewClient()->Clone(ctx_, server_->URL("anon", "chain0"), recursive);
  ASSERT_TRUE(got.ok()) << core::ToString(got.error());
  fs::path deepest = work_;
  // The work directory is chain0 and one "sub" is chain1, so ten of them reach chain10. Its
  // .gitmodules names chain11, whose directory exists but stays empty. fs::is_empty throws if the
  // directory is missing, so that would fail the test too.
  for (int i = 0; i < 10; ++i) deepest /= "sub";
  EXPECT_TRUE(fs::exists(deepest / ".gitmodules")) << "the tenth level is checked out";
  EXPECT_TRUE(fs::is_empty(deepest / "sub")) << "the eleventh is not";

  // A submodule on the same server under another host name gets no token.
  std::string leaf = server_->CreateRepository("leaf");
  std::string seed = server_->root() + "/seed-leaf";
  Sh(server_->root(), "git init -q --initial-branch=main '" + seed + "' && cd '" + seed +
                          "' && echo x > x && git add -A && git " + ident +
                          " commit -qm c && git push -q '" + leaf + "' main");
  std::string same_host = server_->URL("bearer", "leaf");
  std::string other_host = same_host;
  // Replaces the nine characters of the address. Both names reach the same server, so the host
  // name is the one thing that differs between the two cases.
  other_host.replace(other_host.find("127.0.0.1"), 9, "localhost");
  struct Case {
    std::string name;
    std::string submodule_url;
    bool want_ok;
  } cases[] = {{"same host", same_host, true}, {"other host", other_host, false}};
  for (const Case& c : cases) {
    // The first four letters, "same" and "othe", keep spaces out of repository names; a new case
    // needs a different prefix.
    std::string bare = server_->CreateRepository("super-" + c.name.substr(0, 4));
    std::string super_seed = server_->root() + "/seed-super-" + c.name.substr(0, 4);
    // The submodule is added through the "anon" URL because this shell has no token. Its URL in
    // .gitmodules is then rewritten before the commit, so the client meets the protected one.
    Sh(server_->root(), "git init -q --initial-branch=main '" + super_seed + "' && cd '" +
                            super_seed + "' && git " + ident + " submodule --quiet add " +
                            server_->URL("anon", "leaf") + " sub && git config -f .gitmodules " +
                            "submodule.sub.url " + c.submodule_url + " && git add -A && git " +
                            ident + " commit -qm c && git push -q '" + bare + "' main");
    SetUp();
    auto cloned =
        NewClient(AuthOptions{.transport = "http", .bearer_token = kToken},
                  {.insecure_credentials_over_http = true})
            ->Clone(ctx_, server_->URL("bearer", "super-" + c.name.substr(0, 4)), recursive);
    // A submodule that cannot be fetched fails the whole clone, so the result shows whether the
    // token was sent to its host.
    EXPECT_EQ(cloned.ok(), c.want_ok) << c.name << ": " << core::ToString(cloned.error());
  }
}

// One client goes through commit, push, repeated push and rewritten history in order, and each
// step relies on the state left by the one before. It uses its own remote because main is
// overwritten there.
TEST_F(ClientTest, CommitAndPush) {
  std::string bare = server_->CreateRepository("push");
  Sh(server_->root(), "cd seed && git push -q '" + bare + "' main");
  std::string url = server_->URL("anon", "push");
  auto client = NewClient();
  ASSERT_TRUE(client->Clone(ctx_, url, CloneConfig{{.branch = "main"}}).ok());
  Commit info{.author = {"Bot", "bot@example.com"}, .message = "update images\n\nbody"};

  auto unchanged = client->Commit(ctx_, info);
  EXPECT_TRUE(unchanged.error.Is(ErrNoStagedFiles()));
  // The hash of HEAD comes back together with the error, so a caller can treat "nothing to commit"
  // as a normal outcome.
  EXPECT_EQ(unchanged.hash, Rev("main"));

  auto changed = client->Commit(ctx_, info, {.files = {{"apps/new.yaml", "n\n"}}});
  ASSERT_TRUE(changed.error.ok()) << core::ToString(changed.error);
  EXPECT_EQ(changed.hash.size(), 40u);
  // Reads the raw object to check both identities. The committer must be the given author too, not
  // one taken from the machine's git configuration.
  std::string raw = Sh(work_.string(), "git cat-file commit HEAD");
  EXPECT_NE(raw.find("author Bot <bot@example.com>"), std::string::npos);
  EXPECT_NE(raw.find("committer Bot <bot@example.com>"), std::string::npos);
  EXPECT_NE(raw.find("\n\nupdate images\n\nbody"), std::string::npos);
  EXPECT_EQ(raw.find("gpgsig"), std::string::npos);

  // With no refspecs the current branch is pushed. The option pair arrives at the remote as
  // key=value.
  ASSERT_TRUE(client->Push(ctx_, PushConfig{.options = {{"ci.skip", "true"}}}).ok());
  EXPECT_EQ(Sh(bare, "git rev-parse main"), changed.hash + "\n");
  EXPECT_EQ(Sh(bare, "cat push-options"), "ci.skip=true\n");

  // A push that changes nothing is reported as an error, so callers must expect it.
  EXPECT_EQ(core::ToString(client->Push(ctx_, PushConfig{})),
            "failed to push to remote: already up-to-date");

  // Rewriting history needs force.
  Sh(work_.string(), "git reset -q --hard HEAD~1 && echo other > apps/b.yaml");
  // The reset drops the pushed commit and this one takes its place on the same parent. The two are
  // siblings, so moving the remote branch is not a fast-forward.
  auto rewritten = client->Commit(ctx_, info);
  ASSERT_TRUE(rewritten.error.ok());
  Error rejected = client->Push(ctx_, PushConfig{});
  EXPECT_TRUE(core::ToString(rejected).starts_with("failed to push to remote: "))
      << core::ToString(rejected);
  ASSERT_TRUE(client->Push(ctx_, PushConfig{.force = true}).ok());
  EXPECT_EQ(Sh(bare, "git rev-parse main"), rewritten.hash + "\n");

  // The path would land beside the work tree. The write has to be refused, not just left out of
  // the commit, hence the check on disk.
  EXPECT_FALSE(client->Commit(ctx_, info, {.files = {{"../escape.yaml", "x"}}}).error.ok());
  EXPECT_FALSE(fs::exists(work_.parent_path() / "escape.yaml"));
}

// Files outside the sparse directories are absent from the work tree, and staging must not record
// them as deleted.
TEST_F(ClientTest, SparseCheckoutLeavesOtherFilesInThePushedTree) {
  std::string bare = server_->CreateRepository("sparse");
  Sh(server_->root(), "cd seed && git push -q '" + bare + "' main");
  auto client = NewClient();
  CloneConfig config{{.branch = "main"}, false, "", true, {"apps"}};
  auto got = client->Clone(ctx_, server_->URL("anon", "sparse"), config);
  ASSERT_TRUE(got.ok()) << core::ToString(got.error());
  EXPECT_FALSE(fs::exists(work_ / "other/o.yaml"));
  EXPECT_EQ(Read("apps/a.yaml"), "a3\n");
  auto commit = client->Commit(ctx_, Commit{.author = {"Bot", "bot@example.com"}, .message = "m"},
                               {.files = {{"apps/a.yaml", "a4\n"}}});
  ASSERT_TRUE(commit.error.ok()) << core::ToString(commit.error);
  ASSERT_TRUE(client->Push(ctx_, PushConfig{}).ok());
  // Reads the tree from the remote: other/o.yaml was absent locally, yet it must still be there
  // with its old content next to the changed file.
  EXPECT_EQ(Sh(bare, "git ls-tree -r --name-only main"), "README\napps/a.yaml\nother/o.yaml\n");
  EXPECT_EQ(Sh(bare, "git show main:other/o.yaml"), "o1\n");
  EXPECT_EQ(Sh(bare, "git show main:apps/a.yaml"), "a4\n");
}

// Cloning a branch of a remote without commits sets up a repository that can commit and push at
// once.
TEST_F(ClientTest, EmptyRemoteIsInitialised) {
  std::string bare = server_->CreateRepository("empty");
  std::string url = server_->URL("anon", "empty");
  auto client = NewClient();
  auto got = client->Clone(ctx_, url, CloneConfig{{.branch = "staging"}});
  ASSERT_TRUE(got.ok()) << core::ToString(got.error());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(client->has_repository());
  // HEAD names a branch that has no commit yet. The remote URL and the merge setting below are
  // what a normal clone would have configured.
  EXPECT_EQ(Sh(work_.string(), "git symbolic-ref HEAD"), "refs/heads/staging\n");
  EXPECT_EQ(Sh(work_.string(), "git config remote.origin.url"), url + "\n");
  EXPECT_EQ(Sh(work_.string(), "git config branch.staging.merge"), "refs/heads/staging\n");
  auto commit = client->Commit(ctx_, Commit{.author = {"Bot", "bot@example.com"}, .message = "m"},
                               {.files = {{"a.yaml", "a"}}});
  ASSERT_TRUE(commit.error.ok()) << core::ToString(commit.error);
  // One commit in all: the first has no parent.
  EXPECT_EQ(Sh(work_.string(), "git rev-list --count HEAD"), "1\n");
  ASSERT_TRUE(client->Push(ctx_, PushConfig{}).ok());
  EXPECT_EQ(Sh(bare, "git rev-parse staging"), commit.hash + "\n");

  // Other strategies report an empty remote as not found.
  SetUp();
  std::string empty2 = server_->CreateRepository("empty2");
  auto tag_client = NewClient();
  // A tag cannot be created by initialising, so here the empty remote is an error.
  auto tag = tag_client->Clone(ctx_, server_->URL("anon", "empty2"), CloneConfig{{.tag = "v1"}});
  EXPECT_TRUE(IsRepositoryNotFound(tag.error())) << core::ToString(tag.error());
}

TEST_F(ClientTest, SwitchBranch) {
  // All branches are fetched, because the "dev" case needs its remote-tracking reference. In a
  // single-branch clone dev would be unknown, and the switch would make it at HEAD.
  auto client = NewClient(AuthOptions{.transport = "http"}, {.single_branch = false});
  ASSERT_TRUE(
      client->Clone(ctx_, server_->URL("anon", "shop"), CloneConfig{{.branch = "main"}}).ok());
  struct Case {
    std::string branch;
    std::string want_rev;  // seed revision of the new HEAD; empty: the current HEAD
  } cases[] = {
      {"dev", "dev"},    // only a remote-tracking reference
      {"fresh", ""},     // known nowhere: made at HEAD
      {"main", "main"},  // local
  };
  // The cases build on each other: "fresh" starts from the commit of dev, which is HEAD after the
  // first switch.
  for (const Case& c : cases) {
    std::string before = Sh(work_.string(), "git rev-parse HEAD");
    ASSERT_TRUE(client->SwitchBranch(ctx_, c.branch).ok()) << c.branch;
    EXPECT_EQ(Sh(work_.string(), "git symbolic-ref HEAD"), "refs/heads/" + c.branch + "\n");
    // The earlier output already ends in a newline, while Rev trims it, so the newline is added to
    // the second choice alone.
    EXPECT_EQ(Sh(work_.string(), "git rev-parse HEAD"),
              c.want_rev.empty() ? before : Rev(c.want_rev) + "\n")
        << c.branch;
  }
  SetUp();
  // Nothing was cloned, so this client holds no repository, and all three operations report that
  // with the same error.
  auto empty = NewClient();
  EXPECT_TRUE(empty->SwitchBranch(ctx_, "x").Is(ErrNoGitRepository()));
  EXPECT_TRUE(empty->Commit(ctx_, Commit{}).error.Is(ErrNoGitRepository()));
  EXPECT_TRUE(empty->Push(ctx_, PushConfig{}).Is(ErrNoGitRepository()));
}

}  // namespace
}  // namespace platform::git::gitdriver
