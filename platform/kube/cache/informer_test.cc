// The client, informer, mapper and event recorder against the development
// cluster, plus the relist path against a stand-in that expires versions.
#include "platform/kube/cache/informer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http/server/server.h"
#include "platform/kube/cache/reader.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/controller/recorder.h"
#include "platform/kube/errors.h"
#include "platform/kube/mapper.h"
#include "platform/process/process.h"

namespace platform::kube::cache {
namespace {

using namespace std::chrono_literals;
using core::Context;
namespace fs = std::filesystem;

// The empty group is the Kubernetes core group, where config maps live. Nearly every test here
// works on this resource.
const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

// A file that cannot be opened yields an empty string, not an error. The wait loop in
// SetUpTestSuite relies on that to read a file that does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The data is fixed at k = v, so tests can tell a changed object from a fresh one by the value of
// k. Without the labels argument, metadata.labels is present but empty.
Json ConfigMap(const std::string& ns, const std::string& name, Json labels = Json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
          {"data", {{"k", "v"}}}};
}

// Cancels a context when the scope ends, so that a failed assertion does not
// leave a thread waiting for it.
struct CancelOnExit {
  // Also called when the test has already cancelled by hand, so on the normal path of some tests
  // this runs a second time.
  core::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

// Polls f about every 10 ms until it holds or the timeout passes. f runs on the calling thread and
// has to take its own locks for data that other threads write.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the deadline: a condition that came true during the final sleep still
  // counts, and f runs at least once even with a timeout of zero.
  return f();
}

// One cluster process and one client serve every test of the suite, so objects outlive the test
// that made them. Tests keep apart by namespace, name or label, and a new test has to do the same.
// The shared state sits behind plain pointers so that TearDownTestSuite, not static destruction,
// decides when it goes.
class DevClusterTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this function with the later pointers still null, which
  // TearDownTestSuite has to cope with.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ =
        new std::string(fs::temp_directory_path() / ("informer-test-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    // Without QV_BINARY_DIR the path becomes ./devcluster/devcluster, relative to the working
    // directory.
    const char* bin = std::getenv("QV_BINARY_DIR");
    std::string exe = std::string(bin ? bin : ".") + "/devcluster/devcluster";
    std::string kc = *dir_ + "/kubeconfig", out = *dir_ + "/port";
    platform::process::Command cmd;
    cmd.argv = {exe, "--port", "0", "--kubeconfig-out", kc};
    auto child = platform::process::Child::Start(cmd, out, "");
    ASSERT_TRUE(child.ok()) << child.error().text();
    cluster_ = new platform::process::Child(std::move(*child));
    // Output in the port file is taken as the sign that the cluster is up, and only then is the
    // kubeconfig read. The loop allows 250 times 20 ms, about 5 s, and simply falls through after
    // that, leaving it to the checks below to fail.
    for (int i = 0; i < 250 && ReadFile(out).empty(); ++i) std::this_thread::sleep_for(20ms);
    auto merged = LoadKubeconfigFiles({kc});
    ASSERT_TRUE(merged.ok());
    auto cfg = RestConfigFromKubeconfig(*merged);
    ASSERT_TRUE(cfg.ok());
    cfg->qps = -1;
    auto rest = RestClient::New(*cfg);
    ASSERT_TRUE(rest.ok());
    rest_ = new std::shared_ptr<RestClient>(*rest);
    client_ = new std::shared_ptr<DynamicClient>(std::make_shared<DynamicClient>(*rest));
    // Objects can only be created in a namespace that exists. "default" is not in the list because
    // the tests expect the cluster to have it already. Namespaces are cluster-scoped themselves,
    // hence the empty namespace argument.
    for (const char* ns : {"paged", "inf", "elsewhere", "events", "cached"}) {
      Json obj = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
      ASSERT_TRUE(
          (*client_)->Create(Context::Background(), {"", "v1", "namespaces"}, "", obj).ok());
    }
  }
  // Undoes the setup in reverse: the clients go before the cluster they talk to, and the directory
  // goes last, once the process that was given paths in it has been told to stop and waited for.
  // Deleting a null client is harmless, but cluster_ is dereferenced and so needs the check.
  static void TearDownTestSuite() {
    delete client_;
    delete rest_;
    if (cluster_ != nullptr) {
      cluster_->Signal(SIGTERM);
      cluster_->Wait(std::chrono::seconds(10));
      delete cluster_;
    }
    fs::remove_all(*dir_);
    delete dir_;
  }
  DynamicClient& client() { return **client_; }

  static std::string* dir_;
  static platform::process::Child* cluster_;
  static std::shared_ptr<RestClient>* rest_;
  static std::shared_ptr<DynamicClient>* client_;
};
std::string* DevClusterTest::dir_ = nullptr;
platform::process::Child* DevClusterTest::cluster_ = nullptr;
std::shared_ptr<RestClient>* DevClusterTest::rest_ = nullptr;
std::shared_ptr<DynamicClient>* DevClusterTest::client_ = nullptr;

// Walks one object, "verbs", through create, get, update, patch and delete. Each step builds on
// the state the step before it left on the server, so the order matters.
TEST_F(DevClusterTest, VerbsAndTypedErrors) {
  auto ctx = Context::Background();
  auto created = client().Create(ctx, kConfigMaps, "default", ConfigMap("default", "verbs"));
  ASSERT_TRUE(created.ok()) << created.error().text();
  auto again = client().Create(ctx, kConfigMaps, "default", ConfigMap("default", "verbs"));
  EXPECT_TRUE(IsAlreadyExists(again.error()));

  auto got = client().Get(ctx, kConfigMaps, "default", "verbs");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["data"]["k"], "v");
  EXPECT_TRUE(IsNotFound(client().Get(ctx, kConfigMaps, "default", "missing").error()));

