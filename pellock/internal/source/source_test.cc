// The source manager against the in-memory fake client and a real git
// server on loopback: configuration from the automation and its
// GitRepository, checkout, commit and push.
#include "pellock/internal/source/source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "pellock/internal/source/message.h"
#include "platform/core/base64.h"
#include "platform/core/strings.h"
#include "platform/git/testing/git_server.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/test_ca.h"
#include "platform/kube/testing/fake_client.h"

namespace pellock::internal::source {
namespace {

namespace kube = platform::kube;
namespace v1 = pellock::api::v1;
using platform::git::testing::GitServer;
using platform::git::testing::Sh;
using platform::kube::Json;

// Group, version and kind have to agree with the apiVersion and kind that Repository() writes; the
// fake client's mapping for gitrepositories is built from this value.
const kube::GroupVersionKind kGitRepository{"source.belzin", "v1", "GitRepository"};

// The git server and its bare repository are shared by the whole suite, while the fake Kubernetes
// client is rebuilt for each test. Branches that one test pushes (auto, mirror, signed) therefore
// stay on the server for the next one. The tests push only to those and leave main at its seed
// commit, which a new test should do too.
class SourceTest : public ::testing::Test {
 protected:
  // Creates the bare repository and gives main one commit, so that a checkout has something to
  // clone and web.yaml has content to differ from.
  static void SetUpTestSuite() {
    server_ = new GitServer("robot", "pass", "token");
    bare_ = server_->CreateRepository("apps");
    // The seed is an ordinary repository beside the bare one. Naming the initial branch makes the
    // later push of main independent of the machine's git defaults, and the local user.name and
    // user.email let the commit succeed where no global identity is set.
    Sh(server_->root(),
       "git init -q --initial-branch=main seed && cd seed && "
       "git config user.name Seed && git config user.email seed@example.com && "
       "echo 'image: ghcr.io/web:1.0.0' > web.yaml && git add -A && git commit -qm one && "
       "git push -q '" +
           bare_ + "' main");
  }
  static void TearDownTestSuite() { delete server_; }

  // Runs before each test, and the table tests also call it by hand at the top of their loops.
  // Each row then starts from an empty client, and no GitRepository or Secret of an earlier row
  // can satisfy or disturb a later one.
  void SetUp() override {
    fake_ = std::make_unique<kube::testing::FakeClient>(std::vector<kube::RESTMapping>{
        {{"source.belzin", "v1", "gitrepositories"}, kGitRepository, true},
        {{"", "v1", "secrets"}, {"", "v1", "Secret"}, true}});
  }

  // Builds the GitRepository that Automation() refers to, so the name repo and the namespace apps
  // must stay in step with it. A null ref leaves spec.ref out altogether instead of storing a null
  // there.
  static Json Repository(const std::string& url, const Json& ref) {
    Json repo = {{"apiVersion", "source.belzin/v1"},
                 {"kind", "GitRepository"},
                 {"metadata", {{"name", "repo"}, {"namespace", "apps"}}},
                 {"spec", {{"url", url}, {"interval", "1m"}}}};
    if (!ref.is_null()) repo["spec"]["ref"] = ref;
    return repo;
  }

  // Wraps the given JSON as spec.git of an otherwise fixed automation. Its sourceRef names no
  // namespace, so the source is looked up in the automation's own, apps.
  static v1::ImageUpdateAutomation Automation(Json git) {
    v1::ImageUpdateAutomation a;
    Json j = {{"apiVersion", "image.belzin/v1"},
              {"kind", "ImageUpdateAutomation"},
              {"metadata", {{"name", "auto"}, {"namespace", "apps"}}},
              {"spec",
               {{"sourceRef", {{"kind", "GitRepository"}, {"name", "repo"}}},
                {"interval", "5m"},
                {"git", git},
                {"update", {{"strategy", "Setters"}}}}}};
    // An Error converts to true when it holds a failure, hence EXPECT_FALSE for success.
    // ASSERT_FALSE would not compile here, because it returns without a value and this function
    // returns an object.
    EXPECT_FALSE(a.FromJson(j));
    return a;
  }

