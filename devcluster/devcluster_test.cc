// The development cluster over loopback HTTP(S), driven by the project's
// HTTP client: verbs, namespaces, paging, watches, finalizers, garbage
// collection, faults, the request log and authentication.
#include "devcluster/devcluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "devcluster/protobuf.h"
#include "devcluster/test_api.h"

namespace devcluster {
namespace {

using platform::core::Context;
using test_client::Api;
using test_client::Reply;

// The data is the single pair k=v, which the tests below patch and compare. A test that posts to
// another namespace passes it here too, so that body and path agree.
Json ConfigMap(const std::string& name, const std::string& ns = "default") {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"data", {{"k", "v"}}}};
}

// One cluster serves the whole suite, so objects, faults and compactions made by one test are
// visible to the next. Tests keep apart by using their own object names or namespaces, and must
// clear what would disturb others. The client is made anew for each test.
class DevClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time from writing to one log.
    log_path_ = ::testing::TempDir() + "devcluster-requests-" + std::to_string(::getpid()) + ".log";
    log_ = std::fopen(log_path_.c_str(), "w");
    DevClusterOptions opts;
    opts.insecure_http = true;
    opts.controllers = true;
    // Short enough for a Job to complete well within the time Eventually polls.
    opts.job_duration = std::chrono::milliseconds(100);
    opts.request_log = log_;
    auto dc = DevCluster::Start(opts);
    // A failed assertion returns from here with dc_ still null; deleting that in the teardown does
    // nothing.
    ASSERT_TRUE(dc.ok()) << dc.error().text();
    dc_ = std::move(*dc).release();
  }
  static void TearDownTestSuite() {
    // The cluster goes before the log is closed, because its server writes request lines to log_
    // for as long as it runs.
    delete dc_;
    dc_ = nullptr;
    if (log_) std::fclose(log_);
    std::remove(log_path_.c_str());
  }
  void SetUp() override { api_ = std::make_unique<Api>(*dc_); }

  // Polls until pred holds (the controllers work asynchronously).
  bool Eventually(const std::function<bool()>& pred) {
    // 100 tries with 50 ms between them give about 5 seconds, plus the time pred itself takes. A
    // condition that already holds returns without sleeping.
    for (int i = 0; i < 100; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static inline DevCluster* dc_ = nullptr;
  static inline std::FILE* log_ = nullptr;
  static inline std::string log_path_;
  std::unique_ptr<Api> api_;
};

// Walks one config map through create, refused requests, patches and deletion. The steps depend on
// each other: the refusals need "crud" to exist, and the patches compare against the values left
// by the step before.
TEST_F(DevClusterTest, CrudFollowsTheServerRules) {
  auto created = api_->Do("POST", "/api/v1/namespaces/default/configmaps", ConfigMap("crud"));
  ASSERT_EQ(created.status, 201) << created.text;
  EXPECT_FALSE(created.body["metadata"]["uid"].get<std::string>().empty());
  EXPECT_FALSE(created.body["metadata"]["resourceVersion"].get<std::string>().empty());
  // A plain POST is recorded as the operation Update; Apply is reserved for server-side apply.
  EXPECT_EQ(created.body["metadata"]["managedFields"][0]["operation"], "Update");

  struct Case {
    std::string name, method, path;
    Json body;
    int status;
    std::string message;
  };
  // A copy of the stored object whose resourceVersion is replaced by "1", which is not the one
  // just returned, so the PUT fails the optimistic concurrency check.
  Json stale = created.body;
  stale["metadata"]["resourceVersion"] = "1";
  // Messages are compared in full, since clients and scripts match on the API server's exact
  // wording. The cases run against the shared "crud" object and none of them may change it.
  std::vector<Case> cases = {
      {"create again", "POST", "/api/v1/namespaces/default/configmaps", ConfigMap("crud"), 409,
       "configmaps \"crud\" already exists"},
      {"missing object", "GET", "/api/v1/namespaces/default/configmaps/none", nullptr, 404,
       "configmaps \"none\" not found"},
      {"missing namespace", "POST", "/api/v1/namespaces/ghost/configmaps", ConfigMap("x", "ghost"),
       404, "namespaces \"ghost\" not found"},
      {"stale update", "PUT", "/api/v1/namespaces/default/configmaps/crud", stale, 409,
       "Operation cannot be fulfilled on configmaps \"crud\": the object has been modified; please "
       "apply "
       "your changes to the latest version and try again"},
      {"rv on create", "POST", "/api/v1/namespaces/default/configmaps",
       [] {
         Json j = ConfigMap("rvset");
         // A resourceVersion names a stored state, which an object about to be created does not
         // have yet.
         j["metadata"]["resourceVersion"] = "5";
         return j;
       }(),
       500, "resourceVersion should not be set on objects to be created"},
      {"apply without manager", "PATCH", "/api/v1/namespaces/default/configmaps/crud",
       ConfigMap("crud"), 422,
       "PatchOptions.meta.k8s.io \"\" is invalid: fieldManager: Required value: is required for "
       "apply patch"},
      {"unserved path", "GET", "/apis/apps/v1/namespaces/default/foos", nullptr, 404,
       "the server could not find the requested resource"},
  };
  for (const auto& c : cases) {
    // The content type is what turns a PATCH into an apply. With it and no fieldManager in the
    // query, the request must be refused before the body matters.
    std::string ct =
        c.name == "apply without manager" ? "application/apply-patch+yaml" : "application/json";
    auto r = api_->Do(c.method, c.path, c.body, ct);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    EXPECT_EQ(r.body.value("message", ""), c.message) << c.name;
    // Errors arrive as a Status object, so a client can decode them like other API answers.
    EXPECT_EQ(r.body.value("kind", ""), "Status") << c.name;
  }

  // Content of the wrong JSON types is refused, not fatal.
  for (const Json& odd :
       {Json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", 5}}}},
        Json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", "x"}},
        Json{{"apiVersion", "v1"},
             {"kind", "ConfigMap"},
             {"metadata", {{"name", "odd"}}},
             {"data", 7}},
        Json::array({1, 2})}) {
    // The four bodies have a numeric name, a string as metadata, a number as data and an array in
    // place of the object. Each must be answered as the client's mistake, in the 4xx range; a 5xx
    // would mean that the wrong type got as far as code that did not expect it.
    auto r = api_->Do("POST", "/api/v1/namespaces/default/configmaps", odd);
    EXPECT_GE(r.status, 400) << odd.dump();
    EXPECT_LT(r.status, 500) << odd.dump() << ": " << r.text;
  }
  auto ping = api_->Do("HEAD", "/livez/ping");
  EXPECT_EQ(ping.status, 200);
  // flowcontrol_headers is on by default, so even a health check carries the header. The TLS test
  // turns it off and expects it to be empty.
  EXPECT_FALSE(ping.raw.Header("X-Kubernetes-PF-FlowSchema-UID").empty());

  auto list = api_->Do("GET", "/api/v1/namespaces/default/configmaps");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["kind"], "ConfigMapList");
  ASSERT_FALSE(list.body["items"].empty());
  EXPECT_FALSE(list.body["items"][0].contains("kind"));  // list items carry no TypeMeta

  auto merged = api_->Do("PATCH", "/api/v1/namespaces/default/configmaps/crud",
                         Json{{"data", {{"k", "w"}}}}, "application/merge-patch+json");
  ASSERT_EQ(merged.status, 200) << merged.text;
  EXPECT_EQ(merged.body["data"]["k"], "w");
  // The value is already "w", so the patch changes nothing and must not produce a new
  // resourceVersion. Otherwise clients that reapply the same state would wake watchers for no
  // reason.
  auto noop = api_->Do("PATCH", "/api/v1/namespaces/default/configmaps/crud",
                       Json{{"data", {{"k", "w"}}}}, "application/merge-patch+json");
  EXPECT_EQ(noop.body["metadata"]["resourceVersion"], merged.body["metadata"]["resourceVersion"]);
  // The test operation compares /data/k, now "w", with "nope". It fails, and with it the whole
  // patch.
  auto jp = api_->Do("PATCH", "/api/v1/namespaces/default/configmaps/crud",
                     Json::array({{{"op", "test"}, {"path", "/data/k"}, {"value", "nope"}}}),
                     "application/json-patch+json");
  EXPECT_EQ(jp.status, 422);
  EXPECT_EQ(jp.body["message"], "the server rejected our request due to an error in our request");

  auto deleted = api_->Do("DELETE", "/api/v1/namespaces/default/configmaps/crud");
  ASSERT_EQ(deleted.status, 200);
  // With no finalizer the object is gone at once and the answer is a Status naming it. A held
  // deletion answers with the object instead, as FinalizersHoldDeletion shows.
  EXPECT_EQ(deleted.body["status"], "Success");
  EXPECT_EQ(deleted.body["details"]["name"], "crud");
  EXPECT_EQ(api_->Do("GET", "/api/v1/namespaces/default/configmaps/crud").status, 404);
}

