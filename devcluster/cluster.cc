// Registry, helpers and the read verbs (get, list with paging).
#include "devcluster/cluster.h"

#include <openssl/rand.h>

#include <algorithm>

#include "devcluster/api_error.h"
#include "devcluster/selectors.h"
#include "platform/core/base64.h"
#include "platform/core/duration.h"
#include "platform/json/document.h"
#include "platform/json/json.h"

namespace devcluster {

// Maps group, version and resource to shared descriptions of what is served, and answers reads
// from the store. A get copies the stored pointer under the store lock and writes its text after
// releasing it. A list checks its selectors and paging parameters first, then walks the ordered
// key map with the lock held until it returns. A list cut short by its limit leaves behind a copy
// of that map, which its continue token names, so that later pages read the state of the first.
// The registry and the token table each have their own mutex, while the list snapshots share the
// store's.
std::string ApiCall::Query(const std::string& key) const {
  auto it = query.find(key);
  return it == query.end() ? "" : it->second;
}

std::string NowRFC3339() { return platform::core::FormatRFC3339(platform::core::Now()); }

// Sixteen random bytes written as hex in the 8-4-4-4-12 layout of a UUID.
std::string NewUID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Sets the version 4 and variant bits: the top half of byte 6 becomes 4 (0xab turns into 0x4b),
  // and the top two bits of byte 8 become binary 10 (0xff turns into 0xbf).
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += digits[b[i] >> 4];
    hex += digits[b[i] & 15];
  }
  return hex;
}

// The pointer leads into obj, so it must not be kept past a change to obj or its end. A field that
// is present but null still gives a non-null pointer; callers that test for deletionTimestamp rely
// on presence alone.
const Json* MetaField(const Json& obj, const char* field) {
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return nullptr;
  auto f = m->find(field);
  return f == m->end() ? nullptr : &*f;
}

