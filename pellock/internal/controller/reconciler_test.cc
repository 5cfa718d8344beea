// Passes over automations against the in-memory fake client and a real git
// server on loopback: each way out with the conditions, status, events and
// requeue it leaves.
#include "pellock/internal/controller/reconciler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pellock/internal/features/features.h"
#include "pkg/runtime/conditions/conditions.h"
#include "platform/core/strings.h"
#include "platform/git/testing/git_server.h"
#include "platform/kube/testing/fake_client.h"

namespace pellock::internal::controller {
namespace {

namespace kube = platform::kube;
namespace v1 = pellock::api::v1;
namespace c = pkg::runtime::conditions;
using platform::git::testing::GitServer;
using platform::git::testing::Sh;
using platform::kube::Json;
using std::chrono::minutes;

// Has to agree with the mapping registered in SetUp and with the apiVersion and kind that
// Repository writes, or the fake client would not find the object.
const kube::GroupVersionKind kGitRepository{"source.belzin", "v1", "GitRepository"};

// Keeps events as "type reason: message" in order of arrival. The object and the annotations are
// ignored, so tests compare plain strings.
class EventLog : public pkg::runtime::events::KubeEventSink {
 public:
  std::vector<std::string> lines;
  void Event(const Json&, const std::string& type, const std::string& reason,
             const std::string& message, const kube::types::StringMap&) override {
    lines.push_back(type + " " + reason + ": " + message);
  }
};

Json Repository(const std::string& ns, const std::string& url, const std::string& branch) {
  Json repo = {{"apiVersion", "source.belzin/v1"},
               {"kind", "GitRepository"},
               {"metadata", {{"name", "repo"}, {"namespace", ns}}},
               {"spec", {{"url", url}, {"interval", "1m"}}}};
  // An empty branch leaves spec.ref out altogether, which the "no push branch" case depends on.
  if (!branch.empty()) repo["spec"]["ref"] = {{"branch", branch}};
  return repo;
}

Json Policy(const std::string& name, const std::string& tag) {
  // The app label repeats the name so that a test can select a single policy by label.
  Json p = {{"apiVersion", "image.belzin/v1"},
            {"kind", "ImagePolicy"},
            {"metadata", {{"name", name}, {"namespace", "apps"}, {"labels", {{"app", name}}}}},
            {"spec", {{"imageRepositoryRef", {{"name", name}}}}}};
  // An empty tag yields a policy that has no latest image yet. Otherwise name and tag combine, so
  // web with 1.0.1 stands for ghcr.io/web:1.0.1.
  if (!tag.empty()) p["status"]["latestRef"] = {{"name", "ghcr.io/" + name}, {"tag", tag}};
  return p;
}

// The git server and its seeded repository are shared by the whole suite, while the fake client,
// patch writer and recorder are made anew by SetUp. The reconciler and the event log are plain
// members that SetUp does not clear, which matters to FailuresByStep as it calls SetUp repeatedly.
class ReconcilerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new GitServer("robot", "pass", "token");
    bare_ = server_->CreateRepository("apps");
    // Seeds a single commit on main. The value from CreateRepository serves as a local path, so
    // this push and Head work on the bare repository directly while the reconciler goes through
    // the server's URL.
    Sh(server_->root(),
       "git init -q --initial-branch=main seed && cd seed && "
       "git config user.name Seed && git config user.email seed@example.com && "
       "echo 'image: ghcr.io/web:1.0.0' > web.yaml && git add -A && git commit -qm one && "
       "git push -q '" +
           bare_ + "' main");
  }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    fake_ = std::make_unique<kube::testing::FakeClient>(std::vector<kube::RESTMapping>{
        {{"image.belzin", "v1", "imageupdateautomations"}, ImageUpdateAutomation::KindOf(), true},
        {{"image.belzin", "v1", "imagepolicies"}, v1::ImagePolicyKind(), true},
        {{"source.belzin", "v1", "gitrepositories"}, kGitRepository, true},
        {{"", "v1", "secrets"}, {"", "v1", "Secret"}, true}});
    // Writes through the same fake the reconciler reads from, so Live sees what a pass stored.
    writer_ = std::make_unique<pkg::runtime::patch::KubeClient>(*fake_);
    auto events = pkg::runtime::events::Recorder::New(&events_, platform::log::Logger(), "",
                                                      "pellock", Context::Background());
    ASSERT_TRUE(events.ok());
    recorder_ = std::move(*events);
    r_.Client = fake_.get();
    // Secrets come from the same fake client, which is why their kind is registered above.
    r_.SecretReader = fake_.get();
    r_.StatusWriter = writer_.get();
    r_.EventRecorder = recorder_.get();
    r_.Features = features::FeatureGates();
    r_.Log = platform::log::Logger();
  }

  // The smallest automation that gets through to the git steps. It already has the finalizer,
  // otherwise Run would stop after adding it, and its generation of 1 is not yet observed. It
  // names no push branch, leaving that to be inferred from the repository's ref.
  static ImageUpdateAutomation Automation() {
    ImageUpdateAutomation a;
    a.metadata.name = "auto";
    a.metadata.namespace_ = "apps";
    a.metadata.generation = 1;
    a.metadata.finalizers = {v1::kFinalizer};
    a.spec.interval = minutes(5);
    a.spec.source_ref = {"", "GitRepository", "repo", ""};
    a.spec.git = v1::GitSpec{};
    a.spec.git->commit.author = {"bot", "bot@example.com"};
    a.spec.update = v1::UpdateStrategy{"Setters", ""};
    return a;
  }

  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that seeding worked.
  void Seed(const Json& obj) { ASSERT_FALSE(fake_->Seed(obj)); }

  // Reads the object back from the fake client, so the assertions cover what the patches stored
  // rather than what the pass held in memory.
  ImageUpdateAutomation Live() {
    ImageUpdateAutomation a;
    auto got = fake_->Get(Context::Background(), ImageUpdateAutomation::KindOf(), "apps", "auto");
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
      EXPECT_FALSE(a.FromJson(*got));
    }
    return a;
  }

  // Gives "status reason message", or "-" for an absent condition. Putting the status first lets
  // tests match a prefix and leave out the end of a long message.
  static std::string Cond(const ImageUpdateAutomation& a, const char* type) {
    auto got = c::Get(&a, type);
    return got ? got->status + " " + got->reason + " " + got->message : "-";
  }

  Result<ReconcileResult> Run() { return r_.Reconcile(Context::Background(), {"apps", "auto"}); }

  static std::string Head() {
    // The output of git ends in a newline, which has to go before the hash can be put into a
    // revision string.
    return std::string(platform::core::TrimSpace(
        Sh(server_->root(), "git --git-dir=" + bare_ + " rev-parse main")));
  }

  static GitServer* server_;
  static std::string bare_;
  std::unique_ptr<kube::testing::FakeClient> fake_;
  std::unique_ptr<pkg::runtime::patch::KubeClient> writer_;
  EventLog events_;
  std::unique_ptr<pkg::runtime::events::Recorder> recorder_;
  ImageUpdateAutomationReconciler r_;
};