  // The copy keeps metadata.resourceVersion from the Get, which makes the Update conditional. The
  // first send matches and moves the server's version on; the second sends the very same body and
  // is stale.
  Json updated = *got;
  updated["data"]["k"] = "w";
  ASSERT_TRUE(client().Update(ctx, kConfigMaps, "default", updated).ok());
  // The old resource version now conflicts.
  EXPECT_TRUE(IsConflict(client().Update(ctx, kConfigMaps, "default", updated).error()));

  // A merge patch names only what changes and carries no resource version, so the stale copy above
  // does not matter here. It adds the key m that the JSON patch below needs.
  auto merged = client().Patch(ctx, kConfigMaps, "default", "verbs", PatchType::kMerge,
                               {{"data", {{"m", "1"}}}});
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ((*merged)["data"]["m"], "1");
  // In a JSON patch, "replace" fails when its target does not exist, so this works only after the
  // merge patch has created /data/m. The outer braces are the array, holding a single operation
  // object.
  Json ops = Json::array({{{"op", "replace"}, {"path", "/data/m"}, {"value", "2"}}});
  auto jp = client().Patch(ctx, kConfigMaps, "default", "verbs", PatchType::kJson, ops);
  ASSERT_TRUE(jp.ok());
  EXPECT_EQ((*jp)["data"]["m"], "2");

  Json applied = {{"apiVersion", "v1"},
                  {"kind", "ConfigMap"},
                  {"metadata", {{"name", "applied"}, {"namespace", "default"}}},
                  {"data", {{"a", "1"}}}};
  // The dry run must come before the real apply: it succeeds, yet the Get after it has to find
  // nothing, which would prove nothing once "applied" had been stored.
  auto dry = client().Apply(ctx, kConfigMaps, "default", applied,
                            {.field_manager = "tester", .force = false, .dry_run = true});
  ASSERT_TRUE(dry.ok()) << dry.error().text();
  EXPECT_TRUE(IsNotFound(client().Get(ctx, kConfigMaps, "default", "applied").error()));
  // Applying an object that does not exist creates it. The server notes the field manager in
  // metadata.managedFields, which shows that the option reached it.
  auto ssa = client().Apply(ctx, kConfigMaps, "default", applied,
                            {.field_manager = "tester", .force = true, .dry_run = false});
  ASSERT_TRUE(ssa.ok()) << ssa.error().text();
  EXPECT_EQ((*ssa)["metadata"]["managedFields"][0]["manager"], "tester");
  EXPECT_FALSE(
      client().Apply(ctx, kConfigMaps, "default", applied, {}).ok());  // field manager required

