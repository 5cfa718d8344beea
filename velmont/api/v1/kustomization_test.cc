/*
 * Covers the Kustomization kind from defaults to a full round trip. The first test sets spec
 * values in code and checks what the getters derive from them. The second pins the exact JSON of a
 * sparse object, including which empty fields are still written. The third decodes a well-filled
 * object through a scheme, encodes and decodes it again, and finally checks deep copying and a
 * failing decode.
 */
#include "velmont/api/v1/kustomization.h"

#include <gtest/gtest.h>

namespace velmont::api::v1 {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(KustomizationTest, Defaults) {
  struct Case {
    const char* name;
    Duration interval;
    std::optional<Duration> timeout;
    Duration want;
  };
  // Worked through: 10 min less 30 s is 9 min 30 s; 40 s less 30 s is 10 s, raised to 30 s; an
  // explicit 5 s is raised as well. The last row shows there is no upper bound: 2 h stands
  // although the interval is 1 min.
  for (const auto& c : std::vector<Case>{
           {"interval less 30s", minutes(10), std::nullopt, minutes(9) + seconds(30)},
           {"raised to the floor", seconds(40), std::nullopt, seconds(30)},
           {"explicit below the floor", minutes(10), seconds(5), seconds(30)},
           {"explicit above the interval", minutes(1), hours(2), hours(2)},
       }) {
    Kustomization k;
    k.spec.interval = c.interval;
    k.spec.timeout = c.timeout;
    EXPECT_EQ(k.GetTimeout(), c.want) << c.name;
  }

  Kustomization k;
  k.spec.interval = minutes(5);
  EXPECT_EQ(k.GetRetryInterval(), minutes(5));
  // 20 s comes back unchanged, so the 30 s floor of the timeout does not apply to retries.
  k.spec.retry_interval = seconds(20);
  EXPECT_EQ(k.GetRetryInterval(), seconds(20));
  EXPECT_EQ(k.GetDeletionPolicy(), "MirrorPrune");
  k.spec.deletion_policy = "Delete";
  EXPECT_EQ(k.GetDeletionPolicy(), "Delete");

  // The third value is the ready expression, which the plain references returned by GetDependsOn
  // do not carry.
  k.spec.depends_on = {{"a", "", "dep.status.ok"}, {"b", "other", ""}};
  auto deps = k.GetDependsOn();
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps[0], (NamespacedObjectReference{"a", ""}));
  EXPECT_EQ(deps[1], (NamespacedObjectReference{"b", "other"}));

  // The namespace appears in the text only when set, giving two parts here and three in the next
  // case.
  EXPECT_EQ((CrossNamespaceSourceReference{"", "GitRepository", "app", ""}).String(),
            "GitRepository/app");
  EXPECT_EQ((CrossNamespaceSourceReference{"", "Bucket", "app", "ops"}).String(), "Bucket/ops/app");
}

TEST(KustomizationTest, EncodesAlwaysWrittenFieldsAndOmitsEmptyOnes) {
  Kustomization k;
  k.metadata.name = "app";
  k.metadata.namespace_ = "apps";
  k.spec.interval = minutes(10);
  k.spec.source_ref = {"", "GitRepository", "repo", ""};
  // An inventory that is present but empty differs from none: it must be written with an empty
  // entries list.
  k.status.inventory = ResourceInventory{};
  Json j = k.ToJson();
  EXPECT_EQ(j["apiVersion"], "kustomize.belzin/v1");
  EXPECT_EQ(j["kind"], "Kustomization");
  // "prune" is written even though it is false and was not set, while other empty fields are left
  // out.
  EXPECT_EQ(j["spec"], Json::parse(R"({"interval":"10m0s","prune":false,
                            "sourceRef":{"kind":"GitRepository","name":"repo"}})"));
  EXPECT_EQ(j["status"], Json::parse(R"({"inventory":{"entries":[]}})"));
  // With nothing set, the status encodes to an empty object and ToJson drops the key.
  EXPECT_FALSE(Kustomization().ToJson().contains("status"));
}

