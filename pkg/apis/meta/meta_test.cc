/*
 * Checks the order, merging and trimming of the history, then the JSON forms of the records and
 * the text forms of references. Times are small fixed offsets from the epoch, so results do not
 * depend on the clock. The history test is one running sequence in which each step builds on the
 * list left by the step before.
 */
#include "pkg/apis/meta/meta.h"

#include <gtest/gtest.h>

namespace pkg::apis::meta {
namespace {

Time At(int s) { return Time(std::chrono::seconds(s)); }

// Flattens each entry to "digest:status", the pair Upsert matches on, so one comparison checks
// content and order together.
std::vector<std::string> Digests(const History& h) {
  std::vector<std::string> out;
  for (const auto& s : h.entries) out.push_back(s.digest + ":" + s.last_reconciled_status);
  return out;
}

TEST(HistoryTest, Upsert) {
  History h;
  EXPECT_EQ(h.Latest(), nullptr);
  // Six distinct digests are one more than the cap, so the last insert has to push d1 out.
  for (int i = 1; i <= 6; ++i) {
    h.Upsert("d" + std::to_string(i), At(i), std::chrono::seconds(1), "Ready", {});
  }
  // Five kept, newest first, the oldest gone.
  EXPECT_EQ(Digests(h),
            (std::vector<std::string>{"d6:Ready", "d5:Ready", "d4:Ready", "d3:Ready", "d2:Ready"}));

  // The third entry repeated moves to the front with its count raised.
  h.Upsert("d4", At(10), std::chrono::seconds(2), "Ready", {{"k", "v"}});
  EXPECT_EQ(Digests(h),
            (std::vector<std::string>{"d4:Ready", "d6:Ready", "d5:Ready", "d3:Ready", "d2:Ready"}));
  // Fetched after the Upsert, since the pointer refers to an element of the vector.
  const Snapshot* latest = h.Latest();
  EXPECT_EQ(latest->total_reconciliations, 2);
  // The time of the first insert, from the loop pass with i = 4, survives the repeat at 10.
  EXPECT_EQ(latest->first_reconciled, At(4));
  EXPECT_EQ(latest->last_reconciled, At(10));
  EXPECT_EQ(latest->metadata.at("k"), "v");

  // A known digest with another status is a new entry; the old one stays.
  h.Upsert("d4", At(11), std::chrono::seconds(1), "Failed", {});
  // The list was already full, so the new entry pushes out d2, which was last.
  EXPECT_EQ(Digests(h), (std::vector<std::string>{"d4:Failed", "d4:Ready", "d6:Ready", "d5:Ready",
                                                  "d3:Ready"}));
  // The Ready entry keeps its count of 2; the Failed run is counted separately.
  EXPECT_EQ(h.entries[1].total_reconciliations, 2);
}

TEST(HistoryTest, JsonRoundTrip) {
  History h;
  h.Upsert("sha256:abc", At(100), std::chrono::milliseconds(2500), "Ready", {});
  Json j = h.ToJson();
  EXPECT_EQ(j[0]["lastReconciledDuration"], "2.5s");
  // 100 seconds after the epoch is one minute and forty seconds.
  EXPECT_EQ(j[0]["firstReconciled"], "1970-01-01T00:01:40Z");
  EXPECT_FALSE(j[0].contains("metadata"));
  auto back = History::FromJson(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
}

TEST(ArtifactTest, OptionalKeys) {
  Artifact a;
  a.path = "p";
  a.url = "http://x/p.tar.gz";
  a.revision = "main@sha1:abc";
  a.size = 0;
  Json j = a.ToJson();
  EXPECT_FALSE(j.contains("digest"));
  EXPECT_FALSE(j.contains("metadata"));
  EXPECT_EQ(j["size"], 0);  // present even when 0
  // Never set above, yet the required key is still there.
  EXPECT_TRUE(j["lastUpdateTime"].is_null());
  auto back = Artifact::FromJson(Json::parse(
      R"({"path":"p","url":"u","revision":"r","lastUpdateTime":"2024-01-01T00:00:00Z",
          "unknownField":true})"));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->size.has_value());
  EXPECT_TRUE(HasRevision(&*back, "r"));
  EXPECT_FALSE(HasRevision(nullptr, "r"));
  EXPECT_FALSE(HasDigest(&*back, "sha256:x"));
}

TEST(ReferenceTest, Forms) {
  EXPECT_EQ((NamespacedObjectReference{"app", "ns"}).String(), "ns/app");
  EXPECT_EQ((NamespacedObjectReference{"app", ""}).String(), "app");
  // An empty namespace leaves no key behind, not even one with an empty string.
  EXPECT_EQ((NamespacedObjectReference{"app", ""}).ToJson(), Json::parse(R"({"name":"app"})"));
  auto k = KubeConfigReference::FromJson(Json::parse(R"({"secretRef":{"name":"kc"}})"));
  ASSERT_TRUE(k.ok());
  EXPECT_FALSE(k->config_map_ref);
  EXPECT_EQ(k->secret_ref->name, "kc");
  EXPECT_EQ(k->ToJson(), Json::parse(R"({"secretRef":{"name":"kc"}})"));
  auto [v, ok] = ReconcileAnnotationValue({{"reconcile.quarvel/requestedAt", "now"}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, "now");
  EXPECT_FALSE(ReconcileAnnotationValue({}).second);
}

}  // namespace
}  // namespace pkg::apis::meta