  // The second Delete shows that removing a missing object is reported as not found and does not
  // pass silently.
  auto del = client().Delete(ctx, kConfigMaps, "default", "verbs");
  ASSERT_TRUE(del.ok());
  EXPECT_TRUE(IsNotFound(client().Delete(ctx, kConfigMaps, "default", "verbs").error()));
  // Names that would change the path are refused before anything is sent.
  EXPECT_TRUE(client()
                  .Get(ctx, kConfigMaps, "default", "../secrets/x")
                  .error()
                  .Is(core::ErrorKind::kInvalid));
}

// Seven objects with a limit of 3 make pages of 3, 3 and 1. List returns the first page with a
// continue token, while ListAll follows the tokens and joins the pages, so its result has 7 items
// and no token. The exact count holds because no other test puts config maps in this namespace.
TEST_F(DevClusterTest, PagedListAndTokenRequest) {
  auto ctx = Context::Background();
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(client()
                    .Create(ctx, kConfigMaps, "paged", ConfigMap("paged", "p" + std::to_string(i)))
                    .ok());
  }
  ListOptions three;
  three.limit = 3;
  auto page = client().List(ctx, kConfigMaps, "paged", three);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ((*page)["items"].size(), 3u);
  EXPECT_FALSE((*page)["metadata"].value("continue", "").empty());
  auto all = client().ListAll(ctx, kConfigMaps, "paged", three);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)["items"].size(), 7u);
  EXPECT_FALSE((*all)["metadata"].contains("continue"));

  Json sa = {{"apiVersion", "v1"},
             {"kind", "ServiceAccount"},
             {"metadata", {{"name", "robot"}, {"namespace", "paged"}}}};
  ASSERT_TRUE(client().Create(ctx, {"", "v1", "serviceaccounts"}, "paged", sa).ok());
  // The token is requested for a service account by name, so the account has to be created first.
  // The token itself comes back under status.token.
  auto token = client().CreateToken(ctx, "paged", "robot", {"api"}, 600);
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_FALSE((*token)["status"].value("token", "").empty());
}

