// The apply engine against the development cluster, with the cluster's
// request log as the witness of what was sent: staged first applies in kind
// order, unchanged re-applies that send dry-runs only, skip, force and
// re-creation rules, the clean-up of objects other tools managed first,
// deletion in reverse order and the health waits.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pkg/kstatus/polling/poller.h"
#include "pkg/ssa/manager.h"
#include "pkg/ssa/utils/utils.h"
#include "platform/json/json.h"
#include "platform/kube/config.h"
#include "platform/kube/errors.h"
#include "platform/process/process.h"
#include "platform/yaml/yaml.h"
#include "test/testing/devcluster_fixture.h"

namespace {

using namespace std::chrono_literals;
using pkg::ssa::ApplyOptions;
using pkg::ssa::ChangeSet;
using pkg::ssa::ResourceManager;
using platform::core::Context;
using json = platform::json::Json;

// The schema declares no fields under spec, so x-kubernetes-preserve-unknown-fields is what keeps
// a Widget's spec.size from being pruned by the API server.
const char* kWidgetCRD = R"(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  names: {kind: Widget, plural: widgets, singular: widget, listKind: WidgetList}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec: {type: object, x-kubernetes-preserve-unknown-fields: true}
)";

// A parse failure is recorded without ending the test, and the caller gets an empty vector. Check
// that documents are there before indexing the result of text that may not parse.
std::vector<json> Objects(const std::string& yaml) {
  auto docs = platform::yaml::ParseDocuments(yaml);
  EXPECT_TRUE(docs.ok()) << docs.error().text();
  return docs.ok() ? *docs : std::vector<json>{};
}

// One logged request: method, path and query.
struct Request {
  // Since fills these by position from the log line, so the order of the fields down to status has
  // to match the braces there.
  std::string method, path, query, content_type;
  int status = 0;
  double end = 0;  // seconds of the day the answer was logged
  // Dry-runs and real applies share method and path; the query alone tells them apart.
  bool DryRun() const { return query.find("dryRun=All") != std::string::npos; }
  std::string String() const { return method + " " + path + (query.empty() ? "" : "?" + query); }
};

// "/api", "/api/v1", "/apis", "/apis/<group>", "/apis/<group>/<version>",
// "/openapi/...": what clients read to map kinds.
bool IsDiscovery(const std::string& path) {
  // Slashes stand in for depth: "/apis/apps/v1" has three and is discovery,
  // "/apis/apps/v1/deployments" has four and is not. The core group has no group segment, so its
  // limit is two: "/api/v1" counts, "/api/v1/namespaces" does not.
  size_t segments = std::count(path.begin(), path.end(), '/');
  if (path.rfind("/openapi", 0) == 0) return true;
  if (path == "/api" || path.rfind("/api/", 0) == 0) return segments <= 2;
  return path.rfind("/apis", 0) == 0 && segments <= 3;
}

