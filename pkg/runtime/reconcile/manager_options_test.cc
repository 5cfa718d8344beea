/*
 * Checks that parsed options arrive in ManagerOptions: ApplyWatch through a table of namespace and
 * selector combinations plus one selector that fails, and ApplyLeaderElection field by field.
 */
#include "pkg/runtime/reconcile/manager_options.h"

#include <gtest/gtest.h>

namespace pkg::runtime::reconcile {
namespace {

TEST(ApplyWatch, ScopesTheCacheByNamespaceAndSelectors) {
  const platform::kube::GroupVersionKind kind{"example.quarvel", "v1", "Widget"};
  struct Case {
    std::string name;
    bool all_namespaces;
    std::string flag_selector;
    std::string own_selector;
    std::string want_namespace;
    std::string want_selector;  // empty: no selector
  };
  // The last row sets everything: the cache stays in "delivery", and the program's own selector
  // comes first, giving "managed=true,team=a". In the rows that watch all namespaces the expected
  // namespace is empty, although "delivery" is passed each time.
  std::vector<Case> cases = {
      {"everything", true, "", "", "", ""},
      {"runtime namespace only", false, "", "", "delivery", ""},
      {"flag selector", true, "team=a", "", "", "team=a"},
      {"own selector", true, "", "managed=true", "", "managed=true"},
      {"both selectors", false, "team=a", "managed=true", "delivery", "managed=true,team=a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller::WatchOptions w;
    w.AllNamespaces = c.all_namespaces;
    w.LabelSelector = c.flag_selector;
    // Fresh for each case, so a selector from one row cannot show up in the next.
    ctrl::ManagerOptions mo;
    ASSERT_FALSE(ApplyWatch(w, "delivery", {kind}, c.own_selector, mo));
    EXPECT_EQ(mo.namespace_, c.want_namespace);
    // Expects no entry for the kind, not one with empty text.
    if (c.want_selector.empty()) {
      EXPECT_TRUE(mo.label_selectors.empty());
    } else {
      EXPECT_EQ(mo.label_selectors[kind], c.want_selector);
    }
  }
  controller::WatchOptions bad;
  // The unclosed set expression cannot be parsed, so ApplyWatch has to return an error.
  bad.LabelSelector = "a in (b";
  ctrl::ManagerOptions mo;
  EXPECT_TRUE(ApplyWatch(bad, "", {kind}, "", mo));
}

TEST(ApplyLeaderElection, CarriesEveryOption) {
  leaderelection::Options le;
  // The two flags differ, and so do the three timings, so a mix-up between fields of the same type
  // would fail.
  le.Enable = true;
  le.ReleaseOnCancel = false;
  le.LeaseDuration = std::chrono::seconds(3);
  le.RenewDeadline = std::chrono::seconds(2);
  le.RetryPeriod = std::chrono::milliseconds(500);
  ctrl::ManagerOptions mo;
  ApplyLeaderElection(le, "lease", mo);
  EXPECT_TRUE(mo.leader_election);
  EXPECT_FALSE(mo.leader_election_release_on_cancel);
  EXPECT_EQ(mo.leader_election_id, "lease");
  EXPECT_EQ(mo.lease_duration, std::chrono::seconds(3));
  EXPECT_EQ(mo.renew_deadline, std::chrono::seconds(2));
  EXPECT_EQ(mo.retry_period, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace pkg::runtime::reconcile
