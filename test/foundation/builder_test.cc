// The reconciler kit's builder in a manager against the development
// cluster: the reconciled kind, an extra watch mapped to requests, an event
// filter on every watch, and a field index on the cache.
#include "pkg/runtime/reconcile/builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/json/json.h"
#include "test/testing/devcluster_fixture.h"

namespace {

using namespace std::chrono_literals;
using platform::core::Context;
using Json = platform::json::Json;
namespace kube = platform::kube;
namespace ctrl = platform::kube::controller;
namespace reconcile = pkg::runtime::reconcile;

const kube::GroupVersionKind kConfigMapKind{"", "v1", "ConfigMap"};
const kube::GroupVersionKind kSecretKind{"", "v1", "Secret"};

// Requests seen by the reconcile function, counted by key.
class Seen {
 public:
  // The key is "namespace/name", such as "default/app". The lock is needed because requests arrive
  // on the manager's side while the test thread reads the counts.
  void Add(const ctrl::Request& r) {
    std::lock_guard lock(mu_);
    ++counts_[r.Key()];
  }
  // Looking up an unseen key inserts it with zero, so a request that never came counts as 0. That
  // insertion is also why this method is not const.
  int Count(const std::string& key) {
    std::lock_guard lock(mu_);
    return counts_[key];
  }
  // Waits up to five seconds for at least `n` requests of `key`.
  bool WaitFor(const std::string& key, int n) {
    // Count holds the lock only for the lookup, so Add is not blocked while this loop sleeps.
    for (int i = 0; i < 250; ++i) {
      if (Count(key) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  // Guards counts_, for reads as well, since a lookup may insert.
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

// The cluster is started once for the suite, while each test gets its own manager and context.
// Objects created by one test stay in the cluster for the next, so tests must use names that do
// not clash.
class BuilderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::testing::DevClusterFixtureOptions opts;
    opts.controllers = false;
    auto f = test::testing::DevClusterFixture::Start(opts);
    ASSERT_TRUE(f.ok()) << f.error().text();
    // Ownership moves from the result to the static pointer, which TearDownTestSuite deletes. If
    // the start failed, the pointer is still null and deleting it does nothing.
    dc_ = f->release();
  }
  static void TearDownTestSuite() { delete dc_; }

  void SetUp() override {
    ctrl::ManagerOptions mo;
    mo.metrics_bind_address = "0";
    mo.health_probe_bind_address = "0";
    auto mgr = ctrl::Manager::New(dc_->config(), mo);
    ASSERT_TRUE(mgr.ok()) << mgr.error().text();
    mgr_ = std::move(*mgr);
  }
  // The cancel must come before the join: Start runs until its context is cancelled, and joining
  // first would wait forever. The joinable check covers a test that never started its manager.
  void TearDown() override {
    run_.cancel();
    if (manager_thread_.joinable()) manager_thread_.join();
  }
  // Start blocks, so it gets a thread of its own. An error it returns, even at shutdown, fails the
  // test. The tests call this after Complete, when the controller is already registered.
  void StartManager() {
    manager_thread_ = std::jthread([this] { EXPECT_FALSE(mgr_->Start(run_.ctx)); });
  }

  // Fills in the namespace, so callers give only the name and content. The object is taken by
  // value and the caller's copy stays as it was.
  static void Create(const std::string& resource, Json obj) {
    obj["metadata"]["namespace"] = "default";
    auto created =
        dc_->client()->Create(Context::Background(), {"", "v1", resource}, "default", obj);
    ASSERT_TRUE(created.ok()) << created.error().text();
  }

  static test::testing::DevClusterFixture* dc_;
  Context::WithCancelResult run_ = Context::WithCancel(Context::Background());
  std::unique_ptr<ctrl::Manager> mgr_;
  std::jthread manager_thread_;
};

test::testing::DevClusterFixture* BuilderTest::dc_ = nullptr;

// One controller combines all four features. Its reconcile function only records the request, so
// the counts in seen show which events got through the filter and what they were mapped to.
TEST_F(BuilderTest, WatchesFiltersAndIndexes) {
  Seen seen;
  // Secrets name the ConfigMap they belong to in an annotation.
  auto secret_to_config = [](const Json& secret) -> std::vector<ctrl::Request> {
    const Json& annotations = secret["metadata"].value("annotations", Json::object());
    // A Secret without the annotation belongs to no ConfigMap and yields no request.
    if (!annotations.contains("config")) return {};
    return {{secret["metadata"].value("namespace", ""), annotations.value("config", "")}};
  };
  // Returns the index keys of a ConfigMap: the Secret named in its data, or none, which leaves it
  // out of the index.
  auto by_secret = [](const Json& cm) -> std::vector<std::string> {
    const Json& data = cm.value("data", Json::object());
    if (!data.contains("secret")) return {};
    return {data.value("secret", "")};
  };
  auto not_skipped = std::make_shared<kube::cache::Funcs>();
  // Only creations are given a rule here. rfind with position 0 is a prefix test: "skip-me" gives
  // 0 and is dropped, while "app" gives npos and passes.
  not_skipped->create_func = [](const kube::cache::CreateEvent& e) {
    return (*e.object)["metadata"].value("name", "").rfind("skip-", 0) != 0;
  };
  auto built =
      reconcile::Builder(*mgr_, "builder-test")
          .For(kConfigMapKind)
          .Watches(kSecretKind, secret_to_config)
          .WithIndex(kConfigMapKind, "secret", by_secret)
          .WithEventFilter(not_skipped)
          .Complete(run_.ctx,
                    [&](const Context&,
                        const ctrl::Request& r) -> platform::core::Result<ctrl::ReconcileResult> {
                      seen.Add(r);
                      return ctrl::ReconcileResult{};
                    });
  ASSERT_TRUE(built.ok()) << built.error().text();
  EXPECT_EQ((*built)->name(), "builder-test");
  StartManager();

  Create("configmaps", {{"metadata", {{"name", "app"}}}, {"data", {{"secret", "creds"}}}});
  Create("configmaps", {{"metadata", {{"name", "skip-me"}}}});
  // Waiting here makes sure the ConfigMap's own creation has been counted before the Secret is
  // created, so that the second request can be told from the first.
  ASSERT_TRUE(seen.WaitFor("default/app", 1));

  // The watched Secret maps to its ConfigMap; filtered creations never arrive.
  Create("secrets", {{"metadata", {{"name", "creds"}, {"annotations", {{"config", "app"}}}}}});
  // The first request came from the ConfigMap itself, the second from the Secret "creds" through
  // its annotation "app".
  EXPECT_TRUE(seen.WaitFor("default/app", 2));
  // Zero counts cannot be waited for, so they are read after the wait above. No request for
  // "creds" shows that a watched Secret is queued under its mapped name and not its own.
  EXPECT_EQ(seen.Count("default/creds"), 0);
  EXPECT_EQ(seen.Count("default/skip-me"), 0);

  // The index finds the ConfigMap by the Secret it names.
  auto informer = mgr_->GetInformer(run_.ctx, kConfigMapKind);
  ASSERT_TRUE(informer.ok());
  // Looks up by the index name given to WithIndex and a key that by_secret returned.
  auto indexed = (*informer)->store().ByIndex("secret", "creds");
  ASSERT_EQ(indexed.size(), 1u);
  EXPECT_EQ(indexed[0]->root()["metadata"]["name"].str(), "app");
}

// A metadata watch maps events without ever holding the object's content.
TEST_F(BuilderTest, MetadataWatchHoldsNoContent) {
  Seen seen;
  // Atomic because the mapping function runs on the manager's side while the test thread reads the
  // total.
  std::atomic<int> with_data{0};
  auto secret_to_config = [&](const Json& secret) -> std::vector<ctrl::Request> {
    // The Secret below is created with data, so receiving the full object would raise this count.
    if (secret.contains("data") || secret.contains("type")) ++with_data;
    const Json& annotations = secret["metadata"].value("annotations", Json::object());
    return {{secret["metadata"].value("namespace", ""), annotations.value("config", "")}};
  };
  auto built =
      reconcile::Builder(*mgr_, "metadata-test")
          .For(kConfigMapKind)
          .WatchesMetadata(kSecretKind, secret_to_config)
          .Complete(run_.ctx,
                    [&](const Context&,
                        const ctrl::Request& r) -> platform::core::Result<ctrl::ReconcileResult> {
                      seen.Add(r);
                      return ctrl::ReconcileResult{};
                    });
  ASSERT_TRUE(built.ok()) << built.error().text();
  StartManager();

  // No ConfigMap called "meta-target" is created, so a request for it can only come from mapping
  // this Secret's annotation.
  Create("secrets", {{"metadata",
                      {{"name", "meta-only"},
                       {"labels", {{"team", "a"}}},
                       {"annotations", {{"config", "meta-target"}}}}},
                     {"data", {{"token", "c2VjcmV0"}}}});
  ASSERT_TRUE(seen.WaitFor("default/meta-target", 1));
  EXPECT_EQ(with_data.load(), 0);

  auto informer = mgr_->GetMetadataInformer(run_.ctx, kSecretKind);
  ASSERT_TRUE(informer.ok());
  // The cached copy is checked as well as the event: it must lack data yet keep the labels.
  auto stored = (*informer)->Get("default", "meta-only");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->root().find("data"));
  // Kubernetes serves metadata-only objects as PartialObjectMetadata; the cached copy must carry
  // the kind that was watched.
  EXPECT_EQ(stored->root()["kind"].str(), "Secret");
  EXPECT_EQ(stored->root()["metadata"]["labels"]["team"].str(), "a");
}

// Owns names a kind to watch but not the one to reconcile. Without a call to For, Complete must
// return an error, so the manager is never started and the function below never runs.
TEST_F(BuilderTest, RefusesAControllerWithoutAReconciledKind) {
  auto built =
      reconcile::Builder(*mgr_, "nothing")
          .Owns(kConfigMapKind)
          .Complete(run_.ctx,
                    [](const Context&,
                       const ctrl::Request&) -> platform::core::Result<ctrl::ReconcileResult> {
                      return ctrl::ReconcileResult{};
                    });
  EXPECT_FALSE(built.ok());
}

}  // namespace