// One cluster serves the whole suite, and what a test applies stays there unless the test deletes
// it. Tests therefore keep to object names or namespaces of their own, and cut their part out of
// the common request log with Mark and Since. Faults and delays set on the cluster are shared too
// and have to be reset by the test that sets them.
class SsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::testing::DevClusterFixtureOptions opts;
    // Without the request log, Mark and Since would have nothing to work on.
    opts.request_log = true;
    opts.job_duration = 200ms;
    auto f = test::testing::DevClusterFixture::Start(opts);
    ASSERT_TRUE(f.ok()) << f.error().text();
    dc_ = f->release();
    // The process id keeps the directories of test processes that run at the same time apart.
    dir_ = new std::string(std::filesystem::temp_directory_path() /
                           ("ssa-test-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    // Needed by Kubectl alone; the managers under test talk to the cluster through the fixture's
    // own client.
    ASSERT_FALSE(dc_->cluster().WriteKubeconfig(*dir_ + "/kubeconfig"));
  }
  static void TearDownTestSuite() {
    // Has to come before the string that holds the path is deleted.
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete dc_;
  }

  // Builds a complete engine on the shared cluster: one mapper serves both the status reader and
  // the apply client. The mapper is new on each call, so a new manager has to map kinds by its own
  // discovery, which Since filters out and the timing test gets over with beforehand.
  std::unique_ptr<ResourceManager> Manager() {
    auto dynamic = dc_->client();
    auto mapper = std::make_shared<platform::kube::RESTMapper>(dc_->rest());
    auto reader = pkg::kstatus::polling::engine::NewAPIReader(dynamic, mapper);
    auto poller = std::make_shared<pkg::kstatus::polling::StatusPoller>(
        reader, pkg::kstatus::polling::Options{});
    // The first owner field is the field manager name, which shows up as "velmont" in the
    // managedFields of applied objects.
    return std::make_unique<ResourceManager>(
        std::make_shared<platform::kube::ServerClient>(dynamic, mapper), poller,
        pkg::ssa::Owner{"velmont", "kustomize.belzin"});
  }

  // Polls often so that a stage wait ends soon after its objects are ready, and gives up after ten
  // seconds so that a stuck wait fails the test instead of hanging it.
  static ApplyOptions Fast() {
    ApplyOptions o;
    o.wait_interval = 50ms;
    o.wait_timeout = 10s;
    return o;
  }

  // Finds the object by the identity in `like` and returns null JSON on any read error, not just
  // on absence. The read goes to the same cluster, so tests that count GETs call this only after
  // they have taken their requests with Since.
  json Live(const json& like) {
    auto m = Manager();
    auto got = platform::kube::GetObject(m->client(), Context::Background(), like);
    return got.ok() ? *got : json();
  }

  // Take the mark right before the call under test; what was logged earlier, such as the set-up's
  // own applies, then stays out of Since.
  static long Mark() { return dc_->LogMark(); }
  // Requests since the mark, discovery left out.
  static std::vector<Request> Since(long mark) {
    std::vector<Request> out;
    for (const json& line : dc_->RequestsSince(mark)) {
      Request r{line["method"], line["path"], line["query"], line["contentType"], line["status"]};
      if (IsDiscovery(r.path)) continue;
      std::string time = line.value("time", "");  // 2006-01-02T15:04:05.999999999Z
      // A time without a fraction is exactly 20 characters long and leaves `end` at 0, as does a
      // missing one.
      if (time.size() > 20) {
        // The seconds start at offset 17, and the length of size - 18 drops the final Z. With
        // "T00:01:02.5Z" at the end the text has 22 characters, the part taken is "02.5", and the
        // sum is 0 + 60 + 2.5 = 62.5.
        r.end = std::stoi(time.substr(11, 2)) * 3600 + std::stoi(time.substr(14, 2)) * 60 +
                std::stod(time.substr(17, time.size() - 18));
      }
      out.push_back(r);
    }
    return out;
  }
  // Everything but GETs and dry-runs, in log order, as method and path without the query.
  // Comparing with an empty list thus proves that nothing was changed on the server.
  static std::vector<std::string> RealWrites(const std::vector<Request>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) {
      if (r.method != "GET" && !r.DryRun()) out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  // kubectl's exit code; its output is reported when it fails.
  int Kubectl(const std::vector<std::string>& args, const std::string& stdin_text = "",
              const std::vector<std::string>& env = {}) {
    platform::process::Command cmd;
    cmd.argv = {"kubectl"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.input = stdin_text;
    // HOME points into the test directory too, so kubectl neither reads nor writes the
    // configuration and caches of the user who runs the tests.
    std::vector<std::string> vars = {"HOME=" + *dir_, "KUBECONFIG=" + *dir_ + "/kubeconfig"};
    vars.insert(vars.end(), env.begin(), env.end());
    cmd.env = platform::process::MergeEnvironment(platform::process::CurrentEnvironment(), vars);
    auto run = platform::process::Run(platform::core::Context::Background(), cmd);
    // Here kubectl could not be run at all; -1 keeps that apart from the exit code 0 callers
    // compare with.
    if (!run.ok()) {
      ADD_FAILURE() << run.error().text();
      return -1;
    }
    // `args` must not be empty, as its first element names the subcommand in the message.
    if (!run->Succeeded()) ADD_FAILURE() << "kubectl " << args[0] << ": " << run->out << run->err;
    return run->exit_code;
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. They are
  // static because gtest makes a new SsaTest object for each test.
  static test::testing::DevClusterFixture* dc_;
  static std::string* dir_;
};

test::testing::DevClusterFixture* SsaTest::dc_ = nullptr;
std::string* SsaTest::dir_ = nullptr;

// The manifests list dependants before what they depend on: the Deployment, Widget and ConfigMap
// precede their Namespace, and the Widget precedes its definition. An apply in input order would
// fail, so success already depends on the sorting and the stages.
TEST_F(SsaTest, StagedFirstApplyCreatesInKindOrderThenReapplyIsUnchanged) {
  const std::string manifests = std::string(R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: staged}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec: {containers: [{name: web, image: nginx, ports: [{containerPort: 80}]}]}
---
apiVersion: example.com/v1
kind: Widget
metadata: {name: w, namespace: staged}
spec: {size: 3}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: cfg, namespace: staged}
data: {a: "1"}
---
apiVersion: storage.k8s.io/v1
kind: StorageClass
metadata: {name: fast}
provisioner: example.com/fast
---
apiVersion: v1
kind: Namespace
metadata: {name: staged}
---
)") + kWidgetCRD;
  auto m = Manager();
  // Dry-runs may overlap now; the exact list of writes below shows that the real applies still go
  // out one after the other in kind order.
  m->SetConcurrency(4);
  auto objects = Objects(manifests);
  long mark = Mark();
  auto result = m->ApplyAllStaged(Context::Background(), objects, Fast());
  ASSERT_FALSE(result.error) << result.error.text();
  EXPECT_EQ(result.change_set.String(),
            "CustomResourceDefinition/widgets.example.com created\n"
            "Namespace/staged created\n"
            "StorageClass/fast created\n"
            "ConfigMap/staged/cfg created\n"
            "Deployment/staged/web created\n"
            "Widget/staged/w created");
  // Entry 4 is the Deployment: its group_version is expected to be the version alone, not
  // "apps/v1".
  EXPECT_EQ(result.change_set.entries[4].group_version, "v1");

  // Definitions, then classes, then the rest, each stage waited for before
  // the next one starts.
  auto reqs = Since(mark);
  EXPECT_EQ(
      RealWrites(reqs),
      (std::vector<std::string>{
          "PATCH /apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com",
          "PATCH /api/v1/namespaces/staged", "PATCH /apis/storage.k8s.io/v1/storageclasses/fast",
          "PATCH /api/v1/namespaces/staged/configmaps/cfg",
          "PATCH /apis/apps/v1/namespaces/staged/deployments/web",
          "PATCH /apis/example.com/v1/namespaces/staged/widgets/w"}));
  // Index of the first request that matches, or -1 when none does.
  auto index_of = [&](auto pred) {
    for (size_t i = 0; i < reqs.size(); ++i) {
      if (pred(reqs[i])) return static_cast<long>(i);
    }
    return -1L;
  };
  // The Namespace is the last write of the first stage, after the definition, so a read of the
  // definitions logged later cannot belong to that stage's preparation.
  long ns_applied = index_of([](const Request& r) {
    return r.path == "/api/v1/namespaces/staged" && r.method == "PATCH" && !r.DryRun();
  });
  // Any request that touches storage classes counts, dry-runs and reads included, because the
  // second stage begins with its preparation and not with its first write.
  long class_first =
      index_of([](const Request& r) { return r.path.find("storageclasses") != std::string::npos; });
  ASSERT_GE(ns_applied, 0);
  // A status poll of the definitions follows their apply, before the classes.
  bool polled_between = false;
  // Without a storage class request the bound is -1, the loop does not run, and the expectation
  // below fails as it should.
  for (long i = ns_applied + 1; i < class_first; ++i) {
    if (reqs[i].method == "GET" &&
        reqs[i].path.find("customresourcedefinitions") != std::string::npos) {
      polled_between = true;
    }
  }
  EXPECT_TRUE(polled_between);

  // The same manifests again: dry-runs only, everything unchanged.
  objects = Objects(manifests);
  mark = Mark();
  result = m->ApplyAllStaged(Context::Background(), objects, Fast());
  ASSERT_FALSE(result.error) << result.error.text();
  for (const auto& e : result.change_set.entries) EXPECT_EQ(e.action, "unchanged") << e.String();
  reqs = Since(mark);
  EXPECT_EQ(RealWrites(reqs), std::vector<std::string>{});
  size_t dry_runs = 0;
  // The condition is a bool that adds 0 or 1; the total of six is one dry-run for each of the six
  // manifests.
  for (const auto& r : reqs) dry_runs += r.method == "PATCH" && r.DryRun();
  EXPECT_EQ(dry_runs, 6u);
}

// Each case is applied on top of what the case before it left on the server, so the order of the
// table matters. "label only" keeps b at "3" so that nothing but the label differs, and "field
// dropped" keeps the new label for the same reason.
TEST_F(SsaTest, ChangedFieldsAndLabelsAreConfigured) {
  auto m = Manager();
  const char* base = R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: change, namespace: default, labels: {tier: a}}
data: {a: "1", b: "2"}
)";
  auto objects = Objects(base);
  ASSERT_TRUE(m->ApplyAll(Context::Background(), objects, Fast()).ok());

  struct Case {
    std::string name, yaml, want;
  };
  std::vector<Case> cases = {
      {"same content", base, "ConfigMap/default/change unchanged"},
      {"data value", R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: change, namespace: default, labels: {tier: a}}
data: {a: "1", b: "3"}
)",
       "ConfigMap/default/change configured"},
      {"label only", R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: change, namespace: default, labels: {tier: b}}
data: {a: "1", b: "3"}
)",
       "ConfigMap/default/change configured"},
      {"field dropped", R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: change, namespace: default, labels: {tier: b}}
data: {a: "1"}
)",
       "ConfigMap/default/change configured"},
  };
  for (const auto& c : cases) {
    auto objs = Objects(c.yaml);
    long mark = Mark();
    auto cs = m->ApplyAll(Context::Background(), objs, Fast());
    ASSERT_TRUE(cs.ok()) << c.name << ": " << cs.error().text();
    EXPECT_EQ(cs->String(), c.want) << c.name;
    // "configured" has to cost exactly one real write and "unchanged" none.
    EXPECT_EQ(RealWrites(Since(mark)).size(), c.want.ends_with("unchanged") ? 0u : 1u) << c.name;
  }
  // The manifest serves only to identify the object; its own data is long out of date. Key b is
  // gone because server-side apply removes a field its sole manager no longer sends.
  json live = Live(Objects(base)[0]);
  EXPECT_EQ(live["data"], json({{"a", "1"}}));
  EXPECT_EQ(live["metadata"]["labels"]["tier"], "b");
}

