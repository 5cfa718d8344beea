/*
 * Checks the accessor defaults, the text form of ImageRef and the JSON field rules of both kinds.
 * The accessor tests set spec fields directly, while the JSON tests go through FromJson and ToJson
 * and look at single keys. Much of it pins how an absent duration differs from a present zero.
 */
#include "drisken/api/v1/image.h"

#include <gtest/gtest.h>

namespace drisken::api::v1 {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(ImageRepository, Timeout) {
  struct Case {
    const char* name;
    Duration interval;
    std::optional<Duration> timeout;
    Duration want;
  };
  // The second row tells absent from zero: were zero taken as absent, the result would be 5
  // minutes.
  const Case cases[] = {
      {"interval below a second", milliseconds(500), std::nullopt, seconds(1)},
      {"zero timeout wins over interval", minutes(5), Duration::zero(), seconds(1)},
      {"timeout given", minutes(5), seconds(30), seconds(30)},
      {"interval used", minutes(5), std::nullopt, minutes(5)},
  };
  for (const auto& c : cases) {
    ImageRepository r;
    r.spec.interval = c.interval;
    r.spec.timeout = c.timeout;
    EXPECT_EQ(r.GetTimeout(), c.want) << c.name;
  }
}

TEST(ImageRepository, ExclusionListAndProvider) {
  ImageRepository r;
  auto list = r.GetExclusionList();
  ASSERT_EQ(list, std::vector<std::string>{"^.*\\.sig$"});
  // Changing the returned list must not affect the next call, which still yields one pattern, nor
  // may the getter write its default into the spec.
  list.push_back("x");
  EXPECT_EQ(r.GetExclusionList().size(), 1u);
  EXPECT_TRUE(r.spec.exclusion_list.empty());
  // A configured list replaces the default pattern and is not added to it.
  r.spec.exclusion_list = {"a"};
  EXPECT_EQ(r.GetExclusionList(), std::vector<std::string>{"a"});
  EXPECT_EQ(r.GetProvider(), "generic");
  r.spec.provider = "aws";
  EXPECT_EQ(r.GetProvider(), "aws");
}

TEST(ImagePolicy, Interval) {
  struct Case {
    const char* policy;
    std::optional<Duration> interval;
    Duration want;
  };
  // The first two rows set an interval that must be ignored, since neither policy is "Always"; the
  // empty one reads as "Never".
  const Case cases[] = {
      {"IfNotPresent", minutes(5), Duration::zero()},
      {"", minutes(5), Duration::zero()},
      {"Always", Duration::zero(), minutes(10)},
      {"Always", std::nullopt, minutes(10)},
      {"Always", minutes(5), minutes(5)},
  };
  for (const auto& c : cases) {
    ImagePolicy p;
    p.spec.digest_reflection_policy = c.policy;
    p.spec.interval = c.interval;
    EXPECT_EQ(p.GetInterval(), c.want) << c.policy;
  }
  EXPECT_EQ(ImagePolicy().GetDigestReflectionPolicy(), "Never");
}

TEST(ImageRef, String) {
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((ImageRef{"reg/app", "1.0", ""}).String(), "reg/app:1.0");
  EXPECT_EQ((ImageRef{"reg/app", "1.0", "sha256:ab"}).String(), "reg/app:1.0@sha256:ab");
}

TEST(ImageRepository, JsonRoundTrip) {
  const Json in = Json::parse(R"({
    "apiVersion": "image.belzin/v1", "kind": "ImageRepository",
    "metadata": {"name": "app", "namespace": "team"},
    "spec": {"image": "127.0.0.1:5000/team/app", "interval": "5m0s", "timeout": "0s",
             "exclusionList": ["^x"], "accessFrom": {"namespaceSelectors": [{"matchLabels": {"a": "b"}}]}},
    "status": {"canonicalImageName": "127.0.0.1:5000/team/app", "lastHandledReconcileAt": "t1",
               "lastScanResult": {"revision": "1", "tagCount": 0, "scanTime": "2026-01-02T03:04:05Z"}}
  })");
  ImageRepository r;
  // An Error converts to true on failure, so false means the object was decoded.
  ASSERT_FALSE(r.FromJson(in));
  EXPECT_EQ(r.spec.interval, minutes(5));
  // Asserted, not expected, because the next line dereferences the optional.
  ASSERT_TRUE(r.spec.timeout.has_value());
  EXPECT_EQ(*r.spec.timeout, Duration::zero());
  ASSERT_TRUE(r.spec.access_from.has_value());
  EXPECT_EQ(r.status.reconcile_request.last_handled_reconcile_at, "t1");
  Json out = r.ToJson();
  // tagCount is always written; an empty latestTags list never is.
  EXPECT_EQ(out["status"]["lastScanResult"]["tagCount"], 0);
  EXPECT_FALSE(out["status"]["lastScanResult"].contains("latestTags"));
  EXPECT_EQ(out["status"]["lastScanResult"]["scanTime"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(out["spec"]["timeout"], "0s");
  EXPECT_EQ(out["status"]["lastHandledReconcileAt"], "t1");
}

TEST(ImagePolicy, JsonWritesRequiredFields) {
  ImagePolicy p;
  p.metadata.name = "p";
  Json out = p.ToJson();
  // Neither field was set, yet both keys appear, while the absent interval is left out until it
  // holds a value, even zero.
  ASSERT_TRUE(out["spec"].contains("imageRepositoryRef"));
  ASSERT_TRUE(out["spec"].contains("policy"));
  EXPECT_FALSE(out["spec"].contains("interval"));
  p.spec.interval = Duration::zero();
  EXPECT_EQ(p.ToJson()["spec"]["interval"], "0s");
}

}  // namespace
}  // namespace drisken::api::v1
