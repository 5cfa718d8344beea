/*
 * Checks normalisation by parsing YAML manifests, running them through the default scheme and
 * comparing the JSON that comes out. The table in the first test pairs an input with its full
 * expected result, so a field that is added, dropped or rewritten by mistake shows up as a
 * difference. The later tests cover what a plain input and output pair says less clearly: status
 * that must survive, list entries that must be skipped, and metrics that are removed before a
 * comparison. The functions under test change their argument in place, so a test that needs the
 * earlier state copies it first.
 */
#include "pkg/ssa/normalize/normalize.h"

#include <gtest/gtest.h>

#include "platform/yaml/yaml.h"

namespace pkg::ssa::normalize {
namespace {

// A parse failure is recorded without ending the test, and the caller then goes on with a
// default-constructed value, so the first message to read is the parse error.
Json Yaml(const std::string& text) {
  auto j = platform::yaml::Parse(text);
  EXPECT_TRUE(j.ok()) << j.error().text();
  return j.ok() ? *j : Json();
}

TEST(Unstructured, Cases) {
  struct Case {
    std::string name, in, want;
  };
  // Expected objects carry the fields that the typed form writes even when the input lacks them,
  // such as a null creationTimestamp, an empty strategy or resources, and targetPort 0. In the
  // Secret case key a exists in both maps and stringData wins: x becomes eA==, while b keeps its
  // value.
  std::vector<Case> cases = {
      {"service port protocol defaulted, UDP kept",
       R"(
apiVersion: v1
kind: Service
metadata: {name: s, namespace: d}
spec: {ports: [{port: 80}, {port: 53, protocol: UDP}]}
status: {loadBalancer: {}}
)",
       R"(
apiVersion: v1
kind: Service
metadata: {name: s, namespace: d, creationTimestamp: null}
spec: {ports: [{port: 80, protocol: TCP, targetPort: 0}, {port: 53, protocol: UDP, targetPort: 0}]}
)"},
      {"secret stringData folded into data",
       R"(
apiVersion: v1
kind: Secret
metadata: {name: s}
data: {a: b3RoZXI=, b: Yg==}
stringData: {a: x}
)",
       R"(
apiVersion: v1
kind: Secret
metadata: {name: s, creationTimestamp: null}
data: {a: eA==, b: Yg==}
)"},
      {"regular container ports only, unknown fields dropped",
       R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: d}
spec:
  replicas: 1
  selectr: {}
  selector: {matchLabels: {a: b}}
  template:
    metadata: {labels: {a: b}}
    spec:
      initContainers: [{name: i, ports: [{containerPort: 1}]}]
      containers: [{name: c, image: x, ports: [{containerPort: 80}]}]
)",
       R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: d, creationTimestamp: null}
spec:
  replicas: 1
  selector: {matchLabels: {a: b}}
  strategy: {}
  template:
    metadata: {labels: {a: b}, creationTimestamp: null}
    spec:
      initContainers: [{name: i, ports: [{containerPort: 1}], resources: {}}]
      containers: [{name: c, image: x, ports: [{containerPort: 80, protocol: TCP}], resources: {}}]
)"},
      {"cronjob containers",
       R"(
apiVersion: batch/v1
kind: CronJob
metadata: {name: c}
spec:
  schedule: "* * * * *"
  jobTemplate: {spec: {template: {spec: {containers: [{name: c, ports: [{containerPort: 1}]}]}}}}
)",
       R"(
apiVersion: batch/v1
kind: CronJob
metadata: {name: c, creationTimestamp: null}
spec:
  schedule: "* * * * *"
  jobTemplate:
    metadata: {creationTimestamp: null}
    spec:
      template:
        metadata: {creationTimestamp: null}
        spec: {containers: [{name: c, ports: [{containerPort: 1, protocol: TCP}], resources: {}}]}
)"},
      {"custom resource loses status only",
       R"(
apiVersion: example.com/v1
kind: Widget
metadata: {name: w}
spec: {anything: [1]}
status: {ready: true}
)",
       R"(
apiVersion: example.com/v1
kind: Widget
metadata: {name: w, creationTimestamp: null}
spec: {anything: [1]}
)"},
      {"value that does not fit leaves the object as written",
       R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: d}