// Three ways to skip an object: by metadata in the manifest, by metadata only the live object has,
// and by the object's mere existence.
TEST_F(SsaTest, SkipRules) {
  auto m = Manager();
  ApplyOptions opts = Fast();
  // The manifests spell some of these values in another letter case, Disabled and ifnotpresent, so
  // the skips also show that values match regardless of case. The first is matched against a label
  // as well as an annotation.
  opts.exclusion_selector = {{"kustomize.belzin/reconcile", "disabled"}};
  opts.if_not_present_selector = {{"kustomize.belzin/ssa", "IfNotPresent"}};

  // Excluded by its own label, although it does not exist.
  auto objs = Objects(R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: excluded, namespace: default, labels: {kustomize.belzin/reconcile: Disabled}}
)");
  long mark = Mark();
  auto cs = m->ApplyAll(Context::Background(), objs, opts);
  ASSERT_TRUE(cs.ok()) << cs.error().text();
  EXPECT_EQ(cs->String(), "ConfigMap/default/excluded skipped");
  // No PATCH at all, so a skipped object does not even get a dry-run.
  for (const auto& r : Since(mark)) EXPECT_NE(r.method, "PATCH") << r.String();

  // Excluded by the live object's annotation.
  objs = Objects(
      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: live-excluded, namespace: default}\n");
  ASSERT_TRUE(m->ApplyAll(Context::Background(), objs, Fast()).ok());
  // Written past the manager on purpose: the annotation must be on the live object and not in the
  // manifest, or the case would repeat the previous one.
  json patch = {{"metadata", {{"annotations", {{"kustomize.belzin/reconcile", "disabled"}}}}}};
  ASSERT_TRUE(dc_->client()
                  ->Patch(Context::Background(), {"", "v1", "configmaps"}, "default",
                          "live-excluded", platform::kube::PatchType::kMerge, patch)
                  .ok());
  // The new data would make the object "configured" if the live annotation were ignored; without a
  // difference the case could not tell a skip from a plain re-apply.
  objs = Objects(
      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: live-excluded, namespace: default}\ndata: "
      "{x: z}\n");
  cs = m->ApplyAll(Context::Background(), objs, opts);
  ASSERT_TRUE(cs.ok());
  EXPECT_EQ(cs->String(), "ConfigMap/default/live-excluded skipped");

  // If-not-present: created while absent, skipped once it exists.
  auto once = [](const std::string& v) {
    return Objects(
        "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: once, namespace: default, "
        "annotations: {kustomize.belzin/ssa: ifnotpresent}}\ndata: {v: \"" +
        v + "\"}\n");
  };
  objs = once("1");
  cs = m->ApplyAll(Context::Background(), objs, opts);
  ASSERT_TRUE(cs.ok());
  EXPECT_EQ(cs->String(), "ConfigMap/default/once created");
  objs = once("2");
  cs = m->ApplyAll(Context::Background(), objs, opts);
  ASSERT_TRUE(cs.ok());
  EXPECT_EQ(cs->String(), "ConfigMap/default/once skipped");
  // The second manifest asked for "2"; the value from the creation is still there.
  EXPECT_EQ(Live(objs[0])["data"]["v"], "1");
}

// The ConfigMap comes last and has no data, so a caller can append a "data: ..." line to the text
// and change that object alone.
const char* kImmutable = R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: %NAME%, namespace: default%ANN%}
spec:
  selector: {matchLabels: {app: %APP%}}
  template:
    metadata: {labels: {app: %APP%}}
    spec: {containers: [{name: c, image: nginx}]}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: %NAME%-cfg, namespace: default}
)";

// Fills in the template. `ann` lands inside a flow mapping right after the namespace, so it is
// either empty or starts with a comma, as in ", annotations: {old: x}".
std::string Immutable(const std::string& name, const std::string& app, const std::string& ann) {
  std::string s = kImmutable;
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"%NAME%", name}, {"%APP%", app}, {"%ANN%", ann}}) {
    // Searches from the start after each replacement until no placeholder is left. A value that
    // contains its own placeholder would keep this loop going for ever.
    for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
  }
  return s;
}

// The selector of an apps/v1 Deployment cannot be changed after creation, so changing the app
// label from "one" to "two" makes the server reject the update. Only deleting the object and
// creating it anew can carry the change out.
TEST_F(SsaTest, ImmutableFieldChangeFailsUnlessForced) {
  auto m = Manager();
  ApplyOptions opts = Fast();
  opts.force_selector = {{"kustomize.belzin/force", "enabled"}};

  // Clean-up of a live annotation is asked for, but a re-created object has
  // nothing to clean up.
  opts.cleanup.annotations = {"old"};
  auto objs = Objects(Immutable("imm", "one", ", annotations: {old: x}"));
  ASSERT_TRUE(m->ApplyAll(Context::Background(), objs, Fast()).ok());
  std::string uid = Live(objs[0])["metadata"]["uid"];

  // Not forced: the dry-run error, and nothing applied at all (not even the
  // unrelated new ConfigMap).
  objs = Objects(Immutable("imm", "two", "") + "data: {x: z}\n");
  long mark = Mark();
  auto cs = m->ApplyAll(Context::Background(), objs, opts);
  ASSERT_FALSE(cs.ok());
  EXPECT_TRUE(cs.error().text().starts_with("Deployment/default/imm dry-run failed (Invalid): "))
      << cs.error().text();
  EXPECT_NE(cs.error().text().find("field is immutable"), std::string::npos);
  // The appended data gave the ConfigMap a valid change of its own. That it is not written either
  // shows that one failed dry-run holds back the whole set.
  EXPECT_EQ(RealWrites(Since(mark)), std::vector<std::string>{});

  // Forced by the object's annotation (another letter case): deleted, awaited
  // and created again.
  objs = Objects(Immutable("imm", "two", ", annotations: {kustomize.belzin/force: Enabled}"));
  mark = Mark();
  cs = m->ApplyAll(Context::Background(), objs, opts);
  ASSERT_TRUE(cs.ok()) << cs.error().text();
  // The template is used without extra data here, so the ConfigMap matches what is live. A
  // re-created object is reported as "created", with no separate entry for its deletion.
  EXPECT_EQ(cs->String(), "ConfigMap/default/imm-cfg unchanged\nDeployment/default/imm created");
  // ApplyAll sorts the caller's vector in place: the Deployment comes first in the template but is
  // at index 1 once the ConfigMap has been moved ahead of it.
  json live = Live(objs[1]);
  EXPECT_NE(live["metadata"]["uid"], uid);
  EXPECT_EQ(live["spec"]["selector"]["matchLabels"]["app"], "two");
  auto writes = RealWrites(Since(mark));
  // Exactly two writes, so the annotation clean-up asked for in `opts` sent no patch of its own.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "DELETE /apis/apps/v1/namespaces/default/deployments/imm");
  EXPECT_EQ(writes[1], "PATCH /apis/apps/v1/namespaces/default/deployments/imm");

  // Force for an object that does not exist changes nothing: the error stays.
  objs = Objects(R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: bad, namespace: default}
spec:
  selector: {matchLabels: {app: a}}
  template:
    metadata: {labels: {app: b}}
    spec: {containers: [{name: c, image: nginx}]}
)");
  // Force without any annotation, for all objects of the call. The selector asks for app: a while
  // the template carries app: b, which is invalid on creation as well, so re-creating could not
  // help.
  opts.force = true;
  cs = m->ApplyAll(Context::Background(), objs, opts);
  ASSERT_FALSE(cs.ok());
  EXPECT_TRUE(cs.error().text().starts_with("Deployment/default/bad dry-run failed (Invalid): "))
      << cs.error().text();
}