GitServer* ReconcilerTest::server_ = nullptr;
std::string ReconcilerTest::bare_;

// The run time is the first status field road sets, so its absence shows that the pass ended
// before any real work.
TEST_F(ReconcilerTest, FirstSightAddsTheFinalizerOnly) {
  ImageUpdateAutomation a = Automation();
  a.metadata.finalizers.clear();
  Seed(a.ToJson());
  auto got = Run();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->requeue);
  ImageUpdateAutomation live = Live();
  EXPECT_TRUE(live.metadata.HasFinalizer(v1::kFinalizer));
  EXPECT_FALSE(live.status.last_automation_run_time);
}

// The default result is returned, so no later run is scheduled. No event is expected either,
// because suspension is handled ahead of the step that sends them.
TEST_F(ReconcilerTest, SuspendedObjectIsLeftAlone) {
  ImageUpdateAutomation a = Automation();
  a.spec.suspend = true;
  Seed(a.ToJson());
  auto got = Run();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->requeue_after, platform::core::Duration::zero());
  EXPECT_FALSE(Live().status.last_automation_run_time);
  EXPECT_TRUE(events_.lines.empty());
}

TEST_F(ReconcilerTest, DeletionReleasesTheObject) {
  ImageUpdateAutomation a = Automation();
  Seed(a.ToJson());
  // The object still has its finalizer, so this delete only marks it. It disappears once the pass
  // has removed the finalizer and stored that, which the failing Get at the end confirms.
  ASSERT_FALSE(fake_->Delete(Context::Background(), a.ToJson()));
  auto got = Run();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(
      fake_->Get(Context::Background(), ImageUpdateAutomation::KindOf(), "apps", "auto").ok());
}

