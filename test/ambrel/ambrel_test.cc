// Runs the ambrel program as a process against a development cluster, with
// source artifacts served by the loopback artifact server, and checks what a
// user sees with kubectl, curl and sha256sum: generated ExternalArtifact
// objects, archives served by the file server, rebuilds, drift repair,
// deletion and exit statuses. The storage lies on /dev/shm and the
// workspace on /tmp, two different file systems.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/digest/digest.h"
#include "platform/json/json.h"
#include "test/testing/kubectl.h"
#include "test/testing/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::testing::Binary;
using test::testing::Process;
using test::testing::Ran;
using test::testing::ReadFile;
using Json = platform::json::Json;

// Publish puts this host into the artifact URLs. SetUpTestSuite hands ambrel the address of the
// local artifact server in TOVRIN_LOCALHOST.
constexpr char kSourceHost[] = "http://tovrin.quarvel-system.svc.cluster.local.";

// Binds to port 0 on loopback, so the kernel picks an unused port, and reads the number back with
// getsockname. The socket is closed again so that a child process can bind the port; it is not
// reserved, so start the server soon after the call.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Fixture with one development cluster, one artifact server and one ambrel instance, started once
// and shared by its tests. Tests that create objects therefore use a namespace of their own, and
// tests that need another ambrel start it with separate storage and a separate address. The
// helpers are static because they work only on the shared state.
class AmbrelTest : public ::testing::Test {
 protected:
  // The order matters: the cluster must have written the kubeconfig, and the artifact server must
  // have printed its address, before ambrel is started with both.
  static void SetUpTestSuite() {
    // The process id in the directory names keeps runs that happen at the same time apart.
    dir_ = new std::string(fs::temp_directory_path() / ("ambrel-e2e-" + std::to_string(getpid())));
    storage_ = new std::string("/dev/shm/ambrel-e2e-" + std::to_string(getpid()));
    fs::create_directories(*dir_ + "/artifacts");
    fs::create_directories(*dir_ + "/tmp");
    fs::create_directories(*storage_);
    kubeconfig_ = new std::string(*dir_ + "/kubeconfig");
    // The kubeconfig does not exist yet at this point; only its path is passed on. No kubectl
    // command may run before the wait below has seen the file.
    kubectl_ = new test::testing::Kubectl(*kubeconfig_, *dir_);
    cluster_ = new Process({Binary("devcluster/devcluster"), "--port", "0", "--kubeconfig-out",
                            *kubeconfig_, "--crd-dir", std::string(QV_SOURCE_DIR) + "/config/crd"},
                           {}, *dir_, "devcluster");
    // Waits up to 5 s (250 times 20 ms) for the cluster to write its kubeconfig.
    for (int i = 0; i < 250 && !fs::exists(*kubeconfig_); ++i) std::this_thread::sleep_for(20ms);
    artifacts_ =
        new Process({Binary("test/artifactserver/artifactserver"), "--root", *dir_ + "/artifacts"},
                    {}, *dir_, "artifactserver");
    // The first line the server prints is its address, so the wait of up to 4 s ends as soon as
    // there is output.
    for (int i = 0; i < 200 && artifacts_->Out().empty(); ++i) std::this_thread::sleep_for(20ms);
    const std::string artifact_addr = artifacts_->Out().substr(0, artifacts_->Out().find('\n'));
    // The port is chosen here, not by ambrel, because the file server test builds its URLs from it
    // and the busy address test has to collide with it.
    storage_addr_ = new std::string("127.0.0.1:" + std::to_string(FreePort()));
    ambrel_ = Ambrel("ambrel", *storage_, *storage_addr_, {"TOVRIN_LOCALHOST=" + artifact_addr});
    // Tests may create objects as soon as this returns, so it waits until the workers have been
    // started.
    ASSERT_TRUE(ambrel_->WaitForLog("Starting workers", 20s)) << ambrel_->Err();
  }
  // The processes go in the reverse of their starting order, and the directories they were given
  // are removed only after that. The path strings are still read by remove_all, so they are
  // deleted last.
  static void TearDownTestSuite() {
    delete ambrel_;
    delete artifacts_;
    delete cluster_;
    fs::remove_all(*dir_);
    fs::remove_all(*storage_);
    delete dir_;
    delete storage_;
    delete storage_addr_;
    delete kubeconfig_;
    delete kubectl_;
  }