// Starts with three objects of which only "before" is in scope: "other-team" fails the label
// selector and "x" is in another namespace. Changes made after the sync then have to arrive
// through the watch, in order and with the same filter.
TEST_F(DevClusterTest, InformerFollowsChangesInItsScope) {
  auto ctx = Context::Background();
  ASSERT_TRUE(
      client().Create(ctx, kConfigMaps, "inf", ConfigMap("inf", "before", {{"team", "a"}})).ok());
  ASSERT_TRUE(client()
                  .Create(ctx, kConfigMaps, "inf", ConfigMap("inf", "other-team", {{"team", "b"}}))
                  .ok());
  ASSERT_TRUE(
      client()
          .Create(ctx, kConfigMaps, "elsewhere", ConfigMap("elsewhere", "x", {{"team", "a"}}))
          .ok());

  InformerOptions io;
  io.resource = kConfigMaps;
  io.namespace_ = "inf";
  io.label_selector = "team=a";
  Informer inf(*client_, io);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE asks for success here. The
  // index files each object under its data.k value.
  ASSERT_FALSE(inf.AddIndex(
      "byData", [](const Json& o) { return std::vector<std::string>{o["data"].value("k", "")}; }));
  std::mutex mu;
  std::vector<std::string> seen;
  // The handlers can be called off the test's own thread while the test reads seen, so both sides
  // take mu.
  auto record = [&](const std::string& what) {
    std::lock_guard lock(mu);
    seen.push_back(what);
  };
  inf.AddEventHandler({[&](const CreateEvent& e) { record("add " + NameOf(*e.object)); },
                       [&](const UpdateEvent& e) { record("update " + NameOf(*e.object_new)); },
                       [&](const DeleteEvent& e) { record("delete " + NameOf(*e.object)); }});
  auto run = Context::WithCancel(ctx);
  std::jthread t([&] { inf.Run(run.ctx); });
  // Has to be declared after the thread. Locals are destroyed in reverse order, so this cancels
  // the context first and the jthread then joins. The other way round, the join would wait for a
  // Run that nothing ends.
  CancelOnExit stop{run.cancel};
  // Without this wait "before" might not be in the store yet, and the changes below could already
  // be part of the first list instead of arriving as separate events.
  ASSERT_TRUE(inf.WaitForSync(ctx));
  EXPECT_EQ(inf.store().Size(), 1u);
  ASSERT_NE(inf.Get("inf", "before"), nullptr);
  EXPECT_EQ(inf.Get("inf", "before")->root()["kind"].str(), "ConfigMap");

  ASSERT_TRUE(
      client().Create(ctx, kConfigMaps, "inf", ConfigMap("inf", "after", {{"team", "a"}})).ok());
  ASSERT_TRUE(
      client()
          .Patch(ctx, kConfigMaps, "inf", "after", PatchType::kMerge, {{"data", {{"k", "z"}}}})
          .ok());
  ASSERT_TRUE(client().Delete(ctx, kConfigMaps, "inf", "before").ok());
  // Carries the right label but is in the wrong namespace. It is created last and must not produce
  // an event.
  ASSERT_TRUE(
      client()
          .Create(ctx, kConfigMaps, "elsewhere", ConfigMap("elsewhere", "y", {{"team", "a"}}))
          .ok());
  // Four events are expected: the listed object, then a create, an update and a delete from the
  // watch.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 4;
  }));
  // The wait above ends at the fourth event, so a wrong fifth one, such as an add for "y", could
  // still be on its way. The pause gives it time to show up in the comparison of the whole
  // sequence.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"add before", "add after", "update after",
                                              "delete before"}));
  }
  EXPECT_EQ(inf.store().Size(), 1u);
  // "after" was created with k = v and patched to z. Finding it under z shows that an update
  // re-indexes the object and not only a creation.
  auto by_data = inf.store().ByIndex("byData", "z");
  ASSERT_EQ(by_data.size(), 1u);
  EXPECT_EQ(NameOf(by_data[0]->root()), "after");
  // Objects are shared, immutable values.
  DocumentPtr a = inf.Get("inf", "after"), b = inf.Get("inf", "after");
  EXPECT_EQ(a.get(), b.get());
  run.cancel();
}

