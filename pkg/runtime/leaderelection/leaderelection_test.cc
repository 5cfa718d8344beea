/*
 * Checks derived names against fixed digests and the flag bindings through real parses. The first
 * test runs a table through GenerateID. The second parses an empty command line and then one with
 * overrides, each into its own Options object.
 */
#include "pkg/runtime/leaderelection/leaderelection.h"

#include <gtest/gtest.h>

namespace pkg::runtime::leaderelection {
namespace {

using namespace std::chrono_literals;

TEST(GenerateIDTest, Table) {
  struct Case {
    std::string name;
    std::string base;
    // Hashed as one joined text, so the three rows whose parts spell "abc" want the same suffix,
    // ba7816bf.
    std::vector<std::string> additions;
    std::string want;
  };
  // Digests checked with: printf %s '<text>' | sha256sum | cut -c1-8
  std::vector<Case> cases = {
      {"no additions", "velmont-leader-election", {}, "velmont-leader-election"},
      {"empty base", "", {"sharding.quarvel/shard=shard1"}, ""},
      {"one addition",
       "velmont-leader-election",
       {"sharding.quarvel/shard=shard1"},
       "velmont-leader-election-05b16c8f"},
      {"abc", "b", {"abc"}, "b-ba7816bf"},
      {"two additions concatenate", "b", {"a", "bc"}, "b-ba7816bf"},
      {"no separator", "b", {"ab", "c"}, "b-ba7816bf"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed name tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(GenerateID(c.base, c.additions), c.want) << c.name;
}

TEST(OptionsTest, DefaultsAndFlags) {
  Options o;
  platform::flags::FlagSet fs("test");
  o.BindFlags(fs);
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{}).ok());
  EXPECT_FALSE(o.Enable);
  EXPECT_TRUE(o.ReleaseOnCancel);
  EXPECT_EQ(o.LeaseDuration, 35s);
  EXPECT_EQ(o.RenewDeadline, 30s);
  EXPECT_EQ(o.RetryPeriod, 5s);
  std::string usage = fs.FlagUsages();
  // The flag's text is split over several literals where it is registered; searching for the
  // joined sentence catches a space lost at a seam.
  EXPECT_NE(
      usage.find(
          "Enable leader election for controller manager. Enabling this will ensure there is only "
          "one active controller manager."),
      std::string::npos);
  EXPECT_NE(usage.find("Duration the LeaderElector clients should wait between tries of actions "
                       "(duration string)."),
            std::string::npos);
  // A fresh object and flag set, so nothing from the first parse can carry over.
  Options p;
  platform::flags::FlagSet fs2("test");
  p.BindFlags(fs2);
  ASSERT_TRUE(fs2.Parse(std::vector<std::string>{"--enable-leader-election",
                                                 "--leader-election-release-on-cancel=false",
                                                 "--leader-election-retry-period=1s"})
                  .ok());
  EXPECT_TRUE(p.Enable);
  // The default is true, so this holds only if the "=false" value was really parsed and stored.
  EXPECT_FALSE(p.ReleaseOnCancel);
  EXPECT_EQ(p.RetryPeriod, 1s);
}

}  // namespace
}  // namespace pkg::runtime::leaderelection
