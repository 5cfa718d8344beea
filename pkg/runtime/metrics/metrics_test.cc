/*
 * Checks the recorder and its wrapper through the text a Prometheus scrape would show. Each test
 * that looks at series fills its own Recorder, so series do not mix between tests, and searches
 * the serialized registry for expected lines.
 */
#include "pkg/runtime/metrics/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/conditions/test_object.h"

namespace pkg::runtime::metrics {
namespace {

using conditions::testing::TestObject;

std::string Exposition(const Recorder& r) {
  return prometheus::TextSerializer().Serialize(r.registry()->Collect());
}

bool Contains(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

TestObject Obj() {
  TestObject o;
  o.meta.name = "app";
  o.meta.namespace_ = "ns";
  return o;
}

TEST(MetricsTest, BucketBounds) {
  auto b = DurationBuckets();
  ASSERT_EQ(b.size(), 10u);
  const double want[] = {0.01, 0.0384, 0.147, 0.565, 2.17, 8.31, 31.9, 122, 469, 1800};
  // The wanted bounds are rounded to about three digits, hence a tolerance of one percent of each
  // value.
  for (size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(b[i], want[i], want[i] * 0.01) << i;
}

TEST(MetricsTest, ConditionSeries) {
  Recorder rec;
  Metrics m(&rec, {kFinalizer});
  TestObject o = Obj();
  conditions::MarkFalse(&o, "Ready", "Failed", "boom");
  m.RecordReadiness(o);
  // The object only has Ready set, so this covers the fallback for a missing condition.
  m.RecordStalled(o);  // absent counts as Unknown
  std::string text = Exposition(rec);
  const std::string base = "kind=\"TestObject\",name=\"app\",namespace=\"ns\"";
  EXPECT_TRUE(
      Contains(text, "mirex_reconcile_condition{" + base + ",status=\"False\",type=\"Ready\"} 1"))
      << text;
  // The statuses that do not apply are written as 0, not left out.
  EXPECT_TRUE(
      Contains(text, "mirex_reconcile_condition{" + base + ",status=\"True\",type=\"Ready\"} 0"));
  EXPECT_TRUE(Contains(
      text, "mirex_reconcile_condition{" + base + ",status=\"Unknown\",type=\"Stalled\"} 1"));
  // Removes the series of one type only; Stalled must survive for the same object.
  m.DeleteCondition(o, "Ready");
  text = Exposition(rec);
  EXPECT_FALSE(Contains(text, "type=\"Ready\""));
  EXPECT_TRUE(Contains(text, "type=\"Stalled\""));
}

TEST(MetricsTest, DurationSeriesDroppedOnceDeletingWithoutFinalizer) {
  Recorder rec;
  Metrics m(&rec, {kFinalizer});
  TestObject o = Obj();
  auto ref = platform::kube::types::GetReference(o);
  // A fixed value instead of a start time makes the sum and the bucket exact.
  rec.ObserveDuration(ref, 2.5);
  std::string text = Exposition(rec);
  // 2.5 s falls in the bucket bounded by about 8.31 and not in the one below.
  EXPECT_TRUE(Contains(text,
                       "mirex_reconcile_duration_seconds_sum{kind=\"TestObject\",name=\"app\","
                       "namespace=\"ns\"} 2.5"))
      << text;
  // Finds the first bucket whose bound starts with the prefix and returns the text after the last
  // space of that line, which is its count. A prefix is enough because the computed bounds have
  // long fractions.
  auto bucket = [&](const std::string& le_prefix) {
    auto pos = text.find("le=\"" + le_prefix);
    if (pos == std::string::npos) return std::string("missing");
    auto end = text.find('\n', pos);
    return text.substr(text.rfind(' ', end) + 1, end - text.rfind(' ', end) - 1);
  };
  // Bucket counts are cumulative: 2.5 is above 2.16, so that one stays 0, while 8.30 and every
  // larger bound count it.
  EXPECT_EQ(bucket("2.16"), "0");
  EXPECT_EQ(bucket("8.30"), "1");
  EXPECT_EQ(bucket("1799.9"), "1");

  // Being deleted but still holding the finalizer: observed.
  o.meta.deletion_timestamp = platform::kube::types::NowSeconds();
  o.meta.finalizers = {kFinalizer};
  EXPECT_FALSE(m.IsDelete(o));
  // The second observation after the 2.5 above, so the count becomes 2.
  m.RecordDuration(o, std::chrono::steady_clock::now());
  EXPECT_TRUE(Contains(Exposition(rec),
                       "mirex_reconcile_duration_seconds_count{kind=\"TestObject\",name=\"app\","
                       "namespace=\"ns\"} 2"));

  // Finalizer gone: the series is deleted instead.
  o.meta.finalizers.clear();
  EXPECT_TRUE(m.IsDelete(o));
  // The same call as before now removes the series, and no other family holds one for this object.
  m.RecordDuration(o, std::chrono::steady_clock::now());
  EXPECT_FALSE(Contains(Exposition(rec), "name=\"app\""));
}

TEST(MetricsTest, NoRecorderDoesNothingAndDoubleRegistrationFails) {
  // Without the null checks in Metrics the two calls below would dereference a null pointer.
  Metrics none(nullptr, {kFinalizer});
  TestObject o = Obj();
  none.RecordReadiness(o);
  none.RecordDuration(o, std::chrono::steady_clock::now());
  prometheus::Registry registry;
  auto first = Recorder::MustMakeRecorder(registry);
  ASSERT_TRUE(first.ok());
  // Same registry object as the first call, which is what gets it refused.
  auto second = Recorder::MustMakeRecorder(registry);
  EXPECT_FALSE(second.ok());
}

}  // namespace
}  // namespace pkg::runtime::metrics
