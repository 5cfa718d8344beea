// The Kustomization reconciler's registration in a manager against the
// development cluster: the field indexes go on the Kustomization cache, and
// an index that cannot be added stops the setup naming that index.
#include "velmont/internal/controller/setup.h"

#include <gtest/gtest.h>

#include "test/testing/devcluster_fixture.h"

namespace velmont::internal::controller {
namespace {

namespace ctrl = platform::kube::controller;

class SetupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::testing::DevClusterFixtureOptions opts;
    opts.controllers = false;
    opts.crd_dir = std::string(QV_SOURCE_DIR) + "/config/crd";
    auto f = test::testing::DevClusterFixture::Start(opts);
    ASSERT_TRUE(f.ok()) << f.error().text();
    dc_ = f->release();
  }
  static void TearDownTestSuite() { delete dc_; }

  static std::unique_ptr<ctrl::Manager> NewManager() {
    ctrl::ManagerOptions mo;
    mo.metrics_bind_address = "0";
    mo.health_probe_bind_address = "0";
    auto mgr = ctrl::Manager::New(dc_->config(), mo);
    EXPECT_TRUE(mgr.ok()) << mgr.error().text();
    return mgr.ok() ? std::move(*mgr) : nullptr;
  }

  static inline test::testing::DevClusterFixture* dc_ = nullptr;
};

TEST_F(SetupTest, IndexesAndTheIndexThatFails) {
  const platform::kube::GroupVersionKind kustomizations{"kustomize.belzin", "v1", "Kustomization"};
  struct Case {
    const char* taken;  // an index already on the cache; "" for none
    const char* want;   // the setup's error; "" for success
  };
  for (const Case& c : {
           Case{"", ""},
           Case{kIndexGitRepository,
                "failed creating index .metadata.gitRepository: indexer conflict: "
                ".metadata.gitRepository"},
           Case{kIndexSecret,
                "failed creating index .metadata.secret: indexer conflict: .metadata.secret"},
       }) {
    SCOPED_TRACE(c.taken);
    auto mgr = NewManager();
    ASSERT_TRUE(mgr);
    auto informer = mgr->GetInformer(platform::core::Context::Background(), kustomizations);
    ASSERT_TRUE(informer.ok()) << informer.error().text();
    if (*c.taken) {
      ASSERT_FALSE(
          (*informer)->AddIndex(c.taken, [](const Json&) { return std::vector<std::string>{}; }));
    }
    KustomizationReconciler r;
    Error err = SetupWithManager(r, platform::core::Context::Background(), *mgr, {});
    EXPECT_EQ(err ? err.text() : "", c.want);
    if (!*c.taken) {
      // Every index is there, so adding any of them again conflicts.
      for (const char* name : {kIndexOCIRepository, kIndexGitRepository, kIndexBucket,
                               kIndexConfigMap, kIndexSecret}) {
        EXPECT_TRUE((*informer)->AddIndex(name, [](const Json&) {
          return std::vector<std::string>{};
        })) << name;
      }
    }
  }
}

}  // namespace
}  // namespace velmont::internal::controller