std::string JsonString(const Json& obj, const char* field) {
  if (!obj.is_object()) return "";
  auto it = obj.find(field);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// An empty result can mean a missing field, a field that is not a string or a truly empty string;
// use MetaField where the difference matters.
std::string MetaString(const Json& obj, const char* field) {
  const Json* f = MetaField(obj, field);
  return f && f->is_string() ? f->get<std::string>() : "";
}

Cluster::Cluster(ClusterOptions options) : options_(options), store_(options.history_per_resource) {
  RegisterBuiltins();
}

Cluster::~Cluster() = default;

void Cluster::RegisterBuiltins() {
  std::unique_lock lock(registry_mu_);
  for (const auto& r : BuiltinResources()) {
    // The core group has an empty name, so its keys start with a slash, as in "/v1/pods" beside
    // "apps/v1/deployments".
    registry_[r.group + "/" + r.version + "/" + r.resource] = std::make_shared<ResourceInfo>(r);
  }
}

// Returns a shared pointer, so a caller can go on using the description after the registry entry
// has been replaced or removed.
ResourcePtr Cluster::Lookup(const std::string& group, const std::string& version,
                            const std::string& resource) const {
  std::shared_lock lock(registry_mu_);
  auto it = registry_.find(group + "/" + version + "/" + resource);
  return it == registry_.end() ? nullptr : it->second;
}

// The registry is keyed by resource and not by kind, so this scans it and returns the first match
// in key order.
ResourcePtr Cluster::LookupKind(const std::string& group, const std::string& version,
                                const std::string& kind) const {
  std::shared_lock lock(registry_mu_);
  for (const auto& [k, r] : registry_) {
    if (r->group == group && r->version == version && r->kind == kind) return r;
  }
  return nullptr;
}

bool Cluster::ServesGroupVersion(const std::string& group, const std::string& version) const {
  std::shared_lock lock(registry_mu_);
  // Keys are sorted, so the first one at or after "apps/v1/" belongs to that group and version if
  // one exists at all. The closing slash keeps "apps/v1beta1/..." from counting as "apps/v1".
  auto it = registry_.lower_bound(group + "/" + version + "/");
  return it != registry_.end() && it->second->group == group && it->second->version == version;
}

std::vector<ResourcePtr> Cluster::Resources() const {
  std::shared_lock lock(registry_mu_);
  std::vector<ResourcePtr> out;
  for (const auto& [k, r] : registry_) out.push_back(r);
  return out;
}

// Works in two stages: the token table under its own mutex, then the account in the store. The
// entry is copied out so that the token mutex is released before SystemGet takes the store lock.
std::optional<Cluster::ServiceAccountToken> Cluster::LookupToken(const std::string& token) {
  ServiceAccountToken found;
  {
    std::lock_guard lock(token_mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    // A token is already dead at the very instant of its expiry. Expired entries are removed here,
    // when somebody presents them.
    if (options_.now() >= it->second.expiry) {
      tokens_.erase(it);
      return std::nullopt;
    }
    found = it->second;
  }
  ResourcePtr info = Lookup("", "v1", "serviceaccounts");
  if (!info) return std::nullopt;
  auto sa = SystemGet(*info, found.ns, found.name);
  // Comparing uids refuses a token whose account was deleted and created again under the same
  // name.
  if (!sa.ok() || MetaString(*sa, "uid") != found.uid || MetaField(*sa, "deletionTimestamp"))
    return std::nullopt;
  return found;
}

void Cluster::Compact() {
  std::lock_guard lock(store_.mu());
  store_.Compact();
  // Snapshots hold their own copies of the key map and would outlive the store's history, so they
  // are dropped under the same lock. A continue token that names one then gets the 410 answer in
  // List.
  snapshots_.clear();
}

void Cluster::NotifyWrite() {
  if (write_hook_) write_hook_();
}

// An empty ns returns the objects of all namespaces. The pointers are collected under the lock and
// can be read after it is released.
std::vector<ObjectPtr> Cluster::Snapshot(const ResourceInfo& info, const std::string& ns) {
  std::lock_guard lock(store_.mu());
  auto& c = store_.Get(info.StorageKey());
  std::vector<ObjectPtr> out;
  auto it = ns.empty() ? c.objects.begin() : c.objects.lower_bound(ns + "/");
  for (; it != c.objects.end(); ++it) {
    // Keys of one namespace are contiguous, so the first other prefix ends the walk. The slash is
    // part of the comparison, so "dev" does not take in "dev-2/web".
    if (!ns.empty() && it->first.compare(0, ns.size() + 1, ns + "/") != 0) break;
    out.push_back(it->second);
  }
  return out;
}

// Converts at most once: the text is cleared after parsing, so from then on the response is
// carried by body, and later calls return the same tree with any changes made to it.
Json& ApiResponse::Tree() {
  if (!text.empty()) {
    auto parsed = platform::json::Parse(text);  // our own text: it always reads
    if (parsed.ok()) body = std::move(*parsed);
    text.clear();
  }
  return body;
}

void AppendServed(std::string& out, platform::json::View obj, const ResourceInfo& info,
                  bool list_item) {
  // A single built-in object is shown as it is stored. The member-by-member path below is for
  // custom resources and list items, whose version or type fields differ from the stored form.
  if ((!info.custom && !list_item) || !obj.is_object()) {
    platform::json::AppendDump(out, obj);
    return;
  }
  bool first = true;
  auto next_member = [&](std::string_view key) {
    if (!first) out += ',';
    first = false;
    platform::json::AppendQuoted(out, key);
    out += ':';
  };
  // Stays true until the served apiVersion has been written, which happens once and for custom
  // resources alone.
  bool version_due = info.custom;
  auto write_version = [&] {
    next_member("apiVersion");
    platform::json::AppendQuoted(out, info.GroupVersion());
    version_due = false;
  };
  out += '{';
  for (auto [key, value] : obj.members()) {
    // Members arrive sorted, so the served version goes in front of the first key that is not
    // smaller. A stored apiVersion is skipped in favour of it; if there is none and the next key
    // is "kind", the version is still written before "kind".
    if (version_due && key >= std::string_view("apiVersion")) {
      write_version();
      if (key == "apiVersion") continue;
    }
    if (!info.custom && (key == "apiVersion" || key == "kind")) continue;
    next_member(key);
    platform::json::AppendDump(out, value);
  }
  // Reached with the version still due when each stored key sorts before "apiVersion", or when the
  // object has no members.
  if (version_due) write_version();
  out += '}';
}

// Builds a separate tree under the lock, so callers may change the result without touching the
// stored object. The namespace is ignored for cluster-scoped resources.
Result<Json> Cluster::SystemGet(const ResourceInfo& info, const std::string& ns,
                                const std::string& name) {
  std::lock_guard lock(store_.mu());
  auto& c = store_.Get(info.StorageKey());
  auto it = c.objects.find(ObjectKey(info.namespaced ? ns : "", name));
  if (it == c.objects.end())
    return NotFound(info.QualifiedResource(), info.group, info.resource, name);
  return it->second->ToJson();
}

Result<ApiResponse> Cluster::Get(const ApiCall& call) {
  const ResourceInfo& info = *call.info;
  ObjectPtr obj;
  {
    std::lock_guard lock(store_.mu());
    auto& c = store_.Get(info.StorageKey());
    auto it = c.objects.find(ObjectKey(info.namespaced ? call.ns : "", call.name));
    if (it == c.objects.end())
      return NotFound(info.QualifiedResource(), info.group, info.resource, call.name);
    // Copying the pointer keeps the object alive after the lock is gone, even if a write replaces
    // or removes it meanwhile.
    obj = it->second;
  }
  ApiResponse r;
  AppendServed(r.text, obj->root(), info, false);  // outside the lock: stored objects are immutable
  return r;
}

namespace {

std::string EncodeContinue(int64_t rv, const std::string& key, uint64_t snapshot = 0) {
  Json t = Json::object();
  t["v"] = "meta.k8s.io/v1";
  t["rv"] = rv;
  // Key plus a zero byte is the smallest string greater than the key, so a lower_bound on it
  // resumes right after the last object shown, whether or not that object still exists.
  t["start"] = key + std::string(1, '\0');
  if (snapshot != 0) t["s"] = snapshot;
  return platform::core::Base64RawURLEncode(t.dump());
}

struct ContinueToken {
  int64_t rv = 0;
  std::string start;
  // 0 means no snapshot; ids handed out by List start at 1.
  uint64_t snapshot = 0;
};

constexpr auto kSnapshotLifetime = std::chrono::minutes(5);
constexpr size_t kMaxSnapshots = 64;

// Tokens come back from clients, so each member is checked for its type before use. A start that
// passes has at least one character, which List relies on when it cuts off the last one.
Result<ContinueToken> DecodeContinue(const std::string& token) {
  auto bad = [](const std::string& why) {
    return BadRequest("invalid continue token: continue key is not valid: " + why);
  };
  auto raw = platform::core::Base64Decode(token);
  if (!raw.ok()) return bad(raw.error().text());
  auto j = platform::json::Parse(*raw);
  if (!j.ok() || !j->is_object()) return bad("invalid character in token");
  if (j->value("v", "") != "meta.k8s.io/v1") return bad("continue key version is not valid");
  ContinueToken t;
  if (!(*j)["rv"].is_number_integer()) return bad("continue key rv is not valid");
  t.rv = (*j)["rv"].get<int64_t>();
  if (!(*j)["start"].is_string()) return bad("continue key is not valid");
  t.start = (*j)["start"].get<std::string>();
  if (t.start.empty()) return bad("continue key is empty");
  if (j->contains("s")) {
    if (!(*j)["s"].is_number_unsigned()) return bad("continue key snapshot is not valid");
    t.snapshot = (*j)["s"].get<uint64_t>();
  }
  return t;
}

}  // namespace

Result<ApiResponse> Cluster::List(const ApiCall& call) {
  const ResourceInfo& info = *call.info;
  auto labels = LabelSelector::Parse(call.Query("labelSelector"));
  if (!labels.ok()) return BadRequest(labels.error().text());
  auto fields = FieldSelector::Parse(call.Query("fieldSelector"));
  if (!fields.ok()) return BadRequest(fields.error().text());
  for (const auto& req : fields->requirements()) {
    static const std::vector<std::string> kAlways = {"metadata.name", "metadata.namespace"};
    bool ok = std::find(kAlways.begin(), kAlways.end(), req.field) != kAlways.end();
    // Custom resources can be selected by name and namespace alone; built-ins add the fields in
    // this table, which is keyed by resource name without the group.
    if (!ok && !info.custom) {
      static const std::map<std::string, std::vector<std::string>> kExtra = {
          {"pods",
           {"spec.nodeName", "spec.restartPolicy", "spec.schedulerName", "spec.serviceAccountName",
            "spec.hostNetwork", "status.phase", "status.podIP", "status.podIPs",
            "status.nominatedNodeName"}},
          {"events",
           {"involvedObject.kind", "involvedObject.namespace", "involvedObject.name",
            "involvedObject.uid", "involvedObject.apiVersion", "involvedObject.resourceVersion",
            "involvedObject.fieldPath", "reason", "reportingComponent", "source", "type"}},
          {"secrets", {"type"}},
          {"namespaces", {"status.phase"}},
          {"replicasets", {"status.replicas"}},
          {"jobs", {"status.successful"}},
      };
      auto it = kExtra.find(info.resource);
      ok = it != kExtra.end() &&
           std::find(it->second.begin(), it->second.end(), req.field) != it->second.end();
    }
    if (!ok) return BadRequest("field label not supported: " + req.field);
  }
  if (!call.name.empty()) {
    // list/watch on a named URL: the name acts as a field selector.
    std::string single = fields->SingleName();
    // A field selector on a named URL has to pin down that same name; any other non-empty selector
    // is refused.
    if (!fields->Empty() && single != call.name) {
      return BadRequest("fieldSelector metadata.name doesn't match requested name");
    }
  }

  std::string rv_param = call.Query("resourceVersion");
  std::string rv_match = call.Query("resourceVersionMatch");
  std::string cont = call.Query("continue");
  int64_t limit = 0;
  if (!call.Query("limit").empty()) {
    auto parsed = ParseIntParameter(call.Query("limit"));
    if (!parsed.ok()) return parsed.error();
    limit = *parsed;
  }
  if (!rv_match.empty() && rv_param.empty()) {
    return Invalid(
        "ListOptions.meta.k8s.io", "", "ListOptions", "",
        {FieldForbidden("resourceVersionMatch",
                        "resourceVersionMatch is forbidden unless resourceVersion is provided")});
  }
  if (!cont.empty() && !rv_param.empty() && rv_param != "0") {
    return BadRequest("specifying resource version is not allowed when using continue");
  }
  uint64_t requested_rv = 0;
  if (!rv_param.empty()) {
    try {
      requested_rv = std::stoull(rv_param);
    } catch (...) {
      return BadRequest("invalid resource version: " + rv_param);
    }
  }
  // With the limit gone, a request with resourceVersion 0 gets no continue token, and one that
  // also carries a token receives all the remaining items in one answer.
  if (rv_param == "0" && rv_match != "Exact") limit = 0;  // served in full from the cache

  // Held until the function returns, because both the walk over the live map and the snapshot
  // table depend on it.
  std::lock_guard lock(store_.mu());
  auto& c = store_.Get(info.StorageKey());
  uint64_t list_rv = store_.rv();
  std::string start_key;
  const std::map<std::string, ObjectPtr>* source = &c.objects;
  uint64_t snapshot_id = 0;
  if (!cont.empty()) {
    auto token = DecodeContinue(cont);
    if (!token.ok()) return token.error();
    auto now = std::chrono::steady_clock::now();
    auto snap = snapshots_.find(token->snapshot);
    // The storage key is compared as well, so a token from a list of one resource cannot page
    // through another resource's snapshot.
    bool snapshot_gone = token->snapshot != 0 && (snap == snapshots_.end() ||
                                                  snap->second.storage_key != info.StorageKey() ||
                                                  now - snap->second.created > kSnapshotLifetime);
    // A negative revision marks a token handed out by this very error. It skips the history check
    // and carries no snapshot, so it continues over the current objects.
    if (snapshot_gone ||
        (token->rv >= 0 && static_cast<uint64_t>(token->rv) < store_.OldestRetained())) {
      auto err = MakeError(
          410, "Expired",
          "The provided continue parameter is too old to display a consistent list result. You "
          "can start a new list without the continue parameter, or use the continue token in "
          "this response to retrieve the remainder of the results. Continuing with the provided "
          "token results in an inconsistent list - objects that were created, modified, or "
          "deleted between the time the first chunk was returned and now may show up in the "
          "list.");
      // The replacement token keeps the position but not the revision. The final zero byte is cut
      // off first because EncodeContinue appends one again: start "dev/web" plus zero becomes key
      // "dev/web" and then the same start.
      auto* st = const_cast<ApiStatus*>(err.Find<ApiStatus>());
      st->metadata =
          Json{{"continue", EncodeContinue(-1, token->start.substr(0, token->start.size() - 1))}};
      return err;
    }
    // Later pages report the revision of the first page, not the store's current one.
    if (token->rv > 0) list_rv = token->rv;
    start_key = token->start;
    if (token->snapshot != 0) {
      source = snap->second.objects.get();
      snapshot_id = token->snapshot;
    }
  } else if (requested_rv > 0 && (rv_match == "Exact" || (rv_match.empty() && limit > 0)) &&
             requested_rv < store_.OldestRetained()) {
    return Expired("The resourceVersion for the provided list is too old.");
  }

  std::string prefix = info.namespaced && !call.ns.empty() ? call.ns + "/" : "";
  auto it = source->begin();
  if (!start_key.empty()) {
    it = source->lower_bound(start_key);
  } else if (!prefix.empty()) {
    it = source->lower_bound(prefix);
  }
  std::string items;
  int64_t count = 0;
  std::string last_key;
  bool more = false;
  int64_t remaining = 0;
  // Selectors decide whether the objects left over can be counted: without them each remaining key
  // in range is an item.
  bool selectors = !labels->Empty() || !fields->Empty() || !call.name.empty();
  for (; it != source->end(); ++it) {
    if (!prefix.empty() && it->first.compare(0, prefix.size(), prefix) != 0) break;
    // With limit 2 and five objects and no selectors, two are written and the loop runs on to
    // count remaining as 3. With selectors it stops at once, without testing the next object, so
    // the following page can turn out empty.
    if (limit > 0 && count >= limit) {
      more = true;
      if (selectors) break;
      ++remaining;
      continue;
    }
    platform::json::View obj = it->second->root();
    platform::json::View meta = obj["metadata"];
    if (!call.name.empty() && meta["name"].str() != call.name) continue;
    if (!labels->Empty() && !labels->Matches(meta.find("labels").ToJson())) continue;
    if (!fields->Empty() && !fields->Matches(obj.ToJson())) continue;
    // Remembers the last object written, not the last one looked at; the next page resumes after
    // it.
    last_key = it->first;
    if (count++ > 0) items += ',';
    AppendServed(items, obj, info, true);
  }
  Json meta = Json::object();
  meta["resourceVersion"] = std::to_string(list_rv);
  if (more) {
    if (snapshot_id == 0) {
      // The first page of a paged list: later pages read this state.
      auto now = std::chrono::steady_clock::now();
      for (auto s = snapshots_.begin(); s != snapshots_.end();) {
        s = now - s->second.created > kSnapshotLifetime ? snapshots_.erase(s) : std::next(s);
      }
      while (snapshots_.size() >= kMaxSnapshots) snapshots_.erase(snapshots_.begin());
      // Ids grow, so the first map entry is the oldest and is the one evicted when the table is
      // full. Later pages keep their token's id and come here with it set, so one paged list makes
      // one snapshot.
      snapshot_id = next_snapshot_++;
      snapshots_[snapshot_id] =
          ListSnapshot{list_rv, info.StorageKey(),
                       std::make_shared<const std::map<std::string, ObjectPtr>>(c.objects), now};
    }
    meta["continue"] = EncodeContinue(static_cast<int64_t>(list_rv), last_key, snapshot_id);
    if (!selectors) meta["remainingItemCount"] = remaining;
  } else if (info.custom) {
    // A complete list of custom resources still shows an empty continue member; a built-in list
    // leaves it out.
    meta["continue"] = "";
  }
  // The list's own members in their sorted order around the items' text.
  ApiResponse r;
  r.text = "{\"apiVersion\":";
  platform::json::AppendQuoted(r.text, info.GroupVersion());
  r.text += ",\"items\":[";
  r.text += items;
  r.text += "],\"kind\":";
  platform::json::AppendQuoted(r.text, info.list_kind);
  r.text += ",\"metadata\":";
  r.text += platform::json::Dump(meta);
  r.text += '}';
  return r;
}

}  // namespace devcluster
