// The ArtifactGenerator reconciler against the in-memory fake client: first
// sight, disabled generators, validation failures and source problems, with
// what each leaves in status and events.
#include "ambrel/internal/controller/reconciler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/runtime/patch/client.h"
#include "platform/json/json.h"
#include "platform/kube/testing/fake_client.h"
#include "tovrin/api/v1/kinds.h"

namespace ambrel::controller {
namespace {

using Json = platform::json::Json;
namespace kube = platform::kube;
using platform::core::ErrorKind;

// Flattens an event to "<type> <reason>: <message>", for example "Warning ReconciliationDisabled:
// Reconciliation is disabled", and drops the object and annotations, so tests can compare plain
// strings.
class EventLog : public pkg::runtime::events::KubeEventSink {
 public:
  std::vector<std::string> lines;
  void Event(const Json&, const std::string& type, const std::string& reason,
             const std::string& message, const kube::types::StringMap&) override {
    lines.push_back(type + " " + reason + ": " + message);
  }
};

// Wires one reconciler to an in-memory cluster. The reconciler holds raw pointers to other members
// of the fixture, so it is declared last and therefore destroyed first; anything new it points to
// belongs above it.
class ReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = "/tmp/ambrel-reconciler-XXXXXX";
    storage::Options o;
    // mkdtemp rewrites the X characters in the buffer it is given, which is why the template is a
    // mutable local string and not a literal.
    o.StoragePath = ::mkdtemp(dir.data());
    o.StorageAddress = "127.0.0.1:9090";
    auto events = pkg::runtime::events::Recorder::New(&events_, platform::log::Default(), "",
                                                      "ambrel", Context::Background());
    // A fatal assertion here ends SetUp early, and gtest then skips the test body, so no test runs
    // against a half-wired reconciler.
    ASSERT_TRUE(events.ok());
    recorder_ = std::move(*events);
    r_.Client = &fake_;
    r_.Writer = &fake_;
    r_.StatusWriter = &writer_;
    r_.EventRecorder = recorder_.get();
    r_.Storage = *storage::Storage::New(&o);
    // Differs from the default of five seconds, so a test that sees seven knows this field was
    // used.
    r_.DependencyRequeueInterval = std::chrono::seconds(7);
    r_.Log = platform::log::Default();
  }
  // Stores a generator in namespace "default". The finalizer is present unless a test asks
  // otherwise, because a pass over a generator without one stops after adding it.
  void Seed(const std::string& yaml_spec, bool with_finalizer = true,
            kube::types::StringMap annotations = {}, const std::string& name = "gen") {
    Json g = {{"apiVersion", "source.extensions.quarvel/v1beta1"},
              {"kind", "ArtifactGenerator"},
              {"metadata", {{"name", name}, {"namespace", "default"}}},
              {"spec", Json::parse(yaml_spec)}};
    if (with_finalizer) g["metadata"]["finalizers"] = {"source.extensions.quarvel/finalizer"};
    if (!annotations.empty()) g["metadata"]["annotations"] = annotations;
    ASSERT_FALSE(fake_.Seed(g));
  }
  // Reads the object back from the fake client, so assertions see what was persisted. EXPECT is
  // used because ASSERT cannot appear in a function that returns a value.
  ArtifactGenerator Live(const std::string& name = "gen") {
    ArtifactGenerator g;
    auto j = fake_.Get(Context::Background(), ArtifactGenerator::KindOf(), "default", name);
    EXPECT_TRUE(j.ok());
    EXPECT_FALSE(g.FromJson(*j));
    return g;
  }
  // Returns "" when the condition is absent, which lets a test assert absence with the same call.
  std::string Condition(const ArtifactGenerator& g, const std::string& type) {
    for (const auto& c : g.status.conditions) {
      if (c.type == type) return c.status + " " + c.reason + " " + c.message;
    }
    return "";
  }

  kube::testing::FakeClient fake_{
      {{{"source.extensions.quarvel", "v1beta1", "artifactgenerators"},
        ArtifactGenerator::KindOf(),
        true},
       {{"source.belzin", "v1", "gitrepositories"}, tovrin::api::v1::GitRepository::KindOf(), true},
       {{"source.belzin", "v1", "externalartifacts"},
        tovrin::api::v1::ExternalArtifact::KindOf(),
        true}}};
  // Constructed from fake_, so it must stay below it: members are initialised in declaration
  // order.
  pkg::runtime::patch::KubeClient writer_{fake_};
  EventLog events_;
  std::unique_ptr<pkg::runtime::events::Recorder> recorder_;
  ArtifactGeneratorReconciler r_;
};

// A fragment without braces, to be spliced into a spec. It names no namespace, so the source
// resolves to the generator's own.
const char kSources[] = R"("sources": [{"alias": "git", "kind": "GitRepository", "name": "repo"}])";

