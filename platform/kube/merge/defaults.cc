/*
 * Fills unset fields of a Kubernetes object in place, following rules chosen by its group and
 * kind. ApplyDefaults hands the JSON to DefaultKind, which picks a function for the kind; workload
 * kinds pass their pod template on to PodSpecDefaults, which also serves bare pods. The small
 * helpers skip missing parents and write where nothing is set, so explicit values survive there,
 * while quantities and some generated labels are rewritten regardless. Order matters: a parent
 * object is created before its children are filled, and derived values are written after their
 * source.
 */
#include "platform/kube/merge/defaults.h"

#include "platform/json/json.h"
#include "platform/kube/merge/jsonutil.h"
#include "platform/kube/merge/quantity.h"

namespace platform::kube::merge {

using schema::Json;

namespace {

// Sets obj[key] = value when the key is absent or null.
void Default(Json& obj, const char* key, const Json& value) {
  // Values such as 0, false and "" count as set here, so an explicit "replicas": 0 stays 0.
  // Non-objects are left alone because operator[] would turn a null into an object and throw on an
  // array or string.
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) obj[key] = value;
}

// Empty strings count as unset for enum-like fields.
void DefaultString(Json& obj, const char* key, const char* value) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) {
    obj[key] = value;
  }
}

// Returns a pointer into the parent, so writes through it change the object. Absent, null and
// non-object values give nullptr, which lets callers skip optional sections without creating them.
Json* Child(Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || !it->is_object() ? nullptr : &*it;
}

template <typename Fn>
void ForEachItem(Json& obj, const char* key, Fn fn) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return;
  for (Json& item : *it) {
    if (item.is_object()) fn(item);
  }
}

// Accepts the nullptr that Child gives for a missing map. A JSON number such as 2 is dumped to "2"
// and treated like a string; a value that CanonicalQuantity rejects keeps its original form.
void CanonicalQuantities(Json* map) {
  if (map == nullptr) return;
  for (auto it = map->begin(); it != map->end(); ++it) {
    std::string text;
    if (it->is_string()) {
      text = it->get<std::string>();
    } else if (it->is_number()) {
      text = it->dump();
    } else {
      continue;
    }
    auto c = CanonicalQuantity(text);
    if (c.ok()) *it = *c;
  }
}

// A missing probe is not created. The scheme is likewise filled only under an existing httpGet,
// since adding that object would change what the probe does.
void ProbeDefaults(Json& container, const char* key) {
  Json* probe = Child(container, key);
  if (probe == nullptr) return;
  Default(*probe, "timeoutSeconds", 1);
  Default(*probe, "periodSeconds", 10);
  Default(*probe, "successThreshold", 1);
  Default(*probe, "failureThreshold", 3);
  if (Json* get = Child(*probe, "httpGet")) DefaultString(*get, "scheme", "HTTP");
}

bool ImageIsLatest(const std::string& image) {
  // "repo", "repo:latest", "host:5000/repo" have no tag or the latest tag;
  // a digest pins the image.
  if (image.find('@') != std::string::npos) return false;
  // A colon before the last slash belongs to a registry port, not a tag. In "host:5000/repo" the
  // colon is at 4 and the slash at 9, so there is no tag and the result is true; in
  // "host:5000/repo:1.2" the last colon is at 14 and the tag "1.2" gives false.
  auto slash = image.rfind('/');
  auto colon = image.rfind(':');
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash)) return true;
  return image.substr(colon + 1) == "latest";
}

