// The entry of a pass against the in-memory fake client: each way out, with
// the conditions, events and requeue it leaves.
#include "velmont/internal/controller/reconciler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/runtime/conditions/conditions.h"
#include "platform/kube/testing/fake_client.h"

namespace velmont::internal::controller {
namespace {

namespace kube = platform::kube;
namespace v1 = velmont::api::v1;
namespace conditions = pkg::runtime::conditions;
using platform::core::ErrorKind;
using std::chrono::seconds;

// Used in NewFake to map the gitrepositories resource to its kind, so that source lookups resolve
// against the fake.
const kube::GroupVersionKind kGitRepository{"source.belzin", "v1", "GitRepository"};

// Sits behind the real Recorder and flattens what reaches it into lines the tests can match by
// prefix. A dependency wait at revision main@sha1:1 ends in "retrying in 30s @main@sha1:1"; an
// event without a revision annotation gets no suffix.
class EventLog : public pkg::runtime::events::KubeEventSink {
 public:
  std::vector<std::string> lines;
  void Event(const Json&, const std::string& type, const std::string& reason,
             const std::string& message, const kube::types::StringMap& annotations) override {
    std::string line = type + " " + reason + ": " + message;
    if (auto it = annotations.find("kustomize.belzin/revision"); it != annotations.end()) {
      line += " @" + it->second;
    }
    lines.push_back(line);
  }
};

// The baseline gets past the first-sight branch because it already has the finalizer. Its retry
// interval of 20 seconds differs from the reconciler's 30-second dependency interval, so an
// expected delay also shows which branch was taken.
Kustomization NewKustomization(const std::string& name) {
  Kustomization k;
  k.metadata.name = name;
  k.metadata.namespace_ = "apps";
  k.metadata.generation = 1;
  k.metadata.finalizers = {v1::kFinalizer};
  k.spec.interval = std::chrono::minutes(10);
  k.spec.retry_interval = seconds(20);
  k.spec.source_ref = {"", "GitRepository", "repo", ""};
  return k;
}

// An empty revision leaves the status out, which gives a source without an artifact. Otherwise the
// artifact points at port 1 on the loopback address, where the download is expected to fail, so no
// case gets as far as building or applying.
Json GitRepository(const std::string& ns, const std::string& revision) {
  Json repo = {{"apiVersion", "source.belzin/v1"},
               {"kind", "GitRepository"},
               {"metadata", {{"name", "repo"}, {"namespace", ns}}},
               {"spec", {{"url", "https://git.example/repo"}, {"interval", "1m"}}}};
  if (!revision.empty()) {
    repo["status"]["artifact"] = {{"url", "http://127.0.0.1:1/repo.tar.gz"},
                                  {"digest", "sha256:00"},
                                  {"revision", revision},
                                  {"path", "repo.tar.gz"},
                                  {"lastUpdateTime", "2026-01-01T00:00:00Z"}};
  }
  return repo;
}

// A dependency that last applied `revision` and is ready unless told otherwise.
Kustomization Dependency(const std::string& revision, bool ready, int64_t observed) {
  // The dependency inherits generation 1 and the source "repo" from the baseline. An observed
  // value of 0 therefore means its latest spec has not been processed, and its revision is
  // comparable with that of the object under test.
  Kustomization dep = NewKustomization("infra");
  dep.status.observed_generation = observed;
  dep.status.last_applied_revision = revision;
  conditions::MarkWith(&dep, conditions::kReady, ready ? "True" : "False", "Whatever", "state");
  return dep;
}

// Wires one reconciler to an in-memory API and a recording event sink. The scheme, sink and
// reconciler live for the whole test, while Reset swaps the API, so settings changed on the
// reconciler and collected events carry over between cases unless cleared.
class ReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tovrin::api::v1::AddToScheme(scheme_));
    ASSERT_FALSE(v1::AddToScheme(scheme_));
    auto events = pkg::runtime::events::Recorder::New(&events_, platform::log::Default(), "",
                                                      "velmont", Context::Background());
    ASSERT_TRUE(events.ok());
    recorder_ = std::move(*events);
    Reset();
    r_.Scheme = &scheme_;
    r_.EventRecorder = recorder_.get();
    r_.Log = platform::log::Default();
    // One failed download should end the pass at once instead of being repeated, which keeps the
    // download case quick.
    r_.ArtifactFetchRetries = 0;
    // The process id keeps parallel test runs apart. Pointing TMPDIR here gathers the temporary
    // directories of the passes in one place, so leftovers can be detected at the end.
    tmp_ = std::filesystem::temp_directory_path() / ("velmont-unit-" + std::to_string(getpid()));
    std::filesystem::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    std::filesystem::remove_all(tmp_);
  }

  void Seed(const Json& obj) { ASSERT_FALSE(fake_->Seed(obj)); }
  // A fresh, empty API for the next case.
  void Reset() {
    // The reconciler holds raw pointers, so they have to be set again whenever the fake and its
    // writer are replaced; otherwise they would refer to destroyed objects.
    fake_ = NewFake();
    writer_ = std::make_unique<pkg::runtime::patch::KubeClient>(*fake_);
    r_.Client = fake_.get();
    r_.APIReader = fake_.get();
    r_.StatusWriter = writer_.get();
  }
  static std::unique_ptr<kube::testing::FakeClient> NewFake() {
    return std::make_unique<kube::testing::FakeClient>(std::vector<kube::RESTMapping>{
        {{"kustomize.belzin", "v1", "kustomizations"}, v1::KustomizationKind(), true},
        {{"source.belzin", "v1", "gitrepositories"}, kGitRepository, true}});
  }
  // Reads back what was stored rather than what the pass held in memory. An object that is absent
  // comes back as an empty Kustomization, so a check that expects something empty does not prove
  // that the object exists.
  Kustomization Live(const std::string& name) {
    Kustomization k;
    auto got = fake_->Get(Context::Background(), v1::KustomizationKind(), "apps", name);
    if (got.ok()) {
      EXPECT_FALSE(k.FromJson(*got));
    }
    return k;
  }
  std::string Condition(const Kustomization& k, const std::string& type) {
    auto c = conditions::Get(&k, type);
    return c ? c->status + " " + c->reason + " " + c->message : "<none>";
  }

  // Members are destroyed in reverse order, so the writer goes before the fake it was built on,
  // and the recorder before the sink it was given.
  std::unique_ptr<kube::testing::FakeClient> fake_;
  std::unique_ptr<pkg::runtime::patch::KubeClient> writer_;
  kube::types::Scheme scheme_;
  EventLog events_;
  std::unique_ptr<pkg::runtime::events::Recorder> recorder_;
  KustomizationReconciler r_;
  std::filesystem::path tmp_;
};