// Stores a config map sent in protobuf, then reads it and other paths back under different Accept
// headers. It checks that the first acceptable form in the header wins and that JSON is used where
// protobuf cannot carry the answer.
TEST_F(DevClusterTest, AnswersInProtobufWhenAskedFirst) {
  const std::string protobuf = "application/vnd.kubernetes.protobuf";
  Json cm = ConfigMap("pb");
  auto body = EncodeProtobufObject(cm);
  ASSERT_TRUE(body.ok()) << body.error().text();
  auto created = api_->Do("POST", "/api/v1/namespaces/default/configmaps", Json(*body), protobuf,
                          {{"Accept", protobuf + ", application/json"}});
  ASSERT_EQ(created.status, 201) << created.text;

  struct Case {
    std::string name, path, accept;
    bool want_protobuf;
    std::string want_kind;
  };
  // In the last two cases protobuf comes first in the header, yet the answer is JSON: tables and
  // CustomResourceDefinitions have no protobuf form here, so the next entry of the header applies.
  // Errors follow the same negotiation as objects, which is why the missing config map yields a
  // protobuf Status.
  std::vector<Case> cases = {
      {"object", "/api/v1/namespaces/default/configmaps/pb", protobuf + ", */*", true, "ConfigMap"},
      {"list", "/api/v1/namespaces/default/configmaps", protobuf, true, "ConfigMapList"},
      {"error", "/api/v1/namespaces/default/configmaps/none", protobuf + ", */*", true, "Status"},
      {"json first", "/api/v1/namespaces/default/configmaps/pb", "application/json, " + protobuf,
       false, "ConfigMap"},
      {"table asked in protobuf", "/api/v1/namespaces/default/configmaps",
       protobuf + ";as=Table;g=meta.k8s.io;v=v1, application/json", false, "Table"},
      {"kind without protobuf form", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
       protobuf + ", application/json", false, "CustomResourceDefinitionList"},
  };
  for (const auto& c : cases) {
    auto r = api_->Do("GET", c.path, nullptr, "", {{"Accept", c.accept}});
    // The equality is true just for the exact protobuf media type, so one line covers both
    // outcomes.
    EXPECT_EQ(r.raw.Header("Content-Type") == protobuf, c.want_protobuf) << c.name;
    Json got = r.body;
    // A protobuf answer has to be decoded from its raw text before its kind can be compared.
    if (c.want_protobuf) {
      auto decoded = DecodeProtobufObject(r.text);
      ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().text();
      got = *decoded;
    }
    EXPECT_EQ(got.value("kind", ""), c.want_kind) << c.name << ": " << r.text;
  }
}

// The bodies carry a spec and no apiVersion or kind, which the path already determines. Null
// fields must count as absent, while a value of the wrong JSON type must give the decoding error a
// Go server would print.
TEST_F(DevClusterTest, SelfReviewsAnswerOrRefuseMistypedFields) {
  struct Case {
    std::string name, resource;
    Json body;
    int status;
    std::string message;  // for refusals
  };
  // Common start of the two refused access reviews. The rules review names another kind and spells
  // its message out.
  const std::string prefix =
      "SelfSubjectAccessReview in version \"v1\" cannot be handled as a "
      "SelfSubjectAccessReview: json: cannot unmarshal ";
  // Braces around a bare number build a JSON array, so {1} below is the list [1] standing where an
  // object is expected.
  std::vector<Case> cases = {
      {"access with null fields",
       "selfsubjectaccessreviews",
       {{"spec",
         {{"resourceAttributes", {{"verb", "get"}, {"resource", "pods"}, {"name", nullptr}}}}}},
       201,
       ""},
      {"rules of a namespace",
       "selfsubjectrulesreviews",
       {{"spec", {{"namespace", "default"}}}},
       201,
       ""},
      {"numeric verb",
       "selfsubjectaccessreviews",
       {{"spec", {{"resourceAttributes", {{"verb", 1}}}}}},
       400,
       prefix + "number into Go struct field ResourceAttributes.spec.resourceAttributes.verb of "
                "type string"},
      {"attributes as a list",
       "selfsubjectaccessreviews",
       {{"spec", {{"nonResourceAttributes", {1}}}}},
       400,
       prefix + "array into Go struct field SelfSubjectAccessReviewSpec.spec.nonResourceAttributes "
                "of type v1.NonResourceAttributes"},
      {"rules spec as a list",
       "selfsubjectrulesreviews",
       {{"spec", {1}}},
       400,
       "SelfSubjectRulesReview in version \"v1\" cannot be handled as a SelfSubjectRulesReview: "
       "json: cannot unmarshal array into Go struct field SelfSubjectRulesReview.spec of type "
       "v1.SelfSubjectRulesReviewSpec"},
  };
  for (const auto& c : cases) {
    auto r = api_->Do("POST", "/apis/authorization.k8s.io/v1/" + c.resource, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    // For accepted reviews the test asks for a status object and leaves its content open; the
    // wording matters for refusals.
    if (c.status == 201) {
      EXPECT_TRUE(r.body["status"].is_object()) << c.name << ": " << r.text;
    } else {
      EXPECT_EQ(r.body.value("message", ""), c.message) << c.name;
    }
  }
}

// A dry run goes through the create path and answers 201 as if it had worked, but the object gets
// no resourceVersion and cannot be read afterwards.
TEST_F(DevClusterTest, DryRunWritesNothing) {
  auto r = api_->Do("POST", "/api/v1/namespaces/default/configmaps?dryRun=All", ConfigMap("dry"));
  ASSERT_EQ(r.status, 201) << r.text;
  EXPECT_FALSE(r.body["metadata"].contains("resourceVersion"));
  EXPECT_EQ(api_->Do("GET", "/api/v1/namespaces/default/configmaps/dry").status, 404);
  // "All" is the one supported value. Something else is refused and not ignored, as ignoring it
  // would turn an intended dry run into a real write.
  auto bad =
      api_->Do("POST", "/api/v1/namespaces/default/configmaps?dryRun=Some", ConfigMap("dry"));
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body["message"],
            "CreateOptions.meta.k8s.io \"\" is invalid: dryRun: Unsupported value: "
            "[]string{\"Some\"}: supported "
            "values: \"All\"");
}

