// Interim object semantics until devcluster/merge lands: merge-patch style
// apply and a single managedFields entry per writer.
#include "devcluster/semantics.h"

#include "devcluster/api_error.h"
#include "platform/json/json.h"

namespace devcluster {

using platform::core::Error;
using platform::core::Result;

Result<Decoded> Normalize(const ResourceInfo&, const Json& obj) { return Decoded{obj, {}}; }

void Default(const ResourceInfo&, Json&, const DefaultingHooks&) {}

Error ValidateCreate(const ResourceInfo&, const Json&) { return {}; }
Error ValidateUpdate(const ResourceInfo&, const Json&, const Json&) { return {}; }

bool BumpsGeneration(const ResourceInfo& info, const Json& a, const Json& b) {
  Json x = a, y = b;
  x.erase("metadata");
  y.erase("metadata");
  if (info.has_status) {
    x.erase("status");
    y.erase("status");
  }
  if (x != y) return true;
  if (info.annotations_bump_generation) {
    return a["metadata"].value("annotations", Json::object()) !=
           b["metadata"].value("annotations", Json::object());
  }
  return false;
}

static Json Entry(const ResourceInfo& info, const TrackOptions& o, const std::string& op) {
  Json e = Json::object();
  e["manager"] = o.manager;
  e["operation"] = op;
  e["apiVersion"] = info.GroupVersion();
  e["time"] = o.now;
  e["fieldsType"] = "FieldsV1";
  e["fieldsV1"] = Json::object();
  if (!o.subresource.empty()) e["subresource"] = o.subresource;
  return e;
}

Json TrackUpdate(const ResourceInfo& info, const Json* live, const Json& new_obj,
                 const TrackOptions& opts) {
  Json out = new_obj;
  Json mf = live ? (*live)["metadata"].value("managedFields", Json::array()) : Json::array();
  Json kept = Json::array();
  for (const auto& e : mf) {
    if (e.value("manager", "") != opts.manager || e.value("operation", "") != "Update")
      kept.push_back(e);
  }
  kept.push_back(Entry(info, opts, "Update"));
  out["metadata"]["managedFields"] = kept;
  return out;
}

bool EqualIgnoringManagedFieldsTimes(const Json& a, const Json& b) {
  Json x = a, y = b;
  x["metadata"].erase("managedFields");
  y["metadata"].erase("managedFields");
  return x == y;
}

Result<ApplyOutcome> ServerSideApply(const ResourceInfo& info, const Json* live,
                                     const Json& applied, const TrackOptions& opts, bool,
                                     const std::function<void(Json&)>& defaulter) {
  if (applied.contains("metadata") && applied["metadata"].contains("managedFields")) {
    return BadRequest("metadata.managedFields must be nil");
  }
  ApplyOutcome out;
  out.created = live == nullptr;
  out.object = platform::json::ApplyMergePatch(live ? *live : Json::object(), applied);
  if (defaulter) defaulter(out.object);
  Json mf = live ? (*live)["metadata"].value("managedFields", Json::array()) : Json::array();
  Json kept = Json::array();
  for (const auto& e : mf) {
    if (e.value("manager", "") != opts.manager || e.value("operation", "") != "Apply")
      kept.push_back(e);
  }
  kept.push_back(Entry(info, opts, "Apply"));
  out.object["metadata"]["managedFields"] = kept;
  out.changed = !live || !EqualIgnoringManagedFieldsTimes(*live, out.object);
  return out;
}

Result<Json> StrategicMergePatch(const ResourceInfo&, const Json& original, const Json& patch) {
  return platform::json::ApplyMergePatch(original, patch);
}

}  // namespace devcluster
