/*
 * Runs the create and update checks over tables of JSON objects and compares the complete error
 * text, so a changed word in a message fails here. An empty `want` marks an object that must pass.
 * Workload cases carry the placeholder %T%, which is replaced by a pod template before parsing, so
 * the table shows just the part under test. Updates are also checked for the Status inside the
 * error, with its code and causes. The generation rules are tested directly, as they return plain
 * booleans.
 */
#include "platform/kube/merge/validation.h"

#include <gtest/gtest.h>

namespace platform::kube::merge {
namespace {

using platform::core::Error;
using schema::Json;

// Covers the four name rules through the kinds that use them, plus a missing name and
// generateName. ConfigMap stands for the subdomain rule, Namespace for labels, Service for
// DNS-1035 and ClusterRole for path segments.
TEST(ValidateCreate, Names) {
  struct Case {
    std::string name;
    schema::GroupVersionKind gvk;
    std::string obj;
    std::string want;  // empty = valid
  };
  // One character over the 63 a label may have. The letters are valid, so the length is the single
  // complaint.
  std::string long_name(64, 'a');
  std::vector<Case> cases = {
      {"valid subdomain", {"", "v1", "ConfigMap"}, R"({"metadata":{"name":"a.b-c"}})", ""},
      {"bad subdomain",
       {"", "v1", "ConfigMap"},
       R"({"metadata":{"name":"Bad_Name"}})",
       "ConfigMap \"Bad_Name\" is invalid: metadata.name: Invalid value: \"Bad_Name\": a lowercase "
       "RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and "
       "must "
       "start and end with an alphanumeric character (e.g. 'example.com', regex used for "
       "validation "
       "is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"},
      {"namespace with dots",
       {"", "v1", "Namespace"},
       R"({"metadata":{"name":"a.b"}})",
       "Namespace \"a.b\" is invalid: metadata.name: Invalid value: \"a.b\": must not contain "
       "dots"},
      {"namespace too long",
       {"", "v1", "Namespace"},
       R"({"metadata":{"name":")" + long_name + R"("}})",
       "Namespace \"" + long_name + "\" is invalid: metadata.name: Invalid value: \"" + long_name +
           "\": must be no more than 63 characters"},
      {"service must start with a letter",
       {"", "v1", "Service"},
       R"({"metadata":{"name":"1web"}})",
       "Service \"1web\" is invalid: metadata.name: Invalid value: \"1web\": a DNS-1035 label must "
       "consist of lower case alphanumeric characters or '-', start with an alphabetic character, "
       "and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for "
       "validation is '[a-z]([-a-z0-9]*[a-z0-9])?')"},
      {"rbac allows colons",
       {"rbac.authorization.k8s.io", "v1", "ClusterRole"},
       R"({"metadata":{"name":"system:viewer"}})",
       ""},
      {"rbac refuses slash",
       {"rbac.authorization.k8s.io", "v1", "ClusterRole"},
       R"({"metadata":{"name":"a/b"}})",
       "ClusterRole.rbac.authorization.k8s.io \"a/b\" is invalid: metadata.name: Invalid value: "
       "\"a/b\": may not contain '/'"},
      {"missing name",
       {"", "v1", "ConfigMap"},
       R"({"metadata":{}})",
       "ConfigMap \"\" is invalid: metadata.name: Required value: name or generateName is "
       "required"},
      {"generateName ok", {"", "v1", "ConfigMap"}, R"({"metadata":{"generateName":"web-"}})", ""},
  };
  for (const Case& c : cases) {
    Error err = ValidateCreate(c.gvk, Json::parse(c.obj));
    // Valid cases must leave the loop body here, because the ASSERT_FALSE below would fail on them
    // and end the whole test.
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
      continue;
    }
    ASSERT_FALSE(err.ok()) << c.name;
    // Compares the headline as well as the cause. A group shows up after the kind, as in
    // "ClusterRole.rbac.authorization.k8s.io", while core kinds stand alone.
    EXPECT_EQ(err.text(), c.want) << c.name;
    // The kind of the error matters besides its text, since callers can test it with Is.
    EXPECT_TRUE(err.Is(platform::core::ErrorKind::kInvalid));
  }
}

// Each refused case breaks a single rule, so the error holds one cause. The accepted cases change
// a field that is allowed to change: minReadySeconds on a DaemonSet, replicas on a StatefulSet,
// and the data of a config map without the immutable flag.
TEST(ValidateUpdate, ImmutableFields) {
  struct Case {
    std::string name;
    schema::GroupVersionKind gvk;
    std::string old_obj;
    std::string new_obj;
    // Complete error text, empty when the update must pass.
    std::string want;
    // Path expected in the Status cause, which is checked apart from the text.
    std::string cause_field;
  };
  std::vector<Case> cases = {
      {"deployment selector",
       {"apps", "v1", "Deployment"},
       R"({"metadata":{"name":"web"},"spec":{"selector":{"matchLabels":{"app":"web"}},%T%}})",
       R"({"metadata":{"name":"web"},"spec":{"selector":{"matchLabels":{"v":"2"}},%T%}})",
       "Deployment.apps \"web\" is invalid: spec.selector: Invalid value: "
       "v1.LabelSelector{MatchLabels:map[string]string{\"v\":\"2\"}, "
       "MatchExpressions:[]v1.LabelSelectorRequirement(nil)}: field is immutable",
       "spec.selector"},
      {"replicaset selector with expressions",
       {"apps", "v1", "ReplicaSet"},
       R"({"metadata":{"name":"rs"},"spec":{"selector":{"matchLabels":{"a":"1"}},%T%}})",
       R"({"metadata":{"name":"rs"},"spec":{"selector":{"matchExpressions":[{"key":"a","operator":"In","values":["1"]}]},%T%}})",
       "ReplicaSet.apps \"rs\" is invalid: spec.selector: Invalid value: "
       "v1.LabelSelector{MatchLabels:map[string]string(nil), "
       "MatchExpressions:[]v1.LabelSelectorRequirement{v1.LabelSelectorRequirement{Key:\"a\", "
       "Operator:\"In\", Values:[]string{\"1\"}}}}: field is immutable",
       "spec.selector"},
      {"daemonset selector unchanged",
       {"apps", "v1", "DaemonSet"},
       R"({"metadata":{"name":"d"},"spec":{"selector":{"matchLabels":{"a":"1"}},"minReadySeconds":1,%T%}})",
       R"({"metadata":{"name":"d"},"spec":{"selector":{"matchLabels":{"a":"1"}},"minReadySeconds":2,%T%}})",
       "",
       ""},
      {"statefulset other fields",
       {"apps", "v1", "StatefulSet"},
       R"({"metadata":{"name":"s"},"spec":{"selector":{"matchLabels":{"a":"1"}},"serviceName":"a","replicas":1,%T%}})",
       R"({"metadata":{"name":"s"},"spec":{"selector":{"matchLabels":{"a":"1"}},"serviceName":"b","replicas":3,%T%}})",
       "StatefulSet.apps \"s\" is invalid: spec: Forbidden: updates to statefulset spec for fields "
       "other than 'replicas', 'ordinals', 'template', 'updateStrategy', "
       "'persistentVolumeClaimRetentionPolicy' and 'minReadySeconds' are forbidden",
       "spec"},
      {"statefulset replicas may change",
       {"apps", "v1", "StatefulSet"},
       R"({"metadata":{"name":"s"},"spec":{"selector":{"matchLabels":{"a":"1"}},"serviceName":"a","replicas":1,%T%}})",
       R"({"metadata":{"name":"s"},"spec":{"selector":{"matchLabels":{"a":"1"}},"serviceName":"a","replicas":3,%T%}})",
       "",
       ""},
      {"service cluster ip",
       {"", "v1", "Service"},
       R"({"metadata":{"name":"svc"},"spec":{"clusterIP":"10.96.0.10"}})",
       R"({"metadata":{"name":"svc"},"spec":{"clusterIP":"10.96.0.11"}})",
       "Service \"svc\" is invalid: spec.clusterIP: Invalid value: \"10.96.0.11\": field is "
       "immutable",
       "spec.clusterIP"},
      {"immutable configmap",
       {"", "v1", "ConfigMap"},
       R"({"metadata":{"name":"c"},"immutable":true,"data":{"a":"1"}})",
       R"({"metadata":{"name":"c"},"immutable":true,"data":{"a":"2"}})",
       "ConfigMap \"c\" is invalid: data: Forbidden: field is immutable when `immutable` is set",
       "data"},
      {"immutable secret flag",
       {"", "v1", "Secret"},
       R"({"metadata":{"name":"s"},"immutable":true,"data":{"a":"MQ=="}})",
       R"({"metadata":{"name":"s"},"immutable":false,"data":{"a":"MQ=="}})",
       "Secret \"s\" is invalid: immutable: Forbidden: field is immutable when `immutable` is set",
       "immutable"},
      {"mutable configmap",
       {"", "v1", "ConfigMap"},
       R"({"metadata":{"name":"c"},"data":{"a":"1"}})",
       R"({"metadata":{"name":"c"},"data":{"a":"2"}})",
       "",
       ""},
  };
  // Workloads get a template their selectors select.
  const std::string tmpl =
      R"("template":{"metadata":{"labels":{"a":"1","app":"web","v":"2"}},"spec":{"containers":[{"name":"c","image":"i"}]}})";
  // Taken by non-const reference because the placeholder is replaced inside the table's own
  // strings. The template has the labels a, app and v, so the old and the new selectors both match
  // it and no mismatch error joins the immutability one.
  for (Case& c : cases) {
    for (std::string* o : {&c.old_obj, &c.new_obj}) {
      // Replaces until none is left. This ends because the template does not contain %T% itself;
      // cases without the placeholder, such as the Service one, pass through unchanged.
      for (size_t at; (at = o->find("%T%")) != std::string::npos;) o->replace(at, 3, tmpl);
    }
    Error err = ValidateUpdate(c.gvk, Json::parse(c.old_obj), Json::parse(c.new_obj));
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
      continue;
    }
    // ASSERT stops the test at the first update that was wrongly accepted, as the checks below
    // need an error to look into.
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err.text(), c.want) << c.name;
    // The error carries its Status as an attached value. The pointer must be checked before use,
    // hence ASSERT and not EXPECT.
    const auto* d = err.Find<Status>();
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->code, 422);
    // One cause shows that the label and spec checks, which also run on the new object, added
    // nothing. It also guards the index 0 below.
    ASSERT_EQ(d->Causes().size(), 1u) << c.name;
    EXPECT_EQ(d->Causes()[0].field, c.cause_field) << c.name;
    EXPECT_EQ(d->details["kind"], c.gvk.kind);
  }
}