// Takes one object from kubectl to this manager in three passes: excluded by the manifest,
// excluded by the live object, then cleaned up. Each pass relies on the field ownership the one
// before it left behind.
TEST_F(SsaTest, FieldManagersOfOtherToolsAreCleanedUp) {
  // Created by a client-side kubectl apply, then edited as kubectl edit does.
  ASSERT_EQ(Kubectl({"apply", "--validate=false", "-f", "-"}, R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: legacy, namespace: default, labels: {old: x, keep: k}}
data: {a: "1", b: "2"}
)"),
            0);
  // kubectl edit with an editor that adds the key c.
  std::string editor = *dir_ + "/editor.sh";
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // kubectl runs it. The sed command adds the line c: "3" below data:, as a user would in an
  // editor.
  std::ofstream(editor) << "#!/bin/sh\nsed -i 's/^data:$/data:\\n  c: \"3\"/' \"$1\"\n";
  // kubectl starts the editor as a program, so the script needs the execute bit.
  std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
  ASSERT_EQ(
      Kubectl({"edit", "configmap", "legacy", "-n", "default"}, "", {"KUBE_EDITOR=" + editor}), 0);
  auto m = Manager();
  json before = Live(json{{"apiVersion", "v1"},
                          {"kind", "ConfigMap"},
                          {"metadata", {{"name", "legacy"}, {"namespace", "default"}}}});
  EXPECT_EQ(before["data"]["c"], "3");
  std::vector<std::string> foreign;
  for (const auto& e : before["metadata"]["managedFields"]) foreign.push_back(e["manager"]);
  // Two separate owners before the manager's first apply: both have to be taken over later for b
  // and c to disappear.
  EXPECT_EQ(foreign, (std::vector<std::string>{"kubectl-client-side-apply", "kubectl-edit"}));
  ASSERT_TRUE(before["metadata"]["annotations"].contains(
      "kubectl.kubernetes.io/last-applied-configuration"));

  ApplyOptions opts = Fast();
  opts.cleanup.annotations = {"kubectl.kubernetes.io/last-applied-configuration"};
  opts.cleanup.labels = {"old"};
  // The live managers are called kubectl-client-side-apply and kubectl-edit, so with false the
  // name "kubectl" has to match them as a prefix.
  opts.cleanup.field_managers = {{"kubectl", false, "Update"},
                                 {"before-first-apply", true, "Update"}};
  opts.cleanup.exclusions = {{"kustomize.belzin/ssa", "merge"}};

  const char* kWanted = R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: legacy, namespace: default, labels: {keep: k}}
data: {a: "1"}
)";
  // The clean-up goes out as a JSON patch and the apply itself under another content type, so this
  // count tells whether a clean-up took place.
  auto JSONPatches = [](long mark) {
    size_t n = 0;
    for (const auto& r : Since(mark)) n += r.content_type == "application/json-patch+json";
    return n;
  };

  // Excluded from the clean-up: same content, nothing patched.
  auto objs = Objects(R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: legacy, namespace: default, labels: {keep: k, old: x}, annotations: {kustomize.belzin/ssa: Merge}}
data: {a: "1", b: "2", c: "3"}
)");
  long mark = Mark();
  auto cs = m->ApplyAll(Context::Background(), objs, opts);
  ASSERT_TRUE(cs.ok()) << cs.error().text();
  EXPECT_EQ(cs->String(), "ConfigMap/default/legacy configured");  // the new annotation
  // The exclusion is written "merge" in the options and "Merge" in the manifest, and still
  // matches.
  EXPECT_EQ(JSONPatches(mark), 0u);
  json after_excluded = Live(objs[0]);
  EXPECT_TRUE(after_excluded["metadata"]["annotations"].contains(
      "kubectl.kubernetes.io/last-applied-configuration"));

  // The live object still carries the exclusion: no clean-up yet, but the
  // annotation this manager applied goes away.
  objs = Objects(kWanted);
  mark = Mark();
  cs = m->ApplyAll(Context::Background(), objs, opts);
  ASSERT_TRUE(cs.ok()) << cs.error().text();
  EXPECT_EQ(cs->String(), "ConfigMap/default/legacy configured");
  EXPECT_EQ(JSONPatches(mark), 0u);
  // The manifest no longer has b and c, yet they stay: the kubectl managers still own them, and
  // server-side apply removes a field only when no owner is left. The exclusion annotation had
  // this manager as its only owner and is gone, which clears the way for the next pass.
  EXPECT_EQ(Live(objs[0])["data"], json({{"a", "1"}, {"b", "2"}, {"c", "3"}}));

  // Owned by this manager now, without b, c and the kubectl traces.
  objs = Objects(kWanted);
  mark = Mark();
  cs = m->ApplyAll(Context::Background(), objs, opts);
  ASSERT_TRUE(cs.ok()) << cs.error().text();
  EXPECT_EQ(cs->String(), "ConfigMap/default/legacy configured");
  json live = Live(objs[0]);
  EXPECT_EQ(live["data"], json({{"a", "1"}}));
  // The label "old" was set by kubectl and is listed in cleanup.labels; "keep" is in the manifest
  // and survives.
  EXPECT_EQ(live["metadata"]["labels"], json({{"keep", "k"}}));
  EXPECT_FALSE(
      live["metadata"].contains("annotations") &&
      live["metadata"]["annotations"].contains("kubectl.kubernetes.io/last-applied-configuration"));
  std::vector<std::string> managers;
  for (const auto& e : live["metadata"]["managedFields"]) {
    managers.push_back(e["manager"].get<std::string>() + "/" + e["operation"].get<std::string>());
  }
  // With the kubectl entries out of managedFields, this manager is the sole owner, which is why
  // dropping b and c takes effect this time.
  EXPECT_EQ(managers, std::vector<std::string>{"velmont/Apply"});
  // One JSON patch, then the real apply.
  std::vector<std::string> kinds;
  // GETs are left out, so the list holds the order of the patches alone.
  for (const auto& r : Since(mark)) {
    if (r.method == "PATCH") kinds.push_back(r.DryRun() ? "dry-run" : r.content_type);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"dry-run", "application/json-patch+json",
                                             "application/apply-patch+yaml"}));

  // And the next pass finds nothing more to clean up.
  cs = m->ApplyAll(Context::Background(), objs, opts);
  ASSERT_TRUE(cs.ok());
  // A clean-up that found work on every pass would report "configured" for ever and write on each
  // reconcile.
  EXPECT_EQ(cs->String(), "ConfigMap/default/legacy unchanged");
}

