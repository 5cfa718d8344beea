/*
 * Exercises server-side apply, update tracking and the defaulting, strategic patch and round-trip
 * helpers beside them. Multi-step scenarios go through Store, which plays the server for one
 * object: a request takes the stored object as live, gets the next tick of a counter clock, and a
 * successful result is written back. Ownership therefore builds up from call to call, and the
 * order of calls is part of what is tested. Assertions compare the stored JSON, one manager's
 * field set, or the exact error text. Table cases that must not affect each other copy the Store,
 * build a fresh one or call the library directly.
 */
#include "platform/kube/merge/apply.h"

#include <gtest/gtest.h>

#include "platform/kube/merge/defaults.h"
#include "platform/kube/merge/roundtrip.h"
#include "platform/kube/merge/strategic.h"

namespace platform::kube::merge {
namespace {

// The lookup result is dereferenced unchecked, so pass only kinds that exist as builtins at
// version v1; the core group is written as "".
const schema::Type* Kind(const char* group, const char* kind) {
  return schema::FindBuiltinKind({group, "v1", kind})->type;
}

// A tiny store: one object and the requests that change it.
struct Store {
  Store(const schema::Type* t, std::string v) : type(t), api_version(std::move(v)) {}
  const schema::Type* type;
  std::string api_version;
  // Empty until the first successful request, which makes that request a create because live is
  // then passed as nullptr. Tests may also assign it directly to start from an object that has no
  // ownership history.
  std::optional<Json> obj;
  int clock = 0;

  // The counter is advanced before formatting, so the first request gets second 01. Successive
  // requests get different times, which lets tests tell a kept time from a newly written one. The
  // counter fills only the seconds field, so a store is meant for fewer than sixty requests.
  std::string Now() { return fmt::format("2025-01-15T09:30:{:02d}Z", ++clock); }

