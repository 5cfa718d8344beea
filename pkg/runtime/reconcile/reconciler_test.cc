#include "pkg/runtime/reconcile/reconciler.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/conditions/test_object.h"
#include "platform/json/json.h"

namespace pkg::runtime::reconcile {
namespace {

using conditions::testing::TestObject;
using platform::core::ErrorKind;

const GroupVersionKind kTestKind{"test.belzin", "v1", "TestObject"};

// Objects by name, answered like the API server: merge patches with a stale
// resourceVersion conflict, and a deleted object goes once it has no
// finalizers left.
class FakeStore : public patch::Client {
 public:
  std::map<std::string, Json> objects;
  int patches = 0;
  Error fail_patches;

  Result<Json> Get(const Context&, const GroupVersionKind&, const std::string&,
                   const std::string& name) override {
    auto it = objects.find(name);
    if (it == objects.end()) return Error::New("not found", ErrorKind::kNotFound);
    return it->second;
  }
  Result<Json> MergePatch(const Context&, const GroupVersionKind&, const std::string&,
                          const std::string& name, const Json& patch, const std::string&,
                          bool) override {
    ++patches;
    if (fail_patches) return fail_patches;
    auto it = objects.find(name);
    if (it == objects.end()) return Error::New("not found", ErrorKind::kNotFound);
    Json& obj = it->second;
    Json p = patch;
    if (p.contains("metadata") && p["metadata"].contains("resourceVersion")) {
      if (p["metadata"]["resourceVersion"] != obj["metadata"]["resourceVersion"]) {
        return Error::New("the object has been modified", ErrorKind::kConflict);
      }
      p["metadata"].erase("resourceVersion");
    }
    obj = platform::json::ApplyMergePatch(obj, p);
    obj["metadata"]["resourceVersion"] =
        std::to_string(std::stoi(obj["metadata"].value("resourceVersion", "0")) + 1);
    Json result = obj;
    if (obj["metadata"].contains("deletionTimestamp") &&
        obj["metadata"].value("finalizers", Json::array()).empty()) {
      objects.erase(it);
    }
    return result;
  }

  ObjectReader Reader() {
    return [this](const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
                  const std::string& name) { return Get(ctx, gvk, ns, name); };
  }
};

Json Stored(const std::string& name, bool deleting = false) {
  TestObject o;
  o.meta.name = name;
  o.meta.namespace_ = "ns";
  o.meta.resource_version = "1";
  o.meta.finalizers = {"finalizers.quarvel"};
  if (deleting) o.meta.deletion_timestamp = platform::kube::types::NowSeconds();
  return o.ToJson();
}

// Marks the object ready, then ends the way the test asks.
template <typename T>
class Marking : public Reconciler<T> {
 public:
  std::function<Result<ReconcileResult>(T&)> end = [](T&) { return ReconcileResult{}; };
  int passes = 0;
  Result<ReconcileResult> Reconcile(const Context&, T& obj) override {
    ++passes;
    conditions::MarkTrue(&obj, conditions::kReady, "Done", "pass {}", passes);
    return end(obj);
  }
};

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scheme.AddKnownType<TestObject>(kTestKind)); }
  Result<ReconcileResult> Run(Reconciler<TestObject>& r, const std::string& name) {
    auto pass = Pass<TestObject>(kTestKind, store.Reader(), scheme, store, r,
                                 {{patch::WithFieldOwner("test")}, nullptr});
    return pass(Context::Background(), Request{"ns", name});
  }
  Json Condition(const std::string& name) { return store.objects[name]["status"]["conditions"][0]; }
  FakeStore store;
  Scheme scheme;
};

