/*
 * Builds the JSON answers by which Kubernetes clients learn what the cluster serves, and turns
 * objects into printable tables. Discovery lists and the OpenAPI v3 documents are put together
 * from cluster.Resources() on each call, with no state kept here; asking for a group or version
 * that has no resources gives JSON null, which the caller has to handle. The OpenAPI v3 index
 * hands out paths that OpenAPIV3Document parses again, and SchemaWriter fills that document's
 * definitions. ToTable is a separate route: it picks a built-in printer, CRD columns or a
 * creation-time column, and MakeTable lays out the rows.
 */
#include "devcluster/discovery.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "devcluster/crd.h"
#include "platform/core/duration.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/kube/schema/schema.h"
#include "platform/kube/types/gvk.h"

namespace devcluster {

namespace schema = platform::kube::schema;
namespace {

// Groups come out in BuiltinGroups() order first, then the remaining ones alphabetically. The core
// group has an empty name and is skipped in both passes, so callers have to report it by another
// route.
std::vector<std::string> ServedGroupsInOrder(const Cluster& cluster) {
  std::vector<std::string> groups;
  std::set<std::string> seen;
  auto resources = cluster.Resources();
  for (const auto& g : BuiltinGroups()) {
    if (g.empty()) continue;
    for (const auto& r : resources) {
      // A built-in group is listed here only if a non-custom resource backs it. If it has nothing
      // but custom resources it stays out of `seen` and falls into the sorted tail instead, so it
      // is still listed once.
      if (r->group == g && !r->custom) {
        groups.push_back(g);
        seen.insert(g);
        break;
      }
    }
  }
  std::set<std::string> custom;
  for (const auto& r : resources) {
    if (!r->group.empty() && !seen.count(r->group)) custom.insert(r->group);
  }
  groups.insert(groups.end(), custom.begin(), custom.end());
  return groups;
}

// The set removes repeats, since many resources share a version. Its alphabetical order is then
// replaced by CRDVersionBefore, and the first element matters: GroupJson publishes it as the
// preferred version.
std::vector<std::string> VersionsOf(const Cluster& cluster, const std::string& group) {
  std::set<std::string> vs;
  for (const auto& r : cluster.Resources()) {
    if (r->group == group) vs.insert(r->version);
  }
  std::vector<std::string> out(vs.begin(), vs.end());
  std::sort(out.begin(), out.end(), CRDVersionBefore);
  return out;
}

Json GroupJson(const Cluster& cluster, const std::string& group) {
  auto versions = VersionsOf(cluster, group);
  // Null marks a group without resources. The early return also guarantees that vs[0] exists when
  // preferredVersion is taken below.
  if (versions.empty()) return nullptr;
  Json g = Json::object();
  g["name"] = group;
  Json vs = Json::array();
  for (const auto& v : versions) vs.push_back({{"groupVersion", group + "/" + v}, {"version", v}});
  g["versions"] = vs;
  g["preferredVersion"] = vs[0];
  return g;
}

// A JSON path as printer columns use it: ".a.b", ".a[0].b", ".a[?(@.type=="X")].b".
Json EvalJsonPath(const Json& obj, const std::string& path) {
  // Walks the path with a pointer into obj and copies just the final value. A missing key, an
  // index out of range, a wrong container type or a malformed path all end in JSON null, so a
  // table cell stays empty rather than failing the request.
  std::string p = path;
  // CRD-style paths may come wrapped in braces; "{.a.b}" is reduced to ".a.b" before the walk.
  if (!p.empty() && p.front() == '{' && p.back() == '}') p = p.substr(1, p.size() - 2);
  const Json* cur = &obj;
  size_t i = 0;
  if (!p.empty() && p[0] == '.') i = 1;
  while (i < p.size() && cur) {
    if (p[i] == '[') {
      size_t end = p.find(']', i);
      if (end == std::string::npos) return nullptr;
      std::string inner = p.substr(i + 1, end - i - 1);
      i = end + 1;
      if (!cur->is_array()) return nullptr;
      // For [?(@.type=="Ready")] the text between the brackets starts with the four characters
      // "?(@.", so the key begins at offset 4 and runs to "==", giving "type". The rest, "Ready"
      // with its quotes and a closing parenthesis, loses the parenthesis first and then the
      // quotes.
      if (inner.rfind("?(@.", 0) == 0) {
        auto eq = inner.find("==");
        if (eq == std::string::npos) return nullptr;
        std::string key = inner.substr(4, eq - 4);
        std::string want = inner.substr(eq + 2);
        if (!want.empty() && want.back() == ')') want.pop_back();
        if (want.size() >= 2 && (want[0] == '"' || want[0] == '\''))
          want = want.substr(1, want.size() - 2);
        const Json* found = nullptr;
        // The first matching element wins, and only string fields can match. With no match cur
        // becomes null, which ends the outer loop.
        for (const auto& item : *cur) {
          if (item.is_object() && item.contains(key) && item[key].is_string() &&
              item[key] == want) {
            found = &item;
            break;
          }
        }
        cur = found;
      } else {
        size_t idx = 0;
        try {
          // stoul throws on text that is not a number, such as "*", and on values too large to
          // hold; both are turned into null instead of escaping to the caller.
          idx = std::stoul(inner);
        } catch (...) {
          return nullptr;
        }
        cur = idx < cur->size() ? &(*cur)[idx] : nullptr;
      }
      // Steps over the dot after a bracket, so that in "[0].b" the next round starts at "b" and
      // not at an empty key.
      if (i < p.size() && p[i] == '.') ++i;
      continue;
    }
    // A key ends at the next dot or bracket. The dot is consumed just below, but a bracket is left
    // in place so that the next round takes the array branch: "conditions[0]" yields the key
    // "conditions" and then index 0.
    size_t end = p.find_first_of(".[", i);
    std::string key = p.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? p.size() : end;
    if (i < p.size() && p[i] == '.') ++i;
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    cur = it == cur->end() ? nullptr : &*it;
  }
  return cur ? *cur : Json();
}

// Keeps the metadata and drops everything else, for table rows whose caller did not ask for whole
// objects. An object without metadata gets an empty one.
Json PartialObject(const Json& obj) {
  Json p = Json::object();
  p["kind"] = "PartialObjectMetadata";
  p["apiVersion"] = "meta.k8s.io/v1";
  p["metadata"] = obj.value("metadata", Json::object());
  return p;
}

// "k8s.io/api/apps/v1.Deployment" -> "io.k8s.api.apps.v1.Deployment", the
// names the real OpenAPI documents use.
std::string DefinitionName(const std::string& id) {
  std::string out = id;
  if (out.rfind("k8s.io/", 0) == 0) out = "io.k8s." + out.substr(7);
  for (char& c : out) {
    if (c == '/') c = '.';
  }
  return out;
}

// OpenAPI v3 schemas of the type model; named structs go to `defs` once.
class SchemaWriter {
 public:
  // Holds a reference, so the caller's defs object must outlive the writer, and definitions appear
  // in it as a side effect of Of().
  explicit SchemaWriter(Json& defs) : defs_(defs) {}

