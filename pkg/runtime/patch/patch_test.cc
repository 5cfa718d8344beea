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
  int conflicts_to_inject = 0;
  int rv = 1;
  int conflict_pause_calls = 0;

  Result<Json> Get(const Context&, const GroupVersionKind&, const std::string&,
                   const std::string&) override {
    requests.push_back({"GET", false, nullptr});
    return object;
  }
  Result<Json> MergePatch(const Context&, const GroupVersionKind&, const std::string&,
                          const std::string&, const Json& patch, const std::string&,
                          bool status) override {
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

void NoPause(const Context&) {}

TEST(PatchTest, NothingChangedSendsNothing) {
  FakeClient client;
  TestObject obj = Stored();
  client.object = obj.ToJson();
  Helper helper(obj, client);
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
  // The status holds nothing else, so no second status patch follows.
  ASSERT_EQ(client.requests.size(), 2u);
  EXPECT_EQ(client.requests[0].verb, "GET");
  const Json& cond = client.requests[1].body;
  EXPECT_TRUE(client.requests[1].status);
  EXPECT_EQ(cond["metadata"]["resourceVersion"], "1");
  EXPECT_EQ(cond["status"]["conditions"][0]["type"], "Ready");
  EXPECT_EQ(client.object["status"]["conditions"][0]["reason"], "Succeeded");
}

// A kind whose status holds a field beside its conditions.
struct PhaseObject : TestObject {
  std::string phase;
  Json ToJson() const override {
    Json j = TestObject::ToJson();
    if (!phase.empty()) j["status"]["phase"] = phase;
    return j;
  }
  platform::core::Error FromJson(const Json& j) override {
    if (auto e = TestObject::FromJson(j)) return e;
    phase = j.contains("status") ? j["status"].value("phase", "") : "";
    return {};
  }
  std::unique_ptr<platform::kube::types::Object> DeepCopyObject() const override {
    return std::make_unique<PhaseObject>(*this);
  }
};

// The requests as "GET", "PATCH" or "PATCH status", each patch marked
// "locked" when it carries a resourceVersion.
std::vector<std::string> Verbs(const FakeClient& client) {
  std::vector<std::string> out;
  for (const auto& r : client.requests) {
    std::string v = r.verb + (r.status ? " status" : "");
    if (r.body.is_object() && r.body.contains("metadata") &&
        r.body["metadata"].contains("resourceVersion")) {
      v += " locked";
    }
    out.push_back(v);
  }
  return out;
}

TEST(PatchTest, RequestsByWhatChanged) {
  struct Case {
    std::string name;
    std::function<void(PhaseObject&)> change;
    std::vector<std::string> want;
  };
  auto ready = [](PhaseObject& o) { conditions::MarkTrue(&o, "Ready", "Succeeded", "done"); };
  const std::vector<Case> cases = {
      {"status field only", [](PhaseObject& o) { o.phase = "Scanned"; }, {"PATCH status"}},
      {"conditions and status field: one locked write",
       [&](PhaseObject& o) {
         ready(o);
         o.phase = "Scanned";
       },
       {"GET", "PATCH status locked"}},
      {"with a label: conditions, metadata, then the status field",
       [&](PhaseObject& o) {
         ready(o);
         o.phase = "Scanned";
         o.meta.labels["team"] = "a";
       },
       {"GET", "PATCH status locked", "PATCH", "PATCH status"}},
  };
  for (const auto& c : cases) {
    FakeClient client;
    PhaseObject obj;
    static_cast<TestObject&>(obj) = Stored();
    obj.phase = "Pending";
    client.object = obj.ToJson();
    Helper helper(obj, client);
    c.change(obj);
    ASSERT_FALSE(helper.Patch(Ctx(), obj, {WithStatusObservedGeneration()})) << c.name;
    EXPECT_EQ(Verbs(client), c.want) << c.name;
    // Whatever the requests, the server ends with what the reconcile holds.
    PhaseObject stored;
    ASSERT_FALSE(stored.FromJson(client.object));
    EXPECT_EQ(stored.phase, obj.phase) << c.name;
    EXPECT_EQ(stored.conditions.size(), obj.conditions.size()) << c.name;
    EXPECT_EQ(stored.meta.labels, obj.meta.labels) << c.name;
    EXPECT_EQ(client.object["status"]["observedGeneration"], 1) << c.name;
    // Conditions travel only in locked writes.
    const std::vector<std::string> verbs = Verbs(client);
    for (size_t i = 0; i < verbs.size(); ++i) {
      if (verbs[i].find("locked") != std::string::npos) continue;
      EXPECT_EQ(client.requests[i].body.dump().find("conditions"), std::string::npos) << c.name;
    }
  }
}

TEST(PatchTest, ConditionConflictStillWritesTheRestOfTheStatus) {
  FakeClient client;
  PhaseObject obj;
  static_cast<TestObject&>(obj) = Stored();
  conditions::MarkFalse(&obj, "Ready", "Progressing", "working");
  client.object = obj.ToJson();
  Helper helper(obj, client);
  client.object["status"]["conditions"][0]["message"] = "someone else";
  conditions::MarkTrue(&obj, "Ready", "Succeeded", "done");
  obj.phase = "Scanned";
  Error err = helper.Patch(Ctx(), obj);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("merge/ChangeCondition conflict"), std::string::npos) << err.text();
  EXPECT_EQ(Verbs(client), (std::vector<std::string>{"GET", "PATCH status"}));
  EXPECT_EQ(client.object["status"]["phase"], "Scanned");
  EXPECT_EQ(client.object["status"]["conditions"][0]["message"], "someone else");
}