// Reads a list in pages while the collection changes, then makes the continue token expire. The
// pages must add up to the state at the first request, whatever was written in between.
TEST_F(DevClusterTest, PagesWithExpiringContinueTokens) {
  // A namespace of its own keeps the config maps of other tests out of the exact counts below.
  ASSERT_EQ(
      api_->Do(
              "POST", "/api/v1/namespaces",
              Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "paging"}}}})
          .status,
      201);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(api_->Do("POST", "/api/v1/namespaces/paging/configmaps",
                       ConfigMap("p" + std::to_string(i), "paging"))
                  .status,
              201);
  }
  // Five objects and a limit of 2: the page holds p0 and p1, and 5 - 2 = 3 remain.
  auto first = api_->Do("GET", "/api/v1/namespaces/paging/configmaps?limit=2");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.body["items"].size(), 2u);
  EXPECT_EQ(first.body["metadata"]["remainingItemCount"], 3);
  std::string token = first.body["metadata"]["continue"];
  // Later pages show the state of the first one.
  ASSERT_EQ(
      api_->Do("POST", "/api/v1/namespaces/paging/configmaps", ConfigMap("p9", "paging")).status,
      201);
  // After the first page p9 is added and p3 removed. Had the later pages read the live state, the
  // names would be p0, p1, p2, p4, p9.
  ASSERT_EQ(api_->Do("DELETE", "/api/v1/namespaces/paging/configmaps/p3").status, 200);
  std::vector<std::string> names;
  for (const auto& i : first.body["items"]) names.push_back(i["metadata"]["name"]);
  // The loop advances a copy, because the first token is needed again after the compaction.
  std::string next = token;
  while (!next.empty()) {
    auto page = api_->Do("GET", "/api/v1/namespaces/paging/configmaps?limit=2&continue=" + next);
    ASSERT_EQ(page.status, 200) << page.text;
    // An equal resourceVersion on the pages shows that they come from one snapshot.
    EXPECT_EQ(page.body["metadata"]["resourceVersion"], first.body["metadata"]["resourceVersion"]);
    for (const auto& i : page.body["items"]) names.push_back(i["metadata"]["name"]);
    // Pages of two give p2 and p3, then p4. The last page has no token, which leaves next empty
    // and ends the loop.
    next = page.body["metadata"].value("continue", "");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"}));

  auto bad = api_->Do("GET", "/api/v1/namespaces/paging/configmaps?limit=2&continue=garbage!");
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 matches at the very start or not at all, so this tests the prefix and
  // leaves the decoder's own explanation after it open.
  EXPECT_EQ(bad.body["message"].get<std::string>().rfind(
                "invalid continue token: continue key is not valid: ", 0),
            0u);

  ASSERT_EQ(
      api_->Do("POST", "/api/v1/namespaces/paging/configmaps", ConfigMap("later", "paging")).status,
      201);
  // The writes above have moved the cluster past the token's revision. Compaction drops the old
  // states the token refers to, so the list can no longer be continued consistently.
  ASSERT_EQ(api_->Do("POST", "/devcluster/compact", Json::object()).status, 200);
  auto expired = api_->Do("GET", "/api/v1/namespaces/paging/configmaps?limit=2&continue=" + token);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.body["reason"], "Expired");
  // The 410 carries a new token, with which a client may go on from the current state instead of
  // starting over.
  EXPECT_TRUE(expired.body["metadata"].contains("continue"));

  // %3D is the equals sign, escaped because it stands inside a query value. A selector on the name
  // works; a field that cannot be selected on is refused, where an empty list would hide the
  // mistake.
  auto selected =
      api_->Do("GET", "/api/v1/namespaces/paging/configmaps?fieldSelector=metadata.name%3Dp2");
  ASSERT_EQ(selected.body["items"].size(), 1u);
  auto unsupported =
      api_->Do("GET", "/api/v1/namespaces/paging/configmaps?fieldSelector=spec.x%3D1");
  EXPECT_EQ(unsupported.status, 400);
  EXPECT_EQ(unsupported.body["message"], "field label not supported: spec.x");
}