  // Returns a schema to embed at the point of use. Scalars, maps, lists and unnamed structs are
  // written out in full, while a named struct is stored in defs_ and only a reference to it is
  // returned.
  Json Of(const schema::Type* t) {
    // A missing type is described as open content, which also covers maps and lists whose element
    // type is not set.
    if (!t) return Json{{"x-kubernetes-preserve-unknown-fields", true}};
    switch (t->kind) {
      case schema::NodeKind::kScalar:
        return Scalar(t->scalar);
      case schema::NodeKind::kMap: {
        Json j = {{"type", "object"}, {"additionalProperties", Of(t->elem)}};
        if (t->atomic) j["x-kubernetes-map-type"] = "atomic";
        return j;
      }
      case schema::NodeKind::kList: {
        Json j = {{"type", "array"}, {"items", Of(t->elem)}};
        if (t->list_type == schema::ListType::kSet) j["x-kubernetes-list-type"] = "set";
        if (t->list_type == schema::ListType::kMap) {
          j["x-kubernetes-list-type"] = "map";
          j["x-kubernetes-list-map-keys"] = t->keys;
        }
        return j;
      }
      case schema::NodeKind::kStruct: {
        // Without an id there is no name to refer to, so the struct is expanded in place. Only
        // named structs have the recursion stop below, so any cycle in the type model has to pass
        // through a named one.
        if (t->id.empty()) return Struct(t);
        std::string name = DefinitionName(t->id);
        // The name must be in defs_ before Struct() runs. A type that contains itself then finds
        // its own entry and returns a reference; without the placeholder the two methods would
        // call each other without end.
        if (!defs_.contains(name)) {
          defs_[name] = Json::object();  // placeholder against recursion
          defs_[name] = Struct(t);
        }
        return Json{{"allOf", Json::array({{{"$ref", "#/components/schemas/" + name}}})}};
      }
      case schema::NodeKind::kUntyped:
        return Json{{"x-kubernetes-preserve-unknown-fields", true}};
    }
    return Json::object();
  }

 private:
  Json Struct(const schema::Type* t) {
    Json props = Json::object();
    for (const auto& f : t->fields) {
      // A field without a name cannot be a property key and is left out of the schema.
      if (f.name.empty()) continue;
      props[f.name] = Of(f.type);
    }
    Json j = {{"type", "object"}, {"properties", props}};
    if (t->atomic) j["x-kubernetes-map-type"] = "atomic";
    if (t->preserve_unknown) j["x-kubernetes-preserve-unknown-fields"] = true;
    return j;
  }

