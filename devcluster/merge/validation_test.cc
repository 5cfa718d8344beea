/*
 * Checks which names a create accepts, which fields an update may not change, and which changes
 * raise an object's generation. Most tests are tables: each row holds a group, version and kind
 * with JSON texts, which the loop parses and hands to the function under test. An empty expected
 * message means the write must be accepted. Otherwise the whole error text is compared, so a
 * change in wording, quoting or field path fails the row. The tests share no state, and rows can
 * be added or reordered freely.
 */
#include "devcluster/merge/validation.h"

#include <gtest/gtest.h>

namespace devcluster::merge {
namespace {

using platform::core::Error;
using schema::Json;

TEST(ValidateCreate, Names) {
  struct Case {
    std::string name;
    schema::GroupVersionKind gvk;
    std::string obj;
    std::string want;  // empty = valid
  };
  // At 64 characters this is one more than the 63 a namespace name may have.
  std::string long_name(64, 'a');
  // The rule depends on the kind. A ConfigMap name may have dots and a Namespace name may not; a
  // Service name must start with a letter; an RBAC name may hold colons but no slash. A
  // generateName alone satisfies the need for a name. Messages qualify the kind with its group, as
  // in "Deployment.apps", except for the core group, where the bare kind stands.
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
       {"apps", "v1", "Deployment"},
       R"({"metadata":{}})",
       "Deployment.apps \"\" is invalid: metadata.name: Required value: name or generateName is "
       "required"},
      {"generateName ok",
       {"apps", "v1", "Deployment"},
       R"({"metadata":{"generateName":"web-"}})",
       ""},
  };
  for (const Case& c : cases) {
    Error err = ValidateCreate(c.gvk, Json::parse(c.obj));
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
      continue;
    }
    // The assertion ends the test at the first invalid object that is accepted, as there would be
    // no error text to compare.
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err.text(), c.want) << c.name;
    // The error kind is checked apart from the text, because callers can branch on it without
    // reading the message.
    EXPECT_TRUE(err.Is(platform::core::ErrorKind::kInvalid));
  }
}

TEST(ValidateUpdate, ImmutableFields) {
  struct Case {
    std::string name;
    schema::GroupVersionKind gvk;
    std::string old_obj;
    std::string new_obj;
    std::string want;
    // The path expected in the structured cause, which must agree with the path printed in the
    // message.
    std::string cause_field;
  };
  // Refusals are paired with near misses that must pass, such as a DaemonSet whose minReadySeconds
  // goes from 1 to 2 under the same selector. Selectors are printed in Go syntax with the new
  // value, where an absent matchLabels shows as "map[string]string(nil)". The StatefulSet row
  // changes serviceName and replicas together and is refused for the first; replicas alone may
  // change. The immutable flag of the old object decides for ConfigMaps and Secrets, so turning
  // the flag off is itself refused.
  std::vector<Case> cases = {
      {"deployment selector",
       {"apps", "v1", "Deployment"},
       R"({"metadata":{"name":"web"},"spec":{"selector":{"matchLabels":{"app":"web"}}}})",
       R"({"metadata":{"name":"web"},"spec":{"selector":{"matchLabels":{"app":"web2"}}}})",
       "Deployment.apps \"web\" is invalid: spec.selector: Invalid value: "
       "v1.LabelSelector{MatchLabels:map[string]string{\"app\":\"web2\"}, "
       "MatchExpressions:[]v1.LabelSelectorRequirement(nil)}: field is immutable",
       "spec.selector"},
      {"replicaset selector with expressions",
       {"apps", "v1", "ReplicaSet"},
       R"({"metadata":{"name":"rs"},"spec":{"selector":{"matchLabels":{"a":"1"}}}})",
       R"({"metadata":{"name":"rs"},"spec":{"selector":{"matchExpressions":[{"key":"a","operator":"In","values":["1"]}]}}})",
       "ReplicaSet.apps \"rs\" is invalid: spec.selector: Invalid value: "
       "v1.LabelSelector{MatchLabels:map[string]string(nil), "
       "MatchExpressions:[]v1.LabelSelectorRequirement{v1.LabelSelectorRequirement{Key:\"a\", "
       "Operator:\"In\", Values:[]string{\"1\"}}}}: field is immutable",
       "spec.selector"},
      {"daemonset selector unchanged",
       {"apps", "v1", "DaemonSet"},
       R"({"metadata":{"name":"d"},"spec":{"selector":{"matchLabels":{"a":"1"}},"minReadySeconds":1}})",
       R"({"metadata":{"name":"d"},"spec":{"selector":{"matchLabels":{"a":"1"}},"minReadySeconds":2}})",
       "",
       ""},
      {"statefulset other fields",
       {"apps", "v1", "StatefulSet"},
       R"({"metadata":{"name":"s"},"spec":{"serviceName":"a","replicas":1}})",
       R"({"metadata":{"name":"s"},"spec":{"serviceName":"b","replicas":3}})",
       "StatefulSet.apps \"s\" is invalid: spec: Forbidden: updates to statefulset spec for fields "
       "other than 'replicas', 'ordinals', 'template', 'updateStrategy', "
       "'persistentVolumeClaimRetentionPolicy' and 'minReadySeconds' are forbidden",
       "spec"},
      {"statefulset replicas may change",
       {"apps", "v1", "StatefulSet"},
       R"({"metadata":{"name":"s"},"spec":{"serviceName":"a","replicas":1}})",
       R"({"metadata":{"name":"s"},"spec":{"serviceName":"a","replicas":3}})",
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
  for (const Case& c : cases) {
    Error err = ValidateUpdate(c.gvk, Json::parse(c.old_obj), Json::parse(c.new_obj));
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
      continue;
    }
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err.text(), c.want) << c.name;
    // The details travel inside the error next to its text, giving a client the field path without
    // parsing the message. The null check must stop the test, since the pointer is used right
    // after.
    const auto* d = err.Find<StatusDetails>();
    ASSERT_NE(d, nullptr) << c.name;
    ASSERT_EQ(d->causes.size(), 1u) << c.name;
    EXPECT_EQ(d->causes[0].field, c.cause_field) << c.name;
    // The kind in the details is bare, unlike the "Kind.group" form in the message.
    EXPECT_EQ(d->kind, c.gvk.kind);
  }
}