  // Runs one apply request against the stored object. The tick is used up even when the request
  // fails, so later timestamps count attempts and not successes.
  platform::core::Result<ApplyResult> Apply(const std::string& manager, const std::string& yaml,
                                            bool force = false, std::string subresource = "",
                                            bool status_sub = false) {
    ApplyOptions o;
    o.manager = manager;
    o.force = force;
    o.subresource = subresource;
    o.api_version = api_version;
    o.now = Now();
    o.status_subresource = status_sub;
    auto r = ServerSideApply(type, obj ? &*obj : nullptr, Json::parse(yaml), o);
    // A rejected apply must leave the stored object as it was, so that a test can provoke a
    // conflict and then carry on from the same state.
    if (r.ok()) obj = r->object;
    return r;
  }
  // Stores the tracked result unconditionally, since TrackUpdate has no error to return. The
  // caller passes the full new object, normally an edited copy of the stored one, because
  // ownership is worked out from the difference between the two.
  void Update(const std::string& manager, const Json& updated, std::string subresource = "") {
    UpdateOptions o;
    o.manager = manager;
    o.subresource = subresource;
    o.api_version = api_version;
    o.now = Now();
    obj = TrackUpdate(type, obj ? &*obj : nullptr, updated, o);
  }
  // Returns the fieldsV1 of the first entry matching manager and operation, or JSON null if there
  // is none, which is how tests assert that an entry has vanished. Subresource and version are not
  // compared. The object must exist and carry managedFields, because indexing const JSON does not
  // create a missing key.
  Json Managed(const std::string& manager, const std::string& op = "Apply") const {
    for (const Json& e : (*obj)["metadata"]["managedFields"]) {
      if (e["manager"] == manager && e["operation"] == op) return e["fieldsV1"];
    }
    return nullptr;
  }
  // Counts entries for all managers and operations. The key is tested first because it may be
  // absent, and const indexing requires it to be present.
  size_t Entries() const {
    const Json& md = (*obj)["metadata"];
    return md.contains("managedFields") ? md["managedFields"].size() : 0;
  }
};

// Deliberately left open: metadata is closed but the outer object is not, so that CM can append
// more top-level fields before adding the last brace.
constexpr char kCM[] =
    R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cfg","namespace":"default"})";

// The time is a plain marker, which is enough because the callers look at errors and never at the
// recorded time.
ApplyOptions Opts(const char* manager, const char* version) {
  ApplyOptions o;
  o.manager = manager;
  o.api_version = version;
  o.now = "T";
  return o;
}

UpdateOptions UOpts(const char* manager, const char* version) {
  UpdateOptions o;
  o.manager = manager;
  o.api_version = version;
  o.now = "T9";
  return o;
}

// Completes the kCM prefix. The argument must be empty or start with a comma: passing
// ,"data":{"k":"v"} gives a ConfigMap with that data map after its metadata.
std::string CM(const std::string& rest) { return std::string(kCM) + rest + "}"; }

TEST(ServerSideApply, CreatesAndRecordsApplySet) {
  Store s{Kind("apps", "Deployment"), "apps/v1"};
  auto r = s.Apply("deployer", R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"web","namespace":"default","labels":{"app":"web"}},
    "spec":{"replicas":2,"selector":{"matchLabels":{"app":"web"}},
      "template":{"metadata":{"labels":{"app":"web"}},
        "spec":{"containers":[{"name":"web","image":"nginx:1.27","ports":[{"containerPort":80}]}]}}}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->created);
  EXPECT_TRUE(r->changed);
  const Json& mf = r->object["metadata"]["managedFields"];
  ASSERT_EQ(mf.size(), 1u);
  EXPECT_EQ(mf[0]["manager"], "deployer");
  EXPECT_EQ(mf[0]["operation"], "Apply");
  EXPECT_EQ(mf[0]["apiVersion"], "apps/v1");
  EXPECT_EQ(mf[0]["time"], "2025-01-15T09:30:01Z");
  EXPECT_EQ(mf[0]["fieldsType"], "FieldsV1");
  EXPECT_FALSE(mf[0].contains("subresource"));
  // Identity fields (apiVersion, kind, name, namespace) are not owned. The selector is atomic, so
  // it is one leaf without children. The port's key contains protocol TCP although the
  // configuration omits it: the schema default completes the key, but f:protocol is not recorded
  // because the applier did not send it. The "." member stands for the list item itself.
  EXPECT_EQ(mf[0]["fieldsV1"], Json::parse(R"(
    {"f:metadata":{"f:labels":{"f:app":{}}},
     "f:spec":{"f:replicas":{},"f:selector":{},
       "f:template":{"f:metadata":{"f:labels":{"f:app":{}}},
         "f:spec":{"f:containers":{"k:{\"name\":\"web\"}":{".":{},"f:image":{},"f:name":{},
           "f:ports":{"k:{\"containerPort\":80,\"protocol\":\"TCP\"}":{".":{},"f:containerPort":{}}}}}}}}})"));
}

TEST(ServerSideApply, NoOpReapplyKeepsEverything) {
  Store s{Kind("", "ConfigMap"), "v1"};
  ASSERT_TRUE(s.Apply("a", CM(R"(,"data":{"k":"v"})")).ok());
  // Taken after the first apply, so it includes managedFields and their time. The second apply
  // runs one tick later (02 instead of 01), so equality below also proves that the old time was
  // kept.
  Json before = *s.obj;
  auto r = s.Apply("a", CM(R"(,"data":{"k":"v"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(r->object, before);
}

TEST(ServerSideApply, ConflictsAndForce) {
  Store s{Kind("", "ConfigMap"), "v1"};
  ASSERT_TRUE(s.Apply("kubectl", CM(R"(,"data":{"key":"a","other":"x"})")).ok());

  struct Case {
    std::string name;
    std::string manager;
    std::string config;
    std::string want;  // error text; empty = success
  };
  // The text depends on the count: a single conflict is written inline, while several are listed
  // one path per line under their manager. In the last case the value equals the live one, so
  // nothing would change for kubectl and ownership is simply shared.
  std::vector<Case> cases = {
      {"one conflict", "ci", CM(R"(,"data":{"key":"b"})"),
       "Apply failed with 1 conflict: conflict with \"kubectl\": .data.key"},
      {"two conflicts", "ci", CM(R"(,"data":{"key":"b","other":"y"})"),
       "Apply failed with 2 conflicts: conflicts with \"kubectl\":\n- .data.key\n- .data.other"},
      {"same value is shared, not a conflict", "ci", CM(R"(,"data":{"key":"a"})"), ""},
  };
  for (const Case& c : cases) {
    // Each case needs the state in which only kubectl owns the data. Without the copy, the
    // successful case would leave "ci" as a co-owner for whatever follows.
    Store copy = s;
    auto r = copy.Apply(c.manager, c.config);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_TRUE(r.error().Is(platform::core::ErrorKind::kConflict)) << c.name;
    const auto* d = r.error().Find<Status>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->code, 409);
    ASSERT_FALSE(d->Causes().empty());
    // Both failing cases touch .data.key and it sorts first, so the same first cause fits them
    // both.
    EXPECT_EQ(d->Causes()[0],
              (StatusCause{"FieldManagerConflict", "conflict with \"kubectl\"", ".data.key"}));
  }

  // Shared ownership: both own .data.key; the second apply did not change
  // the object, so its entry has no time.
  ASSERT_TRUE(s.Apply("ci", CM(R"(,"data":{"key":"a"})")).ok());
  EXPECT_EQ(s.Managed("ci"), Json::parse(R"({"f:data":{"f:key":{}}})"));
  EXPECT_EQ(s.Managed("kubectl"), Json::parse(R"({"f:data":{"f:key":{},"f:other":{}}})"));
  for (const Json& e : (*s.obj)["metadata"]["managedFields"]) {
    if (e["manager"] == "ci") {
      EXPECT_FALSE(e.contains("time"));
    }
  }

  // Force takes the field.
  auto r = s.Apply("ci", CM(R"(,"data":{"key":"b"})"), /*force=*/true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*s.obj)["data"]["key"], "b");
  // Because the value really changed from "a" to "b", kubectl loses the field instead of sharing
  // it. It keeps "other", which the forced configuration did not mention.
  EXPECT_EQ(s.Managed("kubectl"), Json::parse(R"({"f:data":{"f:other":{}}})"));
  EXPECT_EQ(s.Managed("ci"), Json::parse(R"({"f:data":{"f:key":{}}})"));
}

TEST(ServerSideApply, UpdateManagersConflictWithVersion) {
  Store s{Kind("apps", "Deployment"), "apps/v1"};
  // Doubled braces are fmt escapes for literal ones; only the replica count and the image are
  // substituted.
  auto cfg = [&](int n, const char* image) {
    return fmt::format(
        R"({{"apiVersion":"apps/v1","kind":"Deployment","metadata":{{"name":"web"}},
     "spec":{{"replicas":{},"template":{{"spec":{{"containers":[{{"name":"web","image":"{}"}}]}}}}}}}})",
        n, image);
  };
  ASSERT_TRUE(s.Apply("deployer", cfg(2, "nginx:1")).ok());
  Json scaled = *s.obj;
  scaled["spec"]["replicas"] = 3;
  s.Update("scaler", scaled);
  // The request carried the whole object, yet only the field that differs from live (replicas 2 to
  // 3) is credited to the scaler.
  EXPECT_EQ(s.Managed("scaler", "Update"), Json::parse(R"({"f:spec":{"f:replicas":{}}})"));
  Json edited = *s.obj;
  edited["spec"]["template"]["spec"]["containers"][0]["image"] = "nginx:2";
  s.Update("kubectl-edit", edited);

  auto r = s.Apply("deployer", cfg(2, "nginx:1"));
  ASSERT_FALSE(r.ok());
  // Conflicts are grouped by manager in name order, not in order of writing: the scaler wrote
  // first but is listed second. Update managers are named with their version, which the messages
  // about Apply managers in ConflictsAndForce do not have. The container is addressed by its list
  // key and not by its index.
  EXPECT_EQ(r.error().text(),
            "Apply failed with 2 conflicts: conflicts with \"kubectl-edit\" using apps/v1:\n"
            "- .spec.template.spec.containers[name=\"web\"].image\n"
            "conflicts with \"scaler\" using apps/v1:\n- .spec.replicas");

  // Applying the current values shares ownership instead.
  auto shared = s.Apply("deployer", cfg(3, "nginx:2"));
  ASSERT_TRUE(shared.ok()) << shared.error().text();
  EXPECT_EQ(s.Managed("scaler", "Update"), Json::parse(R"({"f:spec":{"f:replicas":{}}})"));

  // Forcing: scaler's entry empties and disappears.
  ASSERT_TRUE(s.Apply("deployer", cfg(2, "nginx:2"), true).ok());
  // Replicas was the only field the scaler owned. Once the forced change from 3 to 2 takes it
  // away, the entry is dropped and not kept with an empty set.
  EXPECT_TRUE(s.Managed("scaler", "Update").is_null());
  EXPECT_EQ((*s.obj)["spec"]["replicas"], 2);
}

