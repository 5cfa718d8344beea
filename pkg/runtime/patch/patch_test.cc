/*
 * Exercises the patch helpers against an in-memory store, checking both the requests sent and the
 * object left behind. Most tests follow one order: put the object's JSON in the fake, build the
 * Helper or SerialPatcher so that it takes its snapshot, change the object, then call Patch.
 * Changes made directly to the fake's object after the snapshot play the part of a concurrent
 * writer. The fake logs requests in order, so a test can count reads and look into patch bodies.
 */
#include "pkg/runtime/patch/patch.h"

#include <gtest/gtest.h>

#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/conditions/test_object.h"
#include "platform/json/json.h"

namespace pkg::runtime::patch {
namespace {

using conditions::testing::TestObject;
using platform::core::ErrorKind;

// An in-memory object store that answers like the API server: merge patches
// with a resourceVersion are refused when it is stale.
class FakeClient : public Client {
 public:
  struct Request {
    std::string verb;  // "GET" or "PATCH"
    bool status = false;
    Json body;
  };
  Json object;
  std::vector<Request> requests;
  // Number of locked writes still to be refused; writes without a resourceVersion pass and do not
  // use it up.
  int conflicts_to_inject = 0;
  // Starts at 1 to agree with the resource version that Stored gives its object.
  int rv = 1;

  Result<Json> Get(const Context&, const GroupVersionKind&, const std::string&,
                   const std::string&) override {
    requests.push_back({"GET", false, nullptr});
    return object;
  }
  Result<Json> MergePatch(const Context&, const GroupVersionKind&, const std::string&,
                          const std::string&, const Json& patch, const std::string&,
                          bool status) override {
    // Logged before any refusal, so rejected writes show up in the counts too.
    requests.push_back({"PATCH", status, patch});
    bool locked = patch.contains("metadata") && patch["metadata"].contains("resourceVersion");
    if (locked && conflicts_to_inject > 0) {
      --conflicts_to_inject;
      ++rv;  // someone else wrote meanwhile
      object["metadata"]["resourceVersion"] = std::to_string(rv);
      return platform::core::Error::New("the object has been modified", ErrorKind::kConflict);
    }
    if (locked && patch["metadata"]["resourceVersion"] != object["metadata"]["resourceVersion"]) {
      return platform::core::Error::New("the object has been modified", ErrorKind::kConflict);
    }
    Json p = patch;
    // The sent version is only a precondition; the store assigns the next one itself.
    if (p.contains("metadata")) p["metadata"].erase("resourceVersion");
    object = platform::json::ApplyMergePatch(object, p);
    object["metadata"]["resourceVersion"] = std::to_string(++rv);
    return object;
  }
};

TestObject Stored() {
  TestObject o;
  o.meta.name = "app";
  o.meta.namespace_ = "ns";
  o.meta.resource_version = "1";
  o.meta.generation = 1;
  return o;
}

Context Ctx() { return Context::Background(); }

// Replaces the default pause of at least 100 ms, so the retry tests run without waiting.
void NoPause(const Context&) {}

TEST(PatchTest, NothingChangedSendsNothing) {
  FakeClient client;
  TestObject obj = Stored();
  client.object = obj.ToJson();
  Helper helper(obj, client);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(helper.Patch(Ctx(), obj));
  EXPECT_TRUE(client.requests.empty());
}

TEST(PatchTest, ConditionsOnlyReadOnceAndLockOnResourceVersion) {
  FakeClient client;
  TestObject obj = Stored();
  client.object = obj.ToJson();
  Helper helper(obj, client);
  conditions::MarkTrue(&obj, "Ready", "Succeeded", "done");
  ASSERT_FALSE(helper.Patch(Ctx(), obj, {WithFieldOwner("velmont")}));
  // The read, the locked condition write, and the status step, which still runs because the
  // overall diff contains a status change.
  ASSERT_EQ(client.requests.size(), 3u);
  EXPECT_EQ(client.requests[0].verb, "GET");
  const Json& cond = client.requests[1].body;
  EXPECT_TRUE(client.requests[1].status);
  EXPECT_EQ(cond["metadata"]["resourceVersion"], "1");
  EXPECT_EQ(cond["status"]["conditions"][0]["type"], "Ready");
  // The status step that follows carries no conditions.
  EXPECT_TRUE(client.requests[2].status);
  EXPECT_FALSE(client.requests[2].body.dump().find("conditions") != std::string::npos)
      << client.requests[2].body.dump();
  EXPECT_EQ(client.object["status"]["conditions"][0]["reason"], "Succeeded");
}

TEST(PatchTest, ConflictsAreRetriedThenGiveUp) {
  struct Case {
    int conflicts;
    bool want_ok;
    size_t want_gets;
  };
  // Three conflicts are followed by a fourth round that succeeds, hence 4 reads; five use up every
  // attempt, hence 5 reads and the timeout error.
  for (const auto& c : std::vector<Case>{{3, true, 4}, {5, false, 5}}) {
    FakeClient client;
    client.conflicts_to_inject = c.conflicts;
    TestObject obj = Stored();
    client.object = obj.ToJson();
    Helper helper(obj, client);
    helper.conflict_pause = NoPause;
    conditions::MarkTrue(&obj, "Ready", "Succeeded", "done");
    Error err = helper.Patch(Ctx(), obj);
    size_t gets = 0;
    // The comparison adds 1 for each GET and 0 for each PATCH.
    for (const auto& r : client.requests) gets += r.verb == "GET";
    EXPECT_EQ(gets, c.want_gets) << c.conflicts;
    if (c.want_ok) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), "timed out waiting for the condition");
    }
  }
}