// Each object stands for one outcome: "a" and the Pod are deleted, "kept" is held by the
// exclusion, "foreign" fails the inclusion, and the Namespace has to go last.
TEST_F(SsaTest, DeleteAllInReverseOrderWithInclusionsAndExclusions) {
  auto m = Manager();
  const std::string yaml = R"(
apiVersion: v1
kind: Namespace
metadata: {name: doomed, labels: {owner: me}}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: a, namespace: doomed, labels: {owner: me}}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: kept, namespace: doomed, labels: {owner: me}, annotations: {kustomize.belzin/prune: DISABLED}}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: foreign, namespace: doomed, labels: {owner: you}}
---
apiVersion: v1
kind: Pod
metadata: {name: p, namespace: doomed, labels: {owner: me}}
spec: {containers: [{name: c, image: busybox}]}
)";
  auto objs = Objects(yaml);
  // Staged, because the Namespace has to exist before the objects in it can be dry-run.
  auto applied = m->ApplyAllStaged(Context::Background(), objs, Fast());
  ASSERT_FALSE(applied.error) << applied.error.text();

  pkg::ssa::DeleteOptions opts;
  opts.inclusions = {{"owner", "me"}};
  opts.exclusions = {{"kustomize.belzin/prune", "disabled"}};
  // "gone" was not part of the apply above and has no owner label either.
  objs = Objects(
      yaml + "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: gone, namespace: doomed}\n");
  long mark = Mark();
  auto result = m->DeleteAll(Context::Background(), objs, opts);
  ASSERT_FALSE(result.error) << result.error.text();
  // Exactly the reverse of the apply order, within a kind as well: kept, gone, foreign, a. The
  // absent object is reported as "deleted" although it lacks the included label, since there is no
  // live object to test the label on.
  EXPECT_EQ(result.change_set.String(),
            "Pod/doomed/p deleted\n"
            "ConfigMap/doomed/kept skipped\n"
            "ConfigMap/doomed/gone deleted\n"
            "ConfigMap/doomed/foreign skipped\n"
            "ConfigMap/doomed/a deleted\n"
            "Namespace/doomed deleted");
  std::vector<std::string> deletes;
  for (const auto& w : RealWrites(Since(mark))) {
    if (w.starts_with("DELETE")) deletes.push_back(w);
  }
  // No request for "gone": an object found to be absent is not deleted again. "kept" and "foreign"
  // get none either; they disappear with their Namespace.
  EXPECT_EQ(deletes, (std::vector<std::string>{"DELETE /api/v1/namespaces/doomed/pods/p",
                                               "DELETE /api/v1/namespaces/doomed/configmaps/a",
                                               "DELETE /api/v1/namespaces/doomed"}));

  // Poll interval, time limit and fail-fast, in this order, here and in the braces of the tests
  // below.
  pkg::ssa::WaitOptions wait{50ms, 10s, false};
  // An empty error converts to false, so this expects the wait to succeed.
  EXPECT_FALSE(m->WaitForSetTermination(Context::Background(), result.change_set, wait));
  EXPECT_TRUE(Live(objs[0]).is_null());
}

// One object has slashes in its name, one in its namespace, and one is of a kind that is not
// served. All three fail before a delete is sent, and a failure must not keep the later objects
// from being tried.
TEST_F(SsaTest, DeleteFailuresAreAllReported) {
  auto m = Manager();
  auto objs = Objects(R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: "../../secrets/x", namespace: default}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: "a", namespace: "bad/ns"}
---
apiVersion: example.com/v1
kind: Gadget
metadata: {name: g, namespace: default}
)");
  long mark = Mark();
  auto result = m->DeleteAll(Context::Background(), objs, {});
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error.text().starts_with("delete failed, errors: ")) << result.error.text();
  // One semicolon for each of the three failures; none of the names contains one.
  EXPECT_EQ(std::count(result.error.text().begin(), result.error.text().end(), ';'), 3);
  for (const char* want :
       {"ConfigMap/default/../../secrets/x query failed: name may not contain \"/\"",
        "Gadget/default/g query failed: no matches for kind \"Gadget\" in version "
        "\"example.com/v1\""}) {
    EXPECT_NE(result.error.text().find(want), std::string::npos) << result.error.text();
  }
  // A failed object still gets an entry, so the change set covers the whole input even when the
  // call returns an error.
  ASSERT_EQ(result.change_set.entries.size(), 3u);
  for (const auto& entry : result.change_set.entries) EXPECT_EQ(entry.action, "unknown");
  EXPECT_TRUE(RealWrites(Since(mark)).empty());
  // Objects of a kind no longer served are gone for the termination wait.
  auto gadget = Objects("apiVersion: example.com/v1\nkind: Gadget\nmetadata: {name: g}\n");
  EXPECT_FALSE(m->WaitForTermination(Context::Background(), gadget, {50ms, 5s, false}));
}

// The deadline ends the termination wait either between two reads or during
// one; then the interrupted read's own error, which names the request, is
// the cause.
void ExpectTerminationTimeout(const platform::core::Error& err, const std::string& object) {
  const std::string text = platform::core::ToString(err);
  EXPECT_TRUE(err.Is(platform::core::ErrorKind::kDeadlineExceeded)) << text;
  EXPECT_TRUE(text.starts_with(object + " termination timeout: ")) << text;
  // Only the two ends of the text are fixed, which leaves room between them for the name of an
  // interrupted read.
  EXPECT_TRUE(text.ends_with("context deadline exceeded")) << text;
}

TEST_F(SsaTest, GuardsThatCannotBeEvaluatedAndObjectsThatStay) {
  auto m = Manager();
  // The finalizer makes the server accept a delete and mark the object without removing it until
  // the finalizer is taken off. That gives the waits below something that stays.
  auto objs = Objects(R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: held, namespace: default, finalizers: [example.com/hold]}
)");
  ASSERT_TRUE(m->ApplyAll(Context::Background(), objs, Fast()).ok());

  // An inclusion that is no valid label key deletes nothing.
  pkg::ssa::DeleteOptions bad;
  // A selector that cannot be parsed must not count as "no condition", which would delete the
  // object.
  bad.inclusions = {{"not a key", "x"}};
  auto result = m->DeleteAll(Context::Background(), objs, bad);
  EXPECT_TRUE(
      platform::core::ToString(result.error)
          .starts_with("delete failed, errors: ConfigMap/default/held label selector failed: "))
      << result.error.text();
  EXPECT_EQ(result.change_set.String(), "ConfigMap/default/held unknown");

  // A finalizer keeps it: the termination wait ends at its time limit.
  result = m->DeleteAll(Context::Background(), objs, {});
  // The delete request itself succeeds; that the object is still there shows only in the wait.
  ASSERT_FALSE(result.error);
  ExpectTerminationTimeout(
      m->WaitForSetTermination(Context::Background(), result.change_set, {50ms, 300ms, false}),
      "ConfigMap/default/held");
  json release = {{"metadata", {{"finalizers", nullptr}}}};
  // The caller's context bounds the termination wait too: its deadline reads
  // as a termination timeout, its cancellation as the context's error.
  std::vector<json> again = {objs[0]};
  // The copy carries the finalizer along, so the second object stays after its deletion just like
  // the first.
  again[0]["metadata"]["name"] = "held-again";
  ASSERT_TRUE(m->ApplyAll(Context::Background(), again, Fast()).ok());
  ASSERT_FALSE(m->DeleteAll(Context::Background(), again, {}).error);
  // Far shorter than the wait's own limit of 20 seconds, so it has to be the context that ends the
  // wait.
  auto deadline = Context::WithTimeout(Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  ExpectTerminationTimeout(m->WaitForTermination(deadline.ctx, again, {50ms, 20s, false}),
                           "ConfigMap/default/held-again");
  auto run = Context::WithCancel(Context::Background());
  // `run` is captured by reference, which holds because the thread is declared after it: the
  // jthread is destroyed first and joins on destruction.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    run.cancel();
  });
  EXPECT_EQ(platform::core::ToString(m->WaitForTermination(run.ctx, again, {50ms, 20s, false})),
            "context canceled");
  // Both waits together stay below the 20 second limit of either one, so neither ran to its own
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // In a merge patch null removes the field, so the server can finish the two pending deletions.
  // It also leaves no stuck objects for the tests that follow.
  for (const char* name : {"held", "held-again"}) {
    ASSERT_TRUE(dc_->client()
                    ->Patch(Context::Background(), {"", "v1", "configmaps"}, "default", name,
                            platform::kube::PatchType::kMerge, release)
                    .ok());
  }
  EXPECT_FALSE(m->WaitForTermination(Context::Background(), objs, {50ms, 5s, false}));
}