TEST(ServerSideApply, RemovalUnlessOwnedElsewhere) {
  Store s{Kind("apps", "Deployment"), "apps/v1"};
  // Builds the deployer's configuration from a labels object and a ports array, both given as JSON
  // text, so that a later call can leave out single entries.
  auto cfg = [](const std::string& labels, const std::string& ports) {
    return R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","labels":)" +
           labels +
           R"(},"spec":{"replicas":1,"template":{"spec":{"containers":[{"name":"web","image":"x","ports":)" +
           ports + "}]}}}}";
  };
  ASSERT_TRUE(s.Apply("deployer", cfg(R"({"app":"web","tier":"fe","extra":"1"})",
                                      R"([{"containerPort":80},{"containerPort":8080}])"))
                  .ok());
  // Applies tier with the value it already has, so there is no conflict and the label now has two
  // owners. This is what saves it from removal further down.
  ASSERT_TRUE(
      s.Apply(
           "labeler",
           R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","labels":{"tier":"fe"}}})")
          .ok());
  Json scaled = *s.obj;
  scaled["spec"]["minReadySeconds"] = 5;
  s.Update("tuner", scaled);

  // Leaves out tier, extra and port 8080, all of which the deployer applied before. Extra and the
  // port have no other owner and are removed, the port as a whole list item; tier survives through
  // the labeler.
  auto r = s.Apply("deployer", cfg(R"({"app":"web"})", R"([{"containerPort":80}])"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Json& o = *s.obj;
  EXPECT_EQ(o["metadata"]["labels"], Json::parse(R"({"app":"web","tier":"fe"})"));
  const Json& ports = o["spec"]["template"]["spec"]["containers"][0]["ports"];
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0]["containerPort"], 80);
  // Update-owned fields are never removed by an apply that does not mention them.
  EXPECT_EQ(o["spec"]["minReadySeconds"], 5);
  // Even though tier stays in the object, the deployer no longer owns it: its set is replaced by
  // what the latest configuration contains.
  EXPECT_EQ(s.Managed("deployer")["f:metadata"], Json::parse(R"({"f:labels":{"f:app":{}}})"));

  // Dropping the whole labels map removes what nobody else owns.
  r = s.Apply(
      "deployer",
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web"},"spec":{"replicas":1,"template":{"spec":{"containers":[{"name":"web","image":"x","ports":[{"containerPort":80}]}]}}}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Now app goes as well, since only the deployer owned it. The labels map itself remains because
  // the labeler's tier is still in it.
  EXPECT_EQ((*s.obj)["metadata"]["labels"], Json::parse(R"({"tier":"fe"})"));
}

TEST(ServerSideApply, ListTypes) {
  // Each case runs three applies in this order: "main" with live_config, "other" with
  // other_config, then "main" again with config. The final object thus shows both the merge with
  // another owner's data and the removal of what "main" dropped.
  struct Case {
    std::string name;
    const char* group;
    const char* kind;
    std::string live_config;
    std::string other_config;  // applied by "other"
    std::string config;        // re-applied by "main"
    std::string pointer;       // JSON pointer checked
    std::string want;
  };
  // In the set case a/x is dropped, b/y stays for its owner, and the new a/z goes after it. For
  // Service ports the key is port plus protocol, so 53/UDP and 53/TCP are separate items: "main"
  // drops the first, "other" keeps the second. The args list and the selector are atomic, so
  // nothing of their old contents is mixed into the new value, while their neighbours merge as
  // usual.
  std::vector<Case> cases = {
      {"set list merges values", "", "ConfigMap",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","finalizers":["a/x"]}})",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","finalizers":["b/y"]}})",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","finalizers":["a/z"]}})",
       "/metadata/finalizers", R"(["b/y","a/z"])"},
      {"atomic list is replaced", "", "Pod",
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},"spec":{"containers":[{"name":"c","args":["a","b"]}]}})",
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},"spec":{"containers":[{"name":"d","image":"i"}]}})",
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},"spec":{"containers":[{"name":"c","args":["z"]}]}})",
       "/spec/containers", R"([{"name":"c","args":["z"]},{"name":"d","image":"i"}])"},
      {"keyed list with composite keys", "", "Service",
       R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"s"},"spec":{"ports":[{"port":80,"targetPort":8080},{"port":53,"protocol":"UDP"}]}})",
       R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"s"},"spec":{"ports":[{"port":53,"protocol":"TCP"}]}})",
       R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"s"},"spec":{"ports":[{"port":80,"targetPort":9090}]}})",
       "/spec/ports", R"([{"port":80,"targetPort":9090},{"port":53,"protocol":"TCP"}])"},
      {"atomic struct replaced", "apps", "Deployment",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},"spec":{"selector":{"matchLabels":{"a":"1","b":"2"}}}})",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},"spec":{"paused":true}})",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},"spec":{"selector":{"matchLabels":{"c":"3"}}}})",
       "/spec", R"({"paused":true,"selector":{"matchLabels":{"c":"3"}}})"},
  };
  for (const Case& c : cases) {
    // The core group is the empty string, and its apiVersion has no group prefix: "v1", as opposed
    // to "apps/v1".
    Store s{schema::FindBuiltinKind({c.group, "v1", c.kind})->type,
            c.group[0] ? std::string(c.group) + "/v1" : "v1"};
    ASSERT_TRUE(s.Apply("main", c.live_config).ok()) << c.name;
    auto o = s.Apply("other", c.other_config);
    ASSERT_TRUE(o.ok()) << c.name << ": " << o.error().text();
    auto r = s.Apply("main", c.config);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ((*s.obj)[Json::json_pointer(c.pointer)], Json::parse(c.want)) << c.name;
  }
}

