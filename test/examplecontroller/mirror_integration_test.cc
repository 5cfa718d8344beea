// The Mirror controller in a manager against the development cluster: a
// Mirror is published and Ready, its ConfigMap is put back when someone
// deletes it (the owned-kind watch), and deleting the Mirror deletes the
// ConfigMap before the finalizer is released.
#include <gtest/gtest.h>

#include <thread>

#include "platform/json/json.h"
#include "platform/kube/controller/manager.h"
#include "test/examplecontroller/mirror_controller.h"
#include "test/testing/devcluster_fixture.h"

namespace example {
namespace {

using namespace std::chrono_literals;
using Json = platform::json::Json;
namespace kube = platform::kube;

const kube::GroupVersionResource kMirrors{"example.quarvel", "v1", "mirrors"};
const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

// Polls `check` for up to ten seconds.
bool Eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 500; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class MirrorControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::testing::DevClusterFixtureOptions opts;
    opts.controllers = false;
    opts.crd_dir = std::string(QV_SOURCE_DIR) + "/test/examplecontroller/crd";
    auto f = test::testing::DevClusterFixture::Start(opts);
    ASSERT_TRUE(f.ok()) << f.error().text();
    dc_ = f->release();
  }
  static void TearDownTestSuite() { delete dc_; }

  void SetUp() override {
    kube::controller::ManagerOptions mo;
    mo.metrics_bind_address = "0";
    mo.health_probe_bind_address = "0";
    auto mgr = kube::controller::Manager::New(dc_->config(), mo);
    ASSERT_TRUE(mgr.ok()) << mgr.error().text();
    mgr_ = std::move(*mgr);
    MirrorControllerOptions options;
    options.wait.interval = 100ms;
    // A pass that is still waiting for a ConfigMap the test deletes gives up
    // after this long, and the pass the deletion queued puts it back.
    options.wait.timeout = 1s;
    auto controller = MirrorController::New(run_.ctx, *mgr_, platform::log::Default(), options);
    ASSERT_TRUE(controller.ok()) << controller.error().text();
    controller_ = std::move(*controller);
    manager_thread_ = std::jthread([this] { EXPECT_FALSE(mgr_->Start(run_.ctx)); });
  }
  void TearDown() override {
    run_.cancel();
    if (manager_thread_.joinable()) manager_thread_.join();
  }

  static Json Get(const kube::GroupVersionResource& gvr, const std::string& name) {
    auto got = dc_->client()->Get(platform::core::Context::Background(), gvr, "default", name);
    return got.ok() ? *got : Json();
  }

  static test::testing::DevClusterFixture* dc_;
  platform::core::Context::WithCancelResult run_ =
      platform::core::Context::WithCancel(platform::core::Context::Background());
  std::unique_ptr<kube::controller::Manager> mgr_;
  std::unique_ptr<MirrorController> controller_;
  std::jthread manager_thread_;
};

test::testing::DevClusterFixture* MirrorControllerTest::dc_ = nullptr;

TEST_F(MirrorControllerTest, PublishesRepairsAndReleases) {
  auto ctx = platform::core::Context::Background();
  Json mirror = {{"apiVersion", "example.quarvel/v1"},
                 {"kind", "Mirror"},
                 {"metadata", {{"name", "app"}, {"namespace", "default"}}},
                 {"spec", {{"data", {{"color", "blue"}}}}}};
  ASSERT_TRUE(dc_->client()->Create(ctx, kMirrors, "default", mirror).ok());

  // The pass writes its conditions and the rest of its status in separate
  // patches, conditions first: a reader can see Ready before the observed
  // generation, so the pass is done only once both are there.
  ASSERT_TRUE(Eventually([] {
    Json m = Get(kMirrors, "app");
    return !m.is_null() && m["status"].contains("conditions") &&
           m["status"]["conditions"][0].value("status", "") == "True" &&
           m["status"].contains("observedGeneration");
  })) << Get(kMirrors, "app").dump();
  Json live = Get(kMirrors, "app");
  EXPECT_EQ(live["metadata"]["finalizers"], Json::parse(R"(["finalizers.quarvel"])"));
  EXPECT_EQ(live["status"]["observedGeneration"], live["metadata"]["generation"]);
  EXPECT_EQ(live["status"]["conditions"][0]["reason"], "Succeeded");
  Json cm = Get(kConfigMaps, "app");
  EXPECT_EQ(cm["data"], Json::parse(R"({"color": "blue"})"));
  EXPECT_EQ(cm["metadata"]["ownerReferences"][0]["kind"], "Mirror");
  EXPECT_EQ(cm["metadata"]["managedFields"][0]["manager"], "examplecontroller");

  // A ConfigMap deleted by someone else is published again.
  ASSERT_TRUE(dc_->client()->Delete(ctx, kConfigMaps, "default", "app").ok());
  EXPECT_TRUE(Eventually([] { return !Get(kConfigMaps, "app").is_null(); }));

  // Deleting the Mirror deletes its ConfigMap, then releases the Mirror.
  ASSERT_TRUE(dc_->client()->Delete(ctx, kMirrors, "default", "app").ok());
  EXPECT_TRUE(Eventually(
      [] { return Get(kMirrors, "app").is_null() && Get(kConfigMaps, "app").is_null(); }));
}

}  // namespace
}  // namespace example