// Two forbidden changes in one update must both be reported, as a bracketed list, rather than only
// the first one found.
TEST(ValidateUpdate, JobTemplateAndSeveralErrors) {
  schema::GroupVersionKind job{"batch", "v1", "Job"};
  Json old_obj = Json::parse(
      R"({"metadata":{"name":"j"},"spec":{"completions":1,"selector":{"matchLabels":{"a":"1"}},
    "template":{"spec":{"containers":[{"name":"c","image":"x"}]}}}})");
  // Starting from a copy of the old object ensures that the image and completions are the only
  // differences.
  Json new_obj = old_obj;
  new_obj["spec"]["template"]["spec"]["containers"][0]["image"] = "y";
  new_obj["spec"]["completions"] = 2;
  Error err = ValidateUpdate(job, old_obj, new_obj);
  ASSERT_FALSE(err.ok());
  // A search from the right limited to position 0 can only match at the start, so this is a prefix
  // test. The printed pod template is long, so only its telling parts are checked.
  EXPECT_EQ(
      err.text().rfind(
          "Job.batch \"j\" is invalid: [spec.template: Invalid value: core.PodTemplateSpec{", 0),
      0u)
      << err.text();
  // The message must show the new image "y", not the stored "x".
  EXPECT_NE(err.text().find("Image:\"y\""), std::string::npos) << err.text();
  // The leading comma and the closing bracket show that completions is the last entry in the list,
  // after the template.
  EXPECT_NE(err.text().find(", spec.completions: Invalid value: 2: field is immutable]"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(err.Find<StatusDetails>()->causes.size(), 2u);
}

// Covers both whether a given change raises the generation and whether a kind has a generation at
// all.
TEST(Generation, Rules) {
  struct Case {
    std::string name;
    schema::GroupVersionKind gvk;
    // Whether status is written through its own endpoint. If so, a status difference does not
    // count as a change here; if not, status is ordinary content and does.
    bool status_subresource;
    std::string old_obj;
    std::string new_obj;
    bool want;
  };
  // A spec change counts and a label change does not, but for a Deployment a change of annotations
  // counts too. The two Widget rows hold the same objects and differ only in the flag, so they
  // isolate its effect.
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
  for (const Case& c : cases) {
    EXPECT_EQ(BumpsGeneration(c.gvk, c.status_subresource, Json::parse(c.old_obj),
                              Json::parse(c.new_obj)),
              c.want)
        << c.name;
  }
  // Of these built-in kinds only the Deployment has a generation; the ConfigMap and the Pod have
  // none. A custom kind has one with the flag set.
  EXPECT_TRUE(TracksGeneration({"apps", "v1", "Deployment"}, false));
  EXPECT_FALSE(TracksGeneration({"", "v1", "ConfigMap"}, false));
  EXPECT_FALSE(TracksGeneration({"", "v1", "Pod"}, false));
  EXPECT_TRUE(TracksGeneration({"example.com", "v1", "Widget"}, true));
}

}  // namespace
}  // namespace devcluster::merge
