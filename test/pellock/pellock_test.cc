// Runs the pellock program as a process against a development cluster and
// git servers on loopback, and checks what a user sees: the exit statuses,
// status and events through kubectl, and the commits on the remote.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/core/strings.h"
#include "platform/git/testing/git_server.h"
#include "platform/git/testing/ssh_server.h"
#include "platform/http/url.h"
#include "test/testing/kubectl.h"
#include "test/testing/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::git::testing::GitServer;
using platform::git::testing::Sh;
using test::testing::Binary;
using test::testing::Process;
using test::testing::Ran;

// Starts one development cluster, one git server and one pellock process for the whole suite, and
// lets each test drive them through kubectl. The helpers build manifests and seed repositories; a
// test applies them, polls the automation's status with Eventually, then checks events and the
// bare repository. Because the servers are shared, the tests keep apart by using their own
// namespaces and repository names. The start-up test runs further short-lived processes with a
// separate environment.
class PellockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(fs::temp_directory_path() / ("pellock-e2e-" + std::to_string(getpid())));
    fs::create_directories(*dir_ + "/tmp");
    kubeconfig_ = new std::string(*dir_ + "/dev.kubeconfig");
    kubectl_ = new test::testing::Kubectl(*kubeconfig_, *dir_);
    cluster_ = new Process({Binary("devcluster/devcluster"), "--port", "0", "--kubeconfig-out",
                            *kubeconfig_, "--crd-dir", std::string(QV_SOURCE_DIR) + "/config/crd"},
                           {}, *dir_, "devcluster");
    // The cluster writes this file itself, and both pellock and kubectl need it. The wait is at
    // most 250 times 20ms, or 5s, and goes on without an error; a cluster that did not start shows
    // up at the WaitForLog below.
    for (int i = 0; i < 250 && !fs::exists(*kubeconfig_); ++i) std::this_thread::sleep_for(20ms);
    git_ = new GitServer("robot", "s3cret-git-pass", "unused-token");
    // Short retry delays let a run that failed for want of another object repeat within the tests'
    // timeouts.
    pellock_ = Pellock("pellock", {"--min-retry-delay=200ms", "--max-retry-delay=2s"});
    ASSERT_TRUE(pellock_->WaitForLog("Starting workers", 20s)) << pellock_->Err();
  }
  // pellock stops while its cluster and git server still run, so its exit status is not marred by
  // lost connections. The directory is removed after the processes have ended, and dir_ itself is
  // deleted after its last use.
  static void TearDownTestSuite() {
    // A termination signal ends the program normally.
    pellock_->Signal(SIGTERM);
    EXPECT_EQ(pellock_->Wait(20s), 0) << pellock_->Err();
    delete pellock_;
    delete git_;
    delete cluster_;
    fs::remove_all(*dir_);
    delete kubeconfig_;
    delete kubectl_;
    delete dir_;
  }

  // The program with an environment that would break git if the program
  // handed it on: git settings, proxies and an SSH agent.
  static Process* Pellock(const std::string& name, std::vector<std::string> flags,
                          std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {Binary("pellock/pellock"), "--metrics-addr=127.0.0.1:0",
                                     "--health-addr=127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // An empty list means the hostile environment below; a list with entries replaces it
    // completely. The caller owns the returned process.
    if (env.empty()) {
      env = {"KUBECONFIG=" + *kubeconfig_,
             "RUNTIME_NAMESPACE=default",
             "TMPDIR=" + *dir_ + "/tmp",
             "GIT_DIR=/nonexistent",
             "GIT_CONFIG_PARAMETERS='http.proxy'='http://127.0.0.1:1'",
             "GIT_SSH_COMMAND=false",
             "HTTP_PROXY=http://127.0.0.1:1",
             "http_proxy=http://127.0.0.1:1",
             "ALL_PROXY=http://127.0.0.1:1",
             "SSH_AUTH_SOCK=/nonexistent/agent.sock"};
    }
    return new Process(argv, env, *dir_, name);
  }

  static void Apply(const std::string& yaml) {
    // The options make kubectl take over fields that another writer owns, so applying an object
    // again does not stop at a conflict.
    kubectl_->Apply(yaml, {"--server-side", "--force-conflicts"});
  }
  // The condition comes back as one string of status, reason and message, for example "False
  // InvalidUpdateStrategy no update strategy".
  static std::string Ready(const std::string& ns, const std::string& name) {
    return kubectl_->Ready("imageupdateautomation/" + name, ns);
  }
  static bool Eventually(const std::function<bool()>& check, std::chrono::seconds timeout = 40s) {
    return test::testing::Eventually(check, timeout);
  }
  static void Namespace(const std::string& ns) {
    Apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + "}\n");
  }

  // A bare repository on the git server with `files` on branch main.
  static std::string Repository(const std::string& name,
                                const std::map<std::string, std::string>& files) {
    // The name also names the seed directory, so it has to be new in the suite: a second use would
    // start from the first one's files.
    std::string bare = git_->CreateRepository(name);
    std::string seed = *dir_ + "/seed-" + name;
    fs::create_directories(seed);
    for (const auto& [path, text] : files) {
      // A path may contain directories, as in deploy/app.yaml, and ofstream does not create them.
      fs::create_directories(fs::path(seed + "/" + path).parent_path());
      std::ofstream(seed + "/" + path) << text;
    }
    // The seed is pushed to the repository's path on disk, not over HTTP, so it needs no
    // credentials and does not count among the server's requests.
    Sh(seed,
       "git init -q --initial-branch=main && git config user.name Seed && "
       "git config user.email seed@example.com && git add -A && git commit -qm seed && "
       "git push -q '" +
           bare + "' main");
    return bare;
  }
  // Trimming removes the final newline, so one-line answers compare directly. A check of a file's
  // exact bytes has to call Sh itself.
  static std::string Git(const std::string& bare, const std::string& args) {
    return std::string(platform::core::TrimSpace(Sh(*dir_, "git --git-dir=" + bare + " " + args)));
  }
  static std::string GitRepository(const std::string& ns, const std::string& url,
                                   const std::string& extra = "") {
    // The object is always called "repo", the name Automation refers to, so a namespace holds one.
    // `extra` continues the spec and must be indented by two spaces.
    return "apiVersion: source.belzin/v1\nkind: GitRepository\nmetadata: {name: repo, namespace: " +
           ns + "}\nspec:\n  url: " + url + "\n  interval: 10m\n  ref: {branch: main}\n" + extra;
  }
  static std::string Automation(const std::string& ns, const std::string& name,
                                const std::string& extra) {
    // `extra` follows the commit's author, so its indentation decides where it lands: six spaces
    // continue commit, as for messageTemplate, four continue git, as for push, and two continue
    // spec, as for update. The 10m interval is far longer than any wait here, so runs come from
    // changes and requests.
    return "apiVersion: image.belzin/v1\nkind: ImageUpdateAutomation\nmetadata: {name: " + name +
           ", namespace: " + ns +
           "}\nspec:\n  interval: 10m\n  sourceRef: {kind: GitRepository, name: repo}\n"
           "  git:\n    commit:\n      author: {name: pellock, email: pellock@example.com}\n" +
           extra;
  }

  // An ImagePolicy whose status names `tag` as the latest image (none when
  // empty), as the image scanner would publish it.
  static void Policy(const std::string& ns, const std::string& name, const std::string& tag) {
    // The spec names an ImageRepository that the tests don't create. That is fine, as no scanner
    // runs and the status is written by hand.
    Apply("apiVersion: image.belzin/v1\nkind: ImagePolicy\nmetadata: {name: " + name +
          ", namespace: " + ns + "}\nspec:\n  imageRepositoryRef: {name: " + name +
          "}\n  policy: {semver: {range: '>=1.0.0'}}\n");
    // The status is left as it is, so a new policy has no latest image.
    if (tag.empty()) return;
    // Status is a subresource, and a write to the object itself would drop it; hence a patch of
    // its own. For name "web" and tag "1.0.1" the policy then publishes ghcr.io/web at 1.0.1.
    Ran r = kubectl_->Run({"patch", "imagepolicy", name, "-n", ns, "--subresource=status",
                           "--type=merge", "-p",
                           "{\"status\":{\"latestRef\":{\"name\":\"ghcr.io/" + name +
                               "\",\"tag\":\"" + tag + "\"}}}"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static std::string Status(const std::string& ns, const std::string& name,
                            const std::string& field) {
    return kubectl_->Get("imageupdateautomation/" + name, ns, "{.status." + field + "}");
  }

  static std::string* dir_;
  static std::string* kubeconfig_;
  static test::testing::Kubectl* kubectl_;
  static Process* cluster_;
  static GitServer* git_;
  static Process* pellock_;
};
std::string* PellockTest::dir_ = nullptr;
std::string* PellockTest::kubeconfig_ = nullptr;
test::testing::Kubectl* PellockTest::kubectl_ = nullptr;
Process* PellockTest::cluster_ = nullptr;
GitServer* PellockTest::git_ = nullptr;
Process* PellockTest::pellock_ = nullptr;

TEST_F(PellockTest, CommandLineAndStartUpFailures) {
  // Being non-empty, this replaces the hostile environment. The kubeconfig does not exist, so
  // these processes can't join the suite's cluster as a second controller.
  std::vector<std::string> no_env = {"HOME=" + *dir_, "KUBECONFIG=" + *dir_ + "/missing"};
  std::unique_ptr<Process> help(Pellock("help", {"--help"}, no_env));
  ASSERT_EQ(help->Wait(10s), 0);
  // Both streams are searched, so the test does not fix which of them carries the help.
  std::string usage = help->Out() + help->Err();
  for (const char* flag : {"--metrics-addr string",
                           "--events-addr string",
                           "--health-addr string",
                           "--concurrent int",
                           "--default-service-account string",
                           "--ssh-kex-algos strings",
                           "--ssh-hostkey-algos strings",
                           "--kube-api-qps",
                           "--kube-api-burst",
                           "--log-encoding",
                           "--log-level",
                           "--enable-leader-election",
                           "--leader-election-release-on-cancel",
                           "--leader-election-lease-duration",
                           "--leader-election-renew-deadline",
                           "--leader-election-retry-period",
                           "--no-cross-namespace-refs",
                           "--min-retry-delay",
                           "--max-retry-delay",
                           "--feature-gates",
                           "--watch-all-namespaces",
                           "--watch-label-selector",
                           "--watch-configs-label-selector",
                           "--token-cache-max-size int",
                           "--token-cache-max-duration"}) {
    EXPECT_NE(usage.find(flag), std::string::npos) << flag;
  }
  EXPECT_NE(usage.find("The number of concurrent resource reconciles. (default 4)"),
            std::string::npos);

  // A command line that can't be parsed ends with status 2 and the usage or the parse error. Flags
  // that parse but make an unacceptable configuration end with status 1 and a log entry in JSON.
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    int status;
    std::string stderr_has;
  };
  for (
      const auto& c : std::vector<Case>{
          {"unknown-flag", {"--no-such-flag"}, 2, "Usage of pellock:"},
          {"bad-int", {"--concurrent=many"}, 2, "invalid argument \"many\" for \"--concurrent\""},
          {"bad-duration", {"--min-retry-delay=soon"}, 2, "Usage of pellock:"},
          {"unknown-gate",
           {"--feature-gates=NoSuchGate=true"},
           1,
           R"("msg":"unable to load feature gates","error":"feature-gate 'NoSuchGate' not supported")"},
          {"identity-off",
           {"--default-service-account=robot"},
           1,
           R"("msg":"invalid configuration")"},
      }) {
    std::unique_ptr<Process> p(Pellock(c.name, c.flags, no_env));
    // The wait also bounds the run: a program that accepted the flags and kept going would not
    // report the expected status.
    EXPECT_EQ(p->Wait(10s), c.status) << c.name;
    EXPECT_NE(p->Err().find(c.stderr_has), std::string::npos) << c.name << ": " << p->Err();
  }
}

// The clone works although the program's own environment points git at a
// dead proxy and a missing repository: the git children get an environment
// of their own. The run then stalls on the missing update strategy.
TEST_F(PellockTest, ClonesWithItsOwnEnvironmentAndStalls) {
  const std::string ns = "stall";
  Namespace(ns);
  // The repository exists and can be read anonymously, so the run gets past the clone and the
  // reason reported is the missing strategy.
  Repository("stall", {{"app.yaml", "image: nginx:1.0\n"}});
  Apply(GitRepository(ns, git_->URL("anon", "stall")));
  // The empty extra leaves the object without an update section.
  Apply(Automation(ns, "auto", ""));
  ASSERT_TRUE(Eventually([&] {
    return Ready(ns, "auto") == "False InvalidUpdateStrategy no update strategy";
  })) << Ready(ns, "auto")
      << "\n"
      << pellock_->Err();
  // Stalled says that a retry won't help until the object changes, which Ready alone does not
  // tell.
  EXPECT_EQ(kubectl_->Get("imageupdateautomation/auto", ns,
                          "{.status.conditions[?(@.type==\"Stalled\")].status}"),
            "True");
  EXPECT_NE(
      kubectl_->EventsFor(ns, "auto").find("Warning|InvalidUpdateStrategy|no update strategy"),
      std::string::npos);
}

TEST_F(PellockTest, SuspendedAutomationIsNotRun) {
  const std::string ns = "paused";
  Namespace(ns);
  // This repository is never created. A run would therefore fail and leave a status or an event,
  // so the absence of both shows that none took place.
  Apply(GitRepository(ns, git_->URL("anon", "none")));
  Apply(Automation(ns, "auto", "  suspend: true\n  update: {strategy: Setters}\n"));
  // The finalizer is written, then nothing happens.
  ASSERT_TRUE(Eventually([&] {
    return kubectl_->Get("imageupdateautomation/auto", ns, "{.metadata.finalizers[0]}") ==
           "finalizers.quarvel";
  }));
  // The finalizer shows that the object has been seen; this second gives an unwanted run time to
  // show itself before the checks for nothing.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(kubectl_->Get("imageupdateautomation/auto", ns, "{.status.lastAutomationRunTime}"), "");
  EXPECT_EQ(kubectl_->EventsFor(ns, "auto"), "");
}

// A host key that known_hosts does not list is a clone failure naming the
// URL, not a missing repository.
TEST_F(PellockTest, RefusedHostKeyIsACloneFailure) {
  const std::string ns = "ssh";
  Namespace(ns);
  const std::string keys = *dir_ + "/ssh-keys";
  fs::create_directories(keys);
  // Two key pairs: "client" logs in, while "other" is offered as the host key the server does not
  // have.
  Sh(keys, "ssh-keygen -q -t ed25519 -N '' -f client && ssh-keygen -q -t ed25519 -N '' -f other");
  // The server accepts the client's key, so the host key is the one thing left to refuse.
  platform::git::testing::SSHServer sshd(test::testing::ReadFile(keys + "/client.pub"));
  std::string bare = sshd.CreateRepository("apps");
  (void)bare;
  const std::string other_key = test::testing::ReadFile(keys + "/other.pub");
  // known_hosts writes a host on a non-default port as [host]:port. The public key file reads
  // "type key comment", and cutting at the last space leaves "type key".
  const std::string known_hosts = "[127.0.0.1]:" + std::to_string(sshd.port()) + " " +
                                  other_key.substr(0, other_key.rfind(' '));
  // Each line gets four spaces to sit inside a YAML block under a key indented by two. Empty lines
  // are dropped.
  auto indent = [](const std::string& text) {
    std::string out;
    for (const std::string& line : platform::core::Split(text, "\n")) {
      if (!line.empty()) out += "    " + line + "\n";
    }
    return out;
  };
  Apply("apiVersion: v1\nkind: Secret\nmetadata: {name: ssh, namespace: " + ns +
        "}\nstringData:\n  identity: |\n" + indent(test::testing::ReadFile(keys + "/client")) +
        "  known_hosts: |\n" + indent(known_hosts));
  Apply(GitRepository(ns, sshd.URL("apps"), "  secretRef: {name: ssh}\n"));
  Apply(Automation(ns, "auto", "  update: {strategy: Setters}\n"));
  // The URL's user is redacted like any user information.
  const std::string want = "False GitOperationFailed unable to clone '" +
                           platform::http::RedactURL(sshd.URL("apps")) +
                           "': ssh: host key verification failed";
  // The message is compared as a prefix, since what ssh says after the host key failure is not
  // fixed by this test.
  ASSERT_TRUE(Eventually([&] { return Ready(ns, "auto").rfind(want, 0) == 0; }))
      << Ready(ns, "auto");
  EXPECT_EQ(Ready(ns, "auto").find("git repository: '"), std::string::npos) << Ready(ns, "auto");
}

// The markers cover both forms of setter: "apps:web" replaces the whole image reference,
// "apps:web:tag" the tag alone. The blank line, the comment and the second document are there to
// show that an update leaves everything else as it was.
const char kDeployment[] = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  namespace: apps
spec:
  template:
    spec:
      containers:
      - name: web
        image: ghcr.io/web:1.0.0 # {"$imagepolicy": "apps:web"}

      # the database keeps its image until its policy publishes one
      - name: db
        image: ghcr.io/db:2.0 # {"$imagepolicy": "apps:db"}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: versions, namespace: apps}
data:
  web: "1.0.0" # {"$imagepolicy": "apps:web:tag"}
)";

