/*
 * Pins down which differences between a live object and its dry-run result count as drift, from
 * single JSON values up to whole objects. The object cases start from one live ConfigMap and
 * change a copy of it, so each row isolates one rule. Autoscaler metrics get their own test
 * because they are normalised before the comparison. The last test covers manager settings that
 * need neither client nor poller, which is why it passes null for both.
 */
#include <gtest/gtest.h>

#include "pkg/ssa/manager.h"
#include "platform/json/json.h"

namespace pkg::ssa {
namespace {

using json = platform::json::Json;

TEST(SemanticEqual, Cases) {
  // Both sides are kept as text because the parser chooses the number type. "-0" and "0" can thus
  // reach the comparison as a signed and an unsigned integer, which must still be equal.
  struct Case {
    std::string name, a, b;
    bool want;
  };
  std::vector<Case> cases = {
      {"null equals empty map", "null", "{}", true},
      {"null equals empty list", "null", "[]", true},
      {"empty map is no list", "{}", "[]", false},
      {"nested", R"({"a":{"b":[1,"x"]}})", R"({"a":{"b":[1,"x"]}})", true},
      {"extra key", R"({"a":1})", R"({"a":1,"b":2})", false},
      {"list order matters", "[1,2]", "[2,1]", false},
      {"string is not a number", R"({"a":"1"})", R"({"a":1})", false},
      {"signed and unsigned integers", "-0", "0", true},
      {"float is another type", "1.5", "1.5", true},
      {"different scalars", R"("a")", R"("b")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SemanticEqual(json::parse(c.a), json::parse(c.b)), c.want) << c.name;
  }
}

TEST(HasDrifted, Cases) {
  // Carries a resourceVersion because its absence has a meaning: the creation case erases it from
  // the dry run and expects drift although all other content is the same.
  const json live = json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
    "metadata":{"name":"c","resourceVersion":"5","labels":{"a":"1"},"managedFields":[{"manager":"x"}]},
    "data":{"k":"v"}})");
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    bool want;
  };
  std::vector<Case> cases = {
      {"same", [](json&) {}, false},
      {"other managed fields and resource version",
       [](json& d) {
         // Both fields are the server's bookkeeping, so a change in them alone must not count as
         // drift.
         d["metadata"]["managedFields"] = json::array();
         d["metadata"]["resourceVersion"] = "6";
       },
       false},
      {"creation", [](json& d) { d["metadata"].erase("resourceVersion"); }, true},
      {"label", [](json& d) { d["metadata"]["labels"]["a"] = "2"; }, true},
      {"empty annotations equal absent",
       [](json& d) { d["metadata"]["annotations"] = json::object(); }, false},
      {"data", [](json& d) { d["data"]["k"] = "w"; }, true},
      {"status ignored",
       [](json& d) {
         // The live object has no status at all, so this also shows that a status present on one
         // side only is ignored.
         d["status"] = {{"x", 1}};
       },
       false},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so changes do not add up from row to row.
    json dry_run = live;
    c.change(dry_run);
    EXPECT_EQ(HasDrifted(live, dry_run), c.want) << c.name;
  }
}

TEST(HasDrifted, HorizontalPodAutoscalerMetricsComparedNormalised) {
  const json metric = json::parse(R"({"type":"Resource","resource":{"name":"cpu",
    "target":{"type":"AverageValue","averageValue":"1000m"}}})");
  json same_value = metric;
  // "1000m" means 1000 thousandths, so "1" is the same quantity in another spelling. A plain JSON
  // comparison would see two different strings.
  same_value["resource"]["target"]["averageValue"] = "1";
  json live = {{"apiVersion", "autoscaling/v2"},
               {"kind", "HorizontalPodAutoscaler"},
               {"metadata", {{"name", "h"}, {"resourceVersion", "1"}}},
               {"spec",
                {{"scaleTargetRef", {{"kind", "Deployment"}, {"name", "d"}}},
                 {"maxReplicas", 3},
                 {"metrics", {metric}}}}};
  json dry_run = live;
  // The live list has one metric and the dry run three. Normalisation drops the one without a type
  // and folds the two equal quantities into one, which leaves one metric on each side and no
  // drift.
  dry_run["spec"]["metrics"] = {metric, same_value, {{"resource", {{"name", "memory"}}}}};
  EXPECT_FALSE(HasDrifted(live, dry_run));
}

TEST(ResourceManager, OwnerLabelsAndConcurrency) {
  ResourceManager m(nullptr, nullptr, {"velmont", "kustomize.belzin"});
  EXPECT_EQ(m.concurrency(), 1);
  // Zero must not take effect, since at least one task is needed to make progress.
  m.SetConcurrency(0);
  EXPECT_EQ(m.concurrency(), 1);
  m.SetConcurrency(4);
  EXPECT_EQ(m.concurrency(), 4);
  std::vector<json> objs = {json::parse(R"({"metadata":{"labels":{"x":"y"}}})"),
                            json::parse(R"({"metadata":{"labels":"broken"}})")};
  // The first object shows that existing labels survive. The second has a string where the label
  // map belongs, which is replaced by a map holding just the owner labels.
  m.SetOwnerLabels(objs, "app", "ops-system");
  EXPECT_EQ(objs[0]["metadata"]["labels"], json({{"x", "y"},
                                                 {"kustomize.belzin/name", "app"},
                                                 {"kustomize.belzin/namespace", "ops-system"}}));
  EXPECT_EQ(objs[1]["metadata"]["labels"],
            json({{"kustomize.belzin/name", "app"}, {"kustomize.belzin/namespace", "ops-system"}}));
}

}  // namespace
}  // namespace pkg::ssa