TEST(ServerSideApply, TypedErrors) {
  struct Case {
    std::string name;
    std::string config;
    std::string want;
  };
  // Each message starts with the object's namespace, name and kind, followed by the offending
  // path. In the missing key case, name has no schema default to fall back on, unlike the protocol
  // of a port, so the item cannot be identified and is rejected.
  std::vector<Case> cases = {
      {"undeclared field",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"default"},"spec":{"replica":1}})",
       "failed to create typed patch object (default/web; apps/v1, Kind=Deployment): "
       ".spec.replica: "
       "field not declared in schema"},
      {"duplicate keys",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"default"},"spec":{"template":{"spec":{"containers":[{"name":"web"},{"name":"web"}]}}}})",
       "failed to create typed patch object (default/web; apps/v1, Kind=Deployment): "
       ".spec.template.spec.containers: duplicate entries for key [name=\"web\"]"},
      {"wrong type",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"default"},"spec":{"replicas":"3"}})",
       "failed to create typed patch object (default/web; apps/v1, Kind=Deployment): "
       ".spec.replicas: "
       "expected numeric (int or float), got &value.valueUnstructured{Value:\"3\"}"},
      {"missing key",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"default"},"spec":{"template":{"spec":{"containers":[{"image":"x"}]}}}})",
       "failed to create typed patch object (default/web; apps/v1, Kind=Deployment): "
       ".spec.template.spec.containers: associative list with keys has an element that omits key "
       "field \"name\" (and doesn't have default value)"},
  };
  const schema::Type* t = Kind("apps", "Deployment");
  for (const Case& c : cases) {
    // There is no live object, so the error can come only from checking the applied configuration
    // itself.
    auto r = ServerSideApply(t, nullptr, Json::parse(c.config), Opts("m", "apps/v1"));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_TRUE(r.error().Is(platform::core::ErrorKind::kServerError)) << c.name;
  }
  // Even an empty managedFields list is refused: the field has to be absent. This is a bad
  // request, a different error kind from the schema failures above.
  auto r = ServerSideApply(
      t, nullptr,
      Json::parse(
          R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"w","managedFields":[]}})"),
      Opts("m", "apps/v1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "metadata.managedFields must be nil");
  EXPECT_TRUE(r.error().Is(platform::core::ErrorKind::kBadRequest));
}

