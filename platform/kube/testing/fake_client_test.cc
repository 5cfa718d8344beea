/*
 * Exercises FakeClient through its public calls: error kinds and texts, scope handling, resource
 * versions and generations, the split between object and status writes, finalizers, list filters
 * and apply. Each test builds its own client from the same three kinds, so objects and counters do
 * not carry over, while the calls inside one test depend on their order. The small builders supply
 * objects without a resourceVersion, which makes a write unconditional; a test that wants the
 * version check reuses an object the client returned.
 */
#include "platform/kube/testing/fake_client.h"

#include <gtest/gtest.h>

#include "platform/kube/errors.h"

namespace platform::kube::testing {
namespace {

using core::Context;
using core::ErrorKind;

const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
const GroupVersionKind kDeployment{"apps", "v1", "Deployment"};
const GroupVersionKind kNamespace{"", "v1", "Namespace"};

// Returned as a temporary, so it is built directly in the caller's variable. The client holds a
// mutex and can be neither copied nor moved, so returning a named local would not compile. The
// flag that ends each mapping says whether the kind is namespaced.
FakeClient NewFake() {
  return FakeClient({{{"", "v1", "configmaps"}, kConfigMap, true},
                     {{"apps", "v1", "deployments"}, kDeployment, true},
                     {{"", "v1", "namespaces"}, kNamespace, false}});
}

// Lives in namespace "apps"; a test that needs another one overwrites the field afterwards.
Json ConfigMap(const std::string& name, Json labels = Json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", "apps"}, {"labels", labels}}},
          {"data", {{"k", "v"}}}};
}

// Carries no status, which the status test relies on when it expects none after a plain update.
Json Deployment(const std::string& name, int replicas) {
  return {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", {{"name", name}, {"namespace", "apps"}}},
          {"spec", {{"replicas", replicas}}}};
}

TEST(FakeClientTest, ErrorsCarryTheServerTextsAndKinds) {
  auto ctx = Context::Background();
  FakeClient c = NewFake();
  ASSERT_TRUE(c.Create(ctx, ConfigMap("there")).ok());
  struct Case {
    const char* name;
    core::Error err;
    ErrorKind kind;
    std::string text;
  };
  // Never stored in this client, so the rows for "web" meet a missing object.
  Json missing = Deployment("web", 1);
  // The calls run in row order while the table is built, before the loop starts. They all fail, so
  // no row changes what a later one sees. The texts name a resource with its group, as in
  // "deployments.apps", and without a suffix for the core group, as in "configmaps".
  std::vector<Case> cases = {
      {"get missing", c.Get(ctx, kDeployment, "apps", "web").error(), ErrorKind::kNotFound,
       "deployments.apps \"web\" not found"},
      {"update missing", c.Update(ctx, missing).error(), ErrorKind::kNotFound,
       "deployments.apps \"web\" not found"},
      {"merge patch missing", c.Patch(ctx, missing, PatchType::kMerge, Json::object()).error(),
       ErrorKind::kNotFound, "deployments.apps \"web\" not found"},
      {"status of missing", c.UpdateStatus(ctx, missing).error(), ErrorKind::kNotFound,
       "deployments.apps \"web\" not found"},
      {"delete missing core kind", c.Delete(ctx, ConfigMap("gone")), ErrorKind::kNotFound,
       "configmaps \"gone\" not found"},
      {"subresource of missing", c.CreateSubresource(ctx, ConfigMap("gone"), "x", {}).error(),
       ErrorKind::kNotFound, "configmaps \"gone\" not found"},
      {"subresource", c.CreateSubresource(ctx, ConfigMap("there"), "token", {}).error(),
       ErrorKind::kMethodNotAllowed, "the fake client serves no subresource \"token\""},
      {"create existing", c.Create(ctx, ConfigMap("there")).error(), ErrorKind::kAlreadyExists,
       "configmaps \"there\" already exists"},
      {"empty name", c.Get(ctx, kConfigMap, "apps", "").error(), ErrorKind::kInvalid,
       "name must not be empty"},
      {"name with a slash", c.Get(ctx, kConfigMap, "apps", "a/b").error(), ErrorKind::kInvalid,
       "name may not contain \"/\""},
      {"namespace ..", c.List(ctx, kConfigMap, "..").error(), ErrorKind::kInvalid,
       "namespace may not be \"..\""},
      {"no kind", c.Create(ctx, Json{{"metadata", {{"name", "x"}}}}).error(), ErrorKind::kInvalid,
       "object has no apiVersion or kind"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(tc.err.Is(tc.kind)) << tc.err.text();
    EXPECT_EQ(tc.err.text(), tc.text);
  }
  // A kind nobody serves is no answer about the object.
  auto unserved = c.Get(ctx, {"x.io", "v1", "Thing"}, "apps", "a").error();
  // A caller that takes not found to mean deleted must be able to tell the two apart.
  EXPECT_TRUE(IsNoKindMatch(unserved));
  EXPECT_FALSE(IsNotFound(unserved));
  EXPECT_EQ(unserved.text(), "no matches for kind \"Thing\" in version \"x.io/v1\"");
  // The error owns the Status payload: keep it alive while the pointer is read.
  const core::Error not_found = c.Get(ctx, kConfigMap, "apps", "nope").error();
  const Status* status = StatusOf(not_found);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 404);
  EXPECT_EQ(status->reason, "NotFound");
}

TEST(FakeClientTest, ClusterScopedKindsDropTheNamespace) {
  auto ctx = Context::Background();
  FakeClient c = NewFake();
  Json ns = {{"apiVersion", "v1"},
             {"kind", "Namespace"},
             {"metadata", {{"name", "apps"}, {"namespace", "stray"}}}};
  auto created = c.Create(ctx, ns);
  ASSERT_TRUE(created.ok()) << created.error().text();
  // The stray namespace is dropped on creation, and Get and List disregard the one they are given,
  // so a cluster-scoped object has a single address.
  EXPECT_FALSE((*created)["metadata"].contains("namespace"));
  EXPECT_TRUE(c.Get(ctx, kNamespace, "anything", "apps").ok());
  auto list = c.List(ctx, kNamespace, "other");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)["items"].size(), 1u);
}

