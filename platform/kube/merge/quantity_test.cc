/*
 * Pins the canonical text of quantities and the refusal of malformed ones. Both tests are tables
 * run through CanonicalQuantity, so a new form needs just one more row.
 */
#include "platform/kube/merge/quantity.h"

#include <gtest/gtest.h>

namespace platform::kube::merge {
namespace {

TEST(CanonicalQuantity, Forms) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The rows cover changing suffixes ("1000k" to "1M"), binary values that fall back to decimal
  // ("0.5Ki" to "512"), rounding up to nano ("0.1n" to "1n") and outer spaces.
  std::vector<Case> cases = {
      {"1000m", "1"},       {"1500m", "1500m"},   {"0.5", "500m"},    {"1024Mi", "1Gi"},
      {"1536Mi", "1536Mi"}, {"1.5Gi", "1536Mi"},  {"512Ki", "512Ki"}, {"1000Mi", "1000Mi"},
      {"100m", "100m"},     {"1", "1"},           {"1000", "1k"},     {"1500", "1500"},
      {"2048", "2048"},     {"0", "0"},           {"0Gi", "0"},       {"1e3", "1e3"},
      {"1E", "1E"},         {"1000k", "1M"},      {"0.1m", "100u"},   {"1n", "1n"},
      {"0.1n", "1n"},       {" 2 ", "2"},         {"500Mi", "500Mi"}, {"0.5Ki", "512"},
      {"+1", "1"},          {"-1500m", "-1500m"}, {"12e6", "12e6"},   {"1.0", "1"},
  };
  for (const Case& c : cases) {
    auto got = CanonicalQuantity(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(CanonicalQuantity, Errors) {
  for (std::string bad : {"", "abc", "1Qi", "1.2.3", "Mi", "1e", "1 Gi"}) {
    auto got = CanonicalQuantity(bad);
    EXPECT_FALSE(got.ok()) << bad;
    // For "1e" only the failure is checked, not the message.
    if (!got.ok() && bad != "1e") {
      EXPECT_EQ(got.error().text(),
                "quantities must match the regular expression "
                "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'")
          << bad;
    }
  }
}

}  // namespace
}  // namespace platform::kube::merge
