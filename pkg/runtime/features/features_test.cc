/*
 * Checks the path from the command line to a gate lookup: parse the flag, load a table, ask
 * Enabled. The loaded table is process-wide state that no test can reset, so the order of the
 * tests matters and the tables handed over are static.
 */
#include "pkg/runtime/features/features.h"

#include <gtest/gtest.h>

#include <sstream>

namespace pkg::runtime::features {
namespace {

using platform::flags::FlagSet;

// Would fail after any test that loads a table, since the loaded mark is never cleared.
TEST(FeaturesTest, EnabledBeforeLoadingFails) {
  // Runs first in this binary: nothing has been loaded yet.
  auto r = Enabled("Anything");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "supported features not set");
}

// Each case parses its arguments, loads the table and compares both the table and the lookups with
// what is expected.
TEST(FeaturesTest, OverridesAndLookups) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_error;  // from SupportedFeatures
    std::map<std::string, bool> want_table;
  };
  std::vector<Case> cases = {
      {"no flag keeps defaults", {}, "", {{"A", true}, {"B", false}}},
      {"known gate turned off", {"--feature-gates=A=false"}, "", {{"A", false}, {"B", false}}},
      {"pairs trimmed and empties skipped",
       {"--feature-gates= A = false ,, B=T"},
       "",
       {{"A", false}, {"B", true}}},
      {"repeated flag accumulates",
       {"--feature-gates=A=false", "--feature-gates=B=1"},
       "",
       {{"A", false}, {"B", true}}},
      {"unknown gate",
       {"--feature-gates=C=true"},
       "feature-gate 'C' not supported",
       {{"A", true}, {"B", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Static because the lookup keeps a pointer to it after this test has ended.
    static std::map<std::string, bool> table;
    // Overrides are written into the table itself, so each case has to start from the defaults
    // again.
    table = {{"A", true}, {"B", false}};
    FeatureGates gates;
    FlagSet fs("test");
    gates.BindFlags(fs);
    ASSERT_TRUE(fs.Parse(c.args).ok());
    platform::core::Error err = gates.SupportedFeatures(table);
    EXPECT_EQ(platform::core::ToString(err), c.want_error.empty() ? "<nil>" : c.want_error);
    EXPECT_EQ(table, c.want_table);
    // Runs for the unknown gate as well: the load reports an error, yet the gates in the table can
    // still be looked up.
    for (const auto& [name, value] : c.want_table) {
      auto got = Enabled(name);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, value) << name;
    }
    auto missing = Enabled("Missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "feature-gate 'Missing' not supported");
  }
}

// Malformed values are rejected while parsing, with exit code 2, so SupportedFeatures is never
// reached.
TEST(FeaturesTest, FlagRejectsMalformedPairs) {
  struct Case {
    std::string name;
    std::string arg;
    std::string want_substring;
  };
  std::vector<Case> cases = {
      {"no equals sign", "--feature-gates=A", "malformed pair, expect string=bool"},
      {"not a boolean", "--feature-gates=A=yes", "invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureGates gates;
    FlagSet fs("test");
    std::ostringstream out;
    // Sends the flag set's output to a local stream instead of the test's own output.
    fs.SetOutput(&out);
    gates.BindFlags(fs);
    auto outcome = fs.Parse(std::vector<std::string>{c.arg});
    EXPECT_EQ(outcome.ExitCode(), 2);
    EXPECT_NE(outcome.error.find(c.want_substring), std::string::npos) << outcome.error;
  }
}

// Shows that a gate is logged as a key of its own, with its new value, and that one override gives
// exactly one line.
TEST(FeaturesTest, LogsEachAppliedOverride) {
  static std::map<std::string, bool> table = {{"A", true}};
  auto sink = std::make_shared<platform::log::MemorySink>();
  platform::log::Config cfg;
  cfg.sink = sink;
  FeatureGates gates;
  FlagSet fs("test");
  gates.BindFlags(fs);
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"--feature-gates=A=false"}).ok());
  // Has to precede SupportedFeatures, which logs only when a logger has been set.
  gates.WithLogger(platform::log::New(cfg));
  ASSERT_TRUE(gates.SupportedFeatures(table).ok());
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"loading feature gate\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"A\":false"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace pkg::runtime::features