// Configuration errors stall without an error; other failures set Ready
// False and return the error for a retry.
TEST_F(ReconcilerTest, FailuresByStep) {
  const std::string url = server_->URL("anon", "apps");
  // The expected ready, stalled and error texts are prefixes. An empty error also selects the
  // stall expectations: no returned error, no requeue and an observed generation.
  struct Case {
    const char* name;
    std::function<void(ImageUpdateAutomation&)> edit;
    std::vector<Json> objects;
    bool no_cross_namespace = false;
    std::string ready;
    std::string stalled;
    std::string error;  // returned error, empty for none
  };
  // The cases follow the order of the steps, each seeding just enough to reach its failure:
  // selector, source manager, checkout, then update strategy. No policies are seeded, so the
  // strategy is rejected even when there is nothing to apply.
  const std::vector<Case> cases = {
      {"bad selector",
       [](ImageUpdateAutomation& a) {
         a.spec.policy_selector = Json{{"matchLabels", {{"bad key!", "x"}}}};
       },
       {},
       false,
       "False InvalidPolicySelector",
       "True InvalidPolicySelector failed to parse policy selector",
       ""},
      {"source kind",
       [](ImageUpdateAutomation& a) { a.spec.source_ref.kind = "Bucket"; },
       {},
       false,
       "False InvalidSourceConfiguration source kind 'Bucket' not supported: invalid source "
       "configuration",
       "True InvalidSourceConfiguration",
       ""},
      {"no git",
       [](ImageUpdateAutomation& a) { a.spec.git.reset(); },
       {},
       false,
       "False InvalidSourceConfiguration source kind 'GitRepository' necessitates field .spec.git",
       "True InvalidSourceConfiguration",
       ""},
      {"cross namespace",
       [](ImageUpdateAutomation& a) { a.spec.source_ref.namespace_ = "other"; },
       {},
       true,
       "False AccessDenied can't access 'GitRepository/other/repo', cross-namespace references "
       "have been blocked",
       "True AccessDenied",
       ""},
      {"missing repository",
       [](ImageUpdateAutomation&) {},
       {},
       false,
       "False SourceManagerFailed referenced git repository does not exist",
       "-",
       "failed configuring source manager: referenced git repository does not exist"},
      {"no push branch",
       [](ImageUpdateAutomation&) {},
       {Repository("apps", url, "")},
       false,
       "False SourceManagerFailed push spec not provided",
       "-",
       "failed configuring source manager: push spec not provided, and cannot be inferred from "
       ".spec.git.checkout.ref or GitRepository .spec.ref"},
      {"missing branch",
       [](ImageUpdateAutomation&) {},
       {Repository("apps", url, "nope")},
       false,
       "False GitOperationFailed",
       "-",
       "failed to checkout source: "},
      {"no update strategy",
       [](ImageUpdateAutomation& a) { a.spec.update.reset(); },
       {Repository("apps", url, "main")},
       false,
       "False InvalidUpdateStrategy no update strategy",
       "True InvalidUpdateStrategy no update strategy",
       ""},
      {"unsupported strategy",
       [](ImageUpdateAutomation& a) { a.spec.update->strategy = "Sed"; },
       {Repository("apps", url, "main")},
       false,
       "False InvalidUpdateStrategy unsupported update strategy: Sed",
       "True InvalidUpdateStrategy",
       ""},
  };
  for (const auto& tc : cases) {
    // Gives each case an empty fake client, since every automation is seeded under the same
    // namespace and name.
    SetUp();
    // Set for each case because the reconciler outlives SetUp; otherwise the value from the cross
    // namespace case would carry over to the next ones.
    r_.NoCrossNamespaceRef = tc.no_cross_namespace;
    ImageUpdateAutomation a = Automation();
    tc.edit(a);
    Seed(a.ToJson());
    for (const auto& o : tc.objects) Seed(o);
    auto got = Run();
    if (tc.error.empty()) {
      ASSERT_TRUE(got.ok()) << tc.name << ": " << got.error().text();
      // A stall waits for a change instead of a timer, so the requeue delay must be zero.
      EXPECT_EQ(got->requeue_after, platform::core::Duration::zero()) << tc.name;
    } else {
      ASSERT_FALSE(got.ok()) << tc.name;
      // Searching backwards from position 0 can match only at the start, so comparing with 0 is a
      // prefix test.
      EXPECT_EQ(got.error().text().rfind(tc.error, 0), 0u) << tc.name << ": " << got.error().text();
    }
    ImageUpdateAutomation live = Live();
    EXPECT_EQ(Cond(live, "Ready").rfind(tc.ready, 0), 0u) << tc.name << ": " << Cond(live, "Ready");
    EXPECT_EQ(Cond(live, "Stalled").rfind(tc.stalled, 0), 0u)
        << tc.name << ": " << Cond(live, "Stalled");
    ASSERT_FALSE(events_.lines.empty()) << tc.name;
    // The log keeps the lines of earlier cases, so the newest one is examined.
    EXPECT_EQ(events_.lines.back().rfind("Warning", 0), 0u) << tc.name;
    // A stall is settled, so the generation is observed; a retry is not.
    EXPECT_EQ(live.status.observed_generation, tc.error.empty() ? 1 : 0) << tc.name;
  }
}