  Result<std::unique_ptr<SourceManager>> Manager(const v1::ImageUpdateAutomation& a,
                                                 std::vector<SourceOption> opts = {}) {
    // One fake client serves as the reader of both sources and Secrets. The identity is null,
    // which is what the azure case at the end of the GitHub App test relies on.
    return NewSourceManager(Context::Background(), {fake_.get(), fake_.get(), nullptr}, a,
                            platform::log::Logger(), opts);
  }

  // Queries the bare repository and not a work directory, so the answer shows what really reached
  // the server. The trimming drops the newline git prints, which lets a hash be compared directly.
  static std::string Git(const std::string& args) {
    return std::string(
        platform::core::TrimSpace(Sh(server_->root(), "git --git-dir=" + bare_ + " " + args)));
  }

  static GitServer* server_;
  static std::string bare_;
  std::unique_ptr<kube::testing::FakeClient> fake_;
};

// Static data members that are not inline need one definition outside the class. The pointer stays
// null until SetUpTestSuite assigns it.
GitServer* SourceTest::server_ = nullptr;
std::string SourceTest::bare_;

// Used as the whole of spec.git.commit. It sets no message template, which is why the push tests
// expect the default commit message.
const Json kAuthor = {{"author", {{"name", "bot"}, {"email", "bot@example.com"}}}};

// The push branch is taken from the push spec first, then from the automation's checkout
// reference, then from the GitRepository's reference. A switch is needed only when it differs from
// the branch checked out: pushing to auto from main switches, pushing to main from main does not.
TEST_F(SourceTest, PushBranchAndSwitch) {
  struct Case {
    const char* name;
    Json repo_ref;
    Json git;
    std::string push_branch;
    bool switch_branch;
    bool single_branch;
    std::string error;
  };
  // The last two rows look alike but differ. With no reference at all the checkout branch counts
  // as master, so a push to master needs no switch. A tag is a reference that names no branch, so
  // without a push spec nothing can be inferred and construction fails.
  const std::vector<Case> cases = {
      {"branch of the repository",
       {{"branch", "main"}},
       {{"commit", kAuthor}},
       "main",
       false,
       true,
       ""},
      {"checkout ref wins",
       {{"branch", "main"}},
       {{"commit", kAuthor}, {"checkout", {{"ref", {{"branch", "dev"}}}}}},
       "dev",
       false,
       true,
       ""},
      {"push branch equal to checkout",
       {{"branch", "main"}},
       {{"commit", kAuthor}, {"push", {{"branch", "main"}}}},
       "main",
       false,
       true,
       ""},
      {"push branch elsewhere",
       {{"branch", "main"}},
       {{"commit", kAuthor}, {"push", {{"branch", "auto"}}}},
       "auto",
       true,
       false,
       ""},
      {"no reference compares with master",
       nullptr,
       {{"commit", kAuthor}, {"push", {{"branch", "master"}}}},
       "master",
       false,
       true,
       ""},
      {"tag only",
       {{"tag", "v1"}},
       {{"commit", kAuthor}},
       "",
       false,
       true,
       "push spec not provided, and cannot be inferred from .spec.git.checkout.ref or "
       "GitRepository .spec.ref"},
  };
  for (const auto& tc : cases) {
    SetUp();
    ASSERT_FALSE(fake_->Seed(Repository("https://git.example/apps.git", tc.repo_ref)));
    // Each row passes the all-branches option, yet single_branch is expected to be false only in
    // the row that switches. The option alone does not widen the clone; it takes effect together
    // with a push branch that differs.
    auto m = Manager(Automation(tc.git), {WithSourceOptionGitAllBranchReferences()});
    if (!tc.error.empty()) {
      ASSERT_FALSE(m.ok()) << tc.name;
      EXPECT_EQ(m.error().text(), tc.error) << tc.name;
      // A failed result holds no manager, so the checks below, which dereference it, must not be
      // reached for an error row.
      continue;
    }
    ASSERT_TRUE(m.ok()) << tc.name << ": " << m.error().text();
    EXPECT_EQ((*m)->Config().push_branch, tc.push_branch) << tc.name;
    EXPECT_EQ((*m)->SwitchBranch(), tc.switch_branch) << tc.name;
    EXPECT_EQ((*m)->Config().client_opts.single_branch, tc.single_branch) << tc.name;
    EXPECT_EQ((*m)->Config().timeout, std::chrono::seconds(60)) << tc.name;
    // The working directory exists as soon as the manager is built, before any checkout. Whoever
    // gets a manager therefore has to call Cleanup even if nothing was cloned. The path itself can
    // still be read afterwards, as the last check does.
    EXPECT_TRUE(std::filesystem::is_directory((*m)->WorkDirectory()));
    EXPECT_FALSE((*m)->Cleanup());
    EXPECT_FALSE(std::filesystem::exists((*m)->WorkDirectory()));
  }
}

// Covers what can go wrong, or right, while credentials and the signing key are read during
// construction. Nothing is cloned here, so the host in the URL is never needed.
TEST_F(SourceTest, SecretsAndProviders) {
  // Takes plain values and encodes them, because the data field of a Kubernetes Secret carries
  // base64. The namespace is fixed to apps, where both the GitRepository and the automation live.
  auto secret = [](const std::string& name, const Json& data) {
    Json d = Json::object();
    for (auto it = data.begin(); it != data.end(); ++it) {
      d[it.key()] = platform::core::Base64Encode(it->get<std::string>());
    }
    return Json{{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata", {{"name", name}, {"namespace", "apps"}}},
                {"data", d}};
  };
  struct Case {
    const char* name;
    Json repo_spec;  // merged into the repository's spec
    Json git_commit;
    std::vector<Json> secrets;
    std::string error;  // prefix; empty for success
    // Whether the error must wrap ErrInvalidSourceConfiguration. That holds for a provider that
    // contradicts the Secret, where only a change of configuration helps, and not for a Secret
    // that is absent or lacks a key. A row that succeeds does not use it.
    bool invalid_config;
  };
  const std::vector<Case> cases = {
      {"missing auth secret",
       {{"secretRef", {{"name", "auth"}}}},
       kAuthor,
       {},
       "failed to get auth secret 'apps/auth': ",
       false},
      {"app data under generic",
       {{"secretRef", {{"name", "auth"}}}},
       kAuthor,
       {secret("auth", {{"githubAppID", "1"}})},
       "secretRef 'apps/auth' has github app data but provider is not set to github",
       true},
      {"github without secret",
       {{"provider", "github"}},
       kAuthor,
       {},
       "secretRef with github app data must be specified when provider is set to github",
       true},
      {"bad url",
       {{"url", "http://[::1"}},
       kAuthor,
       {},
       "failed to parse URL 'http://[::1'",
       false},
      {"basic auth",
       {{"secretRef", {{"name", "auth"}}}},
       kAuthor,
       {secret("auth", {{"username", "robot"}, {"password", "pass"}})},
       "",
       false},
      {"signing key secret missing",
       nullptr,
       Json{{"author", kAuthor["author"]}, {"signingKey", {{"secretRef", {{"name", "gpg"}}}}}},
       {},
       "could not find signing key secret 'gpg': ",
       false},
      {"signing key without git.asc",
       nullptr,
       Json{{"author", kAuthor["author"]}, {"signingKey", {{"secretRef", {{"name", "gpg"}}}}}},
       {secret("gpg", {{"other", "x"}})},
       "signing key secret 'gpg' does not contain a 'git.asc' key",
       false},
  };
  for (const auto& tc : cases) {
    SetUp();
    // The scheme is plain http on purpose: the basic auth row expects the client option that
    // permits credentials over http to be set.
    Json repo = Repository("http://git.example/apps.git", {{"branch", "main"}});
    // Keys of the row replace those of the same name, so the bad url row overwrites the valid URL,
    // while secretRef and provider are simply added. A null stands for a row that leaves the
    // repository as it is.
    if (!tc.repo_spec.is_null()) repo["spec"].update(tc.repo_spec);
    ASSERT_FALSE(fake_->Seed(repo));
    for (const auto& s : tc.secrets) ASSERT_FALSE(fake_->Seed(s));
    auto m = Manager(Automation({{"commit", tc.git_commit}}));
    // Only the basic auth row has an empty error, which is why the expected user name can be
    // written out below. Another successful row with different credentials would need its own
    // column.
    if (tc.error.empty()) {
      ASSERT_TRUE(m.ok()) << tc.name << ": " << m.error().text();
      EXPECT_EQ((*m)->Config().auth_opts.username, "robot") << tc.name;
      EXPECT_TRUE((*m)->Config().client_opts.insecure_credentials_over_http) << tc.name;
      EXPECT_FALSE((*m)->Cleanup());
      continue;
    }
    ASSERT_FALSE(m.ok()) << tc.name;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The wrapped cause that follows the prefix is left open, since its wording belongs to
    // another layer.
    EXPECT_EQ(m.error().text().rfind(tc.error, 0), 0u) << tc.name << ": " << m.error().text();
    EXPECT_EQ(m.error().Is(ErrInvalidSourceConfiguration()), tc.invalid_config) << tc.name;
  }
}

// Credentials from a GitHub App replace the Secret's own: the App's user
// name and an installation token, with no bearer token.
TEST_F(SourceTest, GitHubAppCredentialsReplaceTheSecretsOwn) {
  // Atomic because the handler may run on a server thread while the test reads the count. It is
  // declared before the server, which captures it by reference, so it is destroyed after it.
  std::atomic<int> token_requests{0};
  auto api = platform::http::server::Server::Start(
      {}, [&](platform::http::server::Request& r, platform::http::server::ResponseWriter& w) {
        // Only the exact token exchange for installation 42, the number stored in the Secret
        // below, is answered. Any other request gets a 404 and is not counted, so a wrong path or
        // method makes construction fail instead of passing unnoticed.
        if (r.method != "POST" || r.path != "/app/installations/42/access_tokens" ||
            !std::string(r.Header("Authorization")).starts_with("Bearer ")) {
          (void)w.Send({.status = 404, .headers = {}, .body = ""});
          return;
        }
        ++token_requests;
        // The expiry lies an hour ahead so that the token is still valid for the whole test.
        auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
        (void)w.Send({.status = 201,
                      .headers = {},
                      .body = Json{{"token", "ghs_installation"},
                                   {"expires_at", platform::core::FormatRFC3339(expires)}}
                                  .dump()});
      });
  ASSERT_TRUE(api.ok());
  // The test CA serves here only as a source of an RSA private key in PEM form; the certificate is
  // not used. GitHub Apps sign their token requests with RS256, so the key has to be RSA.
  auto ca = platform::http::testing::TestCA::Create();
  ASSERT_TRUE(ca.ok());
  auto app_key = ca->Issue({.common_name = "app", .rsa = true});
  ASSERT_TRUE(app_key.ok());
  auto b64 = [](const std::string& v) { return platform::core::Base64Encode(v); };
  // The port is known only once the server runs, so the base URL is put together here and handed
  // over through githubAppBaseURL in the Secret.
  const std::string api_url = "http://127.0.0.1:" + std::to_string((*api)->port());

  SetUp();
  Json repo = Repository("http://git.example/apps.git", {{"branch", "main"}});
  // Without this provider the same Secret would be refused, as the row on app data under generic
  // shows.
  repo["spec"]["provider"] = "github";
  repo["spec"]["secretRef"] = {{"name", "app"}};
  ASSERT_FALSE(fake_->Seed(repo));
  // The Secret carries a bearer token next to the App's fields, so that the check for an empty
  // bearer_token below proves a replacement and not merely an absence.
  ASSERT_FALSE(fake_->Seed(Json{{"apiVersion", "v1"},
                                {"kind", "Secret"},
                                {"metadata", {{"name", "app"}, {"namespace", "apps"}}},
                                {"data",
                                 {{"githubAppID", b64("7")},
                                  {"githubAppInstallationID", b64("42")},
                                  {"githubAppPrivateKey", b64(app_key->key_pem)},
                                  {"githubAppBaseURL", b64(api_url)},
                                  {"bearerToken", b64("from-secret")}}}}));
  auto m = Manager(Automation({{"commit", kAuthor}}));
  ASSERT_TRUE(m.ok()) << m.error().text();
  const auto& auth = (*m)->Config().auth_opts;
  EXPECT_EQ(auth.username, "x-access-token");
  EXPECT_EQ(auth.password, "ghs_installation");
  EXPECT_EQ(auth.bearer_token, "");
  // Building the manager costs exactly one exchange, and the token is already in the configuration
  // before any checkout.
  EXPECT_EQ(token_requests.load(), 1);
  EXPECT_FALSE((*m)->Cleanup());

  // The cloud identity needs a client to act through.
  SetUp();
  // Reuses the variable for a second repository without a Secret. Manager() passes no identity, so
  // the azure provider must be refused during construction, not at the first clone.
  repo = Repository("http://git.example/apps.git", {{"branch", "main"}});
  repo["spec"]["provider"] = "azure";
  ASSERT_FALSE(fake_->Seed(repo));
  auto azure = Manager(Automation({{"commit", kAuthor}}));
  ASSERT_FALSE(azure.ok());
  EXPECT_EQ(azure.error().text(),
            "failed to configure authentication options: no cloud identity configured");
}

// Cleaning is purely textual: "./clusters//prod/" loses the leading dot, the doubled slash and the
// trailing slash, and "a/../b" becomes "b" without either directory existing. Both "." and "./"
// come out as "." and leave the list empty, so the whole tree is checked out.
TEST_F(SourceTest, SparseCheckoutPathIsCleaned) {
  struct Case {
    std::string path;
    std::vector<std::string> want;
  };
  for (const auto& tc : std::vector<Case>{
           {"./clusters//prod/", {"clusters/prod"}}, {"a/../b", {"b"}}, {".", {}}, {"./", {}}}) {
    platform::git::CloneConfig c;
    // A checkout option is just a function over the clone configuration, so it can be applied
    // directly with no manager or server.
    WithCheckoutOptionSparseCheckoutDirectories(tc.path)(c);
    EXPECT_EQ(c.sparse_checkout_directories, tc.want) << tc.path;
  }
}

// A change in the work tree is committed by the automation's author with the
// message and pushed to the push branch, then with the refspec; push options
// reach the server.
TEST_F(SourceTest, CommitsAndPushes) {
  ASSERT_FALSE(fake_->Seed(Repository(server_->URL("anon", "apps"), {{"branch", "main"}})));
  auto a = Automation({{"commit", kAuthor},
                       {"push",
                        {{"branch", "auto"},
                         {"refspec", "refs/heads/auto:refs/heads/mirror"},
                         {"options", {{"ci.skip", "true"}}}}}});
  auto m = Manager(a, {WithSourceOptionGitAllBranchReferences()});
  ASSERT_TRUE(m.ok()) << m.error().text();
  SourceManager& sm = **m;
  // The checkout has to come first, since it fills the work tree that CommitAndPush commits and
  // moves it to the push branch.
  auto commit = sm.CheckoutSource(Context::Background(), {WithCheckoutOptionShallowClone()});
  ASSERT_TRUE(commit.ok()) << commit.error().text();
  ASSERT_TRUE(commit->has_value());
  // The commit is reported under the branch it was cloned from, main, although the work tree has
  // been switched to auto by then.
  EXPECT_EQ((*commit)->String(), "main@sha1:" + Git("rev-parse main"));

  // An untouched work tree is not an error: the result is ok and holds no PushResult, so callers
  // must check both levels.
  policy::ApplyResult nothing;
  auto none = sm.CommitAndPush(Context::Background(), a, nothing, {});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // The stream is a temporary that is destroyed at the end of the statement, which flushes and
  // closes the file before the commit reads it.
  std::ofstream(sm.WorkDirectory() + "/web.yaml") << "image: ghcr.io/web:1.0.1\n";
  policy::ApplyResult changed;
  // Written by hand, as no policy runs here. What gets committed comes from the work tree; this
  // record describes the change and must be kept in line with the file by the test itself.
  changed.file_changes["web.yaml"][{"v1", "Pod", "web", "apps"}] = {
      {"ghcr.io/web:1.0.0", "ghcr.io/web:1.0.1", "apps:web"}};
  auto pushed =
      sm.CommitAndPush(Context::Background(), a, changed,
                       {WithPushConfigForce(), WithPushConfigOptions({{"ci.skip", "true"}})});
  ASSERT_TRUE(pushed.ok()) << pushed.error().text();
  ASSERT_TRUE(pushed->has_value());
  const PushResult& pr = **pushed;
  // Read from the server after the push, so the comparisons below check the reported hash and the
  // mirror branch against what was received, not against the local clone.
  std::string head = Git("rev-parse auto");
  EXPECT_EQ(pr.Commit().hash.String(), head);
  EXPECT_EQ(Git("rev-parse mirror"), head);
  EXPECT_EQ(Git("log -1 --format=%an%n%ae%n%B auto"),
            "bot\nbot@example.com\nUpdate from image update automation");
  EXPECT_EQ(Git("show auto:web.yaml"), "image: ghcr.io/web:1.0.1");
  EXPECT_TRUE(pr.SwitchBranch());
  // The summary shortens the hash to seven characters, lists the refspec after the branch and puts
  // the message on a line of its own.
  EXPECT_EQ(pr.Summary(), "pushed commit '" + head.substr(0, 7) +
                              "' to branch 'auto' and refspecs 'refs/heads/auto:refs/heads/mirror'"
                              "\nUpdate from image update automation");
  EXPECT_NE(Sh(server_->root(), "cat " + bare_ + "/push-options").find("ci.skip=true"),
            std::string::npos);

  // The same content again: nothing staged, nothing pushed.
  auto again = sm.CommitAndPush(Context::Background(), a, changed, {});
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_FALSE(again->has_value());
  EXPECT_FALSE(sm.Cleanup());
}

// Signing keys come from the automation's namespace: one key with its
// secret part, unlocked by "passphrase" when protected; commits pushed with
// it verify.
TEST_F(SourceTest, SignsCommits) {
  const std::string gpg = server_->root() + "/gpg";
  // A private GNUPGHOME keeps the keys out of the user's keyring, and gpg expects that directory
  // to be closed to others, hence mode 700. Loopback pinentry takes the passphrase from the
  // command line, so no prompt can block the test.
  Sh(server_->root(),
     "mkdir -m 700 gpg && export GNUPGHOME=" + gpg +
         " && gpg -q --batch --passphrase '' --quick-gen-key 'Plain <plain@example.com>' ed25519 "
         "sign && gpg -q --batch --pinentry-mode loopback --passphrase pellock-test-key "
         "--quick-gen-key 'Locked <locked@example.com>' ed25519 sign");
  auto exported = [&](const std::string& who, const std::string& pass) {
    return Sh(server_->root(), "GNUPGHOME=" + gpg +
                                   " gpg -q --batch --pinentry-mode loopback --passphrase '" +
                                   pass + "' --armor --export-secret-keys " + who);
  };
  const std::string plain = exported("plain@example.com", "");
  const std::string locked = exported("locked@example.com", "pellock-test-key");
  // With no name given, gpg exports every secret key of the keyring, which yields the block with
  // two keys for the row that must be refused as ambiguous.
  const std::string both = exported("", "pellock-test-key");
  const std::string pub =
      Sh(server_->root(), "GNUPGHOME=" + gpg + " gpg -q --armor --export plain@example.com");
  auto secret = [](std::map<std::string, std::string> data) {
    Json d = Json::object();
    for (const auto& [k, v] : data) d[k] = platform::core::Base64Encode(v);
    return Json{{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata", {{"name", "gpg"}, {"namespace", "apps"}}},
                {"data", d}};
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> data;
    std::string error;  // prefix; empty for success
  };
  // The rows that fail do so while the manager is built, before any checkout, so an unusable key
  // never leads to an unsigned commit. Expected texts that end in a colon and a space are followed
  // by the underlying cause.
  const std::vector<Case> cases = {
      {"plain key", {{"git.asc", plain}}, ""},
      {"protected key", {{"git.asc", locked}, {"passphrase", "pellock-test-key"}}, ""},
      {"protected key without passphrase",
       {{"git.asc", locked}},
       "can not use passphrase protected signing key without 'passphrase' field present in "
       "secret gpg"},
      {"wrong passphrase",
       {{"git.asc", locked}, {"passphrase", "nope"}},
       "could not decrypt private key of the signing key present in secret gpg: "},
      {"two keys",
       {{"git.asc", both}, {"passphrase", "pellock-test-key"}},
       "multiple entities read from secret 'gpg', could not determine which signing key to use"},
      {"public key only", {{"git.asc", pub}}, "could not read signing key from secret 'gpg': "},
      {"no key at all", {{"git.asc", "hello"}}, "could not read signing key from secret 'gpg': "},
  };
  const Json git = {
      {"commit",
       {{"author", kAuthor["author"]}, {"signingKey", {{"secretRef", {{"name", "gpg"}}}}}}},
      {"push", {{"branch", "signed"}}}};
  for (const auto& tc : cases) {
    SetUp();
    ASSERT_FALSE(fake_->Seed(Repository(server_->URL("anon", "apps"), {{"branch", "main"}})));
    ASSERT_FALSE(fake_->Seed(secret(tc.data)));
    auto a = Automation(git);
    auto m = Manager(a);
    if (!tc.error.empty()) {
      ASSERT_FALSE(m.ok()) << tc.name;
      EXPECT_EQ(m.error().text().rfind(tc.error, 0), 0u) << tc.name << ": " << m.error().text();
      continue;
    }
    ASSERT_TRUE(m.ok()) << tc.name << ": " << m.error().text();
    ASSERT_TRUE((*m)->CheckoutSource(Context::Background(), {}).ok()) << tc.name;
    // The row's name serves as file content, so each row leaves a real difference to commit even
    // if signed already holds the previous row's file.
    std::ofstream((*m)->WorkDirectory() + "/web.yaml") << tc.name << "\n";
    policy::ApplyResult changed;
    changed.file_changes["web.yaml"][{"v1", "Pod", "web", "apps"}] = {{"a", "b", "apps:web"}};
    // Both successful rows push to signed on the shared server. Forcing the push keeps the second
    // from depending on the first one's history.
    auto pushed = (*m)->CommitAndPush(Context::Background(), a, changed, {WithPushConfigForce()});
    ASSERT_TRUE(pushed.ok() && pushed->has_value()) << tc.name;
    // Verification looks the key up in the keyring that created it, and reads the commit from the
    // bare repository, so it is the pushed object that is checked.
    Sh(server_->root(), "GNUPGHOME=" + gpg + " git --git-dir=" + bare_ + " verify-commit " +
                            (**pushed).Commit().hash.String() + " 2>/dev/null");
    EXPECT_FALSE((*m)->Cleanup());
  }
}

TEST(PushResultTest, Summary) {
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::vector<std::string> refspecs;
    std::string message;
    std::string want;
  };
  // Refspecs are quoted one by one and joined with commas, and the part is left out when there are
  // none. An empty message adds no newline either.
  for (const auto& tc : std::vector<Case>{
           {{}, "", "pushed commit '0123456' to branch 'main'"},
           {{}, "msg", "pushed commit '0123456' to branch 'main'\nmsg"},
           {{"a:b", "c:d"},
            "",
            "pushed commit '0123456' to branch 'main' and refspecs 'a:b', 'c:d'"},
       }) {
    // The revision has the form branch@sha1:hash. New takes the commit out of it, and the summary
    // shows its first seven digits, 0123456.
    auto r = PushResult::New("main", "main@sha1:" + hash, tc.message, tc.refspecs, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Summary(), tc.want);
  }
  auto empty = PushResult::New("main", "", "", {}, false);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "empty push commit revision");
}

// The data a message template sees: the automation, what changed (maps in
// sorted order) and the user's values; removed fields stall, unknown
// functions fail to parse.
TEST(TemplateMsgTest, RendersTheRunsData) {
  policy::ApplyResult changed;
  // The file under b is added before the one under a, so the expected output, which starts with
  // a/db.yaml, shows sorting and not insertion order.
  changed.AddChange("b/web.yaml", {"apps/v1", "Deployment", "web", "apps"},
                    {"ghcr.io/web:1.0.0", "ghcr.io/web:1.0.1", "apps:web"});
  changed.AddChange("a/db.yaml", {"apps/v1", "StatefulSet", "db", "apps"},
                    {"2.0", "2.1", "apps:db:tag"});
  // The template data keeps a pointer to the changes, so changed must outlive it.
  TemplateData data{"apps", "auto", &changed, {{"env", "prod"}}};
  struct Case {
    std::string tmpl;
    std::string want;   // the message, or
    std::string error;  // the error text
  };
  // A missing key in Values renders as "<no value>", while an unknown field on the data is an
  // error. Parse errors give only the line, whereas execution errors add a column counted from
  // zero: in "{{ .Nope }}" two braces and a space come first, hence 1:3.
  const std::vector<Case> cases = {
      {"Automated: {{ .AutomationObject }} ({{ .AutomationObject.Name }})",
       "Automated: apps/auto (auto)", ""},
      {"{{ .Values.env }}/{{ .Values.missing }}", "prod/<no value>", ""},
      {"{{ range $file, $objects := .Changed.FileChanges -}}\n{{ $file }}:"
       "{{ range $id, $changes := $objects }} {{ $id.Kind }}/{{ $id.GetName }}{{ end }}\n{{ end }}",
       "a/db.yaml: StatefulSet/db\nb/web.yaml: Deployment/web\n", ""},
      {"{{ range .Changed.Changes }}{{ .Setter }}={{ .NewValue }};{{ end }}",
       "apps:db:tag=2.1;apps:web=ghcr.io/web:1.0.1;", ""},
      {"{{ len .Changed.Objects }} objects", "2 objects", ""},
      {"{{ printf \"%s-%05d\" .AutomationObject.Name 42 | upper }}", "AUTO-00042", ""},
      {"{{ .Updated }}", "",
       "template uses removed '.Updated' field. Please use '.Changed' instead."},
      {"{{ range .Changed.ImageResult }}{{ end }}", "",
       "template uses removed '.Changed.ImageResult' field. Please use '.Changed.FileChanges' or "
       "'.Changed.Objects' instead."},
      {"{{ now }}", "",
       "unable to create commit message template from spec: template: commit message:1: "
       "function \"now\" not defined"},
      {"{{ env \"HOME\" }}", "",
       "unable to create commit message template from spec: template: commit message:1: "
       "function \"env\" not defined"},
      {"{{ .Nope }}", "",
       "failed to run template from spec: template: commit message:1:3: executing \"commit "
       "message\" at <.Nope>: can't evaluate field Nope in type source.TemplateData"},
  };
  for (const auto& tc : cases) {
    auto got = TemplateMsg(tc.tmpl, data);
    if (tc.error.empty()) {
      ASSERT_TRUE(got.ok()) << tc.tmpl << ": " << got.error().text();
      EXPECT_EQ(*got, tc.want) << tc.tmpl;
    } else {
      ASSERT_FALSE(got.ok()) << tc.tmpl << " rendered " << *got;
      EXPECT_EQ(got.error().text(), tc.error) << tc.tmpl;
      // The sentinel must match exactly in the rows whose expected text begins with the
      // removed-field wording, so the expectation is derived from that text instead of a further
      // column.
      EXPECT_EQ(got.error().Is(ErrRemovedTemplateField()),
                tc.error.rfind("template uses removed", 0) == 0)
          << tc.tmpl;
    }
  }
}

TEST(TemplateMsgTest, DefaultMessageAndRemovedFields) {
  TemplateData data;
  // An empty template is not rendered as an empty message but replaced by the default one, so a
  // commit always has a subject when none is configured.
  auto msg = TemplateMsg("", data);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(*msg, "Update from image update automation");

  struct Case {
    std::string execution_error;
    std::string want;  // empty: not a removed field
  };
  // These errors are made from plain text and no template is run, so the check has nothing but the
  // wording of the message to recognise a removed field by. A change in how execution errors are
  // phrased has to be matched there.
  for (const auto& tc : std::vector<Case>{
           {"template: commit message:1:3: executing \"commit message\" at <.Updated>: can't "
            "evaluate field Updated in type source.TemplateData",
            "template uses removed '.Updated' field. Please use '.Changed' instead."},
           {"template: commit message:1:11: executing \"commit message\" at "
            "<.Changed.ImageResult>: can't evaluate field ImageResult in type policy.Result",
            "template uses removed '.Changed.ImageResult' field. Please use "
            "'.Changed.FileChanges' or '.Changed.Objects' instead."},
           {"template: commit message:1:3: executing \"commit message\" at <.Nope>: can't "
            "evaluate field Nope in type source.TemplateData",
            ""},
       }) {
    // An empty Error means the failure concerns some other field, as with .Nope.
    Error got = CheckRemovedTemplateField(Error::New(tc.execution_error));
    EXPECT_EQ(got ? got.text() : "", tc.want);
    if (got) {
      EXPECT_TRUE(got.Is(ErrRemovedTemplateField()));
      // Callers can recognise the error by its sentinel or fetch the typed value from the chain,
      // and both ways have to keep working.
      ASSERT_NE(got.Find<RemovedTemplateFieldError>(), nullptr);
    }
  }
  // A field with no known replacement gets the first sentence only, without the advice on what to
  // use instead.
  EXPECT_EQ(NewRemovedTemplateFieldError(".Other").text(), "template uses removed '.Other' field.");
}

}  // namespace
}  // namespace pellock::internal::source