// Uses one mapper throughout: it first fails to find Widget and must find it once the definition
// exists, so a failed lookup may not be remembered for good.
TEST_F(DevClusterTest, MapperFindsKindsOfNewCRDs) {
  auto ctx = Context::Background();
  RESTMapper mapper(*rest_);
  auto cm = mapper.RESTMappingFor(ctx, {"", "v1", "ConfigMap"});
  ASSERT_TRUE(cm.ok()) << cm.error().text();
  EXPECT_EQ(cm->resource.resource, "configmaps");
  EXPECT_TRUE(cm->namespaced);
  auto ns = mapper.RESTMappingFor(ctx, {"", "v1", "Namespace"});
  ASSERT_TRUE(ns.ok());
  EXPECT_FALSE(ns->namespaced);

  GroupVersionKind widget{"example.quarvel", "v1", "Widget"};
  auto missing = mapper.RESTMappingFor(ctx, widget);
  // An unknown kind and a missing object are different errors. A caller can therefore tell "this
  // API is not installed" from "this object is gone".
  EXPECT_TRUE(IsNoKindMatch(missing.error()));
  EXPECT_FALSE(IsNotFound(missing.error()));
  // Kubernetes requires the name of a definition to be its plural and group joined by a dot, here
  // "widgets" and "example.quarvel".
  Json crd =
      Json::parse(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"widgets.example.quarvel"},
    "spec":{"group":"example.quarvel","scope":"Namespaced",
      "names":{"plural":"widgets","singular":"widget","kind":"Widget","listKind":"WidgetList"},
      "versions":[{"name":"v1","served":true,"storage":true,
        "schema":{"openAPIV3Schema":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}]}})");
  ASSERT_TRUE(client()
                  .Create(ctx, {"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, "", crd)
                  .ok());
  // A new kind may be served only some time after its definition was accepted, so the lookup is
  // repeated instead of being expected to work at once.
  ASSERT_TRUE(Eventually([&] { return mapper.RESTMappingFor(ctx, widget).ok(); }));
  EXPECT_EQ(mapper.RESTMappingFor(ctx, widget)->resource.resource, "widgets");
}

// Three "Failed" events, two for the first version of the object and one for the patched version,
// have to end up as one Event with count 3. "Fixed" differs in type, reason and message and gets
// an Event of its own.
TEST_F(DevClusterTest, RecorderAggregatesRepeats) {
  auto ctx = Context::Background();
  auto obj = client().Create(ctx, kConfigMaps, "events", ConfigMap("events", "subject"));
  ASSERT_TRUE(obj.ok());
  controller::EventRecorder rec(*client_, "tester");
  for (int i = 0; i < 2; ++i) rec.Event(*obj, "Warning", "Failed", "it broke");
  // A newer version of the object is still the same object.
  auto newer = client().Patch(ctx, kConfigMaps, "events", "subject", PatchType::kMerge,
                              {{"data", {{"n", "1"}}}});
  ASSERT_TRUE(newer.ok());
  rec.Event(*newer, "Warning", "Failed", "it broke");
  rec.Event(*obj, "Normal", "Fixed", "it works");
  // The List below relies on everything recorded so far having been written to the server.
  rec.Flush();
  auto events = client().List(ctx, {"", "v1", "events"}, "events", {});
  ASSERT_TRUE(events.ok());
  std::map<std::string, int64_t> counts;
  for (const Json& e : (*events)["items"]) {
    // The counts are summed per reason, so three separate "Failed" events of count 1 would also
    // give 3. It is the check for exactly two items that proves the repeats were merged.
    counts[e.value("reason", "")] += e.value("count", int64_t{0});
    EXPECT_EQ(e["involvedObject"].value("name", ""), "subject");
    EXPECT_EQ(e["source"].value("component", ""), "tester");
  }
  EXPECT_EQ((*events)["items"].size(), 2u);
  EXPECT_EQ(counts["Failed"], 3);
  EXPECT_EQ(counts["Fixed"], 1);
}

// ServerClient is addressed by kind, or by an object that carries its kind, name and namespace. It
// needs the mapper to find the resource behind a kind, which is why an unknown group ends in a
// no-kind-match error.
TEST_F(DevClusterTest, ServerClientAddressesObjectsByKind) {
  auto ctx = Context::Background();
  ServerClient c(*client_, std::make_shared<RESTMapper>(*rest_));
  Json obj = ConfigMap("inf", "by-kind");
  ASSERT_TRUE(c.Create(ctx, obj).ok());
  auto got = c.Get(ctx, {"", "v1", "ConfigMap"}, "inf", "by-kind");
  ASSERT_TRUE(got.ok());
  auto patched = c.Patch(ctx, *got, PatchType::kMerge, {{"data", {{"x", "1"}}}});
  ASSERT_TRUE(patched.ok());
  EXPECT_EQ((*patched)["data"]["x"], "1");
  // Cluster-scoped kinds ignore the namespace.
  auto ns = c.Get(ctx, {"", "v1", "Namespace"}, "ignored", "inf");
  ASSERT_TRUE(ns.ok()) << ns.error().text();
  auto list = c.List(ctx, {"", "v1", "ConfigMap"}, "inf", {});
  ASSERT_TRUE(list.ok());
  // Asks only for a list that is not empty, because other tests leave config maps in this
  // namespace and an exact count would depend on which of them ran.
  EXPECT_FALSE((*list)["items"].empty());
  ASSERT_TRUE(c.Delete(ctx, *got).ok());
  EXPECT_TRUE(IsNotFound(c.Get(ctx, {"", "v1", "ConfigMap"}, "inf", "by-kind").error()));
  EXPECT_TRUE(IsNoKindMatch(c.Get(ctx, {"nope.quarvel", "v1", "Nothing"}, "inf", "x").error()));
  // An empty name would address the collection: refused before any request.
  Json unnamed = ConfigMap("inf", "");
  EXPECT_EQ(c.Delete(ctx, unnamed).text(), "name must not be empty");
  EXPECT_EQ(c.Update(ctx, unnamed).error().text(), "name must not be empty");
}

// Sends a patch with both a status and a label through PatchStatus. The status has to be stored
// and the label dropped.
TEST_F(DevClusterTest, StatusWriterChangesOnlyTheStatus) {
  auto ctx = Context::Background();
  ServerClient c(*client_, std::make_shared<RESTMapper>(*rest_));
  // The extra pair of braces around the port makes "ports" an array with one object; with one pair
  // fewer it would be an object. The same goes for "ingress" below.
  Json svc = {{"apiVersion", "v1"},
              {"kind", "Service"},
              {"metadata", {{"name", "status-only"}, {"namespace", "inf"}}},
              {"spec", {{"type", "LoadBalancer"}, {"ports", {{{"port", 80}}}}}}};
  ASSERT_TRUE(c.Create(ctx, svc).ok());
  Json lb = {{"loadBalancer", {{"ingress", {{{"ip", "10.0.0.9"}}}}}}};
  auto patched = c.PatchStatus(ctx, svc, PatchType::kMerge,
                               {{"status", lb}, {"metadata", {{"labels", {{"x", "y"}}}}}});
  ASSERT_TRUE(patched.ok()) << patched.error().text();
  EXPECT_EQ((*patched)["status"], lb);
  // Reads the object back, so that the check covers what the server stored and not only what the
  // patch call returned.
  auto got = c.Get(ctx, {"", "v1", "Service"}, "inf", "status-only");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["status"], lb);
  EXPECT_FALSE((*got)["metadata"].contains("labels"));
}