  // Starts an ambrel process that the caller owns and must delete; name labels the process.
  // Entries in extra go after the default flags, and KUBECONFIG and TMPDIR are added to env for
  // each instance.
  static Process* Ambrel(const std::string& name, const std::string& storage,
                         const std::string& addr, std::vector<std::string> env = {},
                         std::vector<std::string> extra = {}) {
    // Port 0 lets several instances run side by side without clashing on metrics and health ports.
    // The short retry and requeue times keep the waits low, and keeping one record per artifact is
    // what lets the rebuild test expect the old archive to vanish.
    std::vector<std::string> argv = {Binary("ambrel/ambrel"),     "--metrics-addr=127.0.0.1:0",
                                     "--health-addr=127.0.0.1:0", "--storage-path=" + storage,
                                     "--storage-addr=" + addr,    "--requeue-dependency=1s",
                                     "--min-retry-delay=100ms",   "--artifact-retention-records=1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    env.push_back("KUBECONFIG=" + *kubeconfig_);
    env.push_back("TMPDIR=" + *dir_ + "/tmp");
    return new Process(argv, env, *dir_, name);
  }

  static Ran Exec(std::vector<std::string> argv) {
    return test::testing::Exec(std::move(argv), *dir_);
  }
  static bool Eventually(const std::function<bool()>& check, std::chrono::seconds timeout = 40s) {
    return test::testing::Eventually(check, timeout);
  }
  // Packs files into a tar.gz under the artifact server's root.
  static std::pair<std::string, std::string> Publish(
      const std::string& name, const std::map<std::string, std::string>& files) {
    // The staging directory is emptied first, so a file left out of a later call is gone from the
    // new archive. The second "repo" archive relies on this to lose README.md.
    std::string src = *dir_ + "/src-" + name;
    fs::remove_all(src);
    for (const auto& [path, text] : files) {
      fs::create_directories(fs::path(src + "/" + path).parent_path());
      // The temporary stream is closed at the end of the statement, so tar below finds the
      // complete text on disk.
      std::ofstream(src + "/" + path) << text;
    }
    // Publishing a name again overwrites its archive under the same URL. Pass the newly returned
    // digest on to Source, or the object will describe the old bytes.
    std::string archive = *dir_ + "/artifacts/" + name + ".tar.gz";
    Ran tar = Exec({"/usr/bin/env", "tar", "-czf", archive, "-C", src, "."});
    EXPECT_EQ(tar.status, 0) << tar.err;
    return {std::string(kSourceHost) + "/" + name + ".tar.gz",
            "sha256:" + platform::digest::Sha256(ReadFile(archive))};
  }
  // Creates a source object and then plays the part of its controller by writing the artifact into
  // the status. Calling it again with another artifact and revision looks to ambrel like a new
  // source revision.
  static void Source(const std::string& kind, const std::string& ns, const std::string& name,
                     const std::pair<std::string, std::string>& artifact,
                     const std::string& revision) {
    kubectl_->Apply("apiVersion: source.belzin/v1\nkind: " + kind + "\nmetadata: {name: " + name +
                    ", namespace: " + ns + "}\nspec: {url: 'https://example.invalid/" + name +
                    "', interval: 10m}\n");
    // The status is sent apart from the spec, because with a status subresource the API server
    // ignores status fields in an ordinary apply.
    Json status = {{"status",
                    {{"artifact",
                      {{"url", artifact.first},
                       {"digest", artifact.second},
                       {"revision", revision},
                       {"path", name + ".tar.gz"},
                       {"lastUpdateTime", "2026-01-01T00:00:00Z"}}}}}};
    // Only the two source kinds used here are told apart: whatever is not GitRepository is patched
    // as an ocirepository.
    std::string plural = kind == "GitRepository" ? "gitrepository" : "ocirepository";
    Ran r = kubectl_->Run({"patch", plural, name, "-n", ns, "--subresource=status", "--type=merge",
                           "-p", status.dump()});
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void Namespace(const std::string& ns) {
    kubectl_->Apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + "}\n");
  }
  // Joins status and reason with a space, so one comparison with "True Succeeded" covers both.
  static std::string Ready(const std::string& ns, const std::string& name) {
    return kubectl_->Get("artifactgenerator/" + name, ns,
                         "{.status.conditions[?(@.type==\"Ready\")].status} "
                         "{.status.conditions[?(@.type==\"Ready\")].reason}");
  }
  static void RequestReconcile(const std::string& ns, const std::string& name) {
    // The counter gives each request a new annotation value. Writing the same value again would
    // leave the object unchanged, and no reconciliation would be triggered.
    static int n = 0;
    Ran r = kubectl_->Run({"annotate", "--overwrite", "artifactgenerator/" + name, "-n", ns,
                           "reconcile.quarvel/requestedAt=r" + std::to_string(++n)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The bytes at url, through curl.
  static Ran Curl(const std::string& url, std::vector<std::string> extra = {}) {
    // The body goes to curl.out and the status code to standard output, so the result's out field
    // is a string such as "200". The next call overwrites the body, so read curl.out before
    // calling again.
    std::vector<std::string> argv = {"/usr/bin/env",      "curl", "-sS",         "-o",
                                     *dir_ + "/curl.out", "-w",   "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return Exec(argv);
  }
  // Uses the sha256sum program as a check that is independent of the digest code under test. The
  // first 64 characters of its output are the hex digest, and the prefix gives the form found in
  // the object's status.
  static std::string Sha256Sum(const std::string& file) {
    Ran r = Exec({"/usr/bin/env", "sha256sum", file});
    return "sha256:" + r.out.substr(0, 64);
  }
  // Generator with two sources and one output per source.
  static void Generator(const std::string& ns, const std::string& name) {
    // The app output takes the files below deploy/ from git plus values.yaml from the chart. The
    // config output takes the whole chart except Markdown files. They differ in revision on
    // purpose: app sets revision from git, config sets originRevision from the chart, and the test
    // checks where each one ends up.
    kubectl_->Apply(
        "apiVersion: source.extensions.quarvel/v1beta1\nkind: ArtifactGenerator\n"
        "metadata: {name: " +
        name + ", namespace: " + ns +
        "}\n"
        "spec:\n"
        "  sources:\n"
        "  - {alias: git, kind: GitRepository, name: repo}\n"
        "  - {alias: oci, kind: OCIRepository, name: chart}\n"
        "  artifacts:\n"
        "  - name: app\n"
        "    revision: '@git'\n"
        "    copy:\n"
        "    - {from: '@git/deploy/**', to: '@artifact/'}\n"
        "    - {from: '@oci/values.yaml', to: '@artifact/values.yaml'}\n"
        "  - name: config\n"
        "    originRevision: '@oci'\n"
        "    copy:\n"
        "    - {from: '@oci/', to: '@artifact/', exclude: ['*.md']}\n");
  }
  // Archives served for every ExternalArtifact of ns match their digests.
  static void ExpectServedArchivesMatch(const std::string& ns) {
    Ran list = kubectl_->Run({"get", "externalartifacts", "-n", ns, "-o", "json"});
    ASSERT_EQ(list.status, 0) << list.err;
    Json items = Json::parse(list.out)["items"];
    // An empty list would pass the loop below without checking anything.
    ASSERT_FALSE(items.empty());
    // The last archive fetched stays in curl.out. The rebuild test lists its contents afterwards
    // and relies on config coming after app.
    for (const Json& ea : items) {
      const std::string url = ea["status"]["artifact"]["url"];
      Ran got = Curl(url);
      ASSERT_EQ(got.out, "200") << url << " " << got.err;
      EXPECT_EQ(Sha256Sum(*dir_ + "/curl.out"), ea["status"]["artifact"]["digest"]) << url;
    }
  }
  // Where ambrel keeps the archives of one ExternalArtifact, below the storage root of the shared
  // instance.
  static std::string StorageDir(const std::string& ns, const std::string& name) {
    return *storage_ + "/externalartifact/" + ns + "/" + name;
  }

  // Held by pointer, so they are built in SetUpTestSuite and destroyed in TearDownTestSuite in a
  // chosen order, not at static initialisation and program exit.
  static std::string* dir_;
  static std::string* storage_;
  static std::string* storage_addr_;
  static std::string* kubeconfig_;
  static test::testing::Kubectl* kubectl_;
  static Process* cluster_;
  static Process* artifacts_;
  static Process* ambrel_;
};
std::string* AmbrelTest::dir_ = nullptr;
std::string* AmbrelTest::storage_ = nullptr;
std::string* AmbrelTest::storage_addr_ = nullptr;
std::string* AmbrelTest::kubeconfig_ = nullptr;
test::testing::Kubectl* AmbrelTest::kubectl_ = nullptr;
Process* AmbrelTest::cluster_ = nullptr;
Process* AmbrelTest::artifacts_ = nullptr;
Process* AmbrelTest::ambrel_ = nullptr;

// Covers what can be seen without a running instance: the help text lists the flags, a bad command
// line exits with 2, and a bad setting found at start-up exits with 1.
TEST_F(AmbrelTest, CommandLineAndStartUpFailures) {
  Ran help = Exec({Binary("ambrel/ambrel"), "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* flag : {"concurrent",
                           "metrics-addr",
                           "health-addr",
                           "events-addr",
                           "http-retry",
                           "reconciliation-timeout",
                           "requeue-dependency",
                           "no-cross-namespace-refs",
                           "storage-path",
                           "storage-addr",
                           "storage-adv-addr",
                           "artifact-retention-ttl",
                           "artifact-retention-records",
                           "artifact-digest-algo",
                           "kube-api-qps",
                           "kube-api-burst",
                           "feature-gates",
                           "interval-jitter-percentage",
                           "enable-leader-election",
                           "leader-election-release-on-cancel",
                           "leader-election-lease-duration",
                           "leader-election-renew-deadline",
                           "leader-election-retry-period",
                           "log-encoding",
                           "log-level",
                           "min-retry-delay",
                           "max-retry-delay",
                           "watch-all-namespaces",
                           "watch-label-selector",
                           "watch-configs-label-selector"}) {
    // The help may go to either output stream, so both are searched. The space after the name
    // keeps a flag from being found merely as the beginning of a longer one.
    EXPECT_NE((help.out + help.err).find(std::string("--") + flag + " "), std::string::npos)
        << flag;
  }
  EXPECT_NE((help.out + help.err).find("The maximum duration of a reconciliation."),
            std::string::npos);
  // An ordinary file, used below as a storage path that exists but is no directory.
  std::ofstream(*dir_ + "/not-a-dir") << "x";
  // Each case has to make the program exit by itself, because Exec waits for it. The jitter case
  // names an existing storage directory, so the percentage is the only wrong setting in it.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--no-such-flag"}, 2, "unknown flag: --no-such-flag"},
      {{"--concurrent=many"}, 2, "Usage of ambrel:"},
      {{"--requeue-dependency=soon"}, 2, "Usage of ambrel:"},
      {{"--artifact-digest-algo=md5"},
       1,
       "\"msg\":\"unable to configure canonical digest algorithm\",\"error\":\"unsupported digest "
       "algorithm: md5\""},
      {{"--storage-path=" + *dir_ + "/not-a-dir"},
       1,
       "\"msg\":\"unable to configure artifact storage\",\"error\":\"invalid dir path: " + *dir_ +
           "/not-a-dir\""},
      {{"--storage-path=" + *dir_, "--interval-jitter-percentage=100"},
       1,
       "unable to set global jitter"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {Binary("ambrel/ambrel")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran r = Exec(argv);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << ": " << r.err;
  }
}

// Follows one generator through its life: first build, new source revision, repair of damaged
// output, waiting for a lock, and deletion. The steps build on each other, so each one needs the
// state left by the one before.
TEST_F(AmbrelTest, TwoSourcesRebuildDriftAndDeletion) {
  const std::string ns = "gen";
  Namespace(ns);
  Source(
      "GitRepository", ns, "repo",
      Publish("repo",
              {{"deploy/app.yaml", "a: 1\n"}, {"deploy/svc.yaml", "s: 1\n"}, {"README.md", "r"}}),
      "main@sha1:1111");
  Source("OCIRepository", ns, "chart",
         Publish("chart", {{"values.yaml", "v: 1\n"}, {"NOTES.md", "n"}, {"logo.png", "p"}}),
         "v1@sha256:aaaa");
  Generator(ns, "gen");
  ASSERT_TRUE(Eventually([&] { return Ready(ns, "gen") == "True Succeeded"; })) << Ready(ns, "gen");
  EXPECT_EQ(kubectl_->Get("externalartifacts", ns, "{.items[*].metadata.name}"), "app config");
  // The revision '@git' in the generator resolves to the revision in the status of the git source.
  EXPECT_EQ(kubectl_->Get("externalartifact/app", ns, "{.status.artifact.revision}"),
            "main@sha1:1111");
  EXPECT_EQ(
      kubectl_->Get("externalartifact/app", ns,
                    "{.metadata.labels.app\\.kubernetes\\.io/managed-by} {.spec.sourceRef.kind}"),
      "ambrel ArtifactGenerator");
  // An originRevision is recorded in the artifact's metadata under the OCI revision key, not as
  // the artifact's own revision.
  EXPECT_EQ(kubectl_->Get("externalartifact/config", ns,
                          "{.status.artifact.metadata.org\\.opencontainers\\.image\\.revision}"),
            "v1@sha256:aaaa");
  // The object is written by server-side apply of the field manager ambrel only.
  for (const std::string field : {"manager", "operation"}) {
    // The template prints one word per entry of managedFields, separated by spaces, so a second
    // manager or an update that is no apply would show up as a different word.
    const std::string got =
        kubectl_->Get("externalartifact/app", ns, "{.metadata.managedFields[*]." + field + "}");
    EXPECT_FALSE(got.empty());
    for (const std::string& word : platform::core::Split(got, " ")) {
      EXPECT_EQ(word, field == "manager" ? "ambrel" : "Apply") << got;
    }
  }
  const std::string events = kubectl_->Get(
      "events", ns,
      "{range .items[?(@.involvedObject.name==\"gen\")]}{.reason}: {.message}\n{end}");
  EXPECT_NE(events.find("Ready: ExternalArtifact/gen/app reconciled with revision main@sha1:1111"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("Ready: reconciliation succeeded, generated 2 artifact(s)"),
            std::string::npos)
      << events;
  ExpectServedArchivesMatch(ns);
  // The archive holds the copied files only: ignored images and excluded
  // paths are absent, entries are relative with fixed modes and no owners.
  Ran list = Exec({"/usr/bin/env", "tar", "-tvzf", *dir_ + "/curl.out"});
  // The size of 5 is the text "v: 1" with its newline.
  EXPECT_NE(list.out.find("-rw------- 0/0               5 1970-01-01 00:00 values.yaml"),
            std::string::npos)
      << list.out;
  // The generator excludes only '*.md', so logo.png is missing through ambrel's own ignore rules
  // and NOTES.md through the exclude list.
  EXPECT_EQ(list.out.find("logo.png"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("NOTES.md"), std::string::npos) << list.out;

  // A new source revision rebuilds; the old archive is collected.
  const std::string old_file =
      kubectl_->Get("artifactgenerator/gen", ns, "{.status.inventory[0].filename}");
  // Only deploy/app.yaml has new content among the files that app copies, which is enough to give
  // its archive a new name.
  Source("GitRepository", ns, "repo",
         Publish("repo", {{"deploy/app.yaml", "a: 2\n"}, {"deploy/svc.yaml", "s: 1\n"}}),
         "main@sha1:2222");
  ASSERT_TRUE(Eventually([&] {
    return kubectl_->Get("externalartifact/app", ns, "{.status.artifact.revision}") ==
           "main@sha1:2222";
  }));
  const std::string new_file =
      kubectl_->Get("artifactgenerator/gen", ns, "{.status.inventory[0].filename}");
  EXPECT_NE(new_file, old_file);
  // Polled because the old archive may still be there when the new revision already shows in the
  // status.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(StorageDir(ns, "app") + "/" + old_file); }));
  ExpectServedArchivesMatch(ns);

  // Drift: a deleted archive, an altered archive, an edited object.
  const std::string archive = StorageDir(ns, "app") + "/" + new_file;
  // Taken before the damage is done, so the rebuilt archive is compared with the original. Equal
  // digests show that building the same input twice gives the same bytes.
  const std::string digest = kubectl_->Get("externalartifact/app", ns, "{.status.artifact.digest}");
  fs::remove(archive);
  RequestReconcile(ns, "gen");
  ASSERT_TRUE(Eventually([&] { return fs::exists(archive); })) << ambrel_->Err();
  EXPECT_EQ(Sha256Sum(archive), digest);
  // One more byte leaves the file in place but changes its checksum, so ambrel has to verify the
  // content and not just that the file exists.
  std::ofstream(archive, std::ios::app) << "x";
  RequestReconcile(ns, "gen");
  ASSERT_TRUE(Eventually([&] { return Sha256Sum(archive) == digest; })) << ambrel_->Err();
  // The dash at the end of the label name tells kubectl to remove that label.
  Ran unlabel = kubectl_->Run(
      {"label", "externalartifact/config", "-n", ns, "source.extensions.quarvel/generator-"});
  ASSERT_EQ(unlabel.status, 0) << unlabel.err;
  RequestReconcile(ns, "gen");
  ASSERT_TRUE(Eventually([&] {
    return !kubectl_
                ->Get("externalartifact/config", ns,
                      "{.metadata.labels.source\\.extensions\\.quarvel/generator}")
                .empty();
  }));
  EXPECT_TRUE(
      ambrel_->WaitForLog("Drift detected, in-cluster external artifacts have changed", 5s));

  // A build waits for a lock held by another process on its lock file.
  fs::remove(archive);
  // Holds the lock for 3 s from a process outside ambrel. The archive was removed just before, so
  // the next reconciliation has to build it and needs this lock.
  Process holder({"/usr/bin/env", "flock", archive + ".lock", "sleep", "3"}, {}, *dir_, "flock");
  // Once the lock is seen taken, the holder keeps it for nearly 3 s more.
  ASSERT_TRUE(Eventually(
      [&] {
        // With -n flock does not wait but exits with 1 when the lock is taken. A status of 0 means
        // the holder has not got it yet, and the probe gives the lock back when it exits.
        return Exec({"/usr/bin/env", "flock", "-n", archive + ".lock", "true"}).status == 1;
      },
      10s));
  // Two seconds are less than the time the holder has left, which allows for the delay between
  // taking the lock and seeing it taken. An archive that shows up before this moment was built
  // without waiting.
  const auto held_until = std::chrono::steady_clock::now() + 2s;
  RequestReconcile(ns, "gen");
  ASSERT_TRUE(Eventually([&] { return fs::exists(archive); })) << ambrel_->Err();
  EXPECT_GE(std::chrono::steady_clock::now(), held_until) << "the build did not wait for the lock";
  // Status 0 shows that the holder ran its full sleep and was not cut short, which would have
  // freed the lock early.
  EXPECT_EQ(holder.Wait(10s), 0);

  // Deletion removes the objects and the storage.
  Ran del = kubectl_->Run({"delete", "artifactgenerator/gen", "-n", ns, "--wait=true"});
  ASSERT_EQ(del.status, 0) << del.err;
  // The objects are polled for, but the directories below are checked straight away, so the
  // storage has to be gone by the time the objects are.
  EXPECT_TRUE(Eventually(
      [&] { return kubectl_->Get("externalartifacts", ns, "{.items[*].metadata.name}").empty(); }));
  EXPECT_FALSE(fs::exists(StorageDir(ns, "app")));
  EXPECT_FALSE(fs::exists(StorageDir(ns, "config")));
}

// Puts files straight into the storage of the shared instance and asks for paths that lead out of
// it. Plain and percent-encoded parent steps, backslashes, a symbolic link and bare directories
// must all give 404.
TEST_F(AmbrelTest, FileServerServesOnlyTheStorageRoot) {
  fs::create_directories(*storage_ + "/d");
  std::ofstream(*storage_ + "/d/file") << "inside";
  // The link itself lies inside the root but its target does not, so checking the request path
  // alone would not catch it.
  fs::create_symlink("/etc/passwd", *storage_ + "/d/passwd");
  const std::string base = "http://" + *storage_addr_;
  Ran ok = Curl(base + "/d/file");
  EXPECT_EQ(ok.out, "200");
  EXPECT_EQ(ReadFile(*dir_ + "/curl.out"), "inside");
  for (const std::string path :
       {"/../etc/passwd", "/d/../../etc/passwd", "/%2e%2e/etc/passwd", "/..%2fetc/passwd",
        "/d/%2E%2E/%2e%2e/etc/passwd", "/d/passwd", "/d", "/", "/d/..%5c..%5cetc"}) {
    // Without --path-as-is curl would resolve the ".." steps itself and the server would never see
    // them.
    Ran r = Curl(base + path, {"--path-as-is"});
    EXPECT_EQ(r.out, "404") << path;
    // The status alone is not enough: the body must not hold the start of a password file entry
    // either.
    EXPECT_EQ(ReadFile(*dir_ + "/curl.out").find("root:"), std::string::npos) << path;
  }
}

TEST_F(AmbrelTest, BusyStorageAddressAndTermination) {
  const std::string storage = *dir_ + "/second-storage";
  // A directory of its own keeps these instances away from the archives of the shared one.
  fs::create_directories(storage);
  // The first instance's file server holds the address: the second fails.
  std::unique_ptr<Process> busy(Ambrel("busy", storage, *storage_addr_));
  // An occupied address has to end the whole program, not just its file server, so the exit status
  // is checked before the log.
  EXPECT_EQ(busy->Wait(30s), 1);
  EXPECT_NE(busy->Err().find("artifact server error"), std::string::npos) << busy->Err();

  // The first attempt has exited by now, so its storage can be used again; only the address
  // differs.
  std::unique_ptr<Process> second(
      Ambrel("second", storage, "127.0.0.1:" + std::to_string(FreePort())));
  // The signal is sent once the server has reported its start, so the status 0 below speaks for a
  // running instance that shuts down in order.
  ASSERT_TRUE(second->WaitForLog("starting storage server on", 20s)) << second->Err();
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(20s), 0) << second->Err();
}

// A client that downloads slowly does not hold the program up: SIGTERM
// gives the download the shutdown's 5 seconds, then cuts it off, and the
// cut-off shutdown is reported as a failure of the file server.
TEST_F(AmbrelTest, SlowDownloadDoesNotDelayTermination) {
  const std::string storage = *dir_ + "/slow-storage";
  fs::create_directories(storage);
  std::ofstream(storage + "/big.tar.gz").close();
  // Gives the empty file a length of 256 MiB without writing data. At 100 KiB per second the
  // download would take about 2600 s, so it cannot finish within the test.
  fs::resize_file(storage + "/big.tar.gz", 256 << 20);
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::unique_ptr<Process> server(Ambrel("slow-server", storage, addr));
  ASSERT_TRUE(server->WaitForLog("starting storage server on", 20s)) << server->Err();
  // A 404 for a missing file proves that the server answers requests, which the log line alone
  // does not.
  ASSERT_TRUE(Eventually([&] { return Curl("http://" + addr + "/missing").out == "404"; }, 10s));
  const std::string got = *dir_ + "/slow.out";
  Process client({"/usr/bin/env", "curl", "-sS", "--limit-rate", "100K", "-o", got,
                  "http://" + addr + "/big.tar.gz"},
                 {}, *dir_, "slow-client");
  // Bytes in the output file show that the transfer is under way. A signal sent earlier might find
  // no open download to wait for.
  ASSERT_TRUE(Eventually([&] { return fs::exists(got) && fs::file_size(got) > 0; }, 10s));

  auto begin = std::chrono::steady_clock::now();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 1) << server->Err();
  auto took = std::chrono::steady_clock::now() - begin;
  // The limits lie around the 5 s of grace: under 4 s the client was cut off too early, and from 8
  // s on the shutdown waited for it too long.
  EXPECT_GE(took, 4s) << "the download was not given its grace";
  EXPECT_LT(took, 8s) << "the download held the program up";
  EXPECT_NE(server->Err().find("artifact server error"), std::string::npos) << server->Err();
}

}  // namespace

namespace {

// The real programs in a chain: ambrel composes an artifact from a source
// and serves it; velmont deploys a Kustomization whose source is the
// ExternalArtifact ambrel published.
TEST_F(AmbrelTest, VelmontDeploysAnArtifactServedByAmbrel) {
  const std::string ns = "chain";
  Namespace(ns);
  // The kustomization.yaml lists configmap.yaml as its resource, so both files have to reach the
  // artifact together.
  Source("GitRepository", ns, "repo",
         Publish("chain-repo",
                 {{"apps/web/configmap.yaml",
                   "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: web\ndata:\n  tier: "
                   "frontend\n"},
                  {"apps/web/kustomization.yaml",
                   "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\n"
                   "resources:\n- configmap.yaml\n"},
                  {"docs/README.md", "not deployed"}}),
         "main@sha1:3333");
  // Copying from apps/web to the root of the artifact drops the leading directories. The
  // Kustomization below sets no path, so it expects kustomization.yaml at the top.
  kubectl_->Apply(
      "apiVersion: source.extensions.quarvel/v1beta1\nkind: ArtifactGenerator\n"
      "metadata: {name: chain, namespace: " +
      ns +
      "}\n"
      "spec:\n"
      "  sources:\n"
      "  - {alias: git, kind: GitRepository, name: repo}\n"
      "  artifacts:\n"
      "  - name: web\n"
      "    revision: '@git'\n"
      "    copy:\n"
      "    - {from: '@git/apps/web/**', to: '@artifact/'}\n");
  // The artifact has to be published before velmont starts, so a later failure points to velmont
  // and not to the build.
  ASSERT_TRUE(Eventually([&] { return Ready(ns, "chain") == "True Succeeded"; }))
      << Ready(ns, "chain") << ambrel_->Err();

  // Run with the ExternalArtifact feature gate on, because the Kustomization below names that kind
  // as its source.
  std::unique_ptr<Process> velmont(new Process(
      {Binary("velmont/velmont"), "--metrics-addr=127.0.0.1:0", "--health-addr=127.0.0.1:0",
       "--requeue-dependency=1s", "--feature-gates=ExternalArtifact=true"},
      {"KUBECONFIG=" + *kubeconfig_, "RUNTIME_NAMESPACE=default", "TMPDIR=" + *dir_ + "/tmp"},
      *dir_, "velmont"));
  // The ConfigMap in the archive names no namespace; targetNamespace puts it into the one the test
  // looks in.
  kubectl_->Apply(
      "apiVersion: kustomize.belzin/v1\nkind: Kustomization\nmetadata: {name: web, namespace: " +
      ns + "}\nspec:\n  interval: 10m\n  prune: true\n  targetNamespace: " + ns +
      "\n  sourceRef: {kind: ExternalArtifact, name: web}\n");
  // The value comes from the file packed at the start, so finding it shows that the content passed
  // through both programs. On failure the conditions and velmont's log are printed.
  ASSERT_TRUE(Eventually([&] {
    return kubectl_->Get("configmap/web", ns, "{.data.tier}") == "frontend";
  })) << kubectl_->Get("kustomization/web", ns, "{.status.conditions}")
      << velmont->Err();
  // The revision written into the GitRepository status has to arrive here unchanged, by way of the
  // ExternalArtifact.
  EXPECT_EQ(kubectl_->Get("kustomization/web", ns, "{.status.lastAppliedRevision}"),
            "main@sha1:3333");
  velmont->Signal(SIGTERM);
  EXPECT_EQ(velmont->Wait(20s), 0);
}

}  // namespace

namespace {

// Two generators that name the same output: the second neither takes the
// object over nor deletes it with its own objects.
TEST_F(AmbrelTest, OutputOfAnotherGeneratorIsLeftAlone) {
  const std::string ns = "clash";
  Namespace(ns);
  Source("GitRepository", ns, "repo", Publish("clash-repo", {{"a.yaml", "a: 1\n"}}),
         "main@sha1:4444");
  // Both generators name the output "shared" but copy the file under a name of their own, so a
  // takeover by the second would change the archive and its digest.
  auto generator = [&](const std::string& name) {
    kubectl_->Apply(
        "apiVersion: source.extensions.quarvel/v1beta1\nkind: ArtifactGenerator\n"
        "metadata: {name: " +
        name + ", namespace: " + ns +
        "}\n"
        "spec:\n"
        "  sources:\n"
        "  - {alias: git, kind: GitRepository, name: repo}\n"
        "  artifacts:\n"
        "  - name: shared\n"
        "    copy:\n"
        "    - {from: '@git/a.yaml', to: '@artifact/" +
        name + ".yaml'}\n");
  };
  generator("first");
  // The first generator must own the object before the second is created, or either of them could
  // win.
  ASSERT_TRUE(Eventually([&] { return Ready(ns, "first") == "True Succeeded"; }));
  // Owner label and digest are noted before the second generator exists, and have to be the same
  // after it has failed and been deleted.
  const std::string owner = kubectl_->Get(
      "externalartifact/shared", ns, "{.metadata.labels.source\\.extensions\\.quarvel/generator}");
  const std::string digest =
      kubectl_->Get("externalartifact/shared", ns, "{.status.artifact.digest}");
  generator("second");
  // A pass may fail for another reason first (a busy machine): wait for the
  // refusal itself.
  auto message = [&] {
    return kubectl_->Get("artifactgenerator/second", ns,
                         "{.status.conditions[?(@.type==\"Ready\")].message}");
  };
  ASSERT_TRUE(Eventually([&] {
    // The reason alone could stem from some other failure, so the message has to name the refusal
    // too.
    return Ready(ns, "second") == "False ReconciliationFailed" &&
           message().find("belongs to another generator") != std::string::npos;
  })) << Ready(ns, "second")
      << ": " << message();
  Ran del = kubectl_->Run({"delete", "artifactgenerator/second", "-n", ns, "--wait=true"});
  ASSERT_EQ(del.status, 0) << del.err;
  // Deleting the second generator must not take the object along: it still carries the first one's
  // label, and its archive is still served.
  EXPECT_EQ(kubectl_->Get("externalartifact/shared", ns,
                          "{.metadata.labels.source\\.extensions\\.quarvel/generator}"),
            owner);
  EXPECT_EQ(kubectl_->Get("externalartifact/shared", ns, "{.status.artifact.digest}"), digest);
  ExpectServedArchivesMatch(ns);
  // The second generator wrote nothing into the first one's storage.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(StorageDir(ns, "shared"))) {
    // Adds 1 for each name ending in .gz. Lock files lie next to the archives with the ending
    // .lock and are not counted.
    files += e.path().extension() == ".gz";
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace

namespace {

// With leader election only the elected instance serves files; a standby
// starts serving once the leader has stepped down.
TEST_F(AmbrelTest, OnlyTheLeaderServesFiles) {
  const std::string ns = "elect";
  Namespace(ns);
  const std::string storage = *dir_ + "/elect-storage";
  fs::create_directories(storage + "/d");
  // Written directly into the storage, so the test needs no generator to have something to serve.
  std::ofstream(storage + "/d/file") << "served";
  // Both instances get the same namespace and the same storage, so they compete for one lease and
  // either can serve the same file.
  const std::vector<std::string> scope = {"RUNTIME_NAMESPACE=" + ns};
  // A short lease keeps the handover quick. The renew deadline has to stay below the lease
  // duration, so that a leader gives up before another can take over.
  const std::vector<std::string> flags = {
      "--enable-leader-election", "--watch-all-namespaces=false",
      "--leader-election-lease-duration=3s", "--leader-election-renew-deadline=2s"};
  const std::string addr_a = "127.0.0.1:" + std::to_string(FreePort());
  std::unique_ptr<Process> a(Ambrel("leader-a", storage, addr_a, scope, flags));
  // The first instance must be serving, and so be the leader, before the second starts; otherwise
  // the second could win the election.
  ASSERT_TRUE(a->WaitForLog("starting storage server on", 30s)) << a->Err();
  ASSERT_TRUE(Eventually([&] { return Curl("http://" + addr_a + "/d/file").out == "200"; }, 10s));

  const std::string addr_b = "127.0.0.1:" + std::to_string(FreePort());
  std::unique_ptr<Process> b(Ambrel("leader-b", storage, addr_b, scope, flags));
  ASSERT_TRUE(b->WaitForLog("starting manager", 20s)) << b->Err();
  // Gives the standby time to start serving by mistake, since its absence cannot be waited for.
  std::this_thread::sleep_for(2s);
  // Any answer but 200 will do, including a refused connection, for which curl prints no real
  // status code.
  EXPECT_NE(Curl("http://" + addr_b + "/d/file").out, "200") << "a standby serves files";
  EXPECT_EQ(b->Err().find("starting storage server on"), std::string::npos);

  a->Signal(SIGTERM);
  // The first instance has to exit without an error before the second is checked, so the two are
  // not expected to serve at once.
  EXPECT_EQ(a->Wait(20s), 0) << a->Err();
  ASSERT_TRUE(b->WaitForLog("starting storage server on", 30s)) << b->Err();
  // The log line shows that the server is starting; the request shows that the former standby now
  // really hands out the file.
  EXPECT_TRUE(Eventually([&] { return Curl("http://" + addr_b + "/d/file").out == "200"; }, 10s));
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(20s), 0) << b->Err();
}

}  // namespace
