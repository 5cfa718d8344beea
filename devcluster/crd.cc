/*
 * Takes a CustomResourceDefinition from submitted document to served resource. PrepareCRDCreate
 * fills in defaults and resets status, ValidateCRD gathers the errors in the spec, and
 * EstablishCRD decides whether the names are free and records the outcome in status.
 * Cluster::RefreshCustomResources then rebuilds the registry from the stored definitions, relying
 * on their status conditions and acceptedNames rather than on the names in spec. Status is
 * therefore what links the last two steps: a definition with neither condition set to True gets no
 * registry entry.
 */
#include "devcluster/crd.h"

#include <algorithm>
#include <set>

#include "devcluster/api_error.h"
#include "devcluster/cluster.h"
#include "devcluster/selectors.h"
#include "platform/core/strings.h"
#include "platform/kube/schema/schema.h"

namespace devcluster {

namespace schema = platform::kube::schema;
namespace {

// Kube-aware version order: GA > beta > alpha > others; higher numbers first.
struct VersionKey {
  int track;  // 3 GA, 2 beta, 1 alpha, 0 other
  int major = 0, minor = 0;
  // The whole name, compared only when both versions are in track 0.
  std::string raw;
};

// Splits a name into its ranking parts: "v1" gives track 3, major 1; "v2beta1" gives track 2,
// major 2, minor 1. Names such as "v1beta" or "v1gamma2" fit neither form and stay in track 0.
VersionKey ParseVersion(const std::string& v) {
  VersionKey k{0, 0, 0, v};
  // The cast matters because std::isdigit is undefined for negative char values.
  if (v.size() < 2 || v[0] != 'v' || !std::isdigit(static_cast<unsigned char>(v[1]))) return k;
  size_t i = 1;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
  k.major = std::stoi(v.substr(1, i - 1));
  if (i == v.size()) {
    k.track = 3;
    return k;
  }
  std::string rest = v.substr(i);
  for (auto [word, track] : {std::pair{"beta", 2}, std::pair{"alpha", 1}}) {
    std::string w = word;
    // The size test demands something after the word. Without it, "v1beta" would pass all_of on an
    // empty string and std::stoi would then throw.
    if (rest.rfind(w, 0) == 0 && rest.size() > w.size()) {
      std::string num = rest.substr(w.size());
      if (std::all_of(num.begin(), num.end(),
                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        k.track = track;
        k.minor = std::stoi(num);
        return k;
      }
    }
  }
  // A name like "v3foo" has already set major by now, so it is cleared to leave an unranked key
  // with only its raw text.
  k.major = 0;
  return k;
}

// Numbers are compared as integers, not as text, so v10 comes before v2. A full run is v2, v1,
// v1beta2, v1beta1, v1alpha1. Equal names give false both ways, as a sort comparator requires.
bool VersionBefore(const std::string& a, const std::string& b) {
  VersionKey x = ParseVersion(a), y = ParseVersion(b);
  if (x.track != y.track) return x.track > y.track;
  if (x.track == 0) return x.raw > y.raw;
  if (x.major != y.major) return x.major > y.major;
  return x.minor > y.minor;
}

// Returns a copy of the condition, or a null Json when there is none, so callers test with
// is_null().
Json FindCondition(const Json& obj, const std::string& type) {
  if (!obj.contains("status") || !obj["status"].contains("conditions")) return nullptr;
  for (const auto& c : obj["status"]["conditions"]) {
    if (c.value("type", "") == type) return c;
  }
  return nullptr;
}

}  // namespace

// Keeps one entry per type by updating a match in place and appending only when none is found.
// Missing status or conditions levels are created on the way.
void SetCondition(Json& obj, const std::string& type, const std::string& status,
                  const std::string& reason, const std::string& message) {
  Json& conds = obj["status"]["conditions"];
  if (!conds.is_array()) conds = Json::array();
  for (auto& c : conds) {
    if (c.value("type", "") == type) {
      // The time marks a change of status, not of text: setting "True" again with a new reason
      // keeps the old timestamp. The comparison must come before status is overwritten on the next
      // line.
      if (c.value("status", "") != status) c["lastTransitionTime"] = NowRFC3339();
      c["status"] = status;
      c["reason"] = reason;
      c["message"] = message;
      return;
    }
  }
  conds.push_back({{"type", type},
                   {"status", status},
                   {"lastTransitionTime", NowRFC3339()},
                   {"reason", reason},
                   {"message", message}});
}

// Discards whatever status the caller sent, then derives missing names from kind: "CronTab" gives
// singular "crontab" and listKind "CronTabList". If names is absent, operator[] leaves it as null,
// which WellShaped refuses.
void PrepareCRDCreate(Json& crd) {
  crd.erase("status");
  Json& spec = crd["spec"];
  Json& names = spec["names"];
  if (names.is_object()) {
    std::string kind = names.value("kind", "");
    if (!names.contains("singular") || names["singular"] == "")
      names["singular"] = platform::core::ToLower(kind);
    if (!names.contains("listKind") || names["listKind"] == "") names["listKind"] = kind + "List";
  }
  if (!spec.contains("conversion")) spec["conversion"] = Json{{"strategy", "None"}};
  std::string storage;
  if (spec.contains("versions") && spec["versions"].is_array()) {
    for (const auto& v : spec["versions"]) {
      // With several versions marked, the last one wins here; ValidateCRD is what insists on
      // exactly one.
      if (v.value("storage", false)) storage = v.value("name", "");
    }
  }
  // The accepted names stay blank and the conditions empty until EstablishCRD fills them.
  // storedVersions starts with the storage version alone, for example ["v1"].
  crd["status"] =
      Json{{"acceptedNames", Json{{"kind", ""}, {"plural", ""}}},
           {"conditions", Json::array()},
           {"storedVersions", storage.empty() ? Json::array() : Json::array({storage})}};
}

namespace {

// The JSON types the rest of the CRD handling relies on.
bool WellShaped(const Json& crd) {
  // Uses find because crd is const, and reading an absent key through the const operator[] is
  // undefined.
  auto it = crd.find("spec");
  if (it == crd.end() || !it->is_object()) return false;
  const Json& spec = *it;
  // Absent fields pass, since ValidateCRD reports those by name. A wrong type is refused because
  // value() with a string default throws when the key holds something else.
  for (const char* f : {"group", "scope"}) {
    if (spec.contains(f) && !spec[f].is_string()) return false;
  }
  if (!spec.contains("names") || !spec["names"].is_object()) return false;
  for (auto& [k, v] : spec["names"].items()) {
    // These two are lists of strings; each other entry under names must be a plain string.
    if (k == "shortNames" || k == "categories") {
      if (!v.is_array()) return false;
      for (const auto& x : v) {
        if (!x.is_string()) return false;
      }
    } else if (!v.is_string()) {
      return false;
    }
  }
  if (!spec.contains("versions") || !spec["versions"].is_array()) return false;
  for (const auto& v : spec["versions"]) {
    if (!v.is_object()) return false;
    if (v.contains("name") && !v["name"].is_string()) return false;
    for (const char* f : {"served", "storage"}) {
      if (v.contains(f) && !v[f].is_boolean()) return false;
    }
    for (const char* f : {"schema", "subresources"}) {
      if (v.contains(f) && !v[f].is_object()) return false;
    }
    if (v.contains("additionalPrinterColumns") && !v["additionalPrinterColumns"].is_array())
      return false;
  }
  return true;
}

}  // namespace

// Returns a default Error when nothing is wrong. Otherwise all the causes found are reported
// together, except that a badly shaped document is reported alone.
Error ValidateCRD(const Json& crd) {
  std::string name = MetaString(crd, "name");
  std::vector<StatusCause> causes;
  // Has to return at once, because the typed reads below would throw on a document of the wrong
  // shape.
  if (!WellShaped(crd)) {
    causes.push_back(
        FieldRequired("spec", "group, names (plural, kind), scope and versions are required"));
    return Invalid("CustomResourceDefinition.apiextensions.k8s.io", "apiextensions.k8s.io",
                   "CustomResourceDefinition", name, causes);
  }
  const Json spec = crd.value("spec", Json::object());
  std::string group = spec.value("group", "");
  const Json names = spec.value("names", Json::object());
  std::string plural = names.value("plural", "");
  // With plural "crontabs" and group "example.com", the name must be "crontabs.example.com".
  if (name != plural + "." + group) {
    causes.push_back(
        FieldInvalid("metadata.name", GoQuote(name), "must be spec.names.plural+\".\"+spec.group"));
  }
  if (group.empty()) {
    causes.push_back(FieldRequired("spec.group", ""));
  } else if (group.find('.') == std::string::npos) {
    causes.push_back(
        FieldInvalid("spec.group", GoQuote(group), "should be a domain with at least one dot"));
  }
  std::string scope = spec.value("scope", "");
  if (scope != "Namespaced" && scope != "Cluster") {
    causes.push_back(FieldNotSupported("spec.scope", GoQuote(scope), {"Cluster", "Namespaced"}));
  }
  if (plural.empty()) causes.push_back(FieldRequired("spec.names.plural", ""));
  if (names.value("kind", "").empty()) causes.push_back(FieldRequired("spec.names.kind", ""));
  // An empty plural was already reported as required, so the valid label "x" takes its place to
  // avoid a second complaint about the same field.
  for (const auto& e : ValidateDNS1035Label(plural.empty() ? "x" : plural)) {
    causes.push_back(FieldInvalid("spec.names.plural", GoQuote(plural), e));
  }
  int storage = 0;
  const Json versions = spec.value("versions", Json::array());
  if (!versions.is_array() || versions.empty()) {
    causes.push_back(FieldInvalid("spec.versions",
                                  "[]apiextensions.CustomResourceDefinitionVersion(nil)",
                                  "must have exactly one version marked as storage version"));
  } else {
    for (size_t i = 0; i < versions.size(); ++i) {
      const Json& v = versions[i];
      if (v.value("storage", false)) ++storage;
      std::string path = "spec.versions[" + std::to_string(i) + "]";
      if (v.value("name", "").empty()) causes.push_back(FieldRequired(path + ".name", ""));
      const Json* schema = nullptr;
      if (v.contains("schema") && v["schema"].contains("openAPIV3Schema"))
        schema = &v["schema"]["openAPIV3Schema"];
      if (!schema) {
        causes.push_back(FieldRequired(path + ".schema.openAPIV3Schema", "schemas are required"));
      } else {
        // The local variable schema does not hide the namespace alias here, because a name before
        // :: is looked up only among namespaces and types. Only the error of the parse is used;
        // RefreshCustomResources parses again to keep the result.
        auto parsed = schema::FromOpenAPIV3(*schema);
        if (!parsed.ok())
          causes.push_back(
              FieldInvalid(path + ".schema.openAPIV3Schema", "...", parsed.error().text()));
      }
    }
    // Checked after the loop, when the count is complete: no storage version and two storage
    // versions are both refused.
    if (storage != 1) {
      causes.push_back(FieldInvalid("spec.versions",
                                    "[]apiextensions.CustomResourceDefinitionVersion{...}",
                                    "must have exactly one version marked as storage version"));
    }
  }
  if (causes.empty()) return {};
  return Invalid("CustomResourceDefinition.apiextensions.k8s.io", "apiextensions.k8s.io",
                 "CustomResourceDefinition", name, causes);
}

// Accepts the names in spec all together or not at all, by comparing them with the accepted names
// of the other definitions in the group. It takes no lock while walking the store, so the caller
// must keep the store from changing.
void EstablishCRD(Json& crd, Cluster& cluster) {
  const Json names = crd["spec"].value("names", Json::object());
  std::string group = crd["spec"].value("group", "");
  std::string self = MetaString(crd, "name");
  std::set<std::string> taken_resources, taken_kinds;
  auto& c = cluster.store().Get("apiextensions.k8s.io/customresourcedefinitions");
  for (const auto& [key, stored] : c.objects) {
    // Without this, a definition that is already stored would conflict with its own accepted
    // names.
    if (key == self) continue;
    const Json other = stored->ToJson();
    // Names have to be unique only within a group, so two groups may both use "crontabs".
    if (other["spec"].value("group", "") != group) continue;
    const Json accepted = other["status"].value("acceptedNames", Json::object());
    // Plural, singular and short names share one set, so a new plural also conflicts with another
    // definition's short name. Kind and listKind share a second set in the same way.
    for (const char* f : {"plural", "singular"}) {
      if (accepted.contains(f) && accepted[f].is_string())
        taken_resources.insert(accepted[f].get<std::string>());
    }
    for (const auto& s : accepted.value("shortNames", Json::array()))
      taken_resources.insert(s.get<std::string>());
    for (const char* f : {"kind", "listKind"}) {
      if (accepted.contains(f) && accepted[f].is_string())
        taken_kinds.insert(accepted[f].get<std::string>());
    }
  }
  std::string reason, message;
  auto check = [&](const char* field, const std::set<std::string>& taken, const char* why) {
    // The first conflict found is the one reported, so the order of the calls below decides which
    // reason wins.
    if (!reason.empty()) return;
    std::string v = names.value(field, "");
    if (!v.empty() && taken.count(v)) {
      reason = why;
      message = GoQuote(v) + " is already in use";
    }
  };
  check("plural", taken_resources, "PluralConflict");
  check("singular", taken_resources, "SingularConflict");
  if (reason.empty()) {
    // Handled apart from check, which reads a single string field, because shortNames is an array.
    for (const auto& s : names.value("shortNames", Json::array())) {
      if (taken_resources.count(s.get<std::string>())) {
        reason = "ShortNamesConflict";
        message = GoQuote(s.get<std::string>()) + " is already in use";
        break;
      }
    }
  }
  check("kind", taken_kinds, "KindConflict");
  check("listKind", taken_kinds, "ListKindConflict");
  if (!reason.empty()) {
    SetCondition(crd, "NamesAccepted", "False", reason, message);
    // An existing Established condition is left alone, and so is acceptedNames. A definition that
    // was established and then renamed into a conflict thus stays served under its old names.
    if (FindCondition(crd, "Established").is_null()) {
      SetCondition(crd, "Established", "False", "NotAccepted", "not all names are accepted");
    }
    return;
  }
  // Built afresh rather than merged, so a short name removed from spec also disappears from the
  // accepted names.
  Json accepted = Json::object();
  for (const char* f : {"plural", "singular", "kind", "listKind", "shortNames", "categories"}) {
    if (names.contains(f)) accepted[f] = names[f];
  }
  crd["status"]["acceptedNames"] = accepted;
  SetCondition(crd, "NamesAccepted", "True", "NoConflicts", "no conflicts found");
  SetCondition(crd, "Established", "True", "InitialNamesAccepted",
               "the initial names have been accepted");
}

// Only records the condition. The reduced verbs for a terminating definition follow from its
// deletionTimestamp in RefreshCustomResources.
void MarkCRDTerminating(Json& crd) {
  SetCondition(
      crd, "Terminating", "True", "InstanceDeletionPending",
      "CustomResourceDefinition marked for deletion; CustomResource deletion will begin soon");
}

// Replaces all custom entries in the registry with ones built from the stored definitions. The
// entries are collected under the store lock, which is released before the registry lock is taken,
// so the two are never held together here.
void Cluster::RefreshCustomResources() {
  std::vector<ResourcePtr> custom;
  {
    std::lock_guard lock(store_.mu());
    auto& c = store_.Get("apiextensions.k8s.io/customresourcedefinitions");
    for (const auto& [key, crdp] : c.objects) {
      const Json crd = crdp->ToJson();
      bool accepted = false;
      for (const auto& cond : crd["status"].value("conditions", Json::array())) {
        // Either condition is enough, which keeps an established definition served while a later
        // name change is in conflict.
        if ((cond.value("type", "") == "Established" ||
             cond.value("type", "") == "NamesAccepted") &&
            cond.value("status", "") == "True") {
          accepted = true;
        }
      }
      if (!accepted) continue;
      const Json spec = crd["spec"];
      // Taken from status, so a name that was refused in spec does not reach the registry.
      const Json names = crd["status"].value("acceptedNames", Json::object());
      bool terminating = MetaField(crd, "deletionTimestamp") != nullptr;
      for (const auto& v : spec.value("versions", Json::array())) {
        // Each served version gets its own entry: v1 and v1beta1 both served give two, and an
        // unserved version gives none.
        if (!v.value("served", false)) continue;
        auto r = std::make_shared<ResourceInfo>();
        r->group = spec.value("group", "");
        r->version = v.value("name", "");
        r->resource = names.value("plural", "");
        r->singular = names.value("singular", "");
        r->kind = names.value("kind", "");
        r->list_kind = names.value("listKind", r->kind + "List");
        r->namespaced = spec.value("scope", "") == "Namespaced";
        for (const auto& s : names.value("shortNames", Json::array()))
          r->short_names.push_back(s.get<std::string>());
        for (const auto& s : names.value("categories", Json::array()))
          r->categories.push_back(s.get<std::string>());
        r->custom = true;
        r->crd_name = MetaString(crd, "name");
        r->terminating = terminating;
        r->tracks_generation = true;
        // While the definition is being deleted, create, update and patch are withdrawn so that no
        // new instances appear, but reading and deleting still work for the clean-up.
        r->verbs =
            terminating
                ? std::vector<std::string>{"delete", "deletecollection", "get", "list", "watch"}
                : std::vector<std::string>{"delete", "deletecollection", "get",    "list",
                                           "patch",  "create",           "update", "watch"};
        const Json subs = v.value("subresources", Json::object());
        if (subs.contains("scale")) {
          r->subresources.push_back(
              {"scale", "autoscaling", "v1", "Scale", {"get", "patch", "update"}});
          r->scale = subs["scale"];
        }
        if (subs.contains("status")) {
          r->has_status = true;
          r->subresources.push_back({"status", "", "", "", {"get", "patch", "update"}});
        }
        std::sort(r->subresources.begin(), r->subresources.end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
        r->printer_columns = v.value("additionalPrinterColumns", Json::array());
        if (v.contains("schema") && v["schema"].contains("openAPIV3Schema")) {
          r->openapi_schema = v["schema"]["openAPIV3Schema"];
          auto parsed = schema::FromOpenAPIV3(r->openapi_schema);
          // If parsing fails, the resource is still served, with schema left unset and the raw
          // openapi_schema kept, which is what ValidateCustomResource reads. The pointer loses its
          // type here, so a user must cast it back to the type the parser returned.
          if (parsed.ok()) r->schema = std::static_pointer_cast<const void>(*parsed);
        }
        custom.push_back(r);
      }
    }
  }
  std::unique_lock lock(registry_mu_);
  // Removes only custom entries and leaves the others in place. The iterator is taken from erase,
  // since incrementing an erased one is undefined. Removal and insertion share one lock, so
  // readers that take it never see the registry half rebuilt.
  for (auto it = registry_.begin(); it != registry_.end();) {
    if (it->second->custom) {
      it = registry_.erase(it);
    } else {
      ++it;
    }
  }
  // Keys look like "example.com/v1/crontabs"; on a repeated key the later entry replaces the
  // earlier one.
  for (auto& r : custom) registry_[r->group + "/" + r->version + "/" + r->resource] = r;
  // Advanced on each refresh, even if the entries came out the same, and while the registry lock
  // is still held.
  ++registry_generation_;
}

// Makes the ordering available to other source files, as VersionBefore sits in an unnamed
// namespace.
bool CRDVersionBefore(const std::string& a, const std::string& b) { return VersionBefore(a, b); }

}  // namespace devcluster