// Two forbidden changes in one update must both be reported, in the order ValidateUpdate checks
// them: the template first, then the completions.
TEST(ValidateUpdate, JobTemplateAndSeveralErrors) {
  schema::GroupVersionKind job{"batch", "v1", "Job"};
  Json old_obj = Json::parse(
      R"({"metadata":{"name":"j"},"spec":{"completions":1,"selector":{"matchLabels":{"a":"1"}},
    "template":{"spec":{"restartPolicy":"Never","containers":[{"name":"c","image":"x"}]}}}})");
  // Starting from a copy leaves the image and the completions as the two differences. The selector
  // stays equal, and "Never" with a named container keeps the spec checks quiet. There is no
  // completionMode, so completions may not change.
  Json new_obj = old_obj;
  new_obj["spec"]["template"]["spec"]["containers"][0]["image"] = "y";
  new_obj["spec"]["completions"] = 2;
  Error err = ValidateUpdate(job, old_obj, new_obj);
  ASSERT_FALSE(err.ok());
  // rfind with position 0 tests for a prefix. The template prints with each field its schema
  // knows, too long to spell out, so just the start is compared: the bracket that opens a list of
  // several errors and the package renamed from v1 to core.
  EXPECT_EQ(
      err.text().rfind(
          "Job.batch \"j\" is invalid: [spec.template: Invalid value: core.PodTemplateSpec{", 0),
      0u)
      << err.text();
  // "y" is the new image, so the rendering reaches down to the containers and shows the refused
  // value, not the stored one.
  EXPECT_NE(err.text().find("Image:\"y\""), std::string::npos) << err.text();
  // The leading comma and the closing bracket place this error last in the list. The value prints
  // as a bare 2, without pointer notation, because GoSyntax takes the pointer off at the top.
  EXPECT_NE(err.text().find(", spec.completions: Invalid value: 2: field is immutable]"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(err.Find<Status>()->Causes().size(), 2u);
}

// Pairs of objects that differ in one place, with whether that place counts. The label and
// annotation cases go together: metadata is ignored for a StatefulSet, yet a Deployment's
// annotations count. The two Widget cases have the same objects and differ just in the status
// flag.
TEST(Generation, Rules) {
  struct Case {
    std::string name;
    schema::GroupVersionKind gvk;
    // Whether status is written separately; when true, a change in status alone must not count.
    bool status_subresource;
    std::string old_obj;
    std::string new_obj;
    bool want;
  };
  std::vector<Case> cases = {
      {"spec change",
       {"apps", "v1", "Deployment"},
       true,
       R"({"spec":{"replicas":1}})",
       R"({"spec":{"replicas":2}})",
       true},
      {"label change",
       {"apps", "v1", "StatefulSet"},
       true,
       R"({"metadata":{"labels":{"a":"1"}},"spec":{}})",
       R"({"metadata":{"labels":{"a":"2"}},"spec":{}})",
       false},
      {"deployment annotations",
       {"apps", "v1", "Deployment"},
       true,
       R"({"metadata":{"annotations":{"a":"1"}}})",
       R"({"metadata":{"annotations":{"a":"2"}}})",
       true},
      {"status with subresource",
       {"example.com", "v1", "Widget"},
       true,
       R"({"status":{"a":1}})",
       R"({"status":{"a":2}})",
       false},
      {"status without subresource",
       {"example.com", "v1", "Widget"},
       false,
       R"({"status":{"a":1}})",
       R"({"status":{"a":2}})",
       true},
  };
  // BumpsGeneration compares plain JSON and looks up no schema, so the made-up Widget kind works
  // here like a built-in one.
  for (const Case& c : cases) {
    EXPECT_EQ(BumpsGeneration(c.gvk, c.status_subresource, Json::parse(c.old_obj),
                              Json::parse(c.new_obj)),
              c.want)
        << c.name;
  }
  // Deployment passes by its group, while ConfigMap and Pod are core kinds without a generation.
  EXPECT_TRUE(TracksGeneration({"apps", "v1", "Deployment"}, false));
  EXPECT_FALSE(TracksGeneration({"", "v1", "ConfigMap"}, false));
  EXPECT_FALSE(TracksGeneration({"", "v1", "Pod"}, false));
  // The group example.com matches none of the built-in ones, so this result comes from the custom
  // resource flag.
  EXPECT_TRUE(TracksGeneration({"example.com", "v1", "Widget"}, true));
}

}  // namespace
}  // namespace platform::kube::merge