// Runs a CacheReader over a live informer: single objects, errors, then lists narrowed by label,
// by index and by both. The last part uses an informer that is never started.
TEST_F(DevClusterTest, CacheReaderAnswersFromTheInformer) {
  auto ctx = Context::Background();
  for (const auto& [name, tier] : std::vector<std::pair<std::string, std::string>>{
           {"cache-a", "web"}, {"cache-b", "db"}, {"cache-c", "web"}}) {
    ASSERT_TRUE(client()
                    .Create(ctx, kConfigMaps, "cached", ConfigMap("cached", name, {{"tier", tier}}))
                    .ok());
  }
  InformerOptions io;
  io.resource = kConfigMaps;
  io.namespace_ = "cached";
  auto informer = std::make_shared<Informer>(*client_, io);
  ASSERT_TRUE(informer
                  ->AddIndex("tier",
                             [](const Json& o) {
                               // An object without labels falls back to an empty object and then
                               // to an empty tier, so it is filed under the empty string and the
                               // lookup does not throw.
                               return std::vector<std::string>{
                                   o["metadata"].value("labels", Json::object()).value("tier", "")};
                             })
                  .ok());
  auto [run_ctx, cancel] = Context::WithCancel(ctx);
  // The init-capture gives the thread its own copy of the context in place of the structured
  // binding. Everything else is captured by reference and has to outlive the thread.
  std::jthread runner([&, run_ctx = run_ctx] { informer->Run(run_ctx); });
  CancelOnExit stop{cancel};  // before the runner is joined
  auto mapper = std::make_shared<RESTMapper>(*rest_);
  // Counts how often the reader asks for an informer, so that the test can show which requests
  // never got that far.
  int informer_asks = 0;
  // The reader takes two functions, one that finds the informer for a kind and one that maps the
  // kind to its resource. The first hands out a plain pointer, so the informer has to stay alive
  // as long as the reader is used; here the local shared_ptr sees to that.
  CacheReader reader(
      [&](const Context&, const GroupVersionKind& gvk) -> core::Result<Informer*> {
        ++informer_asks;
        if (gvk.kind != "ConfigMap") return core::Error::New("no informer for " + gvk.kind);
        return informer.get();
      },
      [mapper](const Context& c, const GroupVersionKind& gvk) {
        return mapper->RESTMappingFor(c, gvk);
      });
  const GroupVersionKind cm{"", "v1", "ConfigMap"};

  // Nothing in the test waits for the sync: Get itself blocks until the informer's first list is
  // in the store.
  auto got = reader.Get(ctx, cm, "cached", "cache-a");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(NameOf(*got), "cache-a");
  auto missing = reader.Get(ctx, cm, "cached", "absent");
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "configmaps \"absent\" not found");
  // A miss in the cache carries a Status object as well as the text, so callers can inspect it
  // like an error from the API server.
  EXPECT_NE(StatusOf(missing.error()), nullptr);
  // Name checks come before the cache.
  int asks = informer_asks;
  EXPECT_EQ(reader.Get(ctx, cm, "cached", "").error().text(), "name must not be empty");
  EXPECT_EQ(informer_asks, asks);

  struct Case {
    const char* name;
    ListOptions opts;
    std::vector<std::string> want;
  };
  ListOptions by_label, by_index, by_both;
  by_label.label_selector = "tier=web";
  // The field selector names an index of the informer, not a field of the object: "tier=db" looks
  // up "db" in the index "tier" added above.
  by_index.field_selector = "tier=db";
  // Covers the "==" spelling as well. The index yields cache-a and cache-c, and "tier!=db" is then
  // checked against each and drops neither.
  by_both.field_selector = "tier==web";
  by_both.label_selector = "tier!=db";
  for (const Case& tc : std::vector<Case>{{"everything", {}, {"cache-a", "cache-b", "cache-c"}},
                                          {"label", by_label, {"cache-a", "cache-c"}},
                                          {"index", by_index, {"cache-b"}},
                                          {"index and label", by_both, {"cache-a", "cache-c"}}}) {
    SCOPED_TRACE(tc.name);
    auto list = reader.List(ctx, cm, "cached", tc.opts);
    ASSERT_TRUE(list.ok()) << list.error().text();
    std::vector<std::string> names;
    for (const Json& item : (*list)["items"]) names.push_back(NameOf(item));
    // Compares the order too, which is possible because List sorts its result by key.
    EXPECT_EQ(names, tc.want);
  }
  ListOptions unknown_index;
  // A valid field selector for the API server, but this informer has no index of that name, so the
  // reader refuses it and does not return an empty list.
  unknown_index.field_selector = "metadata.name=cache-a";
  EXPECT_TRUE(
      reader.List(ctx, cm, "cached", unknown_index).error().Is(core::ErrorKind::kBadRequest));

  // A reader whose informer never syncs gives up with the caller's deadline.
  InformerOptions idle_io = io;
  // Run is never called for this informer, so it cannot sync and the 100 ms deadline is the only
  // way out of the wait.
  Informer idle(*client_, idle_io);
  CacheReader stuck(
      [&](const Context&, const GroupVersionKind&) -> core::Result<Informer*> { return &idle; },
      [mapper](const Context& c, const GroupVersionKind& gvk) {
        return mapper->RESTMappingFor(c, gvk);
      });
  auto [short_ctx, cancel_short] = Context::WithTimeout(ctx, 100ms);
  CancelOnExit stop_short{cancel_short};
  auto waited = stuck.Get(short_ctx, cm, "cached", "cache-a");
  // The reader wraps the context's error with its own message; the kind has to survive that for
  // the caller to recognise a timeout.
  EXPECT_TRUE(waited.error().Is(core::ErrorKind::kDeadlineExceeded)) << waited.error().text();
}