// Covers three ways to begin a watch: from a known resourceVersion, from the current state, and
// from a version that has been compacted away.
TEST_F(DevClusterTest, WatchDeliversChangesInOrder) {
  auto list = api_->Do("GET", "/api/v1/namespaces/default/configmaps");
  // Starting from the list's resourceVersion leaves no gap: a change made after the list is
  // delivered even if the watch connects later.
  std::string rv = list.body["metadata"]["resourceVersion"];
  auto events =
      api_->Watch("/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=" + rv +
                      "&timeoutSeconds=5",
                  3, [this] {
                    // The changes go through a second client, as api_ is inside its Watch call.
                    Api api(*dc_);
                    api.Do("POST", "/api/v1/namespaces/default/configmaps", ConfigMap("watched"));
                    api.Do("PATCH", "/api/v1/namespaces/default/configmaps/watched",
                           Json{{"data", {{"k", "2"}}}}, "application/merge-patch+json");
                    api.Do("DELETE", "/api/v1/namespaces/default/configmaps/watched");
                  });
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "ADDED");
  EXPECT_EQ(events[1]["type"], "MODIFIED");
  // The MODIFIED event carries the state after the patch, in which k went from "v" to "2".
  EXPECT_EQ(events[1]["object"]["data"]["k"], "2");
  EXPECT_EQ(events[2]["type"], "DELETED");
  // The DELETED event still holds the whole object, so that a watcher knows what went away.
  EXPECT_EQ(events[2]["object"]["kind"], "ConfigMap");

  // Initial state then the bookmark that ends it.
  api_->Do("POST", "/api/v1/namespaces/default/configmaps", ConfigMap("initial"));
  // Without a resourceVersion the watch first reports existing objects as ADDED. The field
  // selector narrows them to one, so two events are expected: that object and the bookmark.
  auto initial = api_->Watch(
      "/api/v1/namespaces/default/"
      "configmaps?watch=1&allowWatchBookmarks=true&fieldSelector=metadata.name%3Dinitial"
      "&timeoutSeconds=5",
      2);
  ASSERT_EQ(initial.size(), 2u);
  EXPECT_EQ(initial[0]["type"], "ADDED");
  EXPECT_EQ(initial[1]["type"], "BOOKMARK");
  EXPECT_EQ(initial[1]["object"]["metadata"]["annotations"]["k8s.io/initial-events-end"], "true");

  // Compaction drops the changes since rv, so the watch cannot replay them. The refusal arrives as
  // an ERROR event in the stream, with a Status of code 410 as its object, and tells the client to
  // list again.
  ASSERT_EQ(api_->Do("POST", "/devcluster/compact", Json::object()).status, 200);
  auto old = api_->Watch("/api/v1/namespaces/default/configmaps?watch=1&resourceVersion=" + rv, 1);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0]["type"], "ERROR");
  EXPECT_EQ(old[0]["object"]["code"], 410);
  EXPECT_EQ(old[0]["object"]["reason"], "Expired");
}

// Deletion in two phases: DELETE marks the object while a finalizer is present, and removing the
// last finalizer completes it.
TEST_F(DevClusterTest, FinalizersHoldDeletion) {
  Json cm = ConfigMap("held");
  cm["metadata"]["finalizers"] = {"example.com/hold"};
  ASSERT_EQ(api_->Do("POST", "/api/v1/namespaces/default/configmaps", cm).status, 201);
  auto marked = api_->Do("DELETE", "/api/v1/namespaces/default/configmaps/held");
  ASSERT_EQ(marked.status, 200);
  EXPECT_TRUE(marked.body["metadata"].contains("deletionTimestamp"));
  Json add = marked.body;
  // Once deletion has begun, finalizers may be removed but not added. The body is otherwise the
  // marked object with its current resourceVersion, so the 422 is due to the extra entry.
  add["metadata"]["finalizers"] = {"example.com/hold", "example.com/more"};
  auto refused = api_->Do("PUT", "/api/v1/namespaces/default/configmaps/held", add);
  EXPECT_EQ(refused.status, 422) << refused.text;
  // In a merge patch null removes the field. The patch itself still answers 200, and the object is
  // gone right after it, which is why the read below needs no polling.
  auto release =
      api_->Do("PATCH", "/api/v1/namespaces/default/configmaps/held",
               Json{{"metadata", {{"finalizers", nullptr}}}}, "application/merge-patch+json");
  EXPECT_EQ(release.status, 200) << release.text;
  EXPECT_EQ(api_->Do("GET", "/api/v1/namespaces/default/configmaps/held").status, 404);
}

TEST_F(DevClusterTest, GarbageCollectsDependents) {
  struct Case {
    std::string policy;
    bool dependent_survives;
  };
  // Background and Foreground both end with the dependent deleted, and differ in when the owner
  // goes. Orphan keeps the dependent and removes its reference to the owner.
  for (const Case& c :
       std::vector<Case>{{"Background", false}, {"Foreground", false}, {"Orphan", true}}) {
    std::string owner_name = "owner-" + c.policy;
    // Object names must be lower case: "owner-Background" becomes "owner-background", while
    // c.policy keeps the spelling the API expects.
    for (auto& ch : owner_name) ch = std::tolower(ch);
    auto owner = api_->Do("POST", "/api/v1/namespaces/default/configmaps", ConfigMap(owner_name));
    ASSERT_EQ(owner.status, 201);
    Json dep = ConfigMap(owner_name + "-dep");
    // The uid ties the dependent to this very owner; the name alone could also mean a later object
    // called the same. blockOwnerDeletion makes a foreground deletion of the owner wait for this
    // dependent.
    dep["metadata"]["ownerReferences"] = Json::array({{{"apiVersion", "v1"},
                                                       {"kind", "ConfigMap"},
                                                       {"name", owner_name},
                                                       {"uid", owner.body["metadata"]["uid"]},
                                                       {"blockOwnerDeletion", true}}});
    ASSERT_EQ(api_->Do("POST", "/api/v1/namespaces/default/configmaps", dep).status, 201);
    auto del = api_->Do("DELETE", "/api/v1/namespaces/default/configmaps/" + owner_name,
                        Json{{"propagationPolicy", c.policy}});
    ASSERT_EQ(del.status, 200) << del.text;
    // Polled, because under Foreground and Orphan the owner stays until its dependents have been
    // dealt with.
    EXPECT_TRUE(Eventually([&] {
      return api_->Do("GET", "/api/v1/namespaces/default/configmaps/" + owner_name).status == 404;
    })) << c.policy;
    EXPECT_TRUE(Eventually([&] {
      auto d = api_->Do("GET", "/api/v1/namespaces/default/configmaps/" + owner_name + "-dep");
      // For Orphan, existing is not enough: the poll goes on until ownerReferences is gone as
      // well, so that the controller's update is seen and not just the state before it.
      return c.dependent_survives
                 ? d.status == 200 && !d.body["metadata"].contains("ownerReferences")
                 : d.status == 404;
    })) << c.policy;
  }
}

TEST_F(DevClusterTest, NamespaceTerminationForbidsNewContent) {
  Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "ending"}}}};
  ASSERT_EQ(api_->Do("POST", "/api/v1/namespaces", ns).status, 201);
  // The finalizer keeps this config map, and with it the namespace, from vanishing. The namespace
  // therefore stays in Terminating long enough to try a create in it.
  Json held = ConfigMap("held", "ending");
  held["metadata"]["finalizers"] = {"example.com/hold"};
  ASSERT_EQ(api_->Do("POST", "/api/v1/namespaces/ending/configmaps", held).status, 201);
  auto del = api_->Do("DELETE", "/api/v1/namespaces/ending");
  ASSERT_EQ(del.status, 200);
  // The phase already shows in the answer to the DELETE, so a client need not read the namespace
  // again.
  EXPECT_EQ(del.body["status"]["phase"], "Terminating");
  auto refused =
      api_->Do("POST", "/api/v1/namespaces/ending/configmaps", ConfigMap("late", "ending"));
  // The answer is 403 and not 404: the namespace still exists but takes no new content.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["message"],
            "configmaps \"late\" is forbidden: unable to create new content in namespace ending "
            "because it is being "
            "terminated");
  // Releases the last object. The namespace is then empty and can be removed, which happens in the
  // background and is therefore polled.
  api_->Do("PATCH", "/api/v1/namespaces/ending/configmaps/held",
           Json{{"metadata", {{"finalizers", nullptr}}}}, "application/merge-patch+json");
  EXPECT_TRUE(
      Eventually([&] { return api_->Do("GET", "/api/v1/namespaces/ending").status == 404; }));
  // The default namespace is protected whatever it contains, and the refusal comes before the
  // deletion is even marked.
  auto immortal = api_->Do("DELETE", "/api/v1/namespaces/default");
  EXPECT_EQ(immortal.status, 403);
  EXPECT_EQ(immortal.body["message"],
            "namespaces \"default\" is forbidden: this namespace may not be deleted");
}