TEST(KustomizationTest, DecodesThroughSchemeAndRoundTrips) {
  Json j = Json::parse(R"({
    "apiVersion": "kustomize.belzin/v1", "kind": "Kustomization",
    "metadata": {"name": "app", "namespace": "apps", "generation": 3},
    "spec": {
      "interval": "5m", "timeout": "1m", "retryInterval": "30s", "path": "./deploy",
      "prune": true, "deletionPolicy": "WaitForTermination", "force": true, "wait": true,
      "sourceRef": {"kind": "ExternalArtifact", "name": "art", "namespace": "ops"},
      "dependsOn": [{"name": "infra", "readyExpr": "dep.status.ok == true"}],
      "decryption": {"provider": "sops", "serviceAccountName": "sops",
                     "secretRef": {"name": "keys"}},
      "kubeConfig": {"secretRef": {"name": "remote", "key": "value.yaml"}},
      "postBuild": {"substitute": {"env": "prod"},
                    "substituteFrom": [{"kind": "Secret", "name": "vars", "optional": true}]},
      "commonMetadata": {"labels": {"team": "a"}},
      "healthChecks": [{"kind": "Deployment", "name": "web", "namespace": "apps"}],
      "healthCheckExprs": [{"apiVersion": "example/v1", "kind": "Thing",
                            "current": "status.ready"}],
      "patches": [{"patch": "- op: add", "target": {"kind": "Deployment"}}],
      "images": [{"name": "nginx", "newTag": "1.27"}],
      "components": ["../c"], "ignoreMissingComponents": true,
      "namePrefix": "p-", "nameSuffix": "-s", "targetNamespace": "t",
      "serviceAccountName": "deployer"
    },
    "status": {
      "lastHandledReconcileAt": "now", "observedGeneration": 2,
      "lastAppliedRevision": "main@sha1:1", "lastAttemptedRevision": "main@sha1:2",
      "inventory": {"entries": [{"id": "apps_web_apps_Deployment", "v": "v1"}]},
      "conditions": [{"type": "Ready", "status": "True", "reason": "ReconciliationSucceeded",
                      "message": "Applied revision: main@sha1:1",
                      "lastTransitionTime": "2026-01-01T00:00:00Z"}]
    }
  })");
  platform::kube::types::Scheme scheme;
  // An error converts to true, so ASSERT_FALSE here means that registration succeeded.
  ASSERT_FALSE(AddToScheme(scheme));
  auto obj = scheme.Decode(j);
  ASSERT_TRUE(obj.ok()) << obj.error().text();
  auto* k = dynamic_cast<Kustomization*>(obj->get());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->GetTimeout(), seconds(60));
  EXPECT_EQ(k->GetDeletionPolicy(), "WaitForTermination");
  // These chained accesses do not test the optionals; they depend on the JSON above containing
  // each section, so removing one there breaks the test.
  EXPECT_EQ(k->spec.kube_config->secret_ref->key, "value.yaml");
  EXPECT_EQ(k->spec.decryption->service_account_name, "sops");
  EXPECT_EQ(k->spec.depends_on[0].ready_expr, "dep.status.ok == true");
  EXPECT_TRUE(k->spec.post_build->substitute_from[0].optional);
  // In the JSON "current" lies beside "kind", yet in memory it belongs to the nested expressions
  // member.
  EXPECT_EQ(k->spec.health_check_exprs[0].expressions.current, "status.ready");
  EXPECT_EQ(k->status.GetLastHandledReconcileRequest(), "now");
  EXPECT_EQ(k->status.inventory->entries[0].id, "apps_web_apps_Deployment");
  EXPECT_EQ(k->GetConditions().size(), 1u);

  Kustomization back;
  // Records are compared instead of JSON text, because durations are written in a fuller form: 10
  // min becomes "10m0s", so "5m" need not return as typed.
  ASSERT_FALSE(back.FromJson(k->ToJson()));
  EXPECT_EQ(back.spec, k->spec);
  EXPECT_EQ(back.status, k->status);

  auto copy = k->DeepCopyObject();
  // The source is edited after copying; the copy must still say "prod", which proves that the
  // nested map is its own.
  k->spec.post_build->substitute["env"] = "dev";
  EXPECT_EQ(dynamic_cast<Kustomization&>(*copy).spec.post_build->substitute.at("env"), "prod");

  // "soon" is not a duration, so the decode must report an error, which is true here.
  EXPECT_TRUE(back.FromJson(Json::parse(R"({"metadata":{"name":"x"},
                                            "spec":{"interval":"soon"}})")));
}

}  // namespace
}  // namespace velmont::api::v1