// Table of the ways a pass can end before a build. Each row prepares the object, its neighbours
// and the reconciler, then states the delay or terminal error, the start of Ready, the Stalled
// reason and the event expected.
TEST_F(ReconcilerTest, EntryOutcomes) {
  struct Case {
    const char* name;
    // Receives the object before it is seeded, a list of further objects to seed, and the
    // reconciler for settings.
    std::function<void(Kustomization&, std::vector<Json>&, KustomizationReconciler&)> setup;
    Duration requeue_after;
    bool terminal;
    std::string ready;  // "status reason message" of Ready
    std::string stalled_reason;
    std::string event;  // a line the events must hold; "" for none at all
  };
  const std::vector<Case> cases = {
      {"invalid health check expression",
       [](Kustomization& k, auto&, auto&) {
         // The unclosed parenthesis keeps the expression from compiling. No source is seeded,
         // which shows that the expressions are checked before the lookup.
         k.spec.health_check_exprs = {{"example.io/v1", "Thing", {"status.(", "", ""}}};
       },
       {},
       true,
       "False InvalidCELExpression Reconciliation failed terminally due to configuration error: ",
       "InvalidCELExpression",
       "Warning InvalidCELExpression: Reconciliation failed terminally"},
      {"decryption identity without the gate",
       [](Kustomization& k, auto&, auto&) {
         // Naming a service account is what triggers the gate check. The pass stops without being
         // terminal and asks for no delay.
         k.spec.decryption = v1::Decryption{"sops", "sops-reader", std::nullopt};
       },
       {},
       false,
       "False FeatureGateDisabled to use spec.decryption.serviceAccountName for decryption "
       "authentication please enable the ObjectLevelWorkloadIdentity feature gate in the "
       "controller",
       "FeatureGateDisabled",
       "Warning FeatureGateDisabled: to use"},
      {"source missing", [](auto&, auto&, auto&) {}, seconds(20), false,
       "False ArtifactFailed gitrepositories.source.belzin \"repo\" not found", "", ""},
      {"cross-namespace source blocked",
       [](Kustomization& k, std::vector<Json>& objs, KustomizationReconciler& r) {
         // The source is seeded in the other namespace, so the refusal comes from the setting and
         // not from a missing object.
         k.spec.source_ref.namespace_ = "other";
         objs.push_back(GitRepository("other", "main@sha1:1"));
         r.NoCrossNamespaceRefs = true;
       },
       {},
       true,
       "False AccessDenied can't access 'GitRepository/other/repo', cross-namespace references "
       "have been blocked",
       "AccessDenied",
       "Warning AccessDenied: can't access"},
      {"source without artifact",
       [](auto&, std::vector<Json>& objs, auto&) { objs.push_back(GitRepository("apps", "")); },
       seconds(30), false, "False ArtifactFailed Source artifact not found, retrying in 30s", "",
       ""},
      {"dependency missing",
       [](Kustomization& k, std::vector<Json>& objs, auto&) {
         // The source is present but "infra" is not. The dependency check runs after the source
         // lookup, so the event already carries the source's revision.
         k.spec.depends_on = {{"infra", "", ""}};
         objs.push_back(GitRepository("apps", "main@sha1:1"));
       },
       seconds(30), false,
       "False DependencyNotReady dependency 'apps/infra' not found: "
       "kustomizations.kustomize.belzin \"infra\" not found",
       "",
       "Normal DependencyNotReady: Dependencies do not meet ready condition, retrying in 30s "
       "@main@sha1:1"},
      {"dependency generation not observed",
       [](Kustomization& k, std::vector<Json>& objs, auto&) {
         k.spec.depends_on = {{"infra", "", ""}};
         objs.push_back(GitRepository("apps", "main@sha1:1"));
         // Ready is True and the revision matches; the observed generation of 0 against generation
         // 1 is the one thing that holds the pass back.
         objs.push_back(Dependency("main@sha1:1", true, 0).ToJson());
       },
       seconds(30), false, "False DependencyNotReady dependency 'apps/infra' is not ready", "",
       "Normal DependencyNotReady: Dependencies do not meet ready condition, retrying in 30s"},
      {"dependency behind on the same source",
       [](Kustomization& k, std::vector<Json>& objs, auto&) {
         k.spec.depends_on = {{"infra", "", ""}};
         // The source has moved to main@sha1:2 while the dependency last applied main@sha1:1. Both
         // use the same source, so being ready is not enough.
         objs.push_back(GitRepository("apps", "main@sha1:2"));
         objs.push_back(Dependency("main@sha1:1", true, 1).ToJson());
       },
       seconds(30), false,
       "False DependencyNotReady dependency 'apps/infra' revision is not up to date", "",
       "Normal DependencyNotReady: Dependencies do not meet ready condition, retrying in 30s"},
      {"readyExpr that does not compile",
       [](Kustomization& k, std::vector<Json>& objs, auto&) {
         // The dependency itself is healthy, so the terminal error can come only from the
         // expression.
         k.spec.depends_on = {{"infra", "", "dep.status.("}};
         objs.push_back(GitRepository("apps", "main@sha1:1"));
         objs.push_back(Dependency("main@sha1:1", true, 1).ToJson());
       },
       {},
       true,
       "False InvalidCELExpression Reconciliation failed terminally due to configuration error: "
       "failed to evaluate dependency infra: ",
       "InvalidCELExpression",
       "Warning InvalidCELExpression"},
      {"readyExpr false",
       [](Kustomization& k, std::vector<Json>& objs, auto&) {
         // The dependency would pass the built-in checks, but its last applied revision ends in 1
         // and not 9, so the expression evaluates to false and the pass waits.
         k.spec.depends_on = {{"infra", "", "dep.status.lastAppliedRevision == 'main@sha1:9'"}};
         objs.push_back(GitRepository("apps", "main@sha1:1"));
         objs.push_back(Dependency("main@sha1:1", true, 1).ToJson());
       },
       seconds(30), false,
       "False DependencyNotReady dependency 'apps/infra' is not ready according to readyExpr eval",
       "", "Normal DependencyNotReady: Dependencies do not meet ready condition, retrying in 30s"},
      {"readyExpr true overrides a dependency that is not ready; the download then fails",
       [](Kustomization& k, std::vector<Json>& objs, auto&) {
         k.spec.depends_on = {{"infra", "", "dep.status.lastAppliedRevision == 'main@sha1:1'"}};
         objs.push_back(GitRepository("apps", "main@sha1:1"));
         // Not ready and not observed, this dependency would fail the built-in checks. The
         // expression matches its revision and is enough while AdditiveCELDependencyCheck stays
         // false, so the pass goes on to the download and fails there with the 20-second retry.
         objs.push_back(Dependency("main@sha1:1", false, 0).ToJson());
       },
       seconds(20), false, "False ArtifactFailed failed to download archive", "",
       // The phase was announced before the download failed.
       "Warning ArtifactFailed: failed to download archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    events_.lines.clear();
    // The cross-namespace case turns this on in the shared reconciler; left on, it would carry
    // over into later cases.
    r_.NoCrossNamespaceRefs = false;
    Kustomization k = NewKustomization("app");
    std::vector<Json> objects;
    c.setup(k, objects, r_);
    Seed(k.ToJson());
    for (const Json& o : objects) Seed(o);

    auto result = r_.Reconcile(Context::Background(), {"apps", "app"});
    if (c.terminal) {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().Is(ErrorKind::kTerminal)) << result.error().text();
    } else {
      ASSERT_TRUE(result.ok()) << result.error().text();
      EXPECT_EQ(result->requeue_after, c.requeue_after);
    }
    Kustomization live = Live("app");
    // Compared as a prefix, because the tail of some messages comes from the expression compiler
    // or the HTTP client and is not fixed by the table.
    EXPECT_EQ(Condition(live, "Ready").substr(0, c.ready.size()), c.ready)
        << Condition(live, "Ready");
    // An empty expected reason means the object must not be left stalled with a reason.
    EXPECT_EQ(conditions::GetReason(&live, "Stalled"), c.stalled_reason);
    // A failed pass leaves its phase condition marked as retrying.
    if (conditions::Has(&live, "Reconciling")) {
      EXPECT_EQ(conditions::GetReason(&live, "Reconciling"), "ProgressingWithRetry");
    }
    // An empty event column is a strict check: it passes only when nothing was emitted. Otherwise
    // one line with the given start is enough.
    bool found = c.event.empty() && events_.lines.empty();
    for (const auto& line : events_.lines) found |= !c.event.empty() && line.starts_with(c.event);
    EXPECT_TRUE(found) << testing::PrintToString(events_.lines);
  }
  // No working directory outlives its pass.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// Covers the exits that come before the source is looked up, using one fake API and one event log
// throughout. No source is seeded, so going further than intended would show as a failure.
TEST_F(ReconcilerTest, LifecycleWithoutAPass) {
  // Absent: nothing to do.
  auto gone = r_.Reconcile(Context::Background(), {"apps", "nothing"});
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->requeue);

  // First sight: the finalizer is written and the object queued again.
  Kustomization k = NewKustomization("app");
  // Removing the finalizer from the baseline leads into the first-sight branch.
  k.metadata.finalizers.clear();
  k.metadata.annotations = {{"reconcile.quarvel/requestedAt", "t1"}};
  Seed(k.ToJson());
  auto first = r_.Reconcile(Context::Background(), {"apps", "app"});
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->requeue);
  Kustomization live = Live("app");
  EXPECT_EQ(live.metadata.finalizers, std::vector<std::string>{v1::kFinalizer});
  // The request token is recorded even though this pass only added the finalizer, since
  // finalizeStatus runs on this way out too.
  EXPECT_EQ(live.status.GetLastHandledReconcileRequest(), "t1");

  // Suspended: untouched, no requeue, no event.
  Kustomization s = NewKustomization("paused");
  s.spec.suspend = true;
  Seed(s.ToJson());
  auto paused = r_.Reconcile(Context::Background(), {"apps", "paused"});
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(paused->requeue_after, Duration{});
  // The stored object gained no conditions, so a suspended object is not reported as either ready
  // or failed.
  EXPECT_TRUE(Live("paused").GetConditions().empty());

  // Deleted while suspended: released without touching its inventory.
  Kustomization d = NewKustomization("leaving");
  // Suspension and a deletion time are combined to show that deletion is handled first. The
  // inventory names a ConfigMap and prune is on, yet the finalizer is expected to go without that
  // entry being pruned.
  d.spec.suspend = true;
  d.spec.prune = true;
  d.metadata.deletion_timestamp = platform::core::Now();
  d.status.inventory = v1::ResourceInventory{{{"apps_cm__ConfigMap", "v1"}}};
  Seed(d.ToJson());
  auto released = r_.Reconcile(Context::Background(), {"apps", "leaving"});
  ASSERT_TRUE(released.ok()) << released.error().text();
  EXPECT_TRUE(Live("leaving").metadata.finalizers.empty());
  // The log is not cleared within this test, so this covers the four passes above together.
  EXPECT_TRUE(events_.lines.empty()) << testing::PrintToString(events_.lines);
}

}  // namespace
}  // namespace velmont::internal::controller