namespace platform::kube::merge {
namespace {

// Spec checks on create: selectors against template labels, required containers and images, and a
// Job's restart policy. The case with both selector and containers missing shows that the checks
// go on after the first problem and that several errors are listed in brackets, while a single one
// stands bare.
TEST(ValidateCreate, WorkloadSpecs) {
  // Carries the single label app=x, so a selector for app=x or for the existence of app matches
  // and one for app=y does not.
  const std::string tmpl =
      R"("template":{"metadata":{"labels":{"app":"x"}},"spec":{"containers":[{"name":"c","image":"i"}]}})";
  struct Case {
    std::string name;
    schema::GroupVersionKind gvk;
    std::string obj;
    std::string want;  // text after `is invalid: `; empty = valid
  };
  std::vector<Case> cases = {
      {"valid deployment",
       {"apps", "v1", "Deployment"},
       R"({"metadata":{"name":"d"},"spec":{"selector":{"matchLabels":{"app":"x"}},%T%}})",
       ""},
      {"selector does not match",
       {"apps", "v1", "Deployment"},
       R"({"metadata":{"name":"d"},"spec":{"selector":{"matchLabels":{"app":"y"}},%T%}})",
       "spec.template.metadata.labels: Invalid value: map[string]string{\"app\":\"x\"}: `selector` "
       "does not match template `labels`"},
      {"expressions select",
       {"apps", "v1", "DaemonSet"},
       R"({"metadata":{"name":"d"},"spec":{"selector":{"matchExpressions":[{"key":"app","operator":"Exists"}]},%T%}})",
       ""},
      {"missing selector and containers",
       {"apps", "v1", "ReplicaSet"},
       R"({"metadata":{"name":"r"},"spec":{"template":{"metadata":{"labels":{"app":"x"}},"spec":{"containers":[]}}}})",
       "[spec.selector: Required value, spec.template.spec.containers: Required value]"},
      {"container image required",
       {"", "v1", "Pod"},
       R"({"metadata":{"name":"p"},"spec":{"containers":[{"name":"c"}]}})",
       "spec.containers[0].image: Required value"},
      {"job restart policy required",
       {"batch", "v1", "Job"},
       R"({"metadata":{"name":"j"},"spec":{"template":{"spec":{"containers":[{"name":"c","image":"i"}]}}}})",
       "spec.template.spec.restartPolicy: Required value: valid values: \"OnFailure\", \"Never\""},
      {"job restart policy Always",
       {"batch", "v1", "Job"},
       R"({"metadata":{"name":"j"},"spec":{"template":{"spec":{"restartPolicy":"Always","containers":[{"name":"c","image":"i"}]}}}})",
       "spec.template.spec.restartPolicy: Unsupported value: \"Always\": supported values: "
       "\"OnFailure\", \"Never\""},
  };
  // Not const, since the placeholder is filled in within the table entry.
  for (Case& c : cases) {
    // `at` gets its value in the loop condition, before the body reads it.
    for (size_t at; (at = c.obj.find("%T%")) != std::string::npos;) c.obj.replace(at, 3, tmpl);
    Json obj = Json::parse(c.obj);
    Error err = ValidateCreate(c.gvk, obj);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
      continue;
    }
    ASSERT_FALSE(err.ok()) << c.name;
    // Builds the headline from the case itself, for example: Deployment.apps "d" is invalid. That
    // lets `want` hold just the causes. It needs a name in the object, which each case here has.
    std::string head = c.gvk.QualifiedKind() + " " +
                       GoQuote(obj["metadata"]["name"].get<std::string>()) + " is invalid: ";
    EXPECT_EQ(err.text(), head + c.want) << c.name;
  }
}

}  // namespace
}  // namespace platform::kube::merge