TEST(PatchTest, ConflictsAreRetriedThenGiveUp) {
  struct Case {
    int conflicts;
    bool want_ok;
    size_t want_gets;
  };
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
    Helper helper(obj, client);
    // Another writer changes the message meanwhile.
    client.object["status"]["conditions"][0]["message"] = "someone else";
    conditions::MarkTrue(&obj, "Ready", "Succeeded", "done");
    std::vector<Option> opts;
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
  client.conflicts_to_inject = 1;
  ASSERT_FALSE(helper.Patch(Ctx(), obj));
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
  client.requests.clear();
  obj.meta.labels["c"] = "3";
  ASSERT_FALSE(patcher.Patch(Ctx(), obj));
  ASSERT_EQ(client.requests.size(), 1u);
  EXPECT_EQ(client.requests[0].body["metadata"]["labels"], Json::parse(R"({"c":"3"})"));
}

TEST(SerialPatcherTest, FailedWriteIsResentNextTime) {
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
  EXPECT_EQ(client.requests.back().body["metadata"]["labels"], Json::parse(R"({"b":"2","c":"3"})"));
}

TEST(SerialPatcherTest, WritesFromTheObjectAsReadAndThenFromEachAnswer) {
  FakeClient client;
  PhaseObject obj;
  static_cast<TestObject&>(obj) = Stored();
  client.object = obj.ToJson();
  SerialPatcher patcher(obj, client);
  conditions::MarkUnknown(&obj, "Ready", "Progressing", "working");
  ASSERT_FALSE(patcher.Patch(Ctx(), obj));
  conditions::MarkTrue(&obj, "Ready", "Succeeded", "done");
  obj.phase = "Scanned";
  ASSERT_FALSE(patcher.Patch(Ctx(), obj));
  EXPECT_EQ(Verbs(client),
            (std::vector<std::string>{"PATCH status locked", "PATCH status locked"}));
  EXPECT_EQ(client.requests[1].body["metadata"]["resourceVersion"], "2");
  EXPECT_EQ(client.object["status"]["conditions"][0]["reason"], "Succeeded");
  EXPECT_EQ(client.object["status"]["phase"], "Scanned");
}

TEST(SerialPatcherTest, StaleReadIsRefusedAndWrittenAgainFromAFreshRead) {
  struct Case {
    std::string name;
    std::string their_message;  // what another writer left on the Ready condition
    bool want_conflict;
  };
  const std::vector<Case> cases = {
      {"another writer changed nothing of ours", "working", false},
      {"another writer changed our condition", "someone else", true},
  };
  for (const auto& c : cases) {
    FakeClient client;
    PhaseObject obj;
    static_cast<TestObject&>(obj) = Stored();
    conditions::MarkFalse(&obj, "Ready", "Progressing", "working");
    client.object = obj.ToJson();
    SerialPatcher patcher(obj, client);
    patcher.conflict_pause = [&](const Context&) { ++client.conflict_pause_calls; };
    // Written after our read: a label and maybe our condition.
    client.object["metadata"]["labels"]["theirs"] = "1";
    client.object["status"]["conditions"][0]["message"] = c.their_message;
    client.object["metadata"]["resourceVersion"] = std::to_string(++client.rv);
    conditions::MarkTrue(&obj, "Ready", "Succeeded", "done");
    obj.phase = "Scanned";
    Error err = patcher.Patch(Ctx(), obj);
    EXPECT_EQ(Verbs(client)[0], "PATCH status locked") << c.name;
    EXPECT_EQ(Verbs(client)[1], "GET") << c.name;
    EXPECT_EQ(client.conflict_pause_calls, 0) << c.name;
    EXPECT_EQ(client.object["metadata"]["labels"]["theirs"], "1") << c.name;
    EXPECT_EQ(client.object["status"]["phase"], "Scanned") << c.name;
    if (c.want_conflict) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.text().find("merge/ChangeCondition conflict"), std::string::npos) << err.text();
      EXPECT_EQ(client.object["status"]["conditions"][0]["message"], "someone else");
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      EXPECT_EQ(client.object["status"]["conditions"][0]["message"], "done") << c.name;
    }
  }
}

}  // namespace
}  // namespace pkg::runtime::patch