// Covers the ways a health wait can end: all objects current, its own limit, a failed object under
// fail-fast, and the caller's cancellation or deadline.
TEST_F(SsaTest, WaitForSetEndsWhenCurrentOrAtTheTimeLimit) {
  auto m = Manager();
  auto objs = Objects(R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: waited, namespace: default}
spec:
  replicas: 2
  selector: {matchLabels: {app: waited}}
  template:
    metadata: {labels: {app: waited}}
    spec: {containers: [{name: c, image: nginx}]}
)");
  auto cs = m->ApplyAll(Context::Background(), objs, Fast());
  ASSERT_TRUE(cs.ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m->WaitForSet(Context::Background(), cs->ToObjMetadataSet(), {50ms, 20s, false}));
  // Well below the limit of 20 seconds, so the wait ended because the Deployment was ready.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Namespace, name, then group and kind; the core group is the empty string.
  pkg::object::ObjMetadataSet missing = {{"default", "missing", {"", "ConfigMap"}}};
  // NotFound counts as still in progress, since the object may yet be created. The wait therefore
  // runs to its limit and names the object with its last status.
  auto err = m->WaitForSet(Context::Background(), missing, {50ms, 500ms, false});
  EXPECT_EQ(platform::core::ToString(err),
            "timeout waiting for: [ConfigMap/default/missing status: 'NotFound']");

  // A failed pod ends the wait at once under fail-fast.
  objs = Objects(R"(
apiVersion: v1
kind: Pod
metadata: {name: crash, namespace: default, annotations: {devcluster/fail: CrashLoopBackOff}}
spec: {containers: [{name: c, image: busybox}]}
)");
  ASSERT_TRUE(m->ApplyAll(Context::Background(), objs, Fast()).ok());
  start = std::chrono::steady_clock::now();
  // The Deployment was ready earlier in this test, so the Pod alone can end the wait. Only the
  // start of the message is compared, as details follow the status.
  err = m->WaitForSet(
      Context::Background(),
      {{"default", "crash", {"", "Pod"}}, {"default", "waited", {"apps", "Deployment"}}},
      {50ms, 20s, true});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(platform::core::ToString(err).starts_with(
      "failed early due to stalled resources: [Pod/default/crash status: 'Failed'"))
      << platform::core::ToString(err);

  // The caller's cancellation ends the wait with the context's error.
  auto run = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    run.cancel();
  });
  // `missing` never becomes current, so the cancellation after 200 ms has to end this wait. The
  // text is the plain context error, without the list of pending objects a timeout gives.
  err = m->WaitForSet(run.ctx, missing, {50ms, 20s, false});
  EXPECT_EQ(platform::core::ToString(err), "context canceled");

  // The caller's deadline ends the wait like its own time limit: the text
  // names the objects still in progress.
  auto deadline = Context::WithTimeout(Context::Background(), 300ms);
  start = std::chrono::steady_clock::now();
  err = m->WaitForSet(deadline.ctx, missing, {50ms, 20s, false});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(platform::core::ToString(err),
            "timeout waiting for: [ConfigMap/default/missing status: 'NotFound']");
}

// The Namespace and the ConfigMap fall into different stages, and the wait between them fails.
TEST_F(SsaTest, StageWaitTimeoutReturnsTheEntriesSoFar) {
  auto m = Manager();
  ApplyOptions opts = Fast();
  opts.wait_timeout = 300ms;
  opts.exclusion_selector = {{"kustomize.belzin/reconcile", "disabled"}};
  // A skipped namespace that does not exist never becomes ready.
  auto objs = Objects(R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: never, namespace: ghost}
---
apiVersion: v1
kind: Namespace
metadata: {name: ghost, labels: {kustomize.belzin/reconcile: disabled}}
)");
  long mark = Mark();
  auto result = m->ApplyAllStaged(Context::Background(), objs, opts);
  // The stage wait covers skipped objects as well: the Namespace was not applied, so it stays
  // NotFound until the 300 ms are over.
  EXPECT_EQ(platform::core::ToString(result.error),
            "timeout waiting for: [Namespace/ghost status: 'NotFound']");
  // The entry of the finished stage is returned beside the error, so a caller still learns what
  // was done. There is none for the ConfigMap, whose stage was not started.
  EXPECT_EQ(result.change_set.String(), "Namespace/ghost skipped");
  for (const auto& r : Since(mark)) EXPECT_EQ(r.path.find("configmaps"), std::string::npos);

  // Nothing to apply: one empty stage, nothing sent.
  std::vector<json> none;
  mark = Mark();
  result = m->ApplyAllStaged(Context::Background(), none, opts);
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(result.change_set.entries.empty());
  EXPECT_TRUE(Since(mark).empty());
}

// Two failures that could both pass for "not found": a namespaced object without a namespace, and
// a kind the server does not know. IsNotFound is expected to hold for the first only, so callers
// can tell them apart.
TEST_F(SsaTest, DryRunErrorsNameTheObject) {
  auto m = Manager();
  auto objs = Objects("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: nowhere}\n");
  auto cs = m->ApplyAll(Context::Background(), objs, Fast());
  ASSERT_FALSE(cs.ok());
  EXPECT_TRUE(cs.error().text().starts_with("ConfigMap/nowhere namespace not specified: "))
      << cs.error().text();
  EXPECT_TRUE(platform::kube::IsNotFound(cs.error()));

  objs = Objects(
      "apiVersion: example.com/v1\nkind: Gadget\nmetadata: {name: g, namespace: default}\n");
  cs = m->ApplyAll(Context::Background(), objs, Fast());
  ASSERT_FALSE(cs.ok());
  // A kind the server does not serve is no NotFound of the object.
  EXPECT_EQ(cs.error().text(),
            "Gadget/default/g dry-run failed: no matches for kind \"Gadget\" in version "
            "\"example.com/v1\"");
  EXPECT_FALSE(platform::kube::IsNotFound(cs.error()));
}