namespace platform::kube::merge {
namespace {

// Label and annotation rules on a ConfigMap, a kind without containers or selectors, so no spec
// error can mix in. The valid case covers a prefixed key, an empty label value and an annotation
// key with capitals in its prefix, which a label key could not have.
TEST(ValidateCreate, LabelsAndAnnotations) {
  struct Case {
    std::string name;
    // Merged into the metadata below, so cases list labels or annotations without repeating the
    // name.
    std::string metadata;
    std::string want;  // text after `is invalid: `; empty = valid
  };
  // One byte over the limit of 262144 by itself; with its key "a" the total is 262146.
  std::string big(262145, 'x');
  std::vector<Case> cases = {
      {"valid",
       R"({"labels":{"app.kubernetes.io/name":"My_app.1","empty":""},"annotations":{"Example.COM/Note":"x"}})",
       ""},
      {"key name part", R"({"labels":{"-x":"1"}})",
       "metadata.labels: Invalid value: \"-x\": name part must consist of alphanumeric characters, "
       "'-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyName',  or "
       "'my.name',  or '123-abc', regex used for validation is "
       "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')"},
      {"empty prefix", R"({"labels":{"/x":"1"}})",
       "metadata.labels: Invalid value: \"/x\": prefix part must be non-empty"},
      {"value", R"({"labels":{"a":"b c"}})",
       "metadata.labels: Invalid value: \"b c\": a valid label must be an empty string or consist "
       "of "
       "alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
       "character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used for validation is "
       "'(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')"},
      {"annotations too large", R"({"annotations":{"a":")" + big + R"("}})",
       "metadata.annotations: Too long: may not be more than 262144 bytes"},
  };
  for (const Case& c : cases) {
    Json obj = Json::parse(R"({"metadata":{"name":"c"}})");
    // update adds the case's keys next to the name already there. Assigning the metadata instead
    // would drop the name and bring in an error about it.
    obj["metadata"].update(Json::parse(c.metadata));
    Error err = ValidateCreate({"", "v1", "ConfigMap"}, obj);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
      continue;
    }
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err.text(), "ConfigMap \"c\" is invalid: " + c.want) << c.name;
  }
}