TEST(FakeClientTest, VersionsGenerationsAndConflicts) {
  auto ctx = Context::Background();
  FakeClient c = NewFake();
  // The stored version runs "1" after this create, "2" after the label and "3" after the patch,
  // while the generation goes 1, 1, 2.
  auto v1 = c.Create(ctx, Deployment("web", 1));
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ((*v1)["metadata"]["generation"], 1);

  // A label is not a spec change; the generation stays.
  Json labelled = *v1;
  labelled["metadata"]["labels"] = {{"tier", "web"}};
  // labelled still carries the version of v1, which is the stored one, so the update passes the
  // check.
  auto v2 = c.Update(ctx, labelled);
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ((*v2)["metadata"]["generation"], 1);
  EXPECT_NE(ResourceVersionOf(*v2), ResourceVersionOf(*v1));

  // A write that changes nothing keeps the version.
  auto same = c.Update(ctx, *v2);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(ResourceVersionOf(*same), ResourceVersionOf(*v2));

  // The patch names only replicas, so the merged object keeps the live version and cannot
  // conflict.
  auto v3 = c.Patch(ctx, *v2, PatchType::kMerge, {{"spec", {{"replicas", 3}}}});
  ASSERT_TRUE(v3.ok());
  EXPECT_EQ((*v3)["metadata"]["generation"], 2);

  // The version read before the patch is stale now.
  auto stale = c.Update(ctx, *v2);
  // v2 carries "2" while "3" is stored.
  EXPECT_TRUE(IsConflict(stale.error()));
  EXPECT_EQ(stale.error().text(),
            "Operation cannot be fulfilled on deployments.apps \"web\": the object has been "
            "modified; please apply your changes to the latest version and try again");

  // A failing JSON patch changes nothing.
  auto bad = c.Patch(ctx, *v3, PatchType::kJson,
                     Json::parse(R"([{"op":"test","path":"/spec/replicas","value":9}])"));
  // The test operation expects 9 where 3 is stored, so PatchLocked returns before it reaches
  // StoreLocked.
  EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalid));
  EXPECT_EQ((*c.Get(ctx, kDeployment, "apps", "web"))["spec"]["replicas"], 3);
}

TEST(FakeClientTest, StatusIsWrittenOnlyThroughTheStatusWriter) {
  auto ctx = Context::Background();
  FakeClient c = NewFake();
  ASSERT_TRUE(c.Create(ctx, Deployment("web", 1)).ok());
  // Read back from the client, so it carries the current resourceVersion and the first update is a
  // checked one.
  Json both = *c.Get(ctx, kDeployment, "apps", "web");
  both["spec"]["replicas"] = 5;
  both["status"] = {{"readyReplicas", 5}};

  auto updated = c.Update(ctx, both);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ((*updated)["spec"]["replicas"], 5);
  // StoreLocked took the new replicas but restored the live status, which was absent, so the key
  // is gone.
  EXPECT_FALSE(updated->contains("status"));

  // The new replicas value gives the status write something to ignore. The update above moved the
  // stored version, so the one in both is stale and has to go, or UpdateStatus would return a
  // conflict.
  both["spec"]["replicas"] = 7;
  both["metadata"].erase("resourceVersion");
  auto status = c.UpdateStatus(ctx, both);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["spec"]["replicas"], 5);
  EXPECT_EQ((*status)["status"]["readyReplicas"], 5);
  // Still the 2 that came from changing replicas from 1 to 5; the status write leaves the
  // generation alone.
  EXPECT_EQ((*status)["metadata"]["generation"], 2);

  // The patch also names spec, but only the status of the merged result is stored: readyReplicas
  // becomes 6 and replicas stays 5, not 1.
  auto patched = c.PatchStatus(ctx, both, PatchType::kMerge,
                               {{"status", {{"readyReplicas", 6}}}, {"spec", {{"replicas", 1}}}});
  ASSERT_TRUE(patched.ok());
  EXPECT_EQ((*patched)["status"]["readyReplicas"], 6);
  EXPECT_EQ((*patched)["spec"]["replicas"], 5);
}