// Unchanged policies and an unchanged remote head: only the remote's refs
// are listed, nothing is cloned, and the run ends ready without a push.
TEST_F(ReconcilerTest, UnchangedRemoteIsNotCloned) {
  Seed(Repository("apps", server_->URL("anon", "apps"), "main"));
  Seed(Policy("web", "1.0.1"));
  Seed(Policy("db", ""));  // no latest image: left out
  ImageUpdateAutomation a = Automation();
  // Must equal what the pass computes from the seeded policies. The db policy has no image and is
  // dropped, so both maps hold web alone and count as unchanged.
  a.status.observed_policies = {{"web", {"ghcr.io/web", "1.0.1", ""}}};
  // Written as branch, "@sha1:" and hash, the form a checkout revision takes. Being non-empty with
  // unchanged policies, it is handed to the checkout as the last observed revision.
  a.status.observed_source_revision = "main@sha1:" + Head();
  // Equal to the object's generation, so the pass takes no early status patch for a new
  // generation.
  a.status.observed_generation = 1;
  // Ready beforehand and ready afterwards without a push is what leads notify to its quiet branch.
  c::MarkTrue(&a, c::kReady, "Succeeded", "repository up-to-date");
  Seed(a.ToJson());
  const std::string posts = "POST /anon/apps.git/git-upload-pack";
  // The server is shared with the other tests, so the count is taken as a baseline and only the
  // difference is checked.
  int fetches = server_->CountRequests(posts);
  auto got = Run();
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The full interval marks a successful pass, unlike the zero delay of a stall.
  EXPECT_EQ(got->requeue_after, minutes(5));
  ImageUpdateAutomation live = Live();
  EXPECT_EQ(Cond(live, "Ready"), "True Succeeded repository up-to-date");
  EXPECT_EQ(Cond(live, "Reconciling"), "-");
  EXPECT_EQ(live.status.observed_source_revision, "main@sha1:" + Head());
  EXPECT_TRUE(live.status.last_automation_run_time);
  ASSERT_EQ(events_.lines.size(), 1u);
  // The reconciler sends this as a trace event, and it arrives at the sink with type Normal. The
  // text shows that no sync was found necessary.
  EXPECT_EQ(events_.lines[0], "Normal Succeeded: no change since last reconciliation");
  // Listing the refs takes one upload-pack request (protocol v2 ls-refs); a
  // clone would take a second one for the pack.
  EXPECT_EQ(server_->CountRequests(posts), fetches + 1);
}

// An empty remote is initialised locally: nothing to update, nothing to
// record as the source's revision, and the run ends ready.
TEST_F(ReconcilerTest, EmptyRemoteEndsReady) {
  // A repository of its own, so the seeded one keeps its commit for the other tests.
  server_->CreateRepository("empty");
  Seed(Repository("apps", server_->URL("anon", "empty"), "main"));
  Seed(Policy("web", "1.0.1"));
  // No status is seeded, so there is no earlier revision to fall back on.
  Seed(Automation().ToJson());
  auto got = Run();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->requeue_after, minutes(5));
  ImageUpdateAutomation live = Live();
  EXPECT_EQ(Cond(live, "Ready"), "True Succeeded repository up-to-date");
  // The checkout yields no commit, so the pass keeps the previously observed revision, which is
  // empty here. The policies are recorded all the same, because a run without file changes counts
  // as complete.
  EXPECT_EQ(live.status.observed_source_revision, "");
  EXPECT_EQ(live.status.observed_policies.size(), 1u);
  EXPECT_EQ(live.status.last_push_commit, "");
}

TEST_F(ReconcilerTest, IndexesAutomationsByGitSource) {
  Json a = Automation().ToJson();
  // The source reference names no namespace, so the key uses the automation's own, apps.
  EXPECT_EQ(IndexByGitRepository(a), std::vector<std::string>{"apps/repo"});
  // An explicit namespace in the reference wins over that of the automation.
  a["spec"]["sourceRef"]["namespace"] = "team";
  EXPECT_EQ(IndexByGitRepository(a), std::vector<std::string>{"team/repo"});
}

TEST_F(ReconcilerTest, GetPoliciesKeepsThoseWithALatestImage) {
  Seed(Policy("web", "1.0.1"));
  // Without a latest image this one must be missing from the result, leaving two of the three.
  Seed(Policy("db", ""));
  Seed(Policy("api", "2.0.0"));
  auto all = GetPolicies(Context::Background(), *fake_, "apps", std::nullopt);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> names;
  for (const auto& p : *all) names.push_back(p.name);
  // Sorted so that the comparison does not depend on the order in which the fake client lists
  // objects.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"api", "web"}));
  auto some =
      GetPolicies(Context::Background(), *fake_, "apps", Json{{"matchLabels", {{"app", "api"}}}});
  ASSERT_TRUE(some.ok());
  ASSERT_EQ(some->size(), 1u);
  // The reference is rendered as name, colon and tag, put together from the separate fields in the
  // policy's status.
  EXPECT_EQ((*some)[0].latest_ref->String(), "ghcr.io/api:2.0.0");
}

}  // namespace
}  // namespace pellock::internal::controller