// The repository is deliberately not seeded: had the pass gone on to the sources, Ready would
// report a fetch failure instead of Progressing. The one-millisecond requeue leaves the real work
// to a following pass.
TEST_F(ReconcilerTest, FirstSightAddsTheFinalizerOnly) {
  Seed(std::string("{") + kSources + R"(, "artifacts": []})", false);
  auto got = r_.Reconcile(Context::Background(), {"default", "gen"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->requeue_after, std::chrono::milliseconds(1));
  ArtifactGenerator g = Live();
  EXPECT_TRUE(g.metadata.HasFinalizer("source.extensions.quarvel/finalizer"));
  EXPECT_EQ(Condition(g, "Ready"), "Unknown Progressing Reconciliation in progress");
  EXPECT_EQ(Condition(g, "Reconciling"), "True Progressing Reconciliation in progress");
}

// The annotation value is upper case and still disables the generator. Comparing the whole list
// also proves that no second event, such as one for the missing repository, was recorded.
TEST_F(ReconcilerTest, DisabledRecordsAnEventAndStops) {
  Seed(std::string("{") + kSources + R"(, "artifacts": []})", true,
       {{"source.extensions.quarvel/reconcile", "DISABLED"}});
  auto got = r_.Reconcile(Context::Background(), {"default", "gen"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->requeue_after, platform::core::Duration{});
  EXPECT_EQ(events_.lines,
            std::vector<std::string>{"Warning ReconciliationDisabled: Reconciliation is disabled"});
}

TEST_F(ReconcilerTest, ValidationFailuresStall) {
  struct Case {
    std::string spec;
    bool no_cross_ns;
    // "<reason> <message>", split at the first space further down, so one string checks both
    // conditions and the event.
    std::string want;
  } cases[] = {
      {R"({"sources": [{"alias": "a", "kind": "GitRepository", "name": "x"},
                       {"alias": "a", "kind": "GitRepository", "name": "y"}], "artifacts": []})",
       false, "ValidationFailed duplicate source alias 'a' found"},
      {R"({"sources": [{"alias": "..", "kind": "GitRepository", "name": "x"}], "artifacts": []})",
       false, "ValidationFailed invalid source alias '..'"},
      {std::string("{") + kSources + R"(, "artifacts": [{"name": "../victim", "copy": []}]})",
       false, "ValidationFailed invalid artifact name '../victim': not a DNS-1123 subdomain"},
      {std::string("{") + kSources +
           R"(, "artifacts": [{"name": "a", "copy": []}, {"name": "a", "copy": []}]})",
       false, "ValidationFailed duplicate artifact name 'a' found"},
      {std::string("{") + kSources +
           R"(, "artifacts": [{"name": "a", "revision": "@other", "copy": []}]})",
       false, "ValidationFailed artifact a revision source alias 'other' not found"},
      {R"({"sources": [{"alias": "g", "kind": "GitRepository", "name": "x", "namespace": "other"}],
          "artifacts": []})",
       true,
       "AccessDenied cross-namespace reference to source GitRepository/other/x is not allowed"},
  };
  // The cases share one fixture, so each gets its own object, gen-1 onwards, and no status carries
  // over from the case before.
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "gen-" + std::to_string(++n);
    events_.lines.clear();
    // Assigned in each iteration because the reconciler is shared; a value left from another case
    // would change the outcome.
    r_.NoCrossNamespaceRefs = c.no_cross_ns;
    Seed(c.spec, true, {}, name);
    auto got = r_.Reconcile(Context::Background(), {"default", name});
    ASSERT_FALSE(got.ok()) << c.want;
    // Invalid specs give a terminal error, unlike source problems, which return success with a
    // requeue delay.
    EXPECT_TRUE(got.error().Is(ErrorKind::kTerminal)) << c.want;
    ArtifactGenerator g = Live(name);
    // "AccessDenied cross-namespace ..." gives the reason "AccessDenied", 12 characters; the
    // message then starts at offset 13, past the space.
    const std::string reason = c.want.substr(0, c.want.find(' '));
    EXPECT_EQ(Condition(g, "Ready"), "False " + c.want);
    EXPECT_EQ(Condition(g, "Stalled"), "True " + c.want);
    EXPECT_EQ(Condition(g, "Reconciling"), "");
    ASSERT_EQ(events_.lines.size(), 1u);
    EXPECT_EQ(events_.lines[0], "Warning " + reason + ": " + c.want.substr(reason.size() + 1));
  }
}

// An unsupported, missing or unready source is something to wait for: the pass succeeds, asks to
// run again after the dependency interval and still reports the failure in Ready and in one event.
TEST_F(ReconcilerTest, SourceProblemsWaitWithoutError) {
  struct Case {
    // Seeded objects stay in the fake client for later cases, so the case that needs the
    // repository missing has to come before the one that seeds it.
    std::string source;  // the GitRepository to seed, or ""
    std::string kind;
    // A prefix, not the full text: the missing-repository case leaves the lookup's own error
    // wording open.
    std::string want;
  } cases[] = {
      {"", "HelmChart", "get sources failed: source `repo` kind 'HelmChart' not supported"},
      {"", "GitRepository", "get sources failed: "},
      {R"({"apiVersion": "source.belzin/v1", "kind": "GitRepository",
           "metadata": {"name": "repo", "namespace": "default"}, "spec": {}})",
       "GitRepository", "get sources failed: source 'GitRepository/default/repo' is not ready"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "gen-" + std::to_string(++n);
    events_.lines.clear();
    if (!c.source.empty()) {
      ASSERT_FALSE(fake_.Seed(Json::parse(c.source)));
    }
    Seed(R"({"sources": [{"alias": "git", "kind": ")" + c.kind +
             R"(", "name": "repo"}], "artifacts": []})",
         true, {}, name);
    auto got = r_.Reconcile(Context::Background(), {"default", name});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->requeue_after, std::chrono::seconds(7));
    ArtifactGenerator g = Live(name);
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
    EXPECT_EQ(Condition(g, "Ready").rfind("False SourceFetchFailed " + c.want, 0), 0u)
        << Condition(g, "Ready");
    ASSERT_EQ(events_.lines.size(), 1u);
    EXPECT_EQ(events_.lines[0].rfind("Warning SourceFetchFailed: " + c.want, 0), 0u);
  }
}

}  // namespace
}  // namespace ambrel::controller