void ContainerDefaults(Json& c) {
  // contains is tested first because operator[] on a missing key would insert a null. The policy
  // follows the image: "busybox" gives Always, "nginx:1.27" gives IfNotPresent.
  if (!c.contains("imagePullPolicy") || c["imagePullPolicy"] == "") {
    std::string image = StringField(c, "image");
    c["imagePullPolicy"] = ImageIsLatest(image) ? "Always" : "IfNotPresent";
  }
  DefaultString(c, "terminationMessagePath", "/dev/termination-log");
  DefaultString(c, "terminationMessagePolicy", "File");
  ForEachItem(c, "ports", [](Json& p) { DefaultString(p, "protocol", "TCP"); });
  Default(c, "resources", Json::object());
  if (Json* r = Child(c, "resources")) {
    CanonicalQuantities(Child(*r, "limits"));
    CanonicalQuantities(Child(*r, "requests"));
  }
  ProbeDefaults(c, "livenessProbe");
  ProbeDefaults(c, "readinessProbe");
  ProbeDefaults(c, "startupProbe");
  ForEachItem(c, "env", [](Json& e) {
    if (Json* from = Child(e, "valueFrom")) {
      if (Json* f = Child(*from, "fieldRef")) DefaultString(*f, "apiVersion", "v1");
    }
  });
}

void VolumeDefaults(Json& v) {
  static const char* kSources[] = {"configMap", "secret", "projected", "downwardAPI"};
  bool has_source = false;
  // A key other than "name" counts as a source even if kSources does not list it, so a hostPath
  // volume is left alone while {"name":"v"} becomes an emptyDir volume.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() != "name") has_source = true;
  }
  if (!has_source) v["emptyDir"] = Json::object();
  for (const char* s : kSources) {
    // JSON has no octal literals: 420 is 0644, read-write for the owner and read-only for group
    // and others.
    if (Json* src = Child(v, s)) Default(*src, "defaultMode", 420);
  }
}

// Defaults of every pod spec (pods and templates). `restart_policy` is false
// for Job templates, which must name theirs.
void PodSpecDefaults(Json& spec, bool restart_policy) {
  if (restart_policy) DefaultString(spec, "restartPolicy", "Always");
  Default(spec, "terminationGracePeriodSeconds", 30);
  DefaultString(spec, "dnsPolicy", "ClusterFirst");
  Default(spec, "securityContext", Json::object());
  DefaultString(spec, "schedulerName", "default-scheduler");
  ForEachItem(spec, "containers", ContainerDefaults);
  ForEachItem(spec, "initContainers", ContainerDefaults);
  ForEachItem(spec, "volumes", VolumeDefaults);
}

void TemplateDefaults(Json& owner_spec, bool restart_policy) {
  Json* tmpl = Child(owner_spec, "template");
  if (tmpl == nullptr) return;
  if (Json* spec = Child(*tmpl, "spec")) PodSpecDefaults(*spec, restart_policy);
}

void PodDefaults(Json& pod) {
  Json* spec = Child(pod, "spec");
  if (spec == nullptr) return;
  // Must run before the copy below, because it canonicalises the limits: "1000m" is then copied to
  // requests as "1".
  PodSpecDefaults(*spec, true);
  // In pods (not templates) requests default to limits.
  auto requests_from_limits = [](Json& c) {
    Json* r = Child(c, "resources");
    Json* limits = r ? Child(*r, "limits") : nullptr;
    // Returning on empty limits avoids adding an empty requests object. Otherwise names are filled
    // one by one: limits for cpu and memory with a request for cpu gain just memory, and the
    // explicit cpu request stays.
    if (limits == nullptr || limits->empty()) return;
    Json& requests = (*r)["requests"];
    if (!requests.is_object()) requests = Json::object();
    for (auto it = limits->begin(); it != limits->end(); ++it) {
      if (!requests.contains(it.key())) requests[it.key()] = it.value();
    }
  };
  ForEachItem(*spec, "containers", requests_from_limits);
  ForEachItem(*spec, "initContainers", requests_from_limits);
  Default(*spec, "enableServiceLinks", true);
  DefaultString(*spec, "serviceAccountName", "default");
  // Mirrors the account name settled on the line before; in the reverse order it would miss the
  // "default" written there.
  DefaultString(*spec, "serviceAccount", StringField(*spec, "serviceAccountName").c_str());
  Default(*spec, "priority", 0);
  DefaultString(*spec, "preemptionPolicy", "PreemptLowerPriority");
  // operator[] inserts null for a missing list, which then becomes an array. A toleration with the
  // same key suppresses the default whatever its effect or seconds.
  Json& tolerations = (*spec)["tolerations"];
  if (tolerations.is_null()) tolerations = Json::array();
  for (const char* key : {"node.kubernetes.io/not-ready", "node.kubernetes.io/unreachable"}) {
    bool found = false;
    for (const Json& t : tolerations) {
      if (StringField(t, "key") == key) found = true;
    }
    if (!found) {
      tolerations.push_back(Json{{"key", key},
                                 {"operator", "Exists"},
                                 {"effect", "NoExecute"},
                                 {"tolerationSeconds", 300}});
    }
  }
}