TEST(ServerSideApply, BeforeFirstApply) {
  Store s{Kind("", "ConfigMap"), "v1"};
  // Assigned directly, without TrackUpdate, so the object has data but no managedFields, like one
  // written before ownership was tracked.
  s.obj = Json::parse(CM(R"(,"data":{"a":"1","b":"2"})"));
  // The fields already present are credited to an Update manager named "before-first-apply", so
  // changing a from "1" to "9" conflicts with it. Because Store ignores failed applies, the forced
  // attempt below starts from the same untracked object.
  auto r = s.Apply("deployer", CM(R"(,"data":{"a":"9"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "Apply failed with 1 conflict: conflict with \"before-first-apply\" using v1: .data.a");
  ASSERT_TRUE(s.Apply("deployer", CM(R"(,"data":{"a":"9"})"), true).ok());
  EXPECT_EQ((*s.obj)["data"], Json::parse(R"({"a":"9","b":"2"})"));
  EXPECT_EQ(s.Managed("deployer"), Json::parse(R"({"f:data":{"f:a":{}}})"));
  EXPECT_EQ(s.Managed("before-first-apply", "Update"),
            Json::parse(R"({"f:data":{".":{},"f:b":{}}})"));
}

TEST(ServerSideApply, StatusSubresource) {
  Store s{Kind("apps", "Deployment"), "apps/v1"};
  const char* main_cfg =
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},"spec":{"replicas":1},"status":{"replicas":7}})";
  auto r = s.Apply("deployer", main_cfg, false, "", true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Status sent to the main resource is neither stored nor owned.
  EXPECT_FALSE(s.obj->contains("status"));
  EXPECT_EQ(s.Managed("deployer"), Json::parse(R"({"f:spec":{"f:replicas":{}}})"));

  // The spec value of 4 differs from the deployer's 1 on purpose. Through the status endpoint it
  // must neither change the object nor raise a conflict, so the apply succeeds without force and
  // spec.replicas stays 1.
  const char* status_cfg =
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},"spec":{"replicas":4},"status":{"replicas":1}})";
  r = s.Apply("controller", status_cfg, false, "status", true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*s.obj)["status"]["replicas"], 1);
  EXPECT_EQ((*s.obj)["spec"]["replicas"], 1);
  const Json& mf = (*s.obj)["metadata"]["managedFields"];
  // Without this flag the test would also pass if the controller had no entry at all, as the
  // checks inside the loop would never run.
  bool found = false;
  for (const Json& e : mf) {
    if (e["manager"] == "controller") {
      found = true;
      EXPECT_EQ(e["subresource"], "status");
      EXPECT_EQ(e["fieldsV1"], Json::parse(R"({"f:status":{"f:replicas":{}}})"));
    }
  }
  EXPECT_TRUE(found);

  // A conflicting status write by another applier names the subresource.
  r = s.Apply(
      "other",
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},"status":{"replicas":2}})",
      false, "status", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().text(),
      "Apply failed with 1 conflict: conflict with \"controller\" with subresource \"status\": "
      ".status.replicas");
}