// A new latest image leads to one signed commit with the templated message
// on the push branch; status and the event tell what was pushed.
TEST_F(PellockTest, CommitsTheLatestImageToThePushBranch) {
  const std::string ns = "apps";
  Namespace(ns);
  std::string bare = Repository("apps", {{"deploy/app.yaml", kDeployment}});
  const std::string gpg = *dir_ + "/gpg";
  // gpg wants a home directory that others can't read, hence mode 700. The empty passphrase lets
  // the key be used with nobody there to type one.
  Sh(*dir_, "mkdir -m 700 " + gpg + " && GNUPGHOME=" + gpg +
                " gpg -q --batch --passphrase '' --quick-gen-key 'Bot <bot@example.com>' ed25519 "
                "sign");
  std::string key = Sh(*dir_, "GNUPGHOME=" + gpg + " gpg -q --armor --export-secret-keys");
  std::string indented;
  for (const std::string& line : platform::core::Split(key, "\n")) {
    if (!line.empty()) indented += "    " + line + "\n";
  }
  Apply(
      "apiVersion: v1\nkind: Secret\nmetadata: {name: gpg, namespace: apps}\nstringData:\n"
      "  git.asc: |\n" +
      indented);
  Apply(
      "apiVersion: v1\nkind: Secret\nmetadata: {name: auth, namespace: apps}\nstringData:\n"
      "  username: robot\n  password: s3cret-git-pass\n");
  // This URL asks for a login, so both the clone and the push depend on the Secret "auth" being
  // read.
  Apply(GitRepository(ns, git_->URL("basic", "apps"), "  secretRef: {name: auth}\n"));
  // Both policies start without a latest image, which makes the first run find nothing to do.
  Policy(ns, "web", "");
  Policy(ns, "db", "");
  // A long message of several lines: the event carries it whole.
  std::string long_line(300, 'x');
  Apply(Automation(ns, "auto",
                   "      signingKey: {secretRef: {name: gpg}}\n"
                   "      messageTemplateValues: {team: blue}\n"
                   "      messageTemplate: |-\n"
                   "        Update {{ .AutomationObject }} for {{ .Values.team }}\n"
                   "        {{ range .Changed.Changes -}}\n"
                   "        - {{ .Setter }}: {{ .OldValue }} -> {{ .NewValue }}\n"
                   "        {{ end -}}\n"
                   "        " +
                       long_line +
                       "\n"
                       "    push: {branch: auto}\n"
                       "  update: {strategy: Setters, path: ./deploy}\n"));
  // Without a latest image nothing is written.
  ASSERT_TRUE(Eventually([&] {
    // Waiting for this run first means that the push seen later is caused by the policy's new tag.
    return Ready(ns, "auto") == "True Succeeded repository up-to-date";
  })) << Ready(ns, "auto");
  EXPECT_EQ(Status(ns, "auto", "lastPushCommit"), "");

  Policy(ns, "web", "1.0.1");
  ASSERT_TRUE(Eventually([&] { return !Status(ns, "auto", "lastPushCommit").empty(); }))
      << Ready(ns, "auto") << "\n"
      << pellock_->Err();
  // The branch "auto" is created by the push, so it can be read only after the wait above.
  const std::string head = Git(bare, "rev-parse auto");
  EXPECT_EQ(Status(ns, "auto", "lastPushCommit"), head);
  EXPECT_NE(Status(ns, "auto", "lastPushTime"), "");
  // db still has no latest image and is left out of the observed policies.
  EXPECT_EQ(Status(ns, "auto", "observedPolicies"),
            R"({"web":{"name":"ghcr.io/web","tag":"1.0.1"}})");
  // Both changed lines went into a single commit on top of main.
  EXPECT_EQ(Git(bare, "rev-list --count main..auto"), "1");
  // A "-}}" in the template removes the whitespace after it, newline included. So the first change
  // starts right below the title, each change keeps its own line end, and the long line follows
  // the last one directly. The tag setter is listed first although its line comes later in the
  // file.
  const std::string message =
      "Update apps/auto for blue\n"
      "- apps:web:tag: 1.0.0 -> 1.0.1\n"
      "- apps:web: ghcr.io/web:1.0.0 -> ghcr.io/web:1.0.1\n" +
      long_line;
  EXPECT_EQ(Git(bare, "log -1 --format=%B auto"), message);
  EXPECT_EQ(Git(bare, "log -1 --format='%an <%ae>' auto"), "pellock <pellock@example.com>");
  // Verified with the keyring that holds the generated key, so a missing signature or one by an
  // unknown key does not pass.
  Sh(*dir_, "GNUPGHOME=" + gpg + " git --git-dir=" + bare + " verify-commit auto 2>/dev/null");
  std::string want = kDeployment;
  // The lengths are those of the replaced texts: "ghcr.io/web:1.0.0" has 17 characters, and the
  // tag entry with its quotes has 12. The db image stays at 2.0.
  want.replace(want.find("ghcr.io/web:1.0.0"), 17, "ghcr.io/web:1.0.1");
  want.replace(want.find("web: \"1.0.0\""), 12, "web: \"1.0.1\"");
  // Read without trimming, so the file is compared to the last newline.
  EXPECT_EQ(Sh(*dir_, "git --git-dir=" + bare + " show auto:deploy/app.yaml"), want);
  // The run after the push finds the branch up to date, which shows that it does not commit the
  // same change again.
  ASSERT_TRUE(Eventually([&] {
    return Ready(ns, "auto") == "True Succeeded repository up-to-date";
  })) << Ready(ns, "auto");
  // The event shortens the commit to its first seven characters and then gives the full message,
  // long line included.
  const std::string summary = "Normal|Succeeded|pushed commit '" + head.substr(0, 7) +
                              "' to branch 'auto'\n" + message + "\n";
  EXPECT_NE(kubectl_->EventsFor(ns, "auto").find(summary), std::string::npos)
      << kubectl_->EventsFor(ns, "auto");
}