TEST_F(SsaTest, FailedRealApplyNamesTheObject) {
  auto m = Manager();
  auto objs = Objects(
      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: refused, namespace: default}\n"
      "data: {a: \"1\"}\n");
  // The dry-run passes; the real apply that follows is refused.
  devcluster::FaultRule fault;
  // Resource, verb and code limit the fault to patches of ConfigMaps, answered with a 500.
  fault.resource = "configmaps";
  fault.verb = "patch";
  fault.code = 500;
  // Spares the dry-runs, which are patches too. Otherwise the call would stop at the dry-run and
  // the "apply failed" text would not be reached.
  fault.dry_run = "false";
  dc_->cluster().api().faults().Add(fault);
  auto cs = m->ApplyAll(Context::Background(), objs, Fast());
  // Cleared before the first assertion: a failing ASSERT returns at once and would leave the fault
  // switched on for the tests that share the cluster.
  dc_->cluster().api().faults().Clear();
  ASSERT_FALSE(cs.ok());
  EXPECT_TRUE(cs.error().text().starts_with("ConfigMap/default/refused apply failed: "))
      << cs.error().text();
  EXPECT_TRUE(cs.error().Is(platform::core::ErrorKind::kServerError)) << cs.error().text();
  // Applied again without the fault, it goes through.
  cs = m->ApplyAll(Context::Background(), objs, Fast());
  ASSERT_TRUE(cs.ok()) << cs.error().text();
  // "created", not "configured": the refused apply left nothing behind.
  EXPECT_EQ(cs->String(), "ConfigMap/default/refused created");
}

// With every answer delayed by D, requests that end less than D apart were
// in flight at the same time.
size_t MostInFlight(const std::vector<Request>& reqs, double d) {
  // For each request, counts those that end within `d` seconds from its own end, itself included,
  // and keeps the largest count. With d = 0.09 and ends at 10.100, 10.102 and 10.201 the counts
  // are 2, 1 and 1, so the result is 2. No requests give 0.
  size_t most = 0;
  for (const auto& a : reqs) {
    size_t n = 0;
    for (const auto& b : reqs) n += b.end >= a.end && b.end < a.end + d;
    most = std::max(most, n);
  }
  return most;
}

TEST_F(SsaTest, DryRunsRunConcurrencyAtATime) {
  auto objects = [](const std::string& prefix, int n) {
    std::string yaml;
    // Counts down so that the input is in reverse and the order of the dry-runs has to come from
    // the engine's sorting.
    for (int i = n - 1; i >= 0; --i) {
      yaml += fmt::format(
          "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {{name: {}-{}, namespace: default}}\n",
          prefix, i);
    }
    return Objects(yaml);
  };
  auto m = Manager();
  auto warm = objects("warm", 1);  // discovery outside the measurement
  ASSERT_TRUE(m->ApplyAll(Context::Background(), warm, Fast()).ok());
  const auto delay = 100ms;
  dc_->cluster().api().faults().SetDelay(delay);
  struct Case {
    std::string name;
    int concurrency, objects;
    size_t want_in_flight;
  };
  // With more objects than workers the expected value is met only if the engine reaches the limit
  // and also never goes past it; 8 objects with a limit of 4 would show up as more than 4 in
  // flight otherwise.
  std::vector<Case> cases = {{"one at a time", 1, 3, 1}, {"four at once", 4, 8, 4}};
  for (const auto& c : cases) {
    m->SetConcurrency(c.concurrency);
    auto objs = objects("conc" + std::to_string(c.concurrency), c.objects);
    long mark = Mark();
    auto cs = m->ApplyAll(Context::Background(), objs, Fast());
    ASSERT_TRUE(cs.ok()) << c.name;
    std::vector<Request> preparation, dry_runs;
    for (const auto& r : Since(mark)) {
      // Reads of live objects and dry-runs count together, as both belong to the part that runs in
      // parallel. Real applies are left out.
      if (r.method == "GET" || r.DryRun()) preparation.push_back(r);
      if (r.DryRun()) dry_runs.push_back(r);
    }
    // 0.09 lies just under the delay of 0.1 seconds: requests sent one after the other end at
    // least 0.1 apart and cannot share a window, while parallel ones end nearly together.
    EXPECT_EQ(MostInFlight(preparation, 0.09), c.want_in_flight) << c.name;
    if (c.concurrency == 1) {
      // In apply order, although the input was reversed.
      for (size_t i = 0; i < dry_runs.size(); ++i) {
        // Three objects keep the suffixes to one digit, so position and suffix agree whether names
        // sort as text or as numbers.
        EXPECT_TRUE(dry_runs[i].path.ends_with("conc1-" + std::to_string(i))) << dry_runs[i].path;
      }
    }
  }
  // The cluster is shared, so later tests would be slowed down by a delay left in place.
  dc_->cluster().api().faults().SetDelay(0ms);
}

TEST_F(SsaTest, LiveObjectsOfAKindAreReadByOneListPerNamespace) {
  // ConfigMaps <prefix>-<from>..<prefix>-<to - 1> with data a=<value>.
  auto configmaps = [](const std::string& prefix, int from, int to, const std::string& value) {
    std::string yaml;
    for (int i = from; i < to; ++i) {
      yaml += fmt::format(
          "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {{name: {}-{}, namespace: listed}}\n"
          "data: {{a: \"{}\"}}\n",
          prefix, i, value);
    }
    return yaml;
  };
  auto m = Manager();
  m->SetConcurrency(4);
  // Thirty ConfigMaps that are not part of the later apply share the namespace. The list returns
  // them too, and they must not turn up in the change set.
  auto before = Objects("apiVersion: v1\nkind: Namespace\nmetadata: {name: listed}\n" +
                        configmaps("other", 0, 30, "x") + configmaps("mine", 0, 2, "1"));
  ASSERT_FALSE(m->ApplyAllStaged(Context::Background(), before, Fast()).error);

  // mine-0 as it is, mine-1 changed, mine-2..5 new, and a lone Secret.
  auto objects = Objects(configmaps("mine", 0, 1, "1") + configmaps("mine", 1, 6, "2") +
                         "---\napiVersion: v1\nkind: Secret\n"
                         "metadata: {name: lone, namespace: listed}\nstringData: {k: v}\n");
  long mark = Mark();
  auto cs = m->ApplyAll(Context::Background(), objects, Fast());
  ASSERT_TRUE(cs.ok()) << cs.error().text();
  // Live state from the list has to be matched to each object by name: mine-0 is the same, mine-1
  // differs, and mine-2 to mine-5 are not in the list and so count as new.
  EXPECT_EQ(cs->String(),
            "ConfigMap/listed/mine-0 unchanged\n"
            "ConfigMap/listed/mine-1 configured\n"
            "ConfigMap/listed/mine-2 created\n"
            "ConfigMap/listed/mine-3 created\n"
            "ConfigMap/listed/mine-4 created\n"
            "ConfigMap/listed/mine-5 created\n"
            "Secret/listed/lone created");
  // Reads only; had the engine read each object by itself, there would be seven paths here.
  std::vector<std::string> reads;
  for (const auto& r : Since(mark)) {
    if (r.method == "GET") reads.push_back(r.path);
  }
  // Six ConfigMaps: one list of the namespace's ConfigMaps; the lone Secret
  // is read by itself.
  EXPECT_EQ(reads, (std::vector<std::string>{"/api/v1/namespaces/listed/configmaps",
                                             "/api/v1/namespaces/listed/secrets/lone"}));
  EXPECT_EQ(Live(objects[1])["data"]["a"], "2");
}