TEST_F(PassTest, WritesTheStatusOnEveryWayOut) {
  struct Case {
    std::string name;
    std::function<Result<ReconcileResult>(TestObject&)> end;
    bool want_ok;
  };
  std::vector<Case> cases = {
      {"success", [](TestObject&) { return ReconcileResult{}; }, true},
      {"requeue",
       [](TestObject&) {
         return ReconcileResult{false, std::chrono::seconds(5)};
       },
       true},
      {"error", [](TestObject&) { return Error::New("failed as asked"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.objects[c.name] = Stored(c.name);
    int before = store.patches;
    Marking<TestObject> r;
    r.end = c.end;
    auto got = Run(r, c.name);
    EXPECT_EQ(got.ok(), c.want_ok);
    EXPECT_EQ(r.passes, 1);
    EXPECT_GT(store.patches, before);
    EXPECT_EQ(Condition(c.name)["message"], "pass 1");
  }
}

TEST_F(PassTest, WritesTheStatusWhenThePassThrows) {
  store.objects["thrown"] = Stored("thrown");
  Marking<TestObject> r;
  r.end = [](TestObject&) -> Result<ReconcileResult> { throw std::runtime_error("boom"); };
  EXPECT_THROW((void)Run(r, "thrown"), std::runtime_error);
  EXPECT_EQ(Condition("thrown")["status"], "True");
}

TEST_F(PassTest, JoinsAWriteFailureToThePassOutcome) {
  store.objects["app"] = Stored("app");
  store.fail_patches = Error::New("server down", ErrorKind::kUnavailable);
  Marking<TestObject> ok;
  auto got = Run(ok, "app");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrorKind::kUnavailable));

  Marking<TestObject> failing;
  failing.end = [](TestObject&) { return Error::New("failed as asked", ErrorKind::kTerminal); };
  got = Run(failing, "app");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrorKind::kTerminal));
  EXPECT_TRUE(got.error().Is(ErrorKind::kUnavailable));
}

TEST_F(PassTest, AbsentObjectsAndReleasedObjectsEndInSuccess) {
  Marking<TestObject> r;
  EXPECT_TRUE(Run(r, "absent").ok());
  EXPECT_EQ(r.passes, 0);

  // The last finalizer of a deleted object goes: the server drops the object
  // with the first write, and the pass still succeeds.
  store.objects["released"] = Stored("released", /*deleting=*/true);
  Marking<TestObject> release;
  release.end = [](TestObject& obj) -> Result<ReconcileResult> {
    obj.GetObjectMeta().RemoveFinalizer("finalizers.quarvel");
    return ReconcileResult{};
  };
  auto got = Run(release, "released");
  EXPECT_TRUE(got.ok()) << platform::core::ToString(got.error());
  EXPECT_EQ(store.objects.count("released"), 0u);
}

TEST_F(PassTest, UnstructuredObjectsTakeTheSamePass) {
  store.objects["plain"] = Stored("plain");
  Marking<Unstructured> r;
  r.end = [](Unstructured& obj) -> Result<ReconcileResult> {
    obj.content()["status"]["observedGeneration"] = 4;
    return ReconcileResult{};
  };
  auto pass = Pass<Unstructured>(kTestKind, store.Reader(), scheme, store, r);
  EXPECT_TRUE(pass(Context::Background(), Request{"ns", "plain"}).ok());
  EXPECT_EQ(Condition("plain")["reason"], "Done");
  EXPECT_EQ(store.objects["plain"]["status"]["observedGeneration"], 4);
}

TEST(Get, DecodesThroughTheScheme) {
  FakeStore store;
  store.objects["app"] = Stored("app");
  Scheme scheme;
  auto ctx = Context::Background();
  // Unknown to the scheme: refused.
  EXPECT_FALSE(Get<TestObject>(ctx, store.Reader(), scheme, kTestKind, "ns", "app").ok());
  ASSERT_FALSE(scheme.AddKnownType<TestObject>(kTestKind));
  auto got = Get<TestObject>(ctx, store.Reader(), scheme, kTestKind, "ns", "app");
  ASSERT_TRUE(got.ok()) << platform::core::ToString(got.error());
  EXPECT_EQ(got->meta.finalizers, std::vector<std::string>{"finalizers.quarvel"});
  auto absent = Get<TestObject>(ctx, store.Reader(), scheme, kTestKind, "ns", "none");
  EXPECT_TRUE(absent.error().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace pkg::runtime::reconcile