// Once the repository holds the latest images, a run only lists the remote's
// references: no pack is fetched and nothing is pushed.
TEST_F(PellockTest, UnchangedRunOnlyListsReferences) {
  const std::string ns = "steady";
  Namespace(ns);
  std::string bare =
      Repository("steady", {{"app.yaml",
                             "kind: Pod\nmetadata: {name: api}\nimage: ghcr.io/api:1.0.0 # "
                             "{\"$imagepolicy\": \"steady:api\"}\n"}});
  Apply(GitRepository(ns, git_->URL("anon", "steady")));
  Policy(ns, "api", "1.1.0");
  // No push branch is given, so the commit goes to main, the branch that was checked out.
  Apply(Automation(ns, "auto", "  update: {strategy: Setters}\n"));
  ASSERT_TRUE(Eventually([&] { return !Status(ns, "auto", "lastPushCommit").empty(); }))
      << Ready(ns, "auto");
  EXPECT_EQ(Git(bare, "show main:app.yaml"),
            "kind: Pod\nmetadata: {name: api}\nimage: ghcr.io/api:1.1.0 # {\"$imagepolicy\": "
            "\"steady:api\"}");
  // The state must settle first: a run still at work would add requests to the count taken below.
  ASSERT_TRUE(
      Eventually([&] { return Ready(ns, "auto") == "True Succeeded repository up-to-date"; }));
  const std::string revision = Status(ns, "auto", "observedSourceRevision");
  // The revision is the branch followed by the commit, so it now points at pellock's own commit.
  EXPECT_EQ(revision, "main@sha1:" + Git(bare, "rev-parse main"));

  const std::string posts = "POST /anon/steady.git/git-upload-pack";
  // In version 2 of git's protocol a listing of references is itself a POST to git-upload-pack,
  // and fetching a pack takes another. One more request than before therefore means that the run
  // listed and fetched nothing.
  int before = git_->CountRequests(posts);
  // The annotation asks for a run at once, as the 10m interval would not bring one during the
  // test.
  ASSERT_EQ(kubectl_
                ->Run({"annotate", "--overwrite", "-n", ns, "imageupdateautomation/auto",
                       "reconcile.quarvel/requestedAt=again"})
                .status,
            0);
  // The annotation's value is copied to the status once the request has been handled, so the
  // counts are compared after that run and not during it.
  ASSERT_TRUE(Eventually([&] { return Status(ns, "auto", "lastHandledReconcileAt") == "again"; }));
  EXPECT_EQ(git_->CountRequests(posts), before + 1);
  EXPECT_EQ(Status(ns, "auto", "observedSourceRevision"), revision);
  // The seed and the one update from before; the requested run added no commit.
  EXPECT_EQ(Git(bare, "rev-list --count main"), "2");
  EXPECT_NE(
      kubectl_->EventsFor(ns, "auto").find("Normal|Succeeded|no change since last reconciliation"),
      std::string::npos)
      << kubectl_->EventsFor(ns, "auto");
}

}  // namespace