TEST(FakeClientTest, FinalizersHoldADeletedObject) {
  auto ctx = Context::Background();
  FakeClient c = NewFake();
  Json cm = ConfigMap("held");
  // The braces make a one-element array. HasFinalizers accepts no other JSON type, and without it
  // the delete would remove the object at once.
  cm["metadata"]["finalizers"] = {"example.io/cleanup"};
  ASSERT_TRUE(c.Create(ctx, cm).ok());
  ASSERT_TRUE(c.Delete(ctx, cm).ok());
  auto held = c.Get(ctx, kConfigMap, "apps", "held");
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE((*held)["metadata"].contains("deletionTimestamp"));

  // Copied from the read after the delete, so its version "2" matches the stored one. An empty
  // array on an object that has a deletionTimestamp makes StoreLocked erase it.
  Json released = *held;
  released["metadata"]["finalizers"] = Json::array();
  ASSERT_TRUE(c.Update(ctx, released).ok());
  EXPECT_TRUE(IsNotFound(c.Get(ctx, kConfigMap, "apps", "held").error()));
}

TEST(FakeClientTest, ListsByNamespaceAndLabels) {
  auto ctx = Context::Background();
  FakeClient c = NewFake();
  ASSERT_TRUE(c.Create(ctx, ConfigMap("a", {{"tier", "web"}})).ok());
  ASSERT_TRUE(c.Create(ctx, ConfigMap("b", {{"tier", "db"}})).ok());
  Json elsewhere = ConfigMap("c", {{"tier", "web"}});
  // The same label in another namespace, and below it an object of another resource, show up as
  // extra items if either filter is skipped.
  elsewhere["metadata"]["namespace"] = "other";
  ASSERT_TRUE(c.Create(ctx, elsewhere).ok());
  ASSERT_TRUE(c.Create(ctx, Deployment("d", 1)).ok());

  struct Case {
    const char* name;
    std::string ns, selector;
    std::vector<std::string> want;
  };
  // The expected names follow the order of the store, by namespace and then name: apps/a, apps/b,
  // other/c.
  for (const Case& tc : std::vector<Case>{
           {"namespace", "apps", "", {"a", "b"}},
           {"all namespaces", "", "", {"a", "b", "c"}},
           {"selector", "", "tier=web", {"a", "c"}},
           {"namespace and selector", "apps", "tier!=web", {"b"}},
       }) {
    SCOPED_TRACE(tc.name);
    ListOptions opts;
    opts.label_selector = tc.selector;
    auto list = c.List(ctx, kConfigMap, tc.ns, opts);
    ASSERT_TRUE(list.ok()) << list.error().text();
    std::vector<std::string> got;
    for (const Json& item : (*list)["items"]) got.push_back(NameOf(item));
    EXPECT_EQ(got, tc.want);
  }
}

TEST(FakeClientTest, ApplyCreatesThenMerges) {
  auto ctx = Context::Background();
  FakeClient c = NewFake();
  ApplyOptions opts;
  opts.field_manager = "tester";
  opts.dry_run = true;
  // The object does not exist yet, so this takes the create path, and the dry run succeeds without
  // storing it.
  ASSERT_TRUE(c.Apply(ctx, ConfigMap("applied"), opts).ok());
  EXPECT_TRUE(IsNotFound(c.Get(ctx, kConfigMap, "apps", "applied").error()));
  opts.dry_run = false;
  ASSERT_TRUE(c.Apply(ctx, ConfigMap("applied"), opts).ok());
  Json more = ConfigMap("applied");
  more["data"] = {{"extra", "1"}};
  // The second configuration omits "k", yet the key stays: apply merges here and keeps no record
  // of what the manager set before.
  auto merged = c.Apply(ctx, more, opts);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ((*merged)["data"], (Json{{"k", "v"}, {"extra", "1"}}));
}

}  // namespace
}  // namespace platform::kube::testing