TEST(TrackUpdate, CreateAndUpdateEntries) {
  Store s{Kind("", "ConfigMap"), "v1"};
  // Splices labels in just before the namespace key. The offset is searched in kCM but is also
  // right for the longer string, because CM output begins with kCM.
  s.Update("kubectl-create", Json::parse(CM(R"(,"data":{"a":"1"})")
                                             .replace(std::string(kCM).find("\"namespace\""), 0,
                                                      R"("labels":{"app":"web"},)")));
  // A create compares against nothing, so newly made maps are recorded as members (".") along with
  // their keys. Apply sets do not do this for maps such as labels or data.
  EXPECT_EQ(
      s.Managed("kubectl-create", "Update"),
      Json::parse(R"({"f:data":{".":{},"f:a":{}},"f:metadata":{"f:labels":{".":{},"f:app":{}}}})"));

  // Another writer changes a; it takes a from the creator.
  Json next = *s.obj;
  next["data"]["a"] = "2";
  next["data"]["b"] = "3";
  s.Update("kubectl-edit", next);
  // An empty f:data means that the creator still owns the map itself: with its last child gone,
  // "." is no longer needed and the node is written as a plain leaf.
  EXPECT_EQ(s.Managed("kubectl-create", "Update"),
            Json::parse(R"({"f:data":{},"f:metadata":{"f:labels":{".":{},"f:app":{}}}})"));
  // The data map already existed, so the editor gets the two keys it changed or added but no "."
  // for the map.
  EXPECT_EQ(s.Managed("kubectl-edit", "Update"), Json::parse(R"({"f:data":{"f:a":{},"f:b":{}}})"));

  // A request that only removes leaves no trace for its caller, and the
  // removed paths leave every entry.
  Json removed = *s.obj;
  removed["data"].erase("b");
  // Holds the time of the editor's entry before the removal. Losing f:b shrinks that entry's set,
  // but since the editor wrote nothing new, its time must not move to that of the remover's
  // request.
  std::string before_time;
  for (const Json& e : (*s.obj)["metadata"]["managedFields"]) {
    if (e["manager"] == "kubectl-edit") before_time = e["time"];
  }
  s.Update("remover", removed);
  EXPECT_TRUE(s.Managed("remover", "Update").is_null());
  EXPECT_EQ(s.Managed("kubectl-edit", "Update"), Json::parse(R"({"f:data":{"f:a":{}}})"));
  for (const Json& e : (*s.obj)["metadata"]["managedFields"]) {
    if (e["manager"] == "kubectl-edit") {
      EXPECT_EQ(e["time"], before_time);
    }
  }
}

TEST(TrackUpdate, RequestSuppliedManagedFields) {
  Store s{Kind("", "ConfigMap"), "v1"};
  ASSERT_TRUE(s.Apply("a", CM(R"(,"data":{"k":"v"})")).ok());

  struct Case {
    std::string name;
    Json managed;  // what the request carries
    size_t want_entries;
    std::string want_manager;
  };
  // A well-formed entry copied from the stored object, so that only the manager's name shows
  // whether the request's list was taken over.
  Json renamed = (*s.obj)["metadata"]["managedFields"];
  renamed[0]["manager"] = "renamed";
  // A null managed value means that the request omits the key, which is different from sending an
  // empty list: the first keeps the stored entries, the second wipes them. An entry that cannot be
  // decoded, here because of its operation, makes the server fall back to the stored list.
  std::vector<Case> cases = {
      {"absent keeps stored", nullptr, 1, "a"},
      {"empty list resets", Json::array(), 0, ""},
      {"list with one empty entry resets", Json::parse("[{}]"), 0, ""},
      {"valid entries replace", renamed, 1, "renamed"},
      {"undecodable is ignored", Json::parse(R"([{"manager":"x","operation":"Bogus"}])"), 1, "a"},
  };
  for (const Case& c : cases) {
    Json req = *s.obj;
    if (c.managed.is_null()) {
      req["metadata"].erase("managedFields");
    } else {
      req["metadata"]["managedFields"] = c.managed;
    }
    // Called directly and not through Store, so each case starts from the same stored object. The
    // request changes no data, so "writer" earns no entry and the count reflects only how the
    // supplied list was handled.
    Json out = TrackUpdate(s.type, &*s.obj, req, UOpts("writer", "v1"));
    size_t n =
        out["metadata"].contains("managedFields") ? out["metadata"]["managedFields"].size() : 0;
    EXPECT_EQ(n, c.want_entries) << c.name;
    if (n > 0) {
      EXPECT_EQ(out["metadata"]["managedFields"][0]["manager"], c.want_manager) << c.name;
    }
  }

  // An untracked object stays untracked by updates, and an apply then
  // records before-first-apply.
  Json untracked = *s.obj;
  untracked["metadata"].erase("managedFields");
  Json changed = untracked;
  changed["data"]["k"] = "w";
  // The data does change here (k from "v" to "w"), so the missing managedFields come from the live
  // object being untracked and not from an empty difference.
  Json out = TrackUpdate(s.type, &untracked, changed, UOpts("writer", "v1"));
  EXPECT_FALSE(out["metadata"].contains("managedFields"));
}

TEST(TrackUpdate, CapsUpdateManagers) {
  Store s{Kind("", "ConfigMap"), "v1"};
  s.Update("creator", Json::parse(CM(R"(,"data":{"k0":"v"})")));
  for (int i = 1; i <= 12; ++i) {
    Json next = *s.obj;
    // Each writer adds a key of its own, so no one takes fields from anyone else. Otherwise
    // entries could empty and disappear, and the cap might not be reached.
    next["data"]["k" + std::to_string(i)] = "v";
    s.Update("writer-" + std::to_string(i), next);
  }
  // Thirteen managers wrote (the creator and twelve writers), but at most ten Update entries are
  // kept. One of the ten is the shared "ancient-changes" entry, which leaves nine for individual
  // managers, so the fields of four have been folded together.
  EXPECT_EQ(s.Entries(), 10u);
  EXPECT_FALSE(s.Managed("ancient-changes", "Update").is_null());
}

}  // namespace
}  // namespace platform::kube::merge

