/*
 * Brings objects into a common form so that equal content compares equal. For a kind the scheme
 * knows, the object makes a round trip through its type and gets the defaults a server would fill
 * in; the metadata and status cleanup follows, also for kinds the scheme does not know. The list
 * function applies this to one object after another and leaves RBAC v1 roles alone.
 * DryRunUnstructured is a separate path that changes only HorizontalPodAutoscalers. These
 * functions edit the caller's objects in place.
 */
#include "pkg/ssa/normalize/normalize.h"

#include <algorithm>

#include "pkg/ssa/utils/utils.h"
#include "platform/core/base64.h"
#include "platform/json/json.h"
#include "platform/kube/merge/roundtrip.h"

namespace pkg::ssa::normalize {
namespace {

namespace schema = platform::kube::schema;

class BuiltinScheme : public Scheme {
 public:
  // Returns null for a kind that is not built in, such as a custom resource, which callers take as
  // "no typed form".
  const schema::Type* TypeFor(const schema::GroupVersionKind& gvk) const override {
    const schema::KindInfo* k = schema::FindBuiltinKind(gvk);
    return k == nullptr ? nullptr : k->type;
  }
};

std::string Text(const Json& obj, const char* key) { return platform::json::StringField(obj, key); }

// "apps/v1" gives group "apps" and version "v1", while a bare "v1" gives an empty group, the form
// FillDefaults tests for the core kinds.
schema::GroupVersionKind GVKOf(const Json& obj) {
  return schema::GroupVersionKind::FromAPIVersionKind(Text(obj, "apiVersion"), Text(obj, "kind"));
}

// The JSON value at a path of object keys, or null when a step is missing.
Json* At(Json& obj, std::initializer_list<const char*> path) {
  // The result points into `obj`, so writing through it changes the object, and it must not be
  // used after that part is replaced or erased.
  Json* cur = &obj;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

void DefaultPortProtocols(Json* ports) {
  // Null is accepted so that the result of At can be passed on unchecked.
  if (ports == nullptr || !ports->is_array()) return;
  for (Json& port : *ports) {
    if (!port.is_object()) continue;
    // The API server sets TCP when no protocol is given. Without the same default here, a manifest
    // that omits it would differ from the live object.
    if (Text(port, "protocol").empty()) port["protocol"] = "TCP";
  }
}

// Regular containers only: init and ephemeral containers keep their ports.
void DefaultContainerPorts(Json* pod_spec) {
  if (pod_spec == nullptr) return;
  Json* containers = At(*pod_spec, {"containers"});
  if (containers == nullptr || !containers->is_array()) return;
  for (Json& c : *containers) {
    if (c.is_object()) DefaultPortProtocols(At(c, {"ports"}));
  }
}

// stringData is a write-only convenience of Secrets: the server stores its entries base64-encoded
// in data. Doing the same here makes the secret comparable, for example {"k":"hi"} becomes data
// {"k":"aGk="}.
void FoldStringData(Json& secret) {
  Json* string_data = At(secret, {"stringData"});
  if (string_data == nullptr || !string_data->is_object() || string_data->empty()) return;
  Json& data = secret["data"];
  if (!data.is_object()) data = Json::object();
  for (auto it = string_data->begin(); it != string_data->end(); ++it) {
    std::string text = it->is_string() ? it->get<std::string>() : "";
    // Overwrites a key that data already has, so stringData wins as it does on the server. A value
    // that is not a string is encoded as empty text.
    data[it.key()] = platform::core::Base64Encode(text);
  }
  // Erased only after the loop, because string_data points into this member.
  secret.erase("stringData");
}

// Group, version and kind must all match, so other versions of the same kind get no defaults. The
// paths differ because the pod spec lies at a different depth: directly in a Pod, under a template
// in workloads, and under a job template in a CronJob.
void FillDefaults(const schema::GroupVersionKind& gvk, Json& obj) {
  const std::string& k = gvk.kind;
  if (gvk.group.empty() && gvk.version == "v1") {
    if (k == "Pod") DefaultContainerPorts(At(obj, {"spec"}));
    if (k == "Service") DefaultPortProtocols(At(obj, {"spec", "ports"}));
    if (k == "Secret") FoldStringData(obj);
  } else if (gvk.group == "apps" && gvk.version == "v1") {
    if (k == "Deployment" || k == "StatefulSet" || k == "DaemonSet" || k == "ReplicaSet") {
      DefaultContainerPorts(At(obj, {"spec", "template", "spec"}));
    }
  } else if (gvk.group == "batch" && gvk.version == "v1") {
    if (k == "Job") DefaultContainerPorts(At(obj, {"spec", "template", "spec"}));
    if (k == "CronJob")
      DefaultContainerPorts(At(obj, {"spec", "jobTemplate", "spec", "template", "spec"}));
  }
}

}  // namespace

const Scheme& DefaultScheme() {
  // Built on first use and shared by all callers for the rest of the program.
  static const BuiltinScheme scheme;
  return scheme;
}

Result<Json> FromUnstructuredWithScheme(const Json& obj, const Scheme& scheme) {
  auto gvk = GVKOf(obj);
  const schema::Type* type = scheme.TypeFor(gvk);
  if (type == nullptr) {
    return Error::Format("no kind \"{}\" is registered for version \"{}\"", gvk.kind,
                         gvk.APIVersion());
  }
  // `obj` stays as it is; the converted object is a new value.
  auto typed = platform::kube::merge::RoundTrip(type, obj);
  if (!typed.ok()) return typed.error();
  return std::move(typed->object);
}

Error UnstructuredWithScheme(Json& obj, const Scheme& scheme) {
  if (!obj.is_object()) return Error::New("object is not a JSON object");
  // A failed conversion is not reported: the object keeps its content and goes on to the cleanup
  // below, which is how custom resources pass through.
  if (auto typed = FromUnstructuredWithScheme(obj, scheme); typed.ok()) {
    // The defaults go in after the round trip and into the typed copy, so `obj` is replaced in one
    // step once that copy is complete.
    FillDefaults(GVKOf(obj), *typed);
    obj = std::move(*typed);
  }
  Json& meta = obj["metadata"];
  if (!meta.is_object()) meta = Json::object();
  // A typed Kubernetes object without a creation time is written with null here, so setting it on
  // all objects gives typed and untyped ones the same shape.
  meta["creationTimestamp"] = nullptr;
  // A CRD keeps its status; on other objects it is dropped, as it is not part of the desired
  // state.
  if (!utils::IsCRD(obj)) obj.erase("status");
  return {};
}

Error UnstructuredListWithScheme(std::vector<Json>& objs, const Scheme& scheme) {
  for (Json& obj : objs) {
    if (obj.is_object() && Text(obj, "apiVersion") == "rbac.authorization.k8s.io/v1" &&
        (Text(obj, "kind") == "Role" || Text(obj, "kind") == "ClusterRole")) {
      // Roles stay exactly as given, without even the metadata and status cleanup.
      continue;
    }
    // The first failure ends the run. Objects before it are already normalised, those after it are
    // untouched.
    if (Error e = UnstructuredWithScheme(obj, scheme)) {
      return Error::Wrapf(e, "{} normalization error", utils::FmtUnstructured(obj));
    }
  }
  return {};
}

Error DryRunUnstructured(Json& obj) {
  if (!obj.is_object() || Text(obj, "kind") != "HorizontalPodAutoscaler") return {};
  auto typed = FromUnstructured(obj);
  // Returns before `obj` is assigned, so a failed conversion leaves it unchanged.
  if (!typed.ok()) return typed.error();
  auto gvk = GVKOf(obj);
  Json* metrics = At(*typed, {"spec", "metrics"});
  if ((gvk.version == "v2" || gvk.version == "v2beta2") && metrics != nullptr &&
      metrics->is_array()) {
    // Quantities are canonical after the round trip, so equal values compare
    // equal as JSON.
    Json kept = Json::array();
    // Metrics without a type are dropped and the first of several equal ones is kept, in the
    // original order. For example, average values "1000m" and "1" are the same after the round
    // trip, so one entry remains.
    for (const Json& m : *metrics) {
      if (!m.is_object() || Text(m, "type").empty()) continue;
      if (std::find(kept.begin(), kept.end(), m) == kept.end()) kept.push_back(m);
    }
    *metrics = std::move(kept);
  }
  obj = std::move(*typed);
  return {};
}

}  // namespace pkg::ssa::normalize