void DeploymentDefaults(Json& d) {
  Json* spec = Child(d, "spec");
  if (spec == nullptr) return;
  Default(*spec, "replicas", 1);
  Default(*spec, "strategy", Json::object());
  Json& strategy = (*spec)["strategy"];
  DefaultString(strategy, "type", "RollingUpdate");
  // The type is settled first, so an omitted strategy gets rolling-update parameters while an
  // explicit Recreate gets none.
  if (strategy["type"] == "RollingUpdate") {
    Default(strategy, "rollingUpdate", Json::object());
    Default(strategy["rollingUpdate"], "maxUnavailable", "25%");
    Default(strategy["rollingUpdate"], "maxSurge", "25%");
  }
  Default(*spec, "revisionHistoryLimit", 10);
  Default(*spec, "progressDeadlineSeconds", 600);
  TemplateDefaults(*spec, true);
}

void StatefulSetDefaults(Json& s) {
  Json* spec = Child(s, "spec");
  if (spec == nullptr) return;
  Default(*spec, "replicas", 1);
  DefaultString(*spec, "podManagementPolicy", "OrderedReady");
  Default(*spec, "updateStrategy", Json::object());
  Json& us = (*spec)["updateStrategy"];
  DefaultString(us, "type", "RollingUpdate");
  if (us["type"] == "RollingUpdate") {
    Default(us, "rollingUpdate", Json::object());
    Default(us["rollingUpdate"], "partition", 0);
  }
  Default(*spec, "revisionHistoryLimit", 10);
  Default(*spec, "persistentVolumeClaimRetentionPolicy", Json::object());
  DefaultString((*spec)["persistentVolumeClaimRetentionPolicy"], "whenDeleted", "Retain");
  DefaultString((*spec)["persistentVolumeClaimRetentionPolicy"], "whenScaled", "Retain");
  ForEachItem(*spec, "volumeClaimTemplates", [](Json& pvc) {
    // The status object has to exist before its phase can be set, since DefaultString does nothing
    // on a null parent.
    Default(pvc, "status", Json::object());
    DefaultString(pvc["status"], "phase", "Pending");
    if (Json* ps = Child(pvc, "spec")) DefaultString(*ps, "volumeMode", "Filesystem");
  });
  TemplateDefaults(*spec, true);
}

void DaemonSetDefaults(Json& ds) {
  Json* spec = Child(ds, "spec");
  if (spec == nullptr) return;
  Default(*spec, "updateStrategy", Json::object());
  Json& us = (*spec)["updateStrategy"];
  DefaultString(us, "type", "RollingUpdate");
  if (us["type"] == "RollingUpdate") {
    Default(us, "rollingUpdate", Json::object());
    Default(us["rollingUpdate"], "maxUnavailable", 1);
    Default(us["rollingUpdate"], "maxSurge", 0);
  }
  Default(*spec, "revisionHistoryLimit", 10);
  TemplateDefaults(*spec, true);
}