// Tests the 1 MiB limit from both sides and shows which sizes count: plain text for a config map's
// data, decoded bytes for binaryData and secrets. The same excess is reported on "[]" for a config
// map and on "data" for a secret.
TEST(ValidateCreate, DataSizeOfConfigMapsAndSecrets) {
  struct Case {
    std::string name, kind;
    // Holds everything but the metadata, which the loop adds.
    Json body;
    std::string want;  // empty = valid
  };
  constexpr size_t kMiB = 1024 * 1024;
  // 524288 bytes. Two of them reach the limit exactly and must pass, so the case with one more "x"
  // marks the boundary.
  std::string half(kMiB / 2, 'a');
  // Base64 of 786432 zero bytes: 3/4 MiB once decoded.
  std::string encoded(kMiB, 'A');
  // In decoded bytes, the binary case adds 524288 and 786432 to 1310720, over the limit of
  // 1048576. One encoded value in a secret stays under it at 786432, and two make 1572864. The
  // lone "=" counts as 0 bytes, so no size error arises from it.
  std::vector<Case> cases = {
      {"config map at the limit", "ConfigMap", {{"data", {{"a", half}, {"b", half}}}}, ""},
      {"config map one byte over",
       "ConfigMap",
       {{"data", {{"a", half}, {"b", half + "x"}}}},
       "ConfigMap \"c\" is invalid: []: Too long: may not be more than 1048576 bytes"},
      {"binary data counts decoded",
       "ConfigMap",
       {{"data", {{"a", half}}}, {"binaryData", {{"b", encoded}}}},
       "ConfigMap \"c\" is invalid: []: Too long: may not be more than 1048576 bytes"},
      {"secret data counts decoded", "Secret", {{"data", {{"a", encoded}}}}, ""},
      {"text that is not base64 is left to decoding", "Secret", {{"data", {{"a", "="}}}}, ""},
      {"secret over the limit",
       "Secret",
       {{"data", {{"a", encoded}, {"b", encoded}}}},
       "Secret \"c\" is invalid: data: Too long: may not be more than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    // The table entry is const, so the metadata goes into a copy.
    Json obj = c.body;
    // The nested braces make an object with the key "name", not an array of two strings.
    obj["metadata"] = {{"name", "c"}};
    // The kind comes from the case, because it decides how data is counted and which path the
    // error names.
    Error err = ValidateCreate({"", "v1", c.kind}, obj);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
      continue;
    }
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err.text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace platform::kube::merge