// Follows a Deployment and a Job through the simulated controllers. Along the way it checks that
// generation counts changes of the spec and nothing else.
TEST_F(DevClusterTest, WorkloadsBecomeReadyAndGenerationTracksSpec) {
  Json d = {{"apiVersion", "apps/v1"},
            {"kind", "Deployment"},
            {"metadata", {{"name", "web"}, {"namespace", "default"}}},
            {"spec",
             {{"replicas", 2},
              {"selector", {{"matchLabels", {{"app", "web"}}}}},
              {"template",
               {{"metadata", {{"labels", {{"app", "web"}}}}},
                {"spec",
                 {{"containers", Json::array({{{"name", "web"}, {"image", "nginx:1.27"}}})}}}}}}}};
  auto created = api_->Do("POST", "/apis/apps/v1/namespaces/default/deployments", d);
  ASSERT_EQ(created.status, 201) << created.text;
  EXPECT_EQ(created.body["metadata"]["generation"], 1);
  EXPECT_TRUE(Eventually([&] {
    auto g = api_->Do("GET", "/apis/apps/v1/namespaces/default/deployments/web");
    // The status is absent until a controller has written it, so a missing status or count reads
    // as not ready yet.
    return g.body.contains("status") && g.body["status"].value("availableReplicas", 0) == 2;
  }));
  // A label is metadata, so generation stays 1; the change of replicas after it makes it 2.
  auto labeled =
      api_->Do("PATCH", "/apis/apps/v1/namespaces/default/deployments/web",
               Json{{"metadata", {{"labels", {{"x", "y"}}}}}}, "application/merge-patch+json");
  EXPECT_EQ(labeled.body["metadata"]["generation"], 1);
  auto scaled = api_->Do("PATCH", "/apis/apps/v1/namespaces/default/deployments/web",
                         Json{{"spec", {{"replicas", 3}}}}, "application/merge-patch+json");
  EXPECT_EQ(scaled.body["metadata"]["generation"], 2);
  // The pods are found by the label from the template. Two exist before the scaling, so the poll
  // waits for the third.
  EXPECT_TRUE(Eventually([&] {
    auto pods = api_->Do("GET", "/api/v1/namespaces/default/pods?labelSelector=app%3Dweb");
    return pods.body["items"].size() == 3;
  }));
  // One patch tries to change both halves of the object. Through /status the replicas must stay at
  // 3 instead of 9, and generation at 2.
  auto status_write =
      api_->Do("PATCH", "/apis/apps/v1/namespaces/default/deployments/web/status",
               Json{{"spec", {{"replicas", 9}}}, {"status", {{"observedGeneration", 7}}}},
               "application/merge-patch+json");
  ASSERT_EQ(status_write.status, 200) << status_write.text;
  EXPECT_EQ(status_write.body["spec"]["replicas"], 3);  // /status ignores spec
  EXPECT_EQ(status_write.body["metadata"]["generation"], 2);

  Json job = {{"apiVersion", "batch/v1"},
              {"kind", "Job"},
              {"metadata", {{"name", "once"}, {"namespace", "default"}}},
              {"spec",
               {{"template",
                 {{"spec",
                   {{"restartPolicy", "Never"},
                    {"containers", Json::array({{{"name", "c"}, {"image", "busybox"}}})}}}}}}}};
  ASSERT_EQ(api_->Do("POST", "/apis/batch/v1/namespaces/default/jobs", job).status, 201);
  // A new Job has neither status nor conditions, hence the guards before the loop. It must reach
  // Complete=True by way of the 100 ms job duration set for the suite.
  EXPECT_TRUE(Eventually([&] {
    auto j = api_->Do("GET", "/apis/batch/v1/namespaces/default/jobs/once");
    if (!j.body.contains("status") || !j.body["status"].contains("conditions")) return false;
    for (const auto& c : j.body["status"]["conditions"]) {
      if (c["type"] == "Complete" && c["status"] == "True") return true;
    }
    return false;
  }));
}