namespace platform::kube::merge {
namespace {

TEST(ServerSideApply, KubectlTakesOverClientSideApply) {
  Store s(Kind("", "ConfigMap"), "v1");
  std::string last =
      R"({"apiVersion":"v1","data":{"a":"1","b":"1"},"kind":"ConfigMap","metadata":{"annotations":{},"name":"cfg","namespace":"default"}})";
  // Recreates what client-side kubectl apply leaves behind: the data plus an annotation with the
  // configuration as last applied, ending in a newline. Both a and b are "1" there.
  Json created = Json::parse(CM(R"(,"data":{"a":"1","b":"1"})"));
  created["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"] =
      last + "\n";
  s.Update("kubectl-client-side-apply", created);

  // Another writer changed b; a still holds the last-applied value.
  Json edited = *s.obj;
  edited["data"]["b"] = "2";
  s.Update("kubectl-edit", edited);

  struct Case {
    std::string name;
    std::string manager;
    std::string config;
    std::string want;  // error text, empty = success
  };
  // Only a still matches the annotation, so "kubectl" may change it without force. For b the live
  // value is "2" while the annotation says "1", so it belongs to the later editor and conflicts.
  // The third case sends the same configuration as the first, which shows that the exception
  // depends on the manager name.
  std::vector<Case> cases = {
      {"fields from last-applied are taken over", "kubectl", CM(R"(,"data":{"a":"9"})"), ""},
      {"fields changed since still conflict", "kubectl", CM(R"(,"data":{"a":"9","b":"3"})"),
       "Apply failed with 1 conflict: conflict with \"kubectl-edit\" using v1: .data.b"},
      {"other managers get no exception", "deployer", CM(R"(,"data":{"a":"9"})"),
       "Apply failed with 1 conflict: conflict with \"kubectl-client-side-apply\" using v1: "
       ".data.a"},
  };
  for (const Case& c : cases) {
    Store copy = s;
    auto r = copy.Apply(c.manager, c.config);
    if (!c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ((*copy.obj)["data"]["a"], "9");
    // The annotation now holds what kubectl applied.
    EXPECT_EQ(
        (*copy.obj)["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"],
        R"({"apiVersion":"v1","data":{"a":"9"},"kind":"ConfigMap","metadata":{"name":"cfg","namespace":"default"}})"
        "\n");
  }
}

}  // namespace
}  // namespace platform::kube::merge

namespace platform::kube::merge {
namespace {

// Request content of the wrong JSON types never throws out of the library.
TEST(Robustness, WrongTypes) {
  const schema::Type* deploy = Kind("apps", "Deployment");
  // Breaks the schema in several places at once: a null manager, a string where strategy should be
  // an object, and a string for replicas.
  Json live = Json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d",
    "managedFields":[{"manager":null,"operation":"Apply","apiVersion":"apps/v1","fieldsType":"FieldsV1","fieldsV1":{}}]},
    "spec":{"strategy":"weird","replicas":"x"}})");
  Json updated = live;
  updated["spec"]["paused"] = 7;
  Json out = TrackUpdate(deploy, &live, updated, UOpts("w", "apps/v1"));
  // Update tracking does not validate, so a number in a boolean field is passed through unchanged.
  EXPECT_EQ(out["spec"]["paused"], 7);

  Json bad_cfg =
      Json::parse(R"({"apiVersion":3,"kind":"Deployment","metadata":{"name":5,"namespace":[]}})");
  auto r = ServerSideApply(deploy, &live, bad_cfg, Opts("m", "apps/v1"));
  // Either outcome is accepted. What matters is that the call returns at all and that a failure
  // has a message.
  EXPECT_TRUE(r.ok() || !r.error().text().empty());

  Json obj =
      Json::parse(R"({"metadata":{"name":1,"uid":2},"spec":{"strategy":"weird","updateStrategy":3,
    "template":{"spec":{"containers":[{"name":"c","image":4,"ports":[{"containerPort":"x"}]}]}}}})");
  for (const char* kind : {"Deployment", "StatefulSet", "DaemonSet", "ReplicaSet"}) {
    // ApplyDefaults changes its argument in place, so each kind needs its own copy of the
    // malformed object. These calls have no assertions: an exception is what would fail the test.
    Json copy = obj;
    ApplyDefaults({"apps", "v1", kind}, copy);
  }
  Json svc = Json::parse(R"({"spec":{"type":5,"clusterIP":7,"ports":[{"port":"80"}]}})");
  ApplyDefaults({"", "v1", "Service"}, svc);
  Json job = Json::parse(R"({"metadata":{"uid":"u","name":9},"spec":{"manualSelector":"yes"}})");
  ApplyDefaults({"batch", "v1", "Job"}, job);
  Json ns = Json::parse(R"({"metadata":{"name":"n"},"spec":"x","status":1})");
  ApplyDefaults({"", "v1", "Namespace"}, ns);

  // The live strategy is a string while the patch supplies an object, and the patch must still go
  // through.
  auto p = StrategicMergePatch(deploy, live,
                               Json::parse(R"({"spec":{"strategy":{"type":"Recreate"}}})"));
  EXPECT_TRUE(p.ok()) << p.error().text();
  // The round trip is the strict one here: it reports the malformed object as an error where
  // tracking and patching accepted it.
  auto rt = RoundTrip(deploy, live);
  EXPECT_FALSE(rt.ok());
}

}  // namespace
}  // namespace platform::kube::merge