  static Json Scalar(schema::ScalarKind k) {
    using S = schema::ScalarKind;
    switch (k) {
      case S::kString:
      // Durations travel as text, so they share the plain string schema.
      case S::kDuration:
        return {{"type", "string"}};
      case S::kInteger:
        return {{"type", "integer"}, {"format", "int64"}};
      case S::kNumber:
        return {{"type", "number"}, {"format", "double"}};
      case S::kBoolean:
        return {{"type", "boolean"}};
      case S::kBytes:
        return {{"type", "string"}, {"format", "byte"}};
      case S::kIntOrString:
      // Quantities are written either as a number or as text, for example 2 or "500m", hence the
      // same either-type schema as kIntOrString.
      case S::kQuantity:
        return {{"x-kubernetes-int-or-string", true},
                {"anyOf", Json::array({{{"type", "integer"}}, {{"type", "string"}}})}};
      case S::kTime:
      case S::kMicroTime:
        return {{"type", "string"}, {"format", "date-time"}};
      case S::kRaw:
        return {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
    }
    return {{"type", "string"}};
  }

  Json& defs_;
};

}  // namespace

// These values are constants, not read from the cluster. The version string is repeated in both
// OpenAPI documents below, so a change has to be made in all three places, and in "minor" where
// that moves too.
Json VersionDocument() {
  Json v = Json::object();
  v["major"] = "1";
  v["minor"] = "32";
  v["gitVersion"] = "v1.32.9";
  v["gitCommit"] = "0000000000000000000000000000000000000000";
  v["gitTreeState"] = "clean";
  v["buildDate"] = "2025-09-09T00:00:00Z";
  v["goVersion"] = "go1.23.12";
  v["compiler"] = "gc";
  v["platform"] = "linux/amd64";
  return v;
}

// Covers the core group, which GroupList leaves out. The single CIDR spans the whole IPv4 range,
// so such clients are all pointed to server_address.
Json CoreVersions(const std::string& server_address) {
  Json j = Json::object();
  j["kind"] = "APIVersions";
  j["versions"] = Json::array({"v1"});
  j["serverAddressByClientCIDRs"] =
      Json::array({{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", server_address}}});
  return j;
}

Json GroupList(const Cluster& cluster) {
  Json groups = Json::array();
  for (const auto& g : ServedGroupsInOrder(cluster)) {
    Json gj = GroupJson(cluster, g);
    // GroupJson reads the resources again, so a group that is gone by then would come back as null
    // and is dropped rather than listed without versions.
    if (!gj.is_null()) groups.push_back(gj);
  }
  return Json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

// The same object as an entry of GroupList, plus its own kind and apiVersion because here it is a
// document of its own. Null means the group is not served.
Json GroupDocument(const Cluster& cluster, const std::string& group) {
  Json g = GroupJson(cluster, group);
  if (g.is_null()) return nullptr;
  g["kind"] = "APIGroup";
  g["apiVersion"] = "v1";
  return g;
}

// An unmatched group and version gives null, not an empty list, so the caller can tell "not
// served" apart. An empty group name selects the core group.
Json ResourceList(const Cluster& cluster, const std::string& group, const std::string& version) {
  std::vector<ResourcePtr> rs;
  for (const auto& r : cluster.Resources()) {
    if (r->group == group && r->version == version) rs.push_back(r);
  }
  if (rs.empty()) return nullptr;
  // Sorting by name makes the output independent of the order in which resources were registered.
  // Subresources follow their parent in their own order.
  std::sort(rs.begin(), rs.end(),
            [](const auto& a, const auto& b) { return a->resource < b->resource; });
  Json resources = Json::array();
  for (const auto& r : rs) {
    Json e = Json::object();
    e["name"] = r->resource;
    e["singularName"] = r->singular;
    e["namespaced"] = r->namespaced;
    e["kind"] = r->kind;
    e["verbs"] = r->verbs;
    if (!r->short_names.empty()) e["shortNames"] = r->short_names;
    if (!r->categories.empty()) e["categories"] = r->categories;
    e["storageVersionHash"] = StorageVersionHash(r->group, r->version, r->kind);
    resources.push_back(e);
    for (const auto& s : r->subresources) {
      Json se = Json::object();
      // Subresources are flat entries beside their parent, told apart by the slash: "deployments"
      // with a subresource "scale" gives "deployments/scale".
      se["name"] = r->resource + "/" + s.name;
      se["singularName"] = "";
      se["namespaced"] = r->namespaced;
      // Written only if the subresource's kind belongs to another group or version than the list
      // itself. Both fields then go out together, even when one is empty, since an empty group
      // means core.
      if (!s.group.empty() || !s.version.empty()) {
        se["group"] = s.group;
        se["version"] = s.version;
      }
      se["kind"] = s.kind.empty() ? r->kind : s.kind;
      se["verbs"] = s.verbs;
      resources.push_back(se);
    }
  }
  Json j = Json::object();
  j["kind"] = "APIResourceList";
  // The core list goes out without apiVersion; named groups carry it.
  if (!group.empty()) j["apiVersion"] = "v1";
  j["groupVersion"] = platform::kube::JoinAPIVersion(group, version);
  j["resources"] = resources;
  return j;
}

// Gives in one document what GroupList and ResourceList spread over many requests. With core set
// it covers just the unnamed group at v1; otherwise it covers the named groups in
// ServedGroupsInOrder order.
Json AggregatedDiscovery(const Cluster& cluster, bool core) {
  std::vector<std::string> groups =
      core ? std::vector<std::string>{""} : ServedGroupsInOrder(cluster);
  // One snapshot serves all groups and versions below. VersionsOf reads the cluster again, which
  // is why a version may turn out to have no resources in the snapshot; such versions, and groups
  // left without any, are skipped.
  auto resources = cluster.Resources();
  Json items = Json::array();
  for (const auto& g : groups) {
    Json versions = Json::array();
    for (const auto& v : core ? std::vector<std::string>{"v1"} : VersionsOf(cluster, g)) {
      std::vector<ResourcePtr> rs;
      for (const auto& r : resources) {
        if (r->group == g && r->version == v) rs.push_back(r);
      }
      std::sort(rs.begin(), rs.end(),
                [](const auto& a, const auto& b) { return a->resource < b->resource; });
      Json list = Json::array();
      for (const auto& r : rs) {
        Json e = Json::object();
        e["resource"] = r->resource;
        e["responseKind"] = {{"group", r->group}, {"version", r->version}, {"kind", r->kind}};
        e["scope"] = r->namespaced ? "Namespaced" : "Cluster";
        e["singularResource"] = r->singular;
        e["verbs"] = r->verbs;
        if (!r->short_names.empty()) e["shortNames"] = r->short_names;
        if (!r->categories.empty()) e["categories"] = r->categories;
        if (!r->subresources.empty()) {
          Json subs = Json::array();
          for (const auto& sub : r->subresources) {
            // Group and version are taken as a pair, from the subresource if either is set and
            // from the parent otherwise. Under a parent in apps/v1, a subresource with an empty
            // group and version "v1" must report core v1; falling back field by field would
            // wrongly give it the group "apps".
            bool elsewhere = !sub.group.empty() || !sub.version.empty();
            subs.push_back({{"subresource", sub.name},
                            {"responseKind",
                             {{"group", elsewhere ? sub.group : r->group},
                              {"version", elsewhere ? sub.version : r->version},
                              {"kind", sub.kind.empty() ? r->kind : sub.kind}}},
                            {"verbs", sub.verbs}});
          }
          e["subresources"] = subs;
        }
        list.push_back(e);
      }
      if (!list.empty())
        versions.push_back({{"version", v}, {"resources", list}, {"freshness", "Current"}});
    }
    if (versions.empty()) continue;
    Json meta = {{"creationTimestamp", nullptr}};
    // The core group has no name to give, so its metadata carries just the null timestamp.
    if (!core) meta["name"] = g;
    items.push_back({{"metadata", meta}, {"versions", versions}});
  }
  return Json{{"kind", "APIGroupDiscoveryList"},
              {"apiVersion", "apidiscovery.k8s.io/v2"},
              {"metadata", Json::object()},
              {"items", items}};
}

// A valid but empty v2 document, the same for any cluster; paths and schemas are published through
// the v3 functions instead.
Json OpenAPIV2Document() {
  return {{"swagger", "2.0"},
          {"info", {{"title", "Kubernetes"}, {"version", "v1.32.9"}}},
          {"paths", Json::object()},
          {"definitions", Json::object()}};
}

// The keys built here, "api/v1" or "apis/apps/v1", are the form OpenAPIV3Document accepts as
// gv_path, so the two must change together. The set folds the many resources of one version into
// one entry.
Json OpenAPIV3Index(const Cluster& cluster) {
  std::set<std::string> gvs;
  for (const auto& r : cluster.Resources()) {
    gvs.insert(r->group.empty() ? "api/" + r->version : "apis/" + r->group + "/" + r->version);
  }
  Json paths = Json::object();
  // The generation goes into the URL as a cache key: with generation 7, apps/v1 is found at
  // /openapi/v3/apis/apps/v1?hash=7. When it moves on, all URLs change, and a client does not
  // reuse a document cached under the old one.
  uint64_t gen = cluster.registry_generation();
  for (const auto& gv : gvs) {
    paths[gv] = {{"serverRelativeURL", "/openapi/v3/" + gv + "?hash=" + std::to_string(gen)}};
  }
  return Json{{"paths", paths}};
}

// Works in two passes over the resources: the first writes the paths and finds out whether
// anything matches, the second adds the schemas. Null is returned for a path of another form or
// for a version without resources.
Json OpenAPIV3Document(const Cluster& cluster, const std::string& gv_path) {
  std::string group, version;
  if (gv_path.rfind("api/", 0) == 0) {
    version = gv_path.substr(4);
  } else if (gv_path.rfind("apis/", 0) == 0) {
    auto rest = gv_path.substr(5);
    // The group ends at the first slash, so "apis/apps/v1" splits into "apps" and "v1". Anything
    // further stays in the version, as in "v1/x", which then matches no resource and ends in null.
    auto slash = rest.find('/');
    if (slash == std::string::npos) return nullptr;
    group = rest.substr(0, slash);
    version = rest.substr(slash + 1);
  } else {
    return nullptr;
  }
  Json paths = Json::object();
  bool any = false;
  auto param = [](const char* name) {
    return Json{
        {"name", name}, {"in", "query"}, {"schema", {{"type", "string"}, {"uniqueItems", true}}}};
  };
  // Declaring these query parameters is how clients such as kubectl can see that the server takes
  // them. "force" belongs to patch alone, so it is added to a copy and not to the shared list.
  Json write_params =
      Json::array({param("dryRun"), param("fieldManager"), param("fieldValidation")});
  Json patch_params = write_params;
  patch_params.push_back(param("force"));
  for (const auto& r : cluster.Resources()) {
    if (r->group != group || r->version != version) continue;
    any = true;
    // For deployments in apps/v1 this is /apis/apps/v1/namespaces/{namespace}/deployments; a
    // cluster-scoped resource such as nodes gets /api/v1/nodes. The bare path holds list and
    // create, and the one with /{name} added holds the operations on a single object.
    std::string base =
        "/" + gv_path + (r->namespaced ? "/namespaces/{namespace}/" : "/") + r->resource;
    Json gvk = {{"group", r->group}, {"version", r->version}, {"kind", r->kind}};
    Json item = Json::object();
    Json ok = {{"200", {{"description", "OK"}}}};
    item["get"] = {{"x-kubernetes-action", "get"},
                   {"x-kubernetes-group-version-kind", gvk},
                   {"responses", ok}};
    item["put"] = {{"x-kubernetes-action", "put"},
                   {"x-kubernetes-group-version-kind", gvk},
                   {"parameters", write_params},
                   {"responses", ok}};
    item["patch"] = {{"x-kubernetes-action", "patch"},
                     {"x-kubernetes-group-version-kind", gvk},
                     {"parameters", patch_params},
                     {"responses", ok}};
    item["delete"] = {{"x-kubernetes-action", "delete"},
                      {"x-kubernetes-group-version-kind", gvk},
                      {"parameters", Json::array({param("dryRun")})},
                      {"responses", ok}};
    paths[base + "/{name}"] = item;
    Json coll = Json::object();
    coll["get"] = {{"x-kubernetes-action", "list"},
                   {"x-kubernetes-group-version-kind", gvk},
                   {"responses", ok}};
    coll["post"] = {{"x-kubernetes-action", "post"},
                    {"x-kubernetes-group-version-kind", gvk},
                    {"parameters", write_params},
                    {"responses", ok}};
    paths[base] = coll;
  }
  if (!any) return nullptr;
  // Schemas of the kinds, found by their group-version-kind (kubectl explain).
  Json defs = Json::object();
  // The writer shares defs with the loop below, so types used by several kinds are defined once
  // and custom schemas land beside the built-in ones.
  SchemaWriter writer(defs);
  for (const auto& r : cluster.Resources()) {
    if (r->group != group || r->version != version) continue;
    // In a schema this extension is an array of group-version-kinds, while the operations above
    // carry a single object under the same key.
    Json gvk = Json::array({{{"group", r->group}, {"kind", r->kind}, {"version", r->version}}});
    if (r->custom) {
      // A group name holds no slashes and so normally passes through DefinitionName unchanged:
      // group "stable.example", version "v1" and kind "Widget" give "stable.example.v1.Widget".
      std::string name = DefinitionName(r->group) + "." + r->version + "." + r->kind;
      // A custom resource without a schema still gets a definition, a bare object, so that its
      // kind can be looked up.
      Json sch = r->openapi_schema.is_object() ? r->openapi_schema : Json{{"type", "object"}};
      sch["x-kubernetes-group-version-kind"] = gvk;
      defs[name] = sch;
      continue;
    }
    const schema::KindInfo* k = schema::FindBuiltinKind({r->group, r->version, r->kind});
    if (!k || !k->type) continue;
    // Called for its side effect of filling defs; the returned reference is not needed here.
    writer.Of(k->type);
    std::string name = DefinitionName(k->type->id);
    // The check matters because operator[] would create an entry. A type without an id was
    // expanded in place by the writer and has no definition to label.
    if (defs.contains(name)) defs[name]["x-kubernetes-group-version-kind"] = gvk;
  }
  return Json{{"openapi", "3.0.0"},
              {"info", {{"title", "Kubernetes"}, {"version", "v1.32.9"}}},
              {"paths", paths},
              {"components", {{"schemas", defs}}}};
}

namespace {

std::string HumanAgeOf(const Json* ts);

// Kubernetes' human form of an age: "42s", "3m12s", "25m", "5h3m", "2d4h", "40d", "3y".
std::string HumanAge(const Json& obj) { return HumanAgeOf(MetaField(obj, "creationTimestamp")); }

// The same for any timestamp value ("<unknown>" when it is not one).
std::string HumanAgeOf(const Json* ts) {
  if (!ts || !ts->is_string()) return "<unknown>";
  auto t = platform::core::ParseRFC3339(ts->get<std::string>());
  if (!t.ok()) return "<unknown>";
  int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(platform::core::Now() - *t).count();
  // A timestamp ahead of this clock counts as an age of zero and prints "0s".
  if (secs < 0) secs = 0;
  int64_t mins = secs / 60, hours = secs / 3600, days = hours / 24;
  // Leaves out the second unit when it is zero, so 120 seconds print as "2m" and not "2m0s".
  auto f = [](int64_t a, const char* ua, int64_t b, const char* ub) {
    return std::to_string(a) + ua + (b ? std::to_string(b) + ub : "");
  };
  // Each limit relies on the ones before it having failed, so the order matters. 119 seconds stay
  // "119s"; 192 give 3 minutes and 12 left, "3m12s"; 11000 are 183 minutes, past the 180 limit, so
  // "3h3m"; 200000 are 55 hours, so "2d7h".
  if (secs < 120) return std::to_string(secs) + "s";
  if (mins < 10) return f(mins, "m", secs % 60, "s");
  if (mins < 180) return std::to_string(mins) + "m";
  if (hours < 8) return f(hours, "h", mins % 60, "m");
  if (hours < 48) return std::to_string(hours) + "h";
  if (hours < 24 * 8) return f(days, "d", hours % 24, "h");
  if (days < 365 * 2) return std::to_string(days) + "d";
  return std::to_string(days / 365) + "y";
}

// Reads obj[a][b] and takes anything missing or not an integer as 0. Status counters are often
// absent while they are zero, so absence is a normal case here.
int64_t Int(const Json& obj, const char* a, const char* b) {
  if (!obj.contains(a) || !obj[a].is_object() || !obj[a].contains(b) ||
      !obj[a][b].is_number_integer())
    return 0;
  return obj[a][b].get<int64_t>();
}

// Columns of the kinds people look at most, as the real server prints them.
struct Printer {
  std::vector<std::pair<std::string, std::string>> columns;  // name, type
  std::function<Json(const Json&)> cells;                    // cells after Name
  // Set when the printer places Name itself: `columns` are then complete
  // column definitions and `cells` gives every cell.
  Json full_columns = nullptr;
};

// Priority 0 columns are shown by default, higher ones just in wide output.
Json Column(const std::string& name, int priority, const std::string& format = "") {
  return {{"name", name},
          {"type", "string"},
          {"format", format},
          {"description", ""},
          {"priority", priority}};
}

// Core events: when, what and about which object first; the rest only wide.
Printer EventPrinter() {
  Printer p;
  // The order here must match the array returned at the end of `cells`. Name comes last and is
  // wide-only, which is why this printer supplies full columns instead of letting the table put
  // Name first.
  p.full_columns = Json::array({Column("Last Seen", 0), Column("Type", 0), Column("Reason", 0),
                                Column("Object", 0), Column("Subobject", 1), Column("Source", 1),
                                Column("Message", 0), Column("First Seen", 1), Column("Count", 1),
                                Column("Name", 1, "name")});
  p.cells = [](const Json& o) {
    // Treats an explicit JSON null like a missing field, so that the fallbacks below apply to
    // both.
    auto field = [&](const char* a) -> const Json* {
      return o.contains(a) && !o[a].is_null() ? &o[a] : nullptr;
    };
    auto text = [](const Json& obj, const char* key) {
      return obj.is_object() && obj.contains(key) && obj[key].is_string()
                 ? obj[key].get<std::string>()
                 : std::string();
    };
    // Events come in two styles: older ones carry firstTimestamp and lastTimestamp, newer ones
    // eventTime. With eventTime alone, both ages are the same.
    std::string first = field("firstTimestamp") ? HumanAgeOf(field("firstTimestamp"))
                                                : HumanAgeOf(field("eventTime"));
    std::string last = field("lastTimestamp") ? HumanAgeOf(field("lastTimestamp")) : first;
    int64_t count =
        o.contains("count") && o["count"].is_number_integer() ? o["count"].get<int64_t>() : 0;
    // A series describes a repeated event and takes precedence over the plain fields for both the
    // last time and the count.
    if (const Json* series = field("series"); series && series->is_object()) {
      last = HumanAgeOf(series->contains("lastObservedTime") ? &(*series)["lastObservedTime"]
                                                             : nullptr);
      count = series->value("count", 0);
    } else if (count == 0) {
      // No series and no count, or a count of zero, means the event was seen once.
      count = 1;
    }
    Json involved = o.value("involvedObject", Json::object());
    std::string target = platform::core::ToLower(text(involved, "kind"));
    // Gives the form kubectl accepts as an argument, such as "pod/web-0"; without a name just the
    // kind is left.
    if (!text(involved, "name").empty()) target += "/" + text(involved, "name");
    Json source = o.value("source", Json::object());
    std::string component = text(source, "component");
    if (component.empty()) component = text(o, "reportingComponent");
    std::string instance = text(source, "host");
    if (instance.empty()) instance = text(o, "reportingInstance");
    // Component and instance are joined as "kubelet, node-1". An instance without a component is
    // not shown.
    std::string from =
        component.empty() || instance.empty() ? component : component + ", " + instance;
    // Messages often end in a line break, which would split the table row, so surrounding space is
    // trimmed.
    return Json::array({last, text(o, "type"), text(o, "reason"), target,
                        text(involved, "fieldPath"), from,
                        std::string(platform::core::TrimSpace(text(o, "message"))), first, count,
                        MetaString(o, "name")});
  };
  return p;
}

std::optional<Printer> BuiltinPrinter(const ResourceInfo& info) {
  // The core group's empty name leaves a leading slash, as in "/pods". The version is not part of
  // the key, so all versions of a resource share a printer.
  const std::string key = info.group + "/" + info.resource;
  if (key == "/pods") {
    return Printer{
        {{"Ready", "string"}, {"Status", "string"}, {"Restarts", "string"}, {"Age", "string"}},
        [](const Json& o) {
          int total = 0, ready = 0, restarts = 0;
          // The status text starts as the pod's phase and is then overridden twice: by the reason
          // of a waiting container, the last one in the list if there are several, and finally by
          // "Terminating" once deletion has begun.
          std::string reason =
              o.contains("status") ? o["status"].value("phase", "Pending") : "Pending";
          // The total is counted from the spec and the ready ones from the status, so a pod with
          // two containers and no container statuses yet reads "0/2" rather than "0/0".
          if (o.contains("spec") && o["spec"].contains("containers"))
            total = o["spec"]["containers"].size();
          if (o.contains("status") && o["status"].contains("containerStatuses")) {
            for (const auto& cs : o["status"]["containerStatuses"]) {
              if (cs.value("ready", false)) ++ready;
              restarts += cs.value("restartCount", 0);
              if (cs.contains("state") && cs["state"].contains("waiting")) {
                reason = cs["state"]["waiting"].value("reason", reason);
              }
            }
          }
          if (MetaField(o, "deletionTimestamp")) reason = "Terminating";
          return Json::array({std::to_string(ready) + "/" + std::to_string(total), reason,
                              std::to_string(restarts), HumanAge(o)});
        }};
  }
  if (key == "apps/deployments") {
    return Printer{{{"Ready", "string"},
                    {"Up-to-date", "integer"},
                    {"Available", "integer"},
                    {"Age", "string"}},
                   [](const Json& o) {
                     // An absent replicas field counts as 1, the API's own default. With
                     // readyReplicas also absent, the cell reads "0/1".
                     int64_t want = o.contains("spec") ? o["spec"].value("replicas", 1) : 1;
                     return Json::array({std::to_string(Int(o, "status", "readyReplicas")) + "/" +
                                             std::to_string(want),
                                         Int(o, "status", "updatedReplicas"),
                                         Int(o, "status", "availableReplicas"), HumanAge(o)});
                   }};
  }
  if (key == "apps/replicasets") {
    return Printer{
        {{"Desired", "integer"}, {"Current", "integer"}, {"Ready", "integer"}, {"Age", "string"}},
        [](const Json& o) {
          return Json::array({o.contains("spec") ? o["spec"].value("replicas", 1) : 1,
                              Int(o, "status", "replicas"), Int(o, "status", "readyReplicas"),
                              HumanAge(o)});
        }};
  }
  if (key == "apps/statefulsets") {
    return Printer{{{"Ready", "string"}, {"Age", "string"}}, [](const Json& o) {
                     int64_t want = o.contains("spec") ? o["spec"].value("replicas", 1) : 1;
                     return Json::array({std::to_string(Int(o, "status", "readyReplicas")) + "/" +
                                             std::to_string(want),
                                         HumanAge(o)});
                   }};
  }
  if (key == "batch/jobs") {
    return Printer{
        {{"Status", "string"}, {"Completions", "string"}, {"Age", "string"}}, [](const Json& o) {
          std::string status = "Running";
          if (o.contains("status") && o["status"].contains("conditions")) {
            for (const auto& c : o["status"]["conditions"]) {
              // A condition counts only while its status is "True". Without such a Complete or
              // Failed condition the job is shown as Running.
              if (c.value("status", "") != "True") continue;
              if (c.value("type", "") == "Complete") status = "Complete";
              if (c.value("type", "") == "Failed") status = "Failed";
            }
          }
          int64_t want = o.contains("spec") ? o["spec"].value("completions", 1) : 1;
          return Json::array(
              {status, std::to_string(Int(o, "status", "succeeded")) + "/" + std::to_string(want),
               HumanAge(o)});
        }};
  }
  if (key == "/namespaces") {
    return Printer{{{"Status", "string"}, {"Age", "string"}}, [](const Json& o) {
                     return Json::array(
                         {o.contains("status") ? o["status"].value("phase", "Active") : "Active",
                          HumanAge(o)});
                   }};
  }
  if (key == "/events") return EventPrinter();
  if (key == "/configmaps" || key == "/secrets") {
    bool secret = key == "/secrets";
    Printer p;
    if (secret) p.columns.push_back({"Type", "string"});
    p.columns.push_back({"Data", "integer"});
    p.columns.push_back({"Age", "string"});
    // `secret` is captured by value because the function object is called after this function has
    // returned. It has to steer the cells just as it steered the columns above, or they would
    // shift against each other.
    p.cells = [secret](const Json& o) {
      size_t n = 0;
      for (const char* f : {"data", "binaryData", "stringData"}) {
        if (o.contains(f) && o[f].is_object()) n += o[f].size();
      }
      Json cells = Json::array();
      if (secret) cells.push_back(o.value("type", "Opaque"));
      cells.push_back(n);
      cells.push_back(HumanAge(o));
      return cells;
    };
    return p;
  }
  // No printer for this kind; ToTable then falls back to a creation-time column.
  return std::nullopt;
}

}  // namespace

namespace {

// A Table of the object or list: a row per object with the cells the
// function gives after the name, and the object itself as asked.
Json MakeTable(const ResourceInfo& info, const Json& body, bool is_list,
               const std::string& include_object, Json columns,
               const std::function<Json(const Json&)>& cells_of, bool name_first = true) {
  Json rows = Json::array();
  auto add_row = [&](const Json& obj) {
    Json cells = Json::array();
    // Skipped when the printer supplies the name itself; adding it here would push all cells one
    // column to the right.
    if (name_first) cells.push_back(MetaString(obj, "name"));
    for (auto& c : cells_of(obj)) cells.push_back(c);
    Json row = {{"cells", cells}};
    // "Object" embeds the whole object and "None" nothing; any other value, the empty string
    // included, gives metadata only.
    if (include_object == "Object") {
      // Works on a copy, and fills in apiVersion and kind because items inside a list commonly
      // come without them.
      Json full = obj;
      full["apiVersion"] = info.GroupVersion();
      full["kind"] = info.kind;
      row["object"] = full;
    } else if (include_object != "None") {
      row["object"] = PartialObject(obj);
    }
    rows.push_back(row);
  };
  Json meta = Json::object();
  if (is_list) {
    // With is_list set, body must carry an "items" array; each element becomes one row in the
    // order given.
    for (const auto& item : body["items"]) add_row(item);
    meta = body.value("metadata", Json::object());
    // An empty continue token means there are no more pages, so the field is dropped rather than
    // sent empty.
    if (meta.contains("continue") && meta["continue"] == "") meta.erase("continue");
  } else {
    add_row(body);
    // For a single object just the resourceVersion is lifted to the table; the rest of its
    // metadata stays with the row.
    meta["resourceVersion"] =
        body.contains("metadata") ? body["metadata"].value("resourceVersion", "") : "";
  }
  return Json{{"kind", "Table"},
              {"apiVersion", "meta.k8s.io/v1"},
              {"metadata", meta},
              {"columnDefinitions", std::move(columns)},
              {"rows", rows}};
}

Json NameColumn() {
  return {{"name", "Name"},
          {"type", "string"},
          {"format", "name"},
          {"description", "Name must be unique within a namespace."},
          {"priority", 0}};
}

}  // namespace

// Tries three sources of columns in turn: a built-in printer, the columns declared by a custom
// resource, and a plain creation time. `include_object` is passed through to MakeTable unchanged.
Json ToTable(const ResourceInfo& info, const Json& body, bool is_list,
             const std::string& include_object) {
  Json columns = Json::array({NameColumn()});
  // The custom check keeps a custom resource that happens to share a built-in group and name from
  // getting that kind's columns.
  if (auto printer = BuiltinPrinter(info); printer && !info.custom) {
    if (!printer->full_columns.is_null()) {
      return MakeTable(info, body, is_list, include_object, printer->full_columns, printer->cells,
                       false);
    }
    for (const auto& [name, type] : printer->columns) {
      columns.push_back(
          {{"name", name}, {"type", type}, {"format", ""}, {"description", ""}, {"priority", 0}});
    }
    // Capturing the printer by reference works because MakeTable calls the function before it
    // returns, while the printer is still in scope.
    return MakeTable(info, body, is_list, include_object, std::move(columns),
                     [&](const Json& obj) { return Json(printer->cells(obj)); });
  }
  // Runs parallel to the columns after Name: each column pushed below needs its path pushed as
  // well, or values end up under the wrong heading.
  std::vector<std::pair<std::string, std::string>> paths;  // jsonPath, type
  if (info.custom) {
    for (const auto& c : info.printer_columns) {
      std::string jp = c.value("jsonPath", "");
      columns.push_back({{"name", c.value("name", "")},
                         {"type", c.value("type", "string")},
                         {"format", c.value("format", "")},
                         {"description",
                          c.value("description",
                                  "Custom resource definition column (in JSONPath format): " + jp)},
                         {"priority", c.value("priority", 0)}});
      paths.emplace_back(jp, c.value("type", "string"));
    }
    // A custom resource that declares no columns gets an Age column in their place.
    if (info.printer_columns.empty()) {
      columns.push_back(
          {{"name", "Age"},
           {"type", "date"},
           {"format", ""},
           {"description",
            "Custom resource definition column (in JSONPath format): .metadata.creationTimestamp"},
           {"priority", 0}});
      paths.emplace_back(".metadata.creationTimestamp", "date");
    }
  } else {
    columns.push_back({{"name", "Created At"},
                       {"type", "date"},
                       {"format", ""},
                       {"description",
                        "CreationTimestamp is a timestamp representing the server time when this "
                        "object was created."},
                       {"priority", 0}});
    paths.emplace_back(".metadata.creationTimestamp", "date");
  }
  return MakeTable(info, body, is_list, include_object, std::move(columns), [&](const Json& obj) {
    Json cells = Json::array();
    for (const auto& [jp, type] : paths) {
      Json v = EvalJsonPath(obj, jp);
      // Numbers, booleans and structures in a string column are turned into JSON text, so 3
      // becomes "3". Null is left alone to keep the cell empty instead of printing the word
      // "null".
      if (type == "string" && !v.is_null() && !v.is_string()) v = platform::json::Dump(v);
      // Date columns of custom resources are shown as ages, as the API server's
      // table convertor for them does; built-in kinds show the time itself.
      if (info.custom && type == "date") v = HumanAgeOf(&v);
      cells.push_back(v);
    }
    return cells;
  });
}

}  // namespace devcluster
