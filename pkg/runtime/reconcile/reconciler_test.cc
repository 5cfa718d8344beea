/*
 * Drives the function built by Pass against a fake client and checks what ends up in the stored
 * object. A typical test seeds JSON made by Stored, lets a Marking reconciler set the Ready
 * condition and end in a chosen way, then reads the object back. The pass reads from the fake and
 * writes through FailingWrites, which wraps the same fake, so patches can be counted or refused
 * while reads go on working. The last test leaves passes aside and checks Get with a known and an
 * unknown kind.
 */
#include "pkg/runtime/reconcile/reconciler.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/conditions/test_object.h"
#include "platform/kube/testing/fake_client.h"

namespace pkg::runtime::reconcile {
namespace {

using conditions::testing::TestObject;
using platform::core::ErrorKind;

const GroupVersionKind kTestKind{"test.belzin", "v1", "TestObject"};

// The fake client, failing its writes while `fail_patches` holds an error.
class FailingWrites : public patch::KubeClient {
 public:
  explicit FailingWrites(platform::kube::Client& client) : patch::KubeClient(client) {}
  Error fail_patches;
  int patches = 0;
  // The attempt is counted before its outcome is decided, so refused writes count too. While an
  // error is set the fake's stored object stays as it was.
  Result<Json> MergePatch(const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
                          const std::string& name, const Json& patch,
                          const std::string& field_manager, bool status) override {
    ++patches;
    if (fail_patches) return fail_patches;
    return patch::KubeClient::MergePatch(ctx, gvk, ns, name, patch, field_manager, status);
  }
};

// Starts with one finalizer because in Kubernetes that is what keeps an object with a deletion
// timestamp in existence; removing it lets the server drop the object.
Json Stored(const std::string& name, bool deleting = false) {
  TestObject o;
  o.meta.name = name;
  o.meta.namespace_ = "ns";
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
  // The condition is set before `end` runs, so it is on the object even when `end` returns an
  // error or throws. The pass number in the message shows which run the stored condition came
  // from.
  Result<ReconcileResult> Reconcile(const Context&, T& obj) override {
    ++passes;
    conditions::MarkTrue(&obj, conditions::kReady, "Done", "pass {}", passes);
    return end(obj);
  }
};

class PassTest : public ::testing::Test {
 protected:
  // The kind has to be registered before a pass or Get can decode a TestObject. AddKnownType
  // returns an error that tests true on failure, hence the ASSERT_FALSE.
  void SetUp() override { ASSERT_FALSE(scheme.AddKnownType<TestObject>(kTestKind)); }
  void Seed(const Json& obj) { ASSERT_FALSE(fake.Seed(obj)); }
  // Builds a new pass on each call, so two runs in one test share only the fixture: the stored
  // objects, the scheme and the writer with its error setting.
  Result<ReconcileResult> Run(Reconciler<TestObject>& r, const std::string& name) {
    auto pass = Pass<TestObject>(kTestKind, fake, scheme, writer, r,
                                 {{patch::WithFieldOwner("test")}, nullptr});
    return pass(Context::Background(), Request{"ns", name});
  }
  // A failed read becomes a null Json, which is how a test sees that an object is gone.
  Json Live(const std::string& name) {
    auto got = fake.Get(Context::Background(), kTestKind, "ns", name);
    return got.ok() ? *got : Json();
  }
  // Looks at the first condition alone, which is enough while Ready is the first one stored.
  Json Condition(const std::string& name) { return Live(name)["status"]["conditions"][0]; }

