/*
 * Builds Kubernetes objects as Json trees for benchmarks, each derived from its index alone, so
 * the same index gives the same object in every run. The three public builders make a name, pass
 * it with the index to a shared metadata builder and add their own fields; the deployment and pod
 * builders also take their status conditions from a common helper. Nothing is kept between calls,
 * so they can come in any order.
 */
#include "bench/json/objects.h"

#include <fmt/format.h>

namespace bench::json {
namespace {

using platform::json::Json;

// In nested braces, a list made up only of pairs that start with a string becomes an object, and
// other lists become arrays. The extra pair of braces around the managedFields entry is thus what
// makes it an array of one object.
Json Metadata(const std::string& name, int i) {
  // The first part of the uid wraps at 65,536, while the last part keeps uids distinct. For i = 10
  // they are 6f0c000a and 000000013556, as 10 * 7919 is 79190. The product fits an int up to i =
  // 271,181.
  return {{"name", name},
          {"namespace", fmt::format("ns-{}", i % 50)},
          {"uid", fmt::format("6f0c{:04x}-1b2e-4c3d-9e8f-{:012x}", i % 65536, i * 7919)},
          {"resourceVersion", std::to_string(100000 + i)},
          {"generation", 1 + i % 3},
          {"creationTimestamp", "2026-12-17T10:15:30Z"},
          {"labels", {{"app", name}, {"team", fmt::format("team-{}", i % 20)}}},
          {"managedFields",
           {{{"manager", "velmont"},
             {"operation", "Apply"},
             {"apiVersion", "v1"},
             {"time", "2026-12-17T10:15:30Z"},
             {"fieldsType", "FieldsV1"},
             {"fieldsV1", {{"f:metadata", {{"f:labels", {{"f:app", Json::object()}}}}}}}}}}};
}

// Status and times are fixed, so a condition's size depends only on the three arguments. Empty
// ones stay in the object as empty strings.
Json Condition(const std::string& type, const std::string& reason, const std::string& message) {
  return {{"type", type},
          {"status", "True"},
          {"lastUpdateTime", "2026-12-17T10:16:02Z"},
          {"lastTransitionTime", "2026-12-17T10:15:31Z"},
          {"reason", reason},
          {"message", message}};
}

}  // namespace

Json ConfigMap(int i) {
  std::string name = fmt::format("config-{:05}", i);
  Json data = Json::object();
  // For i = 7 this gives info, port 8007 and 11 threads. The port is text because ConfigMap data
  // holds only strings.
  data["LOG_LEVEL"] = i % 2 ? "info" : "debug";
  data["PORT"] = std::to_string(8000 + i % 100);
  data["app.properties"] =
      fmt::format("server.name={}\nserver.threads={}\ncache.ttl=300s\n", name, 4 + i % 8);
  return {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", Metadata(name, i)},
          {"data", data}};
}

Json DeploymentWithStatus(int i) {
  std::string name = fmt::format("app-{:04}", i);
  Json container = {
      {"name", "app"},
      {"image", fmt::format("registry.example.com/team-{}/app:v1.{}.0", i % 20, i % 30)},
      {"args", {"--port=8080", "--verbose"}},
      {"env", {{{"name", "MODE"}, {"value", "production"}}, {{"name", "REGION"}, {"value", "eu"}}}},
      {"ports", {{{"containerPort", 8080}, {"protocol", "TCP"}, {"name", "http"}}}},
      {"resources",
       {{"limits", {{"cpu", "500m"}, {"memory", "256Mi"}}},
        {"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}}}},
      {"readinessProbe",
       {{"httpGet", {{"path", "/healthz"}, {"port", 8080}, {"scheme", "HTTP"}}},
        {"initialDelaySeconds", 5},
        {"periodSeconds", 10}}},
      {"terminationMessagePath", "/dev/termination-log"},
      {"terminationMessagePolicy", "File"},
      {"imagePullPolicy", "IfNotPresent"}};
  // The selector, the template labels and the app label from Metadata all carry the same name, as
  // a Deployment must select its own pods. observedGeneration repeats Metadata's formula for
  // generation (both are 3 for i = 5), so the status reads as up to date; change the two together.
  return {
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata", Metadata(name, i)},
      {"spec",
       {{"replicas", 2},
        {"revisionHistoryLimit", 10},
        {"progressDeadlineSeconds", 600},
        {"selector", {{"matchLabels", {{"app", name}}}}},
        {"strategy",
         {{"type", "RollingUpdate"},
          {"rollingUpdate", {{"maxSurge", "25%"}, {"maxUnavailable", "25%"}}}}},
        {"template",
         {{"metadata", {{"labels", {{"app", name}}}}},
          {"spec",
           {{"containers", {container}},
            {"restartPolicy", "Always"},
            {"terminationGracePeriodSeconds", 30},
            {"dnsPolicy", "ClusterFirst"},
            {"schedulerName", "default-scheduler"}}}}}}},
      {"status",
       {{"observedGeneration", 1 + i % 3},
        {"replicas", 2},
        {"updatedReplicas", 2},
        {"readyReplicas", 2},
        {"availableReplicas", 2},
        {"conditions",
         {Condition("Available", "MinimumReplicasAvailable",
                    "Deployment has minimum availability."),
          Condition("Progressing", "NewReplicaSetAvailable",
                    fmt::format("ReplicaSet \"{}-5d9c7f8b6d\" has successfully progressed.",
                                name))}}}}};
}

Json Pod(int i) {
  std::string name = fmt::format("app-{:04}-5d9c7f8b6d-x{:04}", i, i);
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", Metadata(name, i)},
          {"spec",
           {{"containers", {{{"name", "app"}, {"image", "registry.example.com/app:v1"}}}},
            {"nodeName", fmt::format("node-{}", i % 10)}}},
          {"status",
           {{"phase", "Running"},
            {"podIP", fmt::format("10.0.{}.{}", i / 250 % 250, i % 250)},
            {"conditions",
             {Condition("Ready", "", ""), Condition("ContainersReady", "", ""),
              Condition("PodScheduled", "", "")}}}}};
}

}  // namespace bench::json
