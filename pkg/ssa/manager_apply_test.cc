// ApplyAll's task handling against a stand-in client: the first failing
// preparation cancels the others and no change set is returned.
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/ssa/manager.h"
#include "platform/json/json.h"
#include "platform/kube/errors.h"
#include "platform/kube/testing/fake_client.h"

namespace pkg::ssa {
namespace {

using json = platform::json::Json;
using namespace std::chrono_literals;

// Nothing exists yet; the dry-run of "bad" fails and the others wait until
// they are cancelled.
class StandIn : public platform::kube::testing::FakeClient {
 public:
  // The kind is registered here because the fake client has no object or kind of its own in these
  // tests.
  StandIn() { AddKind({{"", "v1", "configmaps"}, {"", "v1", "ConfigMap"}, true}); }
  Result<json> Apply(const Context& ctx, const json& obj,
                     const platform::kube::ApplyOptions& opts) override {
    // Real writes are counted apart from dry runs, so a test can prove that a failed preparation
    // led to no write.
    if (!opts.dry_run) ++real_applies;
    if (obj["metadata"]["name"] == "bad") return Error::New("boom");
    // A task that is not cancelled would sit here for 10 s, which is what makes a missing
    // cancellation visible in the elapsed time.
    ctx.WaitFor(10s);
    if (Error e = ctx.Err()) return e;
    return obj;
  }
  // Atomic because several tasks may call Apply at the same time.
  std::atomic<int> real_applies{0};
};

TEST(ApplyAll, FirstFailureCancelsTheOtherTasks) {
  auto client = std::make_shared<StandIn>();
  ResourceManager m(client, nullptr, {"velmont", "kustomize.belzin"});
  // One slot per object lets "a" and "c" wait while "bad" fails. With a single slot, "a" could use
  // up its 10 s before "bad" was tried.
  m.SetConcurrency(3);
  std::vector<json> objs;
  for (const char* name : {"a", "bad", "c"}) {
    objs.push_back({{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", name}, {"namespace", "default"}}}});
  }
  auto start = std::chrono::steady_clock::now();
  auto cs = m.ApplyAll(Context::Background(), objs, {});
  // The limit is half the wait in Apply, so passing it means the waiting tasks were cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(cs.ok());
  // The reported error must be the one from "bad", not the cancellation error that "a" or "c"
  // returns as a consequence.
  EXPECT_EQ(cs.error().text(), "ConfigMap/default/bad dry-run failed: boom");
  EXPECT_EQ(client->real_applies, 0);
}

TEST(ApplyAll, EmptyListSendsNothing) {
  auto client = std::make_shared<StandIn>();
  ResourceManager m(client, nullptr, {"velmont", "kustomize.belzin"});
  std::vector<json> none;
  auto cs = m.ApplyAll(Context::Background(), none, {});
  ASSERT_TRUE(cs.ok());
  EXPECT_TRUE(cs->entries.empty());
}

TEST(WaitForSet, WithoutPollerFails) {
  // The null second argument leaves the manager without a poller. WaitForSet checks for that first
  // and returns an error, which converts to true.
  ResourceManager m(std::make_shared<StandIn>(), nullptr, {"velmont", "kustomize.belzin"});
  EXPECT_TRUE(m.WaitForSet(platform::core::Context::Background(),
                           {{"default", "a", {"", "ConfigMap"}}}, {}));
}

}  // namespace
}  // namespace pkg::ssa
