/*
 * Checks that one command-line override and the built-in defaults end up together in the values
 * that Enabled reports.
 */
#include "velmont/internal/features/features.h"

#include <gtest/gtest.h>

#include "pkg/runtime/features/features.h"

namespace velmont::internal::features {
namespace {

TEST(VelmontFeatureGates, DefaultsAndOverrides) {
  pkg::runtime::features::FeatureGates gates;
  platform::flags::FlagSet fs("velmont");
  gates.BindFlags(fs);
  const std::vector<std::string> args = {"--feature-gates=ExternalArtifact=true"};
  ASSERT_TRUE(fs.Parse(std::span<const std::string>(args)).ok());
  // A false result means no error. The gates must be loaded here before Enabled is asked about
  // them below.
  ASSERT_FALSE(gates.SupportedFeatures(FeatureGates()));

  // ExternalArtifact differs from its default because of the flag; ObjectLevelWorkloadIdentity is
  // the entry added by SetFeatureGates.
  const std::map<std::string, bool> want = {{"CacheSecretsAndConfigMaps", false},
                                            {"DisableStatusPollerCache", true},
                                            {"DisableFailFastBehavior", false},
                                            {"StrictPostBuildSubstitutions", false},
                                            {"GroupChangeLog", false},
                                            {"AdditiveCELDependencyCheck", false},
                                            {"ExternalArtifact", true},
                                            {"CancelHealthCheckOnNewRevision", false},
                                            {"ObjectLevelWorkloadIdentity", false}};
  // The loop looks up expected names only, so the size check is what catches a gate added to the
  // table but not listed here.
  EXPECT_EQ(FeatureGates().size(), want.size());
  for (const auto& [name, on] : want) {
    auto got = pkg::runtime::features::Enabled(name);
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(*got, on) << name;
  }
}

}  // namespace
}  // namespace velmont::internal::features