void JobSpecDefaults(Json& spec, const std::string& uid) {
  // Both flags are read before either field is written, since the rules depend on what the user
  // gave. Neither set gives 1 and 1; completions 5 alone gives parallelism 1; parallelism 3 alone
  // leaves completions unset.
  bool completions_set = spec.contains("completions") && !spec["completions"].is_null();
  bool parallelism_set = spec.contains("parallelism") && !spec["parallelism"].is_null();
  if (!completions_set && !parallelism_set) spec["completions"] = 1;
  if (!parallelism_set) spec["parallelism"] = 1;
  Default(spec, "backoffLimit", 6);
  DefaultString(spec, "completionMode", "NonIndexed");
  Default(spec, "suspend", false);
  if (!spec.contains("podFailurePolicy") || spec["podFailurePolicy"].is_null()) {
    DefaultString(spec, "podReplacementPolicy", "TerminatingOrFailed");
  }
  // The server generates the selector and the matching template labels
  // unless the user chose a manual selector.
  bool manual = BoolField(spec, "manualSelector");
  if (!uid.empty() && !manual) {
    if (!spec.contains("selector") || spec["selector"].is_null()) {
      spec["selector"] = Json{{"matchLabels", {{"batch.kubernetes.io/controller-uid", uid}}}};
    }
  }
  TemplateDefaults(spec, false);
}

void JobDefaults(Json& job) {
  Json* spec = Child(job, "spec");
  if (spec == nullptr) return;
  std::string uid, name;
  if (Json* md = Child(job, "metadata")) {
    uid = StringField(*md, "uid");
    name = StringField(*md, "name");
  }
  JobSpecDefaults(*spec, uid);
  // These labels carry the same uid as the selector generated in JobSpecDefaults, otherwise the
  // Job would not match its own pods. They overwrite user values under the same keys, and a
  // missing or non-object template, metadata or labels is replaced by an object first.
  bool manual = BoolField(*spec, "manualSelector");
  if (!uid.empty() && !manual) {
    Json& tmpl = (*spec)["template"];
    if (!tmpl.is_object()) tmpl = Json::object();
    Json& md = tmpl["metadata"];
    if (!md.is_object()) md = Json::object();
    Json& labels = md["labels"];
    if (!labels.is_object()) labels = Json::object();
    labels["batch.kubernetes.io/controller-uid"] = uid;
    labels["batch.kubernetes.io/job-name"] = name;
    labels["controller-uid"] = uid;
    labels["job-name"] = name;
  }
}

void CronJobDefaults(Json& cj) {
  Json* spec = Child(cj, "spec");
  if (spec == nullptr) return;
  DefaultString(*spec, "concurrencyPolicy", "Allow");
  Default(*spec, "suspend", false);
  Default(*spec, "successfulJobsHistoryLimit", 3);
  Default(*spec, "failedJobsHistoryLimit", 1);
  // Goes straight to the pod template: job-level defaults such as backoffLimit and completions are
  // not written into jobTemplate.
  if (Json* jt = Child(*spec, "jobTemplate")) {
    if (Json* js = Child(*jt, "spec")) TemplateDefaults(*js, false);
  }
}

void ServiceDefaults(Json& svc, const DefaultingHooks& hooks) {
  Json* spec = Child(svc, "spec");
  if (spec == nullptr) return;
  DefaultString(*spec, "type", "ClusterIP");
  std::string type = StringField(*spec, "type");
  DefaultString(*spec, "sessionAffinity", "None");
  ForEachItem(*spec, "ports", [](Json& p) {
    DefaultString(p, "protocol", "TCP");
    // An unset, 0 or "" targetPort takes the port's own number, so {"port":80} gets targetPort 80.
    if (!p.contains("targetPort") || p["targetPort"].is_null() || p["targetPort"] == 0 ||
        p["targetPort"] == "") {
      if (p.contains("port")) p["targetPort"] = p["port"];
    }
  });
  // An ExternalName Service maps to a DNS name, so it gets no cluster IP, IP family or traffic
  // policy defaults.
  if (type == "ExternalName") return;
  std::string cluster_ip = StringField(*spec, "clusterIP");
  // Calling an empty std::function would throw, hence the test. "None" is not empty, so a headless
  // Service does not ask for an address but still gets clusterIPs ["None"] below.
  if (cluster_ip.empty() && hooks.allocate_cluster_ip) {
    cluster_ip = hooks.allocate_cluster_ip();
    if (!cluster_ip.empty()) (*spec)["clusterIP"] = cluster_ip;
  }
  if (!cluster_ip.empty() && (!spec->contains("clusterIPs") || (*spec)["clusterIPs"].empty())) {
    (*spec)["clusterIPs"] = Json::array({cluster_ip});
  }
  if (cluster_ip != "None") {
    DefaultString(*spec, "ipFamilyPolicy", "SingleStack");
    Default(*spec, "ipFamilies", Json::array({"IPv4"}));
  }
  DefaultString(*spec, "internalTrafficPolicy", "Cluster");
  if (type == "NodePort" || type == "LoadBalancer") {
    DefaultString(*spec, "externalTrafficPolicy", "Cluster");
    ForEachItem(*spec, "ports", [&](Json& p) {
      // A nodePort of 0 counts as unset. The hook runs once per port without a number, so two such
      // ports make two calls.
      if ((!p.contains("nodePort") || p["nodePort"] == 0) && hooks.allocate_node_port) {
        p["nodePort"] = hooks.allocate_node_port();
      }
    });
  }
  if (type == "LoadBalancer") Default(*spec, "allocateLoadBalancerNodePorts", true);
}