  platform::kube::testing::FakeClient fake{
      {{{"test.belzin", "v1", "testobjects"}, kTestKind, true}}};
  // Must stay below `fake`: members are built in declaration order, and this one takes a reference
  // to it.
  FailingWrites writer{fake};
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
  // Each case has its own object name, so no condition is left over from the case before. The
  // writer's counter runs on across cases, so its value is taken before each run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(Stored(c.name));
    int before = writer.patches;
    Marking<TestObject> r;
    r.end = c.end;
    auto got = Run(r, c.name);
    EXPECT_EQ(got.ok(), c.want_ok);
    EXPECT_EQ(r.passes, 1);
    // Asks for a rise, not an exact number, which leaves open how many patches one pass sends.
    EXPECT_GT(writer.patches, before);
    EXPECT_EQ(Condition(c.name)["message"], "pass 1");
  }
}

TEST_F(PassTest, WritesTheStatusWhenThePassThrows) {
  Seed(Stored("thrown"));
  Marking<TestObject> r;
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit the type of `end`.
  r.end = [](TestObject&) -> Result<ReconcileResult> { throw std::runtime_error("boom"); };
  // Both halves matter: the exception has to reach the caller, and the status must already be
  // stored when it does.
  EXPECT_THROW((void)Run(r, "thrown"), std::runtime_error);
  EXPECT_EQ(Condition("thrown")["status"], "True");
}

TEST_F(PassTest, JoinsAWriteFailureToThePassOutcome) {
  Seed(Stored("app"));
  // Stays set for both runs below. In the first the reconciler succeeds, so the error can only
  // come from the write; in the second both fail, and the joined error must answer to both kinds.
  writer.fail_patches = Error::New("server down", ErrorKind::kUnavailable);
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
  // A missing object is a success that never calls the reconciler, so the pass count stays at 0.
  EXPECT_TRUE(Run(r, "absent").ok());
  EXPECT_EQ(r.passes, 0);

  // The last finalizer of a deleted object goes: the server drops the object
  // with the first write, and the pass still succeeds.
  Seed(Stored("released", /*deleting=*/true));
  Marking<TestObject> release;
  release.end = [](TestObject& obj) -> Result<ReconcileResult> {
    obj.GetObjectMeta().RemoveFinalizer("finalizers.quarvel");
    return ReconcileResult{};
  };
  auto got = Run(release, "released");
  EXPECT_TRUE(got.ok()) << platform::core::ToString(got.error());
  EXPECT_TRUE(Live("released").is_null());
}

TEST_F(PassTest, UnstructuredObjectsTakeTheSamePass) {
  Seed(Stored("plain"));
  Marking<Unstructured> r;
  r.end = [](Unstructured& obj) -> Result<ReconcileResult> {
    // MarkTrue has already made `status` an object by now, so this adds a second key beside the
    // conditions, and both must reach the store.
    obj.content()["status"]["observedGeneration"] = 4;
    return ReconcileResult{};
  };
  // Built by hand because Run takes a reconciler of TestObject. No patch options are given here,
  // so the pass must work without them.
  auto pass = Pass<Unstructured>(kTestKind, fake, scheme, writer, r);
  EXPECT_TRUE(pass(Context::Background(), Request{"ns", "plain"}).ok());
  EXPECT_EQ(Condition("plain")["reason"], "Done");
  EXPECT_EQ(Live("plain")["status"]["observedGeneration"], 4);
}

TEST_F(PassTest, GetDecodesThroughTheScheme) {
  Seed(Stored("app"));
  auto ctx = Context::Background();
  // Get is not told a kind, only the C++ type; the scheme supplies the kind, which is why the
  // empty Scheme below makes the same call fail.
  auto got = Get<TestObject>(ctx, fake, scheme, "ns", "app");
  ASSERT_TRUE(got.ok()) << platform::core::ToString(got.error());
  EXPECT_EQ(got->meta.finalizers, std::vector<std::string>{"finalizers.quarvel"});
  EXPECT_TRUE(Get<TestObject>(ctx, fake, scheme, "ns", "none").error().Is(ErrorKind::kNotFound));
  // A kind the scheme does not know is refused.
  EXPECT_FALSE(Get<TestObject>(ctx, fake, Scheme(), "ns", "app").ok());
}

}  // namespace
}  // namespace pkg::runtime::reconcile