spec: {replicas: "3", bogus: 1}
status: {replicas: 1}
)",
       R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: d, creationTimestamp: null}
spec: {replicas: "3", bogus: 1}
)"},
  };
  // The fatal assertion ends the whole test at the first case that returns an error, so later
  // cases do not run. A mere difference in content is reported and the loop goes on.
  for (const auto& c : cases) {
    Json obj = Yaml(c.in);
    ASSERT_FALSE(Unstructured(obj)) << c.name;
    EXPECT_EQ(obj, Yaml(c.want)) << c.name << "\n" << obj.dump();
  }
}

TEST(Unstructured, CRDKeepsStatus) {
  // Unlike the Widget and Deployment cases above, a CustomResourceDefinition must come out with
  // its status still in place.
  Json crd = Yaml(R"(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec: {group: example.com, names: {kind: Widget, plural: widgets}, scope: Namespaced, versions: []}
status: {acceptedNames: {kind: Widget, plural: widgets}}
)");
  ASSERT_FALSE(Unstructured(crd));
  EXPECT_EQ(crd["status"]["acceptedNames"]["kind"], "Widget");
  EXPECT_TRUE(crd["metadata"]["creationTimestamp"].is_null());
}

TEST(UnstructuredList, RolesUntouchedBindingsNormalised) {
  // The ClusterRole holds three things normalisation would otherwise change: a set creation time,
  // an unknown field in a rule, and a status. Equality with the copy therefore shows that it was
  // skipped, while the binding beside it loses its unknown field.
  std::vector<Json> objs = {Yaml(R"(
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: r, creationTimestamp: "2024-01-01T00:00:00Z"}
rules: [{verbs: [get], bogus: 1}]
status: {x: 1}
)"),
                            Yaml(R"(
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: b}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: r, bogus: 1}
)")};
  // Copied before the call because the list is rewritten in place.
  const Json role = objs[0];
  ASSERT_FALSE(UnstructuredList(objs));
  EXPECT_EQ(objs[0], role);
  EXPECT_FALSE(objs[1]["roleRef"].contains("bogus"));
  EXPECT_TRUE(objs[1]["metadata"]["creationTimestamp"].is_null());
}

TEST(DryRunUnstructured, HorizontalPodAutoscalerMetrics) {
  // Of the four metrics two should remain. The second has no type, and the last repeats the first
  // with the quantity written as 1 instead of 1000m, which is the same amount. The survivors keep
  // their order, Resource before Pods.
  Json hpa = Yaml(R"(
apiVersion: autoscaling/v2
kind: HorizontalPodAutoscaler
metadata: {name: h}
spec:
  scaleTargetRef: {kind: Deployment, name: d}
  maxReplicas: 3
  metrics:
  - {type: Resource, resource: {name: cpu, target: {type: AverageValue, averageValue: 1000m}}}
  - {resource: {name: memory}}
  - {type: Pods, pods: {metric: {name: m}, target: {type: AverageValue, averageValue: "2"}}}
  - {type: Resource, resource: {name: cpu, target: {type: AverageValue, averageValue: "1"}}}
)");
  ASSERT_FALSE(DryRunUnstructured(hpa));
  ASSERT_EQ(hpa["spec"]["metrics"].size(), 2u) << hpa.dump();
  EXPECT_EQ(hpa["spec"]["metrics"][0]["type"], "Resource");
  EXPECT_EQ(hpa["spec"]["metrics"][1]["type"], "Pods");

  // The unknown field would be lost in a typed round trip, so an unchanged ConfigMap shows that
  // other kinds are passed over.
  Json other = Yaml("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\nbogus: 1\n");
  const Json before = other;
  ASSERT_FALSE(DryRunUnstructured(other));
  EXPECT_EQ(other, before);

  // The kind name matches but the group does not, and this must give an error instead of leaving
  // the object quietly as it is.
  Json unknown_group = Yaml("apiVersion: example.com/v1\nkind: HorizontalPodAutoscaler\n");
  EXPECT_TRUE(DryRunUnstructured(unknown_group));
}

}  // namespace
}  // namespace pkg::ssa::normalize