TEST(PatchTest, ConcurrentConditionChangeConflictsUnlessOwned) {
  for (bool owned : {false, true}) {
    FakeClient client;
    TestObject obj = Stored();
    conditions::MarkFalse(&obj, "Ready", "Progressing", "working");
    client.object = obj.ToJson();
    // The snapshot has to be taken here, with the message still "working", so that the live
    // "someone else" below differs from both the snapshot and the wanted "done".
    Helper helper(obj, client);
    // Another writer changes the message meanwhile.
    client.object["status"]["conditions"][0]["message"] = "someone else";
    conditions::MarkTrue(&obj, "Ready", "Succeeded", "done");
    std::vector<Option> opts;
    // Owning the condition type lets this reconcile's value win over the other writer's; without
    // it Patch reports the conflict as an error.
    if (owned) opts.push_back(WithOwnedConditions({"Ready"}));
    Error err = helper.Patch(Ctx(), obj, opts);
    if (owned) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(client.object["status"]["conditions"][0]["message"], "done");
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find("merge/ChangeCondition conflict"), std::string::npos) << err.text();
    }
  }
}

TEST(PatchTest, MismatchedKindFailsBeforeAnyRequest) {
  struct Other : TestObject {
    GroupVersionKind GetGroupVersionKind() const override { return {"other", "v1", "Other"}; }
  };
  // The store stays empty because the kind check must fail before it is consulted.
  FakeClient client;
  TestObject obj = Stored();
  Helper helper(obj, client);
  Other other;
  Error err = helper.Patch(Ctx(), other);
  EXPECT_EQ(err.text(),
            "unmatched GroupVersionKind, expected \"test.belzin/v1, Kind=TestObject\" got "
            "\"other/v1, Kind=Other\"");
  EXPECT_TRUE(client.requests.empty());
}

TEST(PatchTest, FinalizerChangesAreLockedAndKeepOthers) {
  FakeClient client;
  TestObject obj = Stored();
  obj.meta.finalizers = {"theirs.example/a"};
  client.object = obj.ToJson();
  Helper helper(obj, client);
  helper.conflict_pause = NoPause;
  obj.meta.AddFinalizer("finalizers.quarvel");
  // A concurrent writer adds another finalizer before we write.
  client.object["metadata"]["finalizers"].push_back("theirs.example/b");
  // Refuses the first locked write, so the finalizer list is read and replayed a second time.
  client.conflicts_to_inject = 1;
  ASSERT_FALSE(helper.Patch(Ctx(), obj));
  // The live entries keep their order and the new finalizer lands at the end, exactly once despite
  // the retry.
  EXPECT_EQ(client.object["metadata"]["finalizers"],
            Json::parse(R"(["theirs.example/a","theirs.example/b","finalizers.quarvel"])"));
}

TEST(SerialPatcherTest, SecondWriteSendsOnlyWhatChangedSinceTheFirst) {
  FakeClient client;
  TestObject obj = Stored();
  obj.meta.labels["a"] = "1";
  client.object = obj.ToJson();
  SerialPatcher patcher(obj, client);
  obj.meta.labels["b"] = "2";
  ASSERT_FALSE(patcher.Patch(Ctx(), obj));
  // Forgets the first write, so that the count below covers only the second one.
  client.requests.clear();
  obj.meta.labels["c"] = "3";
  ASSERT_FALSE(patcher.Patch(Ctx(), obj));
  // One request and no read: the finalizers did not change, so no lock is needed.
  ASSERT_EQ(client.requests.size(), 1u);
  EXPECT_EQ(client.requests[0].body["metadata"]["labels"], Json::parse(R"({"c":"3"})"));
}

TEST(SerialPatcherTest, FailedWriteIsResentNextTime) {
  // Fails the first write with an error that is not a conflict, then behaves like the plain fake.
  struct FailingOnce : FakeClient {
    bool fail = true;
    Result<Json> MergePatch(const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
                            const std::string& name, const Json& patch, const std::string& fm,
                            bool status) override {
      if (fail) {
        fail = false;
        requests.push_back({"PATCH", status, patch});
        return platform::core::Error::New("boom", ErrorKind::kServerError);
      }
      return FakeClient::MergePatch(ctx, gvk, ns, name, patch, fm, status);
    }
  } client;
  TestObject obj = Stored();
  client.object = obj.ToJson();
  SerialPatcher patcher(obj, client);
  obj.meta.labels["b"] = "2";
  EXPECT_TRUE(patcher.Patch(Ctx(), obj));
  client.requests.clear();
  obj.meta.labels["c"] = "3";
  ASSERT_FALSE(patcher.Patch(Ctx(), obj));
  // Label b never reached the store and the baseline did not move, so it is sent again along with
  // c.
  EXPECT_EQ(client.requests.back().body["metadata"]["labels"], Json::parse(R"({"b":"2","c":"3"})"));
}

}  // namespace
}  // namespace pkg::runtime::patch