// A stand-in API server whose watches always report an expired version,
// to prove that the informer lists again.
TEST(InformerRelistTest, ExpiredVersionTriggersRelist) {
  // Atomic because the server's handler changes them while the test runs on its own thread.
  std::atomic<int> lists{0}, watches{0};
  auto srv = http::server::Server::Start(
      {}, [&](http::server::Request& r, http::server::ResponseWriter& w) {
        if (r.query.find("watch=true") == std::string::npos) {
          // The n-th list has version 10 * n and a single object, "obj" plus n. The second list
          // therefore has version 20 and obj2 but no obj1, and the informer has to work out the
          // deletion by itself.
          int n = ++lists;
          Json list = {{"kind", "ConfigMapList"},
                       {"apiVersion", "v1"},
                       {"metadata", {{"resourceVersion", std::to_string(10 * n)}}},
                       {"items", Json::array({ConfigMap("ns", "obj" + std::to_string(n))})}};
          (void)w.Send({200, {{"Content-Type", "application/json"}}, list.dump()});
          return;
        }
        ++watches;
        (void)w.StartStream(200, {{"Content-Type", "application/json"}});
        // The watch is accepted with status 200 and the expiry arrives inside the stream, as an
        // ERROR event holding a Status with code 410. Watch events are separated by newlines,
        // hence the one added when it is sent.
        Json ev = {{"type", "ERROR"},
                   {"object",
                    {{"kind", "Status"},
                     {"apiVersion", "v1"},
                     {"status", "Failure"},
                     {"message", "too old resource version: 1 (2)"},
                     {"reason", "Expired"},
                     {"code", 410}}}};
        (void)w.WriteChunk(ev.dump() + "\n");
      });
  ASSERT_TRUE(srv.ok());
  RestConfig cfg;
  cfg.host = "http://127.0.0.1:" + std::to_string((*srv)->port());
  cfg.qps = -1;
  auto rest = RestClient::New(cfg);
  ASSERT_TRUE(rest.ok());
  InformerOptions io;
  io.resource = kConfigMaps;
  Informer inf(std::make_shared<DynamicClient>(*rest), io);
  std::vector<std::string> deleted;
  std::mutex mu;
  inf.AddEventHandler({nullptr, nullptr, [&](const DeleteEvent& e) {
                         std::lock_guard lock(mu);
                         if (e.delete_state_unknown) deleted.push_back(NameOf(*e.object));
                       }});
  auto run = Context::WithCancel(Context::Background());
  std::jthread t([&] { inf.Run(run.ctx); });
  CancelOnExit stop{run.cancel};
  // By the third complete list the informer has gone through the expiry at least twice, so one
  // lucky relist is not enough to pass.
  ASSERT_TRUE(Eventually([&] { return inf.list_count() >= 3; }));
  run.cancel();
  // Joined by hand so that the informer is finished before its server stops and before the results
  // are read.
  t.join();
  (*srv)->Stop();
  // Three lists have at least two watches between them, one after the first and one after the
  // second.
  EXPECT_GE(watches.load(), 2);
  std::lock_guard lock(mu);
  ASSERT_FALSE(deleted.empty());
  EXPECT_EQ(deleted[0], "obj1");  // gone from the second list
}

}  // namespace
}  // namespace platform::kube::cache
