/*
 * Runs ApplyDefaults over a table of small objects and checks a chosen part of each result. A case
 * gives a group and kind, an input JSON text, a JSON pointer into the defaulted object and the
 * value expected there, so a new default can be covered by adding a row. Fixed hooks replace real
 * allocation of addresses and ports, which makes those results exact.
 */
#include "platform/kube/merge/defaults.h"

#include <gtest/gtest.h>

namespace platform::kube::merge {
namespace {

using schema::Json;

TEST(ApplyDefaults, BuiltinKinds) {
  struct Case {
    std::string name;
    schema::GroupVersionKind gvk;
    std::string in;
    // An empty pointer compares the whole object, which also shows that nothing unexpected was
    // added.
    std::string pointer;
    // JSON text, so strings need their own quotes. "null" matches a path that is absent, as in the
    // restartPolicy row for Job templates.
    std::string want;
  };
  // Shared by the rows that look at different Deployment defaults. Its fixed tag, port without
  // protocol and non-canonical limits let one input exercise pull policy, protocol and quantities:
  // "1000m" becomes "1" and "1024Mi" becomes "1Gi".
  const char* deploy = R"({"metadata":{"name":"web"},"spec":{"template":{"spec":{"containers":[
      {"name":"web","image":"nginx:1.27","ports":[{"containerPort":80}],
       "resources":{"limits":{"cpu":"1000m","memory":"1024Mi"}}}]}}}})";
  // Some rows work as pairs. Deployment resources are expected without requests, while the Pod row
  // expects requests copied from limits, so together they pin the copying to bare pods. Likewise
  // nginx:1.27 gives IfNotPresent and untagged busybox gives Always. The ConfigMap row shows that
  // a kind without rules comes back unchanged.
  std::vector<Case> cases = {
      {"deployment replicas", {"apps", "v1", "Deployment"}, deploy, "/spec/replicas", "1"},
      {"deployment strategy",
       {"apps", "v1", "Deployment"},
       deploy,
       "/spec/strategy",
       R"({"type":"RollingUpdate","rollingUpdate":{"maxUnavailable":"25%","maxSurge":"25%"}})"},
      {"deployment progress deadline",
       {"apps", "v1", "Deployment"},
       deploy,
       "/spec/progressDeadlineSeconds",
       "600"},
      {"deployment history",
       {"apps", "v1", "Deployment"},
       deploy,
       "/spec/revisionHistoryLimit",
       "10"},
      {"recreate has no rollingUpdate",
       {"apps", "v1", "Deployment"},
       R"({"spec":{"strategy":{"type":"Recreate"}}})",
       "/spec/strategy",
       R"({"type":"Recreate"})"},
      {"explicit replicas kept",
       {"apps", "v1", "Deployment"},
       R"({"spec":{"replicas":0}})",
       "/spec/replicas",
       "0"},
      {"container port protocol",
       {"apps", "v1", "Deployment"},
       deploy,
       "/spec/template/spec/containers/0/ports/0/protocol",
       R"("TCP")"},
      {"pull policy for tag",
       {"apps", "v1", "Deployment"},
       deploy,
       "/spec/template/spec/containers/0/imagePullPolicy",
       R"("IfNotPresent")"},
      {"quantities canonical",
       {"apps", "v1", "Deployment"},
       deploy,
       "/spec/template/spec/containers/0/resources",
       R"({"limits":{"cpu":"1","memory":"1Gi"}})"},
      {"template pod spec",
       {"apps", "v1", "Deployment"},
       deploy,
       "/spec/template/spec/dnsPolicy",
       R"("ClusterFirst")"},
      {"template restart policy",
       {"apps", "v1", "Deployment"},
       deploy,
       "/spec/template/spec/restartPolicy",
       R"("Always")"},
      {"termination grace",
       {"apps", "v1", "Deployment"},
       deploy,
       "/spec/template/spec/terminationGracePeriodSeconds",
       "30"},
      {"latest pulls always",
       {"", "v1", "Pod"},
       R"({"spec":{"containers":[{"name":"c","image":"busybox"}]}})",
       "/spec/containers/0/imagePullPolicy",
       R"("Always")"},
      {"pod requests from limits",
       {"", "v1", "Pod"},
       R"({"spec":{"containers":[{"name":"c","image":"b:1","resources":{"limits":{"cpu":"500m"}}}]}})",
       "/spec/containers/0/resources/requests",
       R"({"cpu":"500m"})"},
      {"pod service account",
       {"", "v1", "Pod"},
       R"({"spec":{"containers":[]}})",
       "/spec/serviceAccountName",
       R"("default")"},
      {"service type",
       {"", "v1", "Service"},
       R"({"spec":{"ports":[{"port":80}]}})",
       "/spec/type",
       R"("ClusterIP")"},
      {"service port",
       {"", "v1", "Service"},
       R"({"spec":{"ports":[{"port":80}]}})",
       "/spec/ports/0",
       R"({"port":80,"protocol":"TCP","targetPort":80})"},
      {"service session affinity",
       {"", "v1", "Service"},
       R"({"spec":{}})",
       "/spec/sessionAffinity",
       R"("None")"},
      {"service cluster ip allocated",
       {"", "v1", "Service"},
       R"({"spec":{}})",
       "/spec/clusterIPs",
       R"(["10.96.0.10"])"},
      {"headless keeps None",
       {"", "v1", "Service"},
       R"({"spec":{"clusterIP":"None"}})",
       "/spec/clusterIPs",
       R"(["None"])"},
      {"node port allocated",
       {"", "v1", "Service"},
       R"({"spec":{"type":"NodePort","ports":[{"port":80}]}})",
       "/spec/ports/0/nodePort",
       "30080"},
      {"job parallelism and completions",
       {"batch", "v1", "Job"},
       R"({"metadata":{"name":"j","uid":"u1"},"spec":{"template":{"spec":{"restartPolicy":"Never","containers":[]}}}})",
       "/spec",
       "null"},
      {"job with completions",
       {"batch", "v1", "Job"},
       R"({"spec":{"completions":5}})",
       "/spec/parallelism",
       "1"},
      {"job backoff", {"batch", "v1", "Job"}, R"({"spec":{}})", "/spec/backoffLimit", "6"},
      {"job template has no restart default",
       {"batch", "v1", "Job"},
       R"({"spec":{"template":{"spec":{"containers":[]}}}})",
       "/spec/template/spec/restartPolicy",
       "null"},
      {"cronjob",
       {"batch", "v1", "CronJob"},
       R"({"spec":{}})",
       "/spec",
       R"({"concurrencyPolicy":"Allow","suspend":false,"successfulJobsHistoryLimit":3,"failedJobsHistoryLimit":1})"},
      {"statefulset",
       {"apps", "v1", "StatefulSet"},
       R"({"spec":{}})",
       "/spec/updateStrategy",
       R"({"type":"RollingUpdate","rollingUpdate":{"partition":0}})"},
      {"daemonset",
       {"apps", "v1", "DaemonSet"},
       R"({"spec":{}})",
       "/spec/updateStrategy",
       R"({"type":"RollingUpdate","rollingUpdate":{"maxUnavailable":1,"maxSurge":0}})"},
      {"secret type", {"", "v1", "Secret"}, R"({})", "/type", R"("Opaque")"},
      {"namespace",
       {"", "v1", "Namespace"},
       R"({"metadata":{"name":"team"}})",
       "",
       R"({"metadata":{"name":"team","labels":{"kubernetes.io/metadata.name":"team"}},"spec":{"finalizers":["kubernetes"]},"status":{"phase":"Active"}})"},
      {"configmap untouched",
       {"", "v1", "ConfigMap"},
       R"({"data":{"a":"1"}})",
       "",
       R"({"data":{"a":"1"}})"},
  };
  DefaultingHooks hooks;
  // The headless Service row runs with this hook too and still expects ["None"], so it would fail
  // if allocation replaced an explicit value.
  hooks.allocate_cluster_ip = [] { return std::string("10.96.0.10"); };
  hooks.allocate_node_port = [] { return 30080; };
  for (const Case& c : cases) {
    // Parsed afresh for each row because ApplyDefaults changes its argument in place, and many
    // rows share one input text.
    Json obj = Json::parse(c.in);
    ApplyDefaults(c.gvk, obj, hooks);
    // value() falls back to a null Json when the pointer leads nowhere, so absent fields can be
    // compared like present ones.
    Json got = c.pointer.empty() ? obj : obj.value(Json::json_pointer(c.pointer), Json());
    // This row needs several checks within one spec, so its want text goes unused. The match is by
    // name: renaming the row without changing this string would send it to the generic comparison,
    // where a filled spec does not equal null.
    if (c.name == "job parallelism and completions") {
      EXPECT_EQ(got["parallelism"], 1);
      EXPECT_EQ(got["completions"], 1);
      EXPECT_EQ(got["selector"],
                Json::parse(R"({"matchLabels":{"batch.kubernetes.io/controller-uid":"u1"}})"));
      // The input template has no metadata, so this also checks that the missing objects are
      // created on the way to the labels.
      EXPECT_EQ(got["template"]["metadata"]["labels"]["job-name"], "j");
      continue;
    }
    // nlohmann compares integers by value across signed and unsigned types, so a default written
    // as a signed 1 equals the unsigned 1 that parsing yields.
    EXPECT_EQ(got, Json::parse(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace platform::kube::merge