void NamespaceDefaults(Json& ns) {
  Default(ns, "spec", Json::object());
  Default(ns["spec"], "finalizers", Json::array({"kubernetes"}));
  Default(ns, "status", Json::object());
  DefaultString(ns["status"], "phase", "Active");
  if (Json* md = Child(ns, "metadata")) {
    std::string name = StringField(*md, "name");
    if (!name.empty()) {
      Json& labels = (*md)["labels"];
      if (!labels.is_object()) labels = Json::object();
      // Written unconditionally, so a different value set by the user is replaced by the actual
      // name.
      labels["kubernetes.io/metadata.name"] = name;
    }
  }
}

}  // namespace

namespace {

// Matches on group and kind; the version plays no part. The empty group is the core API group.
void DefaultKind(const schema::GroupVersionKind& gvk, Json& obj, const DefaultingHooks& hooks) {
  const std::string& g = gvk.group;
  const std::string& k = gvk.kind;
  if (g.empty()) {
    if (k == "Pod") PodDefaults(obj);
    if (k == "PodTemplate") {
      if (Json* t = Child(obj, "template")) {
        if (Json* spec = Child(*t, "spec")) PodSpecDefaults(*spec, true);
      }
    }
    if (k == "ReplicationController") {
      if (Json* spec = Child(obj, "spec")) {
        Default(*spec, "replicas", 1);
        TemplateDefaults(*spec, true);
      }
    }
    if (k == "Service") ServiceDefaults(obj, hooks);
    if (k == "Secret") DefaultString(obj, "type", "Opaque");
    if (k == "Namespace") NamespaceDefaults(obj);
    return;
  }
  if (g == "apps") {
    if (k == "Deployment") DeploymentDefaults(obj);
    if (k == "ReplicaSet") {
      if (Json* spec = Child(obj, "spec")) {
        Default(*spec, "replicas", 1);
        TemplateDefaults(*spec, true);
      }
    }
    if (k == "StatefulSet") StatefulSetDefaults(obj);
    if (k == "DaemonSet") DaemonSetDefaults(obj);
    return;
  }
  if (g == "batch") {
    if (k == "Job") JobDefaults(obj);
    if (k == "CronJob") CronJobDefaults(obj);
  }
}

}  // namespace

void ApplyDefaults(const schema::GroupVersionKind& gvk, Json& obj, const DefaultingHooks& hooks) {
  if (!obj.is_object()) return;
  // Defaults are written in place, so an exception leaves the earlier ones standing. If a
  // Deployment gives "strategy" as a string, replicas is already filled when strategy["type"]
  // throws, and later fields such as revisionHistoryLimit stay unset.
  try {
    DefaultKind(gvk, obj, hooks);
  } catch (const platform::json::Json::exception&) {
    // A field of the wrong JSON type: validation and decoding report it.
  }
}

}  // namespace platform::kube::merge