// What an apply costs in requests: one list per kind and namespace, one
// dry-run per object, and a real apply only for what is new or changed,
// sent after the last dry-run; an invalid object stops every real apply.
TEST_F(SsaTest, RequestsPerObject) {
  // ConfigMaps and Secrets c-0..c-<n - 1> and s-0..s-<n - 1>, ConfigMap c-0
  // with the given value and an extra ConfigMap when `extra` is not empty.
  const int n = 10;
  auto objects = [&](const std::string& value, const std::string& extra) {
    std::string yaml;
    for (int i = 0; i < n; ++i) {
      // Two objects for each i, 20 in all. `value` reaches c-0 alone, so another value changes
      // exactly one object.
      yaml += fmt::format(
          "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {{name: c-{}, namespace: budget}}\n"
          "data: {{a: \"{}\"}}\n---\napiVersion: v1\nkind: Secret\n"
          "metadata: {{name: s-{}, namespace: budget}}\nstringData: {{a: b}}\n",
          i, i == 0 ? value : "1", i);
    }
    if (!extra.empty()) {
      yaml += "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: " + extra +
              ", namespace: budget}\n";
    }
    return Objects(yaml);
  };
  auto m = Manager();
  m->SetConcurrency(4);
  // Applied on its own ahead of the first mark, so that its requests stay out of the counts.
  auto ns = Objects("apiVersion: v1\nkind: Namespace\nmetadata: {name: budget}\n");
  ASSERT_TRUE(m->ApplyAll(Context::Background(), ns, Fast()).ok());

  struct Case {
    std::string name, value, extra;
    bool ok;
    size_t lists, reads, dry_runs, applies;
  };
  const size_t objs = 2 * n;
  // The cases build on each other: "one new" keeps the value "2" so that c-new is the only
  // difference, giving 21 dry-runs but a single apply. The two lists are one for ConfigMaps and
  // one for Secrets, however many objects there are.
  std::vector<Case> cases = {
      {"first apply", "1", "", true, 2, 0, objs, objs},
      {"unchanged", "1", "", true, 2, 0, objs, 0},
      {"one changed", "2", "", true, 2, 0, objs, 1},
      {"one new", "2", "c-new", true, 2, 0, objs + 1, 1},
      {"a change beside an invalid object", "3", "Not_A_Name", false, 2, 0, objs + 2, 0},
  };
  for (const auto& c : cases) {
    auto list = objects(c.value, c.extra);
    long mark = Mark();
    auto cs = m->ApplyAll(Context::Background(), list, Fast());
    ASSERT_EQ(cs.ok(), c.ok) << c.name << ": " << (cs.ok() ? "" : cs.error().text());
    size_t lists = 0, reads = 0, dry_runs = 0, applies = 0;
    long last_dry_run = -1, first_apply = -1;
    auto reqs = Since(mark);
    for (size_t i = 0; i < reqs.size(); ++i) {
      const Request& r = reqs[i];
      // A path that ends in the plural reads a whole collection; a GET of a single object ends in
      // its name.
      bool listing =
          r.method == "GET" && (r.path.ends_with("/configmaps") || r.path.ends_with("/secrets"));
      lists += listing;
      reads += r.method == "GET" && !listing;
      if (r.method == "PATCH" && r.DryRun()) {
        ++dry_runs;
        last_dry_run = static_cast<long>(i);
      } else if (r.method == "PATCH") {
        ++applies;
        // Only the first real apply is kept, to be compared with the last dry-run.
        if (first_apply < 0) first_apply = static_cast<long>(i);
      }
    }
    EXPECT_EQ(lists, c.lists) << c.name;
    EXPECT_EQ(reads, c.reads) << c.name;
    // A failed dry-run cancels those still to come.
    if (c.ok) {
      EXPECT_EQ(dry_runs, c.dry_runs) << c.name;
    } else {
      EXPECT_LE(dry_runs, c.dry_runs) << c.name;
    }
    EXPECT_EQ(applies, c.applies) << c.name;
    // Nothing outside the four groups, such as a DELETE or a POST, may have been sent.
    EXPECT_EQ(reqs.size(), lists + reads + dry_runs + applies) << c.name;
    if (applies > 0) {
      // The log position of the first real apply lies after that of every dry-run, so all objects
      // had been checked before anything was changed.
      EXPECT_GT(first_apply, last_dry_run) << c.name;
    }
  }
  // The invalid object kept the change beside it from being applied.
  EXPECT_EQ(Live(objects("3", "")[0])["data"]["a"], "2");
}

TEST_F(SsaTest, FieldsOfTheWrongTypeFailTheirObjectOnly) {
  // Read like built manifests, then applied: each gives an error, never an abort.
  struct Case {
    std::string name, yaml;
  };
  // The wrong types sit where code tends to expect strings or maps: apiVersion, kind, name,
  // namespace, labels, metadata, and the items of a list.
  const std::vector<Case> cases = {
      {"namespace a list",
       "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a, namespace: [x]}\n"},
      {"numeric apiVersion", "apiVersion: 1\nkind: ConfigMap\nmetadata: {name: b}\n"},
      {"list item of the wrong types",
       "apiVersion: v1\nkind: List\nitems:\n- {apiVersion: 2, kind: [x], metadata: {name: 3, "
       "namespace: {a: b}, labels: [1]}}\n"},
      {"list item with scalar metadata",
       "kind: List\nitems: [{apiVersion: v1, kind: Secret, metadata: 5}]\n"},
      {"list with a scalar item", "apiVersion: v1\nkind: List\nitems: [5]\n"},
  };
  for (const auto& c : cases) {
    // What the reader keeps, and the documents as they are for callers
    // that take objects from elsewhere.
    auto read = pkg::ssa::utils::ReadObjects(c.yaml);
    for (auto objs : {read.objects, Objects(c.yaml)}) {
      // The reader may reject the whole text, as it does for a scalar item. With no objects there
      // is nothing that could fail, so the expectation below would not fit.
      if (objs.empty()) continue;
      auto cs = Manager()->ApplyAll(Context::Background(), objs, Fast());
      EXPECT_FALSE(cs.ok()) << c.name;
    }
  }
  auto scalar = pkg::ssa::utils::ReadObjects("apiVersion: v1\nkind: List\nitems: [5]\n");
  // The reader reports a scalar item as an error of its own instead of passing it on to the
  // engine.
  EXPECT_EQ(scalar.error.text(), "items member is not an object");
}

TEST_F(SsaTest, NamesThatWouldChangeThePathAreRefused) {
  auto m = Manager();
  // Put into a URL as they are, the "?" would start a query that turns a real apply into a
  // dry-run, and "../" would lead into another namespace.
  auto objs = Objects(R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: "x?dryRun=All", namespace: "../kube-system"}
)");
  long mark = Mark();
  auto cs = m->ApplyAll(Context::Background(), objs, Fast());
  ASSERT_FALSE(cs.ok());
  // The namespace is what the error names, although the name is odd as well.
  EXPECT_NE(cs.error().text().find("namespace may not contain \"/\""), std::string::npos)
      << cs.error().text();
  // The refusal has to come before sending, so no request may carry the foreign namespace in its
  // path.
  for (const auto& r : Since(mark)) EXPECT_EQ(r.path.find("kube-system"), std::string::npos);
}

}  // namespace