namespace platform::kube::merge {
namespace {

TEST(CustomResources, ApplyAndUpdateBySchema) {
  // Covers the list and map kinds a custom resource can declare: a set, a list keyed by two
  // fields, an atomic map, and an object that preserves unknown fields, whose contents have no
  // declared types. The args list names no list type and is therefore atomic.
  auto s = schema::FromOpenAPIV3(Json::parse(R"({"type":"object","properties":{
    "spec":{"type":"object","properties":{
      "replicas":{"type":"integer"},
      "tags":{"type":"array","items":{"type":"string"},"x-kubernetes-list-type":"set"},
      "args":{"type":"array","items":{"type":"string"}},
      "ports":{"type":"array","x-kubernetes-list-type":"map","x-kubernetes-list-map-keys":["name","zone"],
               "items":{"type":"object","properties":{"name":{"type":"string"},"zone":{"type":"string"},"port":{"type":"integer"}}}},
      "selector":{"type":"object","x-kubernetes-map-type":"atomic","additionalProperties":{"type":"string"}},
      "config":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}},
    "status":{"type":"object","properties":{"ready":{"type":"boolean"}}}}})"));
  ASSERT_TRUE(s.ok());
  // The type belongs to the parsed schema held by s, so s has to stay in scope for as long as t is
  // used.
  const schema::Type* t = (*s)->root();
  Store st(t, "example.com/v1");
  auto cfg = [](const std::string& spec) {
    return R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w","namespace":"default"},"spec":)" +
           spec + "}";
  };
  auto r = st.Apply("a", cfg(R"({"replicas":1,"tags":["x"],"args":["1","2"],
      "ports":[{"name":"http","zone":"a","port":80}],"selector":{"k":"v"},"config":{"deep":{"x":1},"list":[1,2]}})"),
                    false, "", true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Keys of deduced (preserve-unknown) objects are map keys: members themselves.
  EXPECT_EQ(
      st.Managed("a"),
      Json::parse(R"({"f:spec":{"f:args":{},"f:config":{"f:deep":{".":{},"f:x":{}},"f:list":{}},
      "f:ports":{"k:{\"name\":\"http\",\"zone\":\"a\"}":{".":{},"f:name":{},"f:port":{},"f:zone":{}}},
      "f:replicas":{},"f:selector":{},"f:tags":{"v:\"x\"":{}}}})"));

  // Update tracking on a custom resource: new nodes are members (".").
  Json edited = *st.obj;
  edited["spec"]["config"]["other"] = Json::parse(R"({"y":2})");
  // Same name as the existing port but another zone. Since both fields form the key, this is a
  // second item and not a duplicate.
  edited["spec"]["ports"].push_back(Json::parse(R"({"name":"http","zone":"b","port":81})"));
  st.Update("editor", edited);
  EXPECT_EQ(st.Managed("editor", "Update"),
            Json::parse(R"({"f:spec":{"f:config":{"f:other":{".":{},"f:y":{}}},
      "f:ports":{"k:{\"name\":\"http\",\"zone\":\"b\"}":{".":{},"f:name":{},"f:port":{},"f:zone":{}}}}})"));

  // The applier changes a deduced leaf the editor does not own and drops a tag.
  r = st.Apply("a",
               cfg(R"({"replicas":1,"args":["1","2"],"ports":[{"name":"http","zone":"a","port":80}],
      "selector":{"k":"v"},"config":{"deep":{"x":2},"list":[1,2]}})"),
               false, "", true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // "x" was the only tag and had no other owner. The list disappears along with it instead of
  // staying behind as an empty array.
  EXPECT_FALSE(st.obj->at("spec").contains("tags"));
  // The applier owns deep.x and may change it to 2 without force, while the editor's "other" stays
  // although the applied config does not mention it.
  EXPECT_EQ(st.obj->at("spec").at("config"),
            Json::parse(R"({"deep":{"x":2},"list":[1,2],"other":{"y":2}})"));
  EXPECT_EQ(st.obj->at("spec").at("ports").size(), 2u);

  // Another applier changing the editor's port conflicts with the Update manager.
  r = st.Apply("b", cfg(R"({"ports":[{"name":"http","zone":"b","port":82}]})"), false, "", true);
  ASSERT_FALSE(r.ok());
  // Name and zone carry the values already stored, so they are shared; only port, 82 against the
  // editor's 81, is in conflict.
  EXPECT_EQ(r.error().text(),
            "Apply failed with 1 conflict: conflict with \"editor\" using example.com/v1: "
            ".spec.ports[name=\"http\",zone=\"b\"].port");

  // Create by POST: for a custom resource even spec itself is a new node.
  Store created(t, "example.com/v1");
  created.Update("creator", Json::parse(cfg(R"({"replicas":3})")));
  EXPECT_EQ(created.Managed("creator", "Update"),
            Json::parse(R"({"f:spec":{".":{},"f:replicas":{}}})"));
}

}  // namespace
}  // namespace platform::kube::merge