// A fault rule makes matching requests fail a given number of times. The test uses rules up,
// checks what clients see, and then reads the request log to confirm that the injected answers
// were recorded.
TEST_F(DevClusterTest, FaultsAnswerTheNextWrites) {
  // With a count of 2 the first two creates fail and the third passes. Its 201 also proves that
  // the failed attempts stored nothing, as "f1" would otherwise already exist.
  auto set =
      api_->Do("POST", "/devcluster/faults",
               Json{{"resource", "configmaps"}, {"verb", "create"}, {"code", 409}, {"count", 2}});
  ASSERT_EQ(set.status, 200) << set.text;
  EXPECT_EQ(api_->Do("POST", "/api/v1/namespaces/default/configmaps", ConfigMap("f1")).status, 409);
  EXPECT_EQ(api_->Do("POST", "/api/v1/namespaces/default/configmaps", ConfigMap("f1")).status, 409);
  EXPECT_EQ(api_->Do("POST", "/api/v1/namespaces/default/configmaps", ConfigMap("f1")).status, 201);
  // The wildcards let the rule hit a read, which the rule above for creates would not.
  api_->Do("POST", "/devcluster/faults", Json{{"code", 429}, {"resource", "*"}, {"verb", "*"}});
  auto throttled = api_->Do("GET", "/api/v1/namespaces/default/configmaps");
  EXPECT_EQ(throttled.status, 429);
  // Clients decide by Retry-After how long to wait before trying again, so a throttled answer has
  // to carry it.
  EXPECT_EQ(throttled.raw.Header("Retry-After"), "1");
  // A rule with a code the server does not support is refused when it is set.
  EXPECT_EQ(api_->Do("POST", "/devcluster/faults", Json{{"code", 418}}).status, 400);
  // Clears leftover rules, since later tests share this cluster and would run into them.
  EXPECT_EQ(api_->Do("DELETE", "/devcluster/faults").status, 200);

  // The server writes through log_ in this same process. Without the flush, lines still in its
  // buffer would be missing from the second handle opened here.
  std::fflush(log_);
  std::FILE* f = std::fopen(log_path_.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // fgets splits a longer line in two, and the halves would then fail to parse, so a log entry has
  // to fit in this buffer.
  char line[4096];
  int lines = 0;
  bool saw_throttle = false;
  while (std::fgets(line, sizeof line, f)) {
    auto j = platform::json::Parse(line);
    ASSERT_TRUE(j.ok()) << line;
    for (const char* k :
         {"time", "method", "path", "query", "contentType", "user", "impersonatedUser", "status"}) {
      EXPECT_TRUE(j->contains(k)) << k;
    }
    if ((*j)["status"] == 429) saw_throttle = true;
    ++lines;
  }
  std::fclose(f);
  EXPECT_GT(lines, 5);
  EXPECT_TRUE(saw_throttle);
}

// Checks plain and aggregated discovery, then follows a CRD from creation to deletion to see its
// group version appear and disappear.
TEST_F(DevClusterTest, DiscoveryListsBuiltinsAndCustomResources) {
  auto core = api_->Do("GET", "/api/v1");
  ASSERT_EQ(core.status, 200);
  bool sa_token = false;
  for (const auto& r : core.body["resources"]) {
    // The subresource reports the kind of its request body, TokenRequest, and not ServiceAccount.
    if (r["name"] == "serviceaccounts/token") sa_token = r["kind"] == "TokenRequest";
    if (r["name"] == "configmaps") {
      EXPECT_EQ(r["storageVersionHash"], "qFsyl6wFWjQ=");
    }
  }
  EXPECT_TRUE(sa_token);
  // The aggregated form comes first and plain JSON second, as a client sends it that also has to
  // work with servers that lack the first.
  const std::string aggregated =
      "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,application/json";
  auto agg = api_->Do("GET", "/apis", nullptr, "", {{"Accept", aggregated}});
  ASSERT_EQ(agg.status, 200);
  EXPECT_EQ(agg.raw.Header("Content-Type"),
            "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
  EXPECT_EQ(agg.body["kind"], "APIGroupDiscoveryList");
  bool deployments = false;
  for (const auto& g : agg.body["items"]) {
    // Looks for the apps group, in which deployments must be listed with two subresources, status
    // and scale.
    if (g["metadata"].value("name", "") != "apps") continue;
    for (const auto& r : g["versions"][0]["resources"]) {
      if (r["resource"] == "deployments")
        deployments = r["scope"] == "Namespaced" && r["subresources"].size() == 2;
    }
  }
  EXPECT_TRUE(deployments);
  // Sending the ETag back must give 304 without a new document, which is how clients keep their
  // discovery cache cheap.
  auto same = api_->Do("GET", "/apis", nullptr, "",
                       {{"Accept", aggregated}, {"If-None-Match", agg.raw.Header("ETag")}});
  EXPECT_EQ(same.status, 304);
  // Without an Accept header that asks for aggregation, the same path answers in the plain form.
  EXPECT_EQ(api_->Do("GET", "/apis").raw.Header("Content-Type"), "application/json");
  Json crd = test_client::OpenSpecCRD("example.org", "gadgets", "Gadget");
  auto created = api_->Do("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd);
  ASSERT_EQ(created.status, 201) << created.text;
  // The accepted names are already in the answer to the create, and the group version is read
  // right after it without polling.
  EXPECT_EQ(created.body["status"]["acceptedNames"]["kind"], "Gadget");
  auto gv = api_->Do("GET", "/apis/example.org/v1");
  ASSERT_EQ(gv.status, 200) << gv.text;
  EXPECT_EQ(gv.body["resources"][0]["name"], "gadgets");
  Json g = {{"apiVersion", "example.org/v1"},
            {"kind", "Gadget"},
            {"metadata", {{"name", "g1"}}},
            {"spec", {{"a", 1}}}};
  auto gc = api_->Do("POST", "/apis/example.org/v1/namespaces/default/gadgets", g);
  ASSERT_EQ(gc.status, 201) << gc.text;
  auto list = api_->Do("GET", "/apis/example.org/v1/namespaces/default/gadgets");
  EXPECT_EQ(list.body["items"][0]["kind"], "Gadget");  // custom resource items keep TypeMeta
  // The field is present and empty here. A missing one would read as null and fail the comparison.
  EXPECT_EQ(list.body["metadata"]["continue"], "");
  auto bad_name = crd;
  // A CRD must be called by its plural name and group, here "gadgets.example.org", so another
  // first part is refused.
  bad_name["metadata"]["name"] = "wrong.example.org";
  auto invalid =
      api_->Do("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", bad_name);
  EXPECT_EQ(invalid.status, 422);
  ASSERT_EQ(api_->Do("DELETE",
                     "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/gadgets.example.org")
                .status,
            200);
  // Deleting the CRD also has to deal with the stored g1, so the group version disappears some
  // time later and is polled for.
  EXPECT_TRUE(Eventually([&] { return api_->Do("GET", "/apis/example.org/v1").status == 404; }));
}

// Takes a custom resource with a strict schema through validation, pruning and the split between
// spec and status. The later steps build on the object "t1" and on the generation the earlier ones
// left.
TEST_F(DevClusterTest, CustomResourcesAreValidatedPrunedAndSplitFromStatus) {
  Json crd = platform::json::Parse(R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "things.example.net"},
    "spec": {"group": "example.net", "scope": "Namespaced",
      "names": {"plural": "things", "kind": "Thing"},
      "versions": [{"name": "v1", "served": true, "storage": true, "subresources": {"status": {}},
        "schema": {"openAPIV3Schema": {"type": "object", "properties": {
          "spec": {"type": "object", "required": ["mode"], "properties": {
            "replicas": {"type": "integer", "minimum": 0},
            "mode": {"type": "string", "enum": ["a", "b"]},
            "name": {"type": "string", "pattern": "^[a-z]+$", "maxLength": 5}}},
          "status": {"type": "object", "properties": {"ready": {"type": "boolean"}}}}}}}]}})")
                 .value();
  ASSERT_EQ(api_->Do("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd).status,
            201);
  const std::string base = "/apis/example.net/v1/namespaces/default/things";
  // The cases share the name t1. They can, because a rejected create stores nothing, and the
  // accepted one further down still finds the name free.
  auto thing = [](const Json& spec) {
    return Json{{"apiVersion", "example.net/v1"},
                {"kind", "Thing"},
                {"metadata", {{"name", "t1"}}},
                {"spec", spec}};
  };
  struct Case {
    std::string name;
    Json spec;
    std::string message;
  };
  // One violation is reported on its own, several in brackets separated by commas. In the last
  // case "ABCDEFG" has 7 characters where 5 are allowed and is in upper case, so it breaks both
  // maxLength and pattern.
  std::vector<Case> cases = {
      {"type",
       {{"mode", "a"}, {"replicas", "three"}},
       "Thing.example.net \"t1\" is invalid: spec.replicas: Invalid value: \"three\": "
       "spec.replicas in body must be "
       "of type integer: \"three\""},
      {"minimum and enum",
       {{"mode", "fast"}, {"replicas", -1}},
       "Thing.example.net \"t1\" is invalid: [spec.mode: Unsupported value: \"fast\": supported "
       "values: \"a\", "
       "\"b\", spec.replicas: Invalid value: -1: spec.replicas in body should be greater than or "
       "equal to 0]"},
      {"required",
       {{"replicas", 1}},
       "Thing.example.net \"t1\" is invalid: spec.mode: Required value"},
      {"pattern and length",
       {{"mode", "a"}, {"name", "ABCDEFG"}},
       "Thing.example.net \"t1\" is invalid: [spec.name: Too long: may not be more than 5 bytes, "
       "spec.name: Invalid "
       "value: \"ABCDEFG\": spec.name in body should match '^[a-z]+$']"},
  };
  for (const auto& c : cases) {
    auto r = api_->Do("POST", base, thing(c.spec));
    EXPECT_EQ(r.status, 422) << c.name << ": " << r.text;
    EXPECT_EQ(r.body.value("message", ""), c.message) << c.name;
  }
  // "colour" is not in the schema. Strict validation refuses it, while the same body sent without
  // that parameter is stored with the field pruned.
  Json unknown = thing({{"mode", "a"}, {"colour", "red"}});
  auto strict = api_->Do("POST", base + "?fieldValidation=Strict", unknown);
  EXPECT_EQ(strict.status, 400);
  EXPECT_EQ(strict.body.value("message", ""),
            "Thing in version \"v1\" cannot be handled as a Thing: strict decoding error: unknown "
            "field \"spec.colour\"");
  Json with_status = unknown;
  with_status["status"] = {{"ready", true}};
  auto created = api_->Do("POST", base, with_status);
  ASSERT_EQ(created.status, 201) << created.text;
  EXPECT_FALSE(created.body["spec"].contains("colour"));  // pruned
  EXPECT_FALSE(created.body.contains("status"));          // create drops status
  EXPECT_EQ(created.body["metadata"]["generation"], 1);
  // The body changes both halves: status.ready is new and mode goes from "a" to "b". Through
  // /status the first is taken and the second dropped, so generation stays 1.
  auto status = api_->Do("PUT", base + "/t1/status", [&] {
    Json j = created.body;
    j["status"] = {{"ready", true}};
    j["spec"]["mode"] = "b";
    return j;
  }());
  ASSERT_EQ(status.status, 200) << status.text;
  EXPECT_EQ(status.body["status"]["ready"], true);
  EXPECT_EQ(status.body["spec"]["mode"], "a");
  EXPECT_EQ(status.body["metadata"]["generation"], 1);
  // For custom resources a PUT must name the version it replaces; without it the update is refused
  // instead of overwriting whatever is stored.
  Json no_rv = status.body;
  no_rv["metadata"].erase("resourceVersion");
  auto unconditional = api_->Do("PUT", base + "/t1", no_rv);
  EXPECT_EQ(unconditional.status, 422);
  EXPECT_EQ(unconditional.body.value("message", ""),
            "things.example.net \"t1\" is invalid: metadata.resourceVersion: Invalid value: 0x0: "
            "must be specified "
            "for an update");
  // The mirror image of the status write: the spec change counts and raises generation to 2, while
  // ready stays true although the patch says false.
  auto spec_change = api_->Do("PATCH", base + "/t1",
                              Json{{"spec", {{"mode", "b"}}}, {"status", {{"ready", false}}}},
                              "application/merge-patch+json");
  ASSERT_EQ(spec_change.status, 200) << spec_change.text;
  EXPECT_EQ(spec_change.body["metadata"]["generation"], 2);
  EXPECT_EQ(spec_change.body["status"]["ready"], true);  // main resource ignores status
  // A strategic merge needs the merge rules of built-in Go types, which custom resources do not
  // have, so the media type is refused.
  EXPECT_EQ(
      api_->Do("PATCH", base + "/t1", Json::object(), "application/strategic-merge-patch+json")
          .status,
      415);
}

// Compares two ways of producing the same answer, byte for byte, for built-in and custom objects,
// single and in lists. A difference would mean that clients see another text depending on which
// way was taken.
TEST_F(DevClusterTest, AnswersWrittenFromStoredObjectsAreWhatTheirTreesDump) {
  // Two served versions: answers through v2 carry v2 although v1 stores it.
  Json crd = platform::json::Parse(R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "gadgets.example.net"},
    "spec": {"group": "example.net", "scope": "Namespaced",
      "names": {"plural": "gadgets", "kind": "Gadget"},
      "versions": [
        {"name": "v1", "served": true, "storage": true,
         "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}},
        {"name": "v2", "served": true, "storage": false,
         "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}]}})")
                 .value();
  ASSERT_EQ(api_->Do("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd).status,
            201);
  ASSERT_TRUE(Eventually([&] {
    return api_->Do("GET", "/apis/example.net/v2/namespaces/default/gadgets").status == 200;
  }));
  // The values are picked for their encoding: a quote, angle brackets and an ampersand, a
  // non-ASCII letter, a newline and a fraction are where two writers are likely to differ.
  ASSERT_EQ(api_->Do("POST", "/apis/example.net/v1/namespaces/default/gadgets",
                     Json{{"apiVersion", "example.net/v1"},
                          {"kind", "Gadget"},
                          {"metadata",
                           {{"name", "g1"},
                            {"labels", {{"team", "a"}}},
                            {"annotations", {{"note", "a\"<b>&"}}}}},
                          {"spec", {{"size", 1.5}, {"text", "\u00e9\n"}}}})
                .status,
            201);
  ASSERT_EQ(api_->Do("POST", "/api/v1/namespaces/default/configmaps",
                     Json{{"apiVersion", "v1"},
                          {"kind", "ConfigMap"},
                          {"metadata", {{"name", "from-docs"}}},
                          {"data", {{"k", "v"}}}})
                .status,
            201);
  struct Case {
    std::string name, path, want_api_version;
    bool list;
  };
  // An empty want_api_version means that the object must carry no type fields, as in built-in
  // lists. The selectors leave one item per list; "labelSelector=team" matches objects that have
  // the label, whatever its value.
  const std::vector<Case> cases = {
      {"built-in get", "/api/v1/namespaces/default/configmaps/from-docs", "v1", false},
      {"built-in list",
       "/api/v1/namespaces/default/configmaps?fieldSelector=metadata.name%3Dfrom-docs", "", true},
      {"custom get in the served version", "/apis/example.net/v2/namespaces/default/gadgets/g1",
       "example.net/v2", false},
      {"custom list in the served version",
       "/apis/example.net/v2/namespaces/default/gadgets?labelSelector=team", "example.net/v2",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = api_->Do("GET", c.path);
    ASSERT_EQ(text.status, 200) << text.text;
    // The pretty answer is written from a tree; compacted, it is the same text.
    auto tree = api_->Do(
        "GET", c.path + (c.path.find('?') == std::string::npos ? "?" : "&") + "pretty=true");
    ASSERT_EQ(tree.status, 200) << tree.text;
    // Answers end with a newline, which dumping the parsed tree does not add.
    EXPECT_EQ(text.text, platform::json::Dump(tree.body) + "\n");
    const Json& obj = c.list ? text.body["items"].at(0) : text.body;
    if (c.want_api_version.empty()) {
      EXPECT_FALSE(obj.contains("apiVersion"));
      EXPECT_FALSE(obj.contains("kind"));
    } else {
      EXPECT_EQ(obj.value("apiVersion", ""), c.want_api_version);
    }
    if (c.list) {
      EXPECT_EQ(text.body["items"].size(), 1u);
    }
  }
}

class TLSDevClusterTest : public ::testing::Test {};

// Starts a cluster of its own with the default HTTPS. The suite's shared one takes requests
// without credentials as the admin and could not show a refusal.
TEST_F(TLSDevClusterTest, AuthenticatesTokensAndCertificates) {
  DevClusterOptions opts;
  opts.controllers = false;
  opts.flowcontrol_headers = false;
  auto dc = DevCluster::Start(opts);
  ASSERT_TRUE(dc.ok()) << dc.error().text();
  const auto& certs = (*dc)->certificates();
  // The CA alone lets the client verify the server and says nothing about who the client is. The
  // copy with the admin's certificate and key also identifies the user.
  platform::http::TLSConfig trust;
  trust.ca_pem = certs.ca_cert_pem;
  platform::http::TLSConfig with_cert = trust;
  with_cert.cert_pem = certs.admin_cert_pem;
  with_cert.key_pem = certs.admin_key_pem;

  Api anonymous(**dc, trust);
  auto r = anonymous.Do("GET", "/api/v1/namespaces");
  // 403 and not 401: without credentials the request runs as system:anonymous, a known user who
  // lacks the right to list.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["message"],
            "namespaces is forbidden: User \"system:anonymous\" cannot list resource "
            "\"namespaces\" in API group \"\" "
            "at the cluster scope");
  auto ping = anonymous.Do("GET", "/livez/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.text, "ok");
  EXPECT_EQ(ping.raw.Header("X-Kubernetes-PF-FlowSchema-UID"), "");

  // A token that is presented but unknown is refused with 401 and does not fall back to the
  // anonymous user.
  EXPECT_EQ(Api(**dc, trust, "wrong").Do("GET", "/api/v1/namespaces").status, 401);

  Api admin(**dc, trust, (*dc)->admin_token());
  ASSERT_EQ(admin.Do("GET", "/api/v1/namespaces").status, 200);
  // No token here, so the client certificate alone has to prove the admin.
  Api cert_admin(**dc, with_cert);
  EXPECT_EQ(cert_admin.Do("GET", "/api/v1/namespaces").status, 200);

  // A service account's TokenRequest token authenticates as the account.
  Json sa = {{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", {{"name", "builder"}}}};
  ASSERT_EQ(admin.Do("POST", "/api/v1/namespaces/default/serviceaccounts", sa).status, 201);
  // 60 seconds is below the minimum lifetime for such tokens, so the request is invalid. With an
  // empty spec, the next one gets the default of 3600 seconds.
  auto short_token = admin.Do("POST", "/api/v1/namespaces/default/serviceaccounts/builder/token",
                              Json{{"spec", {{"expirationSeconds", 60}}}});
  EXPECT_EQ(short_token.status, 422);
  auto token = admin.Do("POST", "/api/v1/namespaces/default/serviceaccounts/builder/token",
                        Json{{"apiVersion", "authentication.k8s.io/v1"},
                             {"kind", "TokenRequest"},
                             {"spec", Json::object()}});
  ASSERT_EQ(token.status, 201) << token.text;
  EXPECT_EQ(token.body["spec"]["expirationSeconds"], 3600);
  Api builder(**dc, trust, token.body["status"]["token"]);
  // No secret "db" was created, yet the answer is 403 and not 404: authorization comes first, so a
  // user without access cannot learn whether an object exists.
  auto denied = builder.Do("GET", "/api/v1/namespaces/default/secrets/db");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body["message"],
            "secrets \"db\" is forbidden: User \"system:serviceaccount:default:builder\" cannot "
            "get resource "
            "\"secrets\" in API group \"\" in the namespace \"default\"");

  // Impersonation is itself authorized.
  auto imp = builder.Do("GET", "/api/v1/namespaces", nullptr, "", {{"Impersonate-User", "alice"}});
  EXPECT_EQ(imp.status, 403);
  EXPECT_EQ(imp.body["message"],
            "users \"alice\" is forbidden: User \"system:serviceaccount:default:builder\" cannot "
            "impersonate resource "
            "\"users\" in API group \"\" at the cluster scope");
  // The admin may impersonate, but the request is then judged as alice, who has no rights yet. The
  // admin's own rights must not carry over.
  auto as_alice =
      admin.Do("GET", "/api/v1/namespaces", nullptr, "", {{"Impersonate-User", "alice"}});
  EXPECT_EQ(as_alice.status, 403);
  EXPECT_EQ(as_alice.body["message"],
            "namespaces is forbidden: User \"alice\" cannot list resource \"namespaces\" in API "
            "group \"\" at the "
            "cluster scope");
  // Grants just the verb list on namespaces, the one right the request above lacked. The empty
  // string stands for the core API group.
  Json role = {
      {"apiVersion", "rbac.authorization.k8s.io/v1"},
      {"kind", "ClusterRole"},
      {"metadata", {{"name", "ns-reader"}}},
      {"rules",
       Json::array({{{"apiGroups", {""}}, {"resources", {"namespaces"}}, {"verbs", {"list"}}}})}};
  Json binding = {{"apiVersion", "rbac.authorization.k8s.io/v1"},
                  {"kind", "ClusterRoleBinding"},
                  {"metadata", {{"name", "alice-ns"}}},
                  {"subjects", Json::array({{{"kind", "User"}, {"name", "alice"}}})},
                  {"roleRef",
                   {{"apiGroup", "rbac.authorization.k8s.io"},
                    {"kind", "ClusterRole"},
                    {"name", "ns-reader"}}}};
  ASSERT_EQ(admin.Do("POST", "/apis/rbac.authorization.k8s.io/v1/clusterroles", role).status, 201);
  ASSERT_EQ(
      admin.Do("POST", "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings", binding).status,
      201);
  // The same request now passes without polling, so a new binding takes effect with the next
  // request.
  EXPECT_EQ(
      admin.Do("GET", "/api/v1/namespaces", nullptr, "", {{"Impersonate-User", "alice"}}).status,
      200);
}

}  // namespace
}  // namespace devcluster
