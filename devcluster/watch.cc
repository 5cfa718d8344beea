/*
 * Serves watch streams, the scale subresource and service-account tokens. A watch checks its
 * parameters, takes a snapshot and a cursor under the store lock, then loops: it waits for a
 * change, copies the new events under the lock and writes them after releasing it. Scale reads and
 * writes convert between a Scale object and the replicas field of the real one, with updates and
 * patches sharing one write path. Token requests build a JWT-shaped string and record it in the
 * cluster's token table, which has its own mutex.
 */
#include "devcluster/watch.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "devcluster/api_error.h"
#include "devcluster/protobuf.h"
#include "devcluster/selectors.h"
#include "platform/core/base64.h"
#include "platform/core/duration.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace devcluster {

namespace hs = platform::http::server;

namespace {

using Clock = std::chrono::steady_clock;

// An empty namespace, name or selector sets no condition. The cheap string checks run first, and
// the full JSON tree is built only when a field selector is present.
struct WatchFilter {
  std::string ns;
  std::string name;
  LabelSelector labels;
  FieldSelector fields;

  // Reads the stored object in place; a tree only for field selectors.
  bool Matches(const platform::json::Document& doc) const {
    platform::json::View meta = doc.root()["metadata"];
    if (!ns.empty() && meta["namespace"].str() != ns) return false;
    if (!name.empty() && meta["name"].str() != name) return false;
    if (!labels.Empty() && !labels.Matches(meta.find("labels").ToJson())) return false;
    return fields.Empty() || fields.Matches(doc.ToJson());
  }
};

// The newline ends the event, and clients split the stream on it. The type is inserted without
// escaping, so pass only plain literals.
std::string EventLine(const char* type, const Json& obj) {
  return "{\"type\":\"" + std::string(type) + "\",\"object\":" + platform::json::Dump(obj) + "}\n";
}

// Custom resource versions differ only in apiVersion: show the watched one.
// A stored object's event, written from its document.
std::string EventLine(const char* type, const platform::json::Document& obj,
                      const ResourceInfo& info) {
  std::string line = "{\"type\":\"" + std::string(type) + "\",\"object\":";
  AppendServed(line, obj.root(), info, false);
  return line + "}\n";
}

// Serves objects that exist only as Json, such as bookmarks and rewritten deletions. The object is
// copied only when a custom resource is stored under another version than the one being watched.
std::string EventLine(const char* type, const Json& obj, const ResourceInfo& info) {
  if (info.custom && obj.value("apiVersion", "") != info.GroupVersion()) {
    Json copy = obj;
    copy["apiVersion"] = info.GroupVersion();
    return EventLine(type, copy);
  }
  return EventLine(type, obj);
}

// A bookmark carries no object state, only the revision from which the client may resume. The
// annotation tells the client that the initial objects have all been sent.
Json Bookmark(const ResourceInfo& info, uint64_t rv, bool initial_end) {
  Json meta = Json::object();
  meta["resourceVersion"] = std::to_string(rv);
  if (!info.custom) meta["creationTimestamp"] = nullptr;
  if (initial_end) meta["annotations"] = Json{{"k8s.io/initial-events-end", "true"}};
  return Json{{"kind", info.kind}, {"apiVersion", info.GroupVersion()}, {"metadata", meta}};
}

// Expiry is reported as an ERROR event with code 410 inside the stream, because the HTTP status
// 200 has already gone out by the time this is written.
std::string ExpiredLine(uint64_t requested, uint64_t oldest) {
  ApiStatus s;
  s.code = 410;
  s.reason = "Expired";
  s.message = "too old resource version: " + std::to_string(requested) + " (" +
              std::to_string(oldest) + ")";
  return EventLine("ERROR", s.ToJson());
}

}  // namespace

// Blocks for the life of the stream. Parameter errors must be found before StartStream, while a
// normal HTTP error reply is still possible; status receives the code that was sent either way.
void ServeWatch(Cluster& cluster, const ApiCall& call, hs::ResponseWriter& w, Faults& faults,
                bool flowcontrol_headers, int* status) {
  const ResourceInfo& info = *call.info;
  auto fail = [&](const Error& err) {
    ApiStatus s = StatusOf(err);
    *status = s.code;
    w.Send(hs::Response{s.code,
                        {{"Content-Type", "application/json"}},
                        platform::json::Dump(s.ToJson()) + "\n"})
        .ok();
  };
  WatchFilter filter;
  filter.ns = call.ns;
  auto labels = LabelSelector::Parse(call.Query("labelSelector"));
  if (!labels.ok()) return fail(BadRequest(labels.error().text()));
  auto fields = FieldSelector::Parse(call.Query("fieldSelector"));
  if (!fields.ok()) return fail(BadRequest(fields.error().text()));
  filter.labels = *labels;
  filter.fields = *fields;
  filter.name = call.name;
  // SingleName is empty unless the selector is exactly metadata.name=<n>, so a watch on one named
  // object refuses other field selectors too, such as status.phase=Running.
  if (!call.name.empty() && !fields->Empty() && fields->SingleName() != call.name) {
    return fail(BadRequest("fieldSelector metadata.name doesn't match requested name"));
  }
  bool bookmarks =
      call.Query("allowWatchBookmarks") == "true" || call.Query("allowWatchBookmarks") == "1";
  std::string rv_param = call.Query("resourceVersion");
  std::string send_initial = call.Query("sendInitialEvents");
  if (!send_initial.empty() && call.Query("resourceVersionMatch") != "NotOlderThan") {
    return fail(
        Invalid("ListOptions.meta.k8s.io", "", "ListOptions", "",
                {FieldForbidden(
                    "resourceVersionMatch",
                    "sendInitialEvents requires setting resourceVersionMatch to NotOlderThan")}));
  }
  // Without a revision, or with "0", the stream opens with the current objects as ADDED events;
  // with "42" it sends only changes after 42. An explicit sendInitialEvents of "true" or "false"
  // overrides that choice.
  bool initial = rv_param.empty() || rv_param == "0";
  if (send_initial == "true") initial = true;
  if (send_initial == "false") initial = false;
  uint64_t from = 0;
  if (!rv_param.empty()) {
    try {
      from = std::stoull(rv_param);
    } catch (...) {
      return fail(BadRequest("invalid resource version: " + rv_param));
    }
  }
  int timeout_s = 1800;
  if (!call.Query("timeoutSeconds").empty()) {
    try {
      timeout_s = std::stoi(call.Query("timeoutSeconds"));
    } catch (...) {
      return fail(BadRequest("invalid timeoutSeconds"));
    }
  }
  // A negative timeout counts as zero: the initial objects still go out, and the loop ends after
  // one pass.
  auto deadline = Clock::now() + std::chrono::seconds(std::max(timeout_s, 0));
  // Remembered so that a later change of the epoch ends this stream.
  uint64_t epoch = faults.watch_epoch();

  Collection* c = nullptr;
  std::vector<ObjectPtr> snapshot;
  uint64_t cursor = 0;
  bool too_old = false;
  uint64_t oldest = 0;
  {
    // The snapshot and the cursor must be taken under one lock. Otherwise a change made between
    // them would be missing from the snapshot and also skipped as already seen.
    std::lock_guard lock(cluster.store().mu());
    // The pointer is used long after the lock is released. That works because the map owns each
    // Collection through a unique_ptr, so growth does not move it, and Drop empties a collection
    // without destroying it.
    c = &cluster.store().Get(info.StorageKey());
    if (initial) {
      for (const auto& [key, obj] : c->objects) {
        // Only the shared pointer is copied; stored documents are immutable, so they can be
        // written out later without the lock.
        if (filter.Matches(*obj)) snapshot.push_back(obj);
      }
      cursor = std::max(from, cluster.store().rv());
      if (from > 0) cursor = std::max(cursor, from);
    } else {
      cursor = from;
      // Equality is fine: with a horizon of 5, a client at 5 has already seen event 5 and needs 6
      // onward, but a client at 4 would miss one.
      if (from < c->horizon) {
        too_old = true;
        oldest = c->horizon;
      }
    }
  }
  hs::Headers headers = {{"Content-Type", "application/json"},
                         {"Cache-Control", "no-cache, private"}};
  if (flowcontrol_headers) {
    headers.emplace_back("X-Kubernetes-Pf-Flowschema-Uid", "2a3a3b8c-5c7e-4d1f-9a61-7f0d2c1e9b10");
    headers.emplace_back("X-Kubernetes-Pf-Prioritylevel-Uid",
                         "6f1c2d3e-8b4a-4c5d-9e7f-0a1b2c3d4e5f");
  }
  *status = 200;
  if (w.StartStream(200, headers)) return;
  if (too_old) {
    w.WriteChunk(ExpiredLine(from, oldest)).ok();
    return;
  }
  {
    std::string batch;
    for (const auto& obj : snapshot) batch += EventLine("ADDED", *obj, info);
    if (initial && bookmarks && send_initial != "false")
      batch += EventLine("BOOKMARK", Bookmark(info, cursor, true));
    if (!batch.empty() && w.WriteChunk(batch)) return;
    // A watch can stay open for a long time, so the references are released to let replaced
    // objects be freed.
    snapshot.clear();
  }
  auto next_bookmark = Clock::now() + std::chrono::seconds(60);
  std::stop_token done = w.DoneToken();
  std::mutex& mu = cluster.store().mu();
  while (!w.Done()) {
    std::vector<StoredEvent> events;
    bool fell_behind = false;
    bool send_bookmark = false;
    {
      // The lock covers only the wait and the copying of events. Writing happens after this block,
      // so a slow client does not hold up the store.
      std::unique_lock lock(mu);
      auto wake = std::min(deadline, next_bookmark);
      // With bookmarks on, the wait also ends two seconds before the deadline, leaving time for a
      // last bookmark. With a 30 second timeout that is at about second 28.
      if (bookmarks && deadline - Clock::now() > std::chrono::seconds(2)) {
        wake = std::min(wake, deadline - std::chrono::seconds(2));
      }
      // Wakes for a newer event, an epoch change, a horizon that has passed the cursor, or a stop
      // request through the token. The last event's revision is enough to test because history is
      // in ascending order.
      c->changed.wait_until(lock, done, wake, [&] {
        return (!c->history.empty() && c->history.back().rv > cursor) ||
               faults.watch_epoch() != epoch || cursor < c->horizon;
      });
      if (faults.watch_epoch() != epoch || done.stop_requested()) break;
      // Happens when trimming, Compact or Drop removed events this client had not received. The
      // gap cannot be filled, so the client is told to list again and the stream ends.
      if (cursor < c->horizon) {
        fell_behind = true;
        oldest = c->horizon;
      } else {
        // Finds the first event after the cursor: with events 5, 7, 9 and a cursor of 7, only 9 is
        // copied. The search relies on events being recorded in revision order.
        auto it = std::upper_bound(c->history.begin(), c->history.end(), cursor,
                                   [](uint64_t rv, const StoredEvent& e) { return rv < e.rv; });
        events.assign(it, c->history.end());
        // The cursor moves to the store-wide revision, not to the last event here. If this
        // collection's last event is 12 and other resources have brought the counter to 40, a
        // bookmark can report 40. Nothing is skipped, because the lock is still held and all
        // events of this collection up to 40 are already copied.
        cursor = cluster.store().rv();
      }
      auto now = Clock::now();
      if (bookmarks &&
          (now >= next_bookmark || (deadline - now <= std::chrono::seconds(2) && now < deadline))) {
        send_bookmark = true;
        next_bookmark = now + std::chrono::seconds(60);
      }
    }
    if (fell_behind) {
      w.WriteChunk(ExpiredLine(cursor, oldest)).ok();
      break;
    }
    std::string batch;
    // Filtering uses the state before and after the change, because an update can move an object
    // into or out of the selection.
    for (const auto& ev : events) {
      bool now_matches = filter.Matches(*ev.object);
      bool was_matching = ev.previous && filter.Matches(*ev.previous);
      switch (ev.type) {
        case EventType::kAdded:
          if (now_matches) batch += EventLine("ADDED", *ev.object, info);
          break;
        case EventType::kModified:
          if (now_matches && was_matching) {
            batch += EventLine("MODIFIED", *ev.object, info);
          } else if (now_matches) {
            // The client has not seen this object under its filter, so for it the update is an
            // addition.
            batch += EventLine("ADDED", *ev.object, info);
          } else if (was_matching) {
            // The object left the selection: with app=web watched, relabelling to app=api is sent
            // as DELETED. The client gets the last state it knew, but with the revision of this
            // change; if that state was at 15 and the change is 20, resuming from 15 would replay
            // old events.
            Json prev = ev.previous->ToJson();
            prev["metadata"]["resourceVersion"] = std::to_string(ev.rv);
            batch += EventLine("DELETED", prev, info);
          }
          break;
        case EventType::kDeleted:
          if (now_matches) batch += EventLine("DELETED", *ev.object, info);
          break;
      }
    }
    if (send_bookmark) batch += EventLine("BOOKMARK", Bookmark(info, cursor, false));
    if (!batch.empty() && w.WriteChunk(batch)) break;
    // Tested after the write, so events collected in the last pass are still delivered.
    if (Clock::now() >= deadline) break;
  }
}

// Builds a Scale view of any scalable object without storing anything. The copied resourceVersion
// is that of the real object, which lets WriteScale detect concurrent changes.
Result<ApiResponse> ToScale(const ResourceInfo& info, const Json& obj) {
  Json scale = Json::object();
  scale["kind"] = "Scale";
  scale["apiVersion"] = "autoscaling/v1";
  Json meta = Json::object();
  for (const char* f : {"name", "namespace", "uid", "resourceVersion", "creationTimestamp"}) {
    if (const Json* v = MetaField(obj, f)) meta[f] = *v;
  }
  scale["metadata"] = meta;
  std::string spec_path = ".spec.replicas", status_path = ".status.replicas", selector_path;
  // A custom resource may keep its counts elsewhere, so its scale settings replace the default
  // paths one at a time; a path left out keeps the default.
  if (info.custom && info.scale.is_object()) {
    spec_path = info.scale.value("specReplicasPath", spec_path);
    status_path = info.scale.value("statusReplicasPath", status_path);
    selector_path = info.scale.value("labelSelectorPath", "");
  }
  // Walks a path such as ".spec.replicas" by dropping the leading dot and splitting the rest into
  // "spec" and "replicas". A missing step yields null instead of an error. The path must not be
  // empty, since substr(1) would throw.
  auto at = [&](const std::string& path) -> Json {
    const Json* cur = &obj;
    for (const auto& p : platform::core::Split(path.substr(1), ".")) {
      if (!cur->is_object() || !cur->contains(p)) return nullptr;
      cur = &(*cur)[p];
    }
    return *cur;
  };
  Json spec_r = at(spec_path);
  Json status_r = at(status_path);
  // A count that is absent or not a number is shown as 0.
  scale["spec"] = {{"replicas", spec_r.is_number() ? spec_r : Json(0)}};
  scale["status"] = {{"replicas", status_r.is_number() ? status_r : Json(0)}};
  if (!info.custom) {
    Json sel =
        obj.contains("spec") ? obj["spec"].value("selector", Json::object()) : Json::object();
    std::vector<std::string> parts;
    const Json match = sel.value("matchLabels", Json::object());
    for (auto& [k, v] : match.items()) {
      if (v.is_string()) parts.push_back(k + "=" + v.get<std::string>());
    }
    // The selector is written in text form, for example "app=web,tier=fe", the same syntax that
    // LabelSelector::Parse reads.
    scale["status"]["selector"] = platform::core::Join(parts, ",");
  } else if (!selector_path.empty()) {
    Json s = at(selector_path);
    if (s.is_string()) scale["status"]["selector"] = s;
  }
  ApiResponse r;
  r.body = scale;
  return r;
}

namespace {

// Common end of UpdateScale and PatchScale: copies the replica count into the live object, stores
// it and returns the new Scale view. Only spec.replicas is taken over; other edits to the Scale
// are ignored.
Result<ApiResponse> WriteScale(Cluster& cluster, const ApiCall& call, const Json& scale) {
  const ResourceInfo& info = *call.info;
  if (!scale.contains("spec") || !scale["spec"].contains("replicas") ||
      !scale["spec"]["replicas"].is_number_integer()) {
    return BadRequest("the spec replicas field \".spec.replicas\" cannot be empty");
  }
  auto live = cluster.SystemGet(info, call.ns, call.name);
  if (!live.ok()) return live.error();
  std::string want_rv =
      scale.contains("metadata") ? scale["metadata"].value("resourceVersion", "") : "";
  // The revision check is optional: a Scale without a resourceVersion skips it, and one that
  // carries a stale value gets a conflict.
  if (!want_rv.empty() && want_rv != MetaString(*live, "resourceVersion")) {
    return Conflict(info.QualifiedResource(), info.group, info.resource, call.name,
                    "the object has been modified; please apply your changes to the latest version "
                    "and try again");
  }
  Json next = *live;
  std::string spec_path = info.custom && info.scale.is_object()
                              ? info.scale.value("specReplicasPath", ".spec.replicas")
                              : ".spec.replicas";
  Json* cur = &next;
  auto parts = platform::core::Split(spec_path.substr(1), ".");
  // Stops one step before the end: for "spec", "replicas" the pointer moves to spec, and the line
  // below sets replicas in it. Indexing creates missing objects on the way.
  for (size_t i = 0; i + 1 < parts.size(); ++i) cur = &(*cur)[parts[i]];
  (*cur)[parts.back()] = scale["spec"]["replicas"];
  std::string manager = call.Query("fieldManager");
  // The manager defaults to the product part of the user agent, so "kubectl/v1 (linux)" gives
  // "kubectl". Without a slash, find returns npos and the whole string is used.
  if (manager.empty()) manager = call.user_agent.substr(0, call.user_agent.find('/'));
  if (manager.empty()) manager = "unknown";
  // Returns after the checks and the edit but before SystemUpdate, so a dry run shows the result
  // without storing it.
  if (call.Query("dryRun") == "All") return ToScale(info, next);
  auto updated = cluster.SystemUpdate(info, next, manager);
  if (!updated.ok()) return updated.error();
  return ToScale(info, *updated);
}

}  // namespace

Result<ApiResponse> UpdateScale(Cluster& cluster, const ApiCall& call) {
  auto body = platform::json::Parse(call.body);
  if (!body.ok() || !body->is_object())
    return BadRequest("the object provided is unrecognized (must be of type Scale)");
  return WriteScale(cluster, call, *body);
}

// The patch applies to the Scale view, not to the real object, so its paths are those of a Scale.
// The view holds the revision read here; if the object changes before WriteScale reads it again,
// the patch ends in a conflict unless it sets resourceVersion itself.
Result<ApiResponse> PatchScale(Cluster& cluster, const ApiCall& call) {
  auto live = cluster.SystemGet(*call.info, call.ns, call.name);
  if (!live.ok()) return live.error();
  auto current = ToScale(*call.info, *live);
  auto patch = platform::json::Parse(call.body);
  if (!patch.ok()) return BadRequest("error decoding patch: " + patch.error().text());
  Json result;
  // Cuts off parameters such as "; charset=utf-8" so that the comparison sees the bare media type.
  std::string ct = call.content_type.substr(0, call.content_type.find(';'));
  if (ct == "application/json-patch+json") {
    auto r = platform::json::ApplyJsonPatch(current->body, *patch);
    if (!r.ok())
      return MakeError(422, "Invalid",
                       "the server rejected our request due to an error in our request",
                       Json::object());
    result = *r;
  } else {
    result = platform::json::ApplyMergePatch(current->body, *patch);
  }
  return WriteScale(cluster, call, result);
}

Result<ApiResponse> Cluster::CreateToken(const ApiCall& call) {
  // An empty JSON body is read as "{}", which means a token with the default lifetime and
  // audience.
  auto body = call.content_type.rfind(kProtobufMediaType, 0) == 0
                  ? DecodeProtobufObject(call.body)
                  : platform::json::Parse(call.body.empty() ? "{}" : call.body);
  if (!body.ok() || !body->is_object())
    return BadRequest("the object provided is unrecognized (must be of type TokenRequest)");
  // The types are checked by hand because the reads below expect an object, an integer and an
  // array; a mismatch should be answered as a bad request.
  if (body->contains("spec") && !(*body)["spec"].is_object()) {
    return BadRequest(
        "TokenRequest in version \"v1\" cannot be handled as a TokenRequest: json: cannot "
        "unmarshal " +
        std::string((*body)["spec"].type_name()) + " into Go struct field TokenRequest.spec");
  }
  Json spec = body->value("spec", Json::object());
  if ((spec.contains("expirationSeconds") && !spec["expirationSeconds"].is_number_integer()) ||
      (spec.contains("audiences") && !spec["audiences"].is_array())) {
    return BadRequest(
        "TokenRequest in version \"v1\" cannot be handled as a TokenRequest: json: cannot "
        "unmarshal "
        "into Go struct field TokenRequest.spec");
  }
  // The default is one hour. Both limits are inclusive: 600 and 4294967296 seconds pass, 599 and
  // 4294967297 do not.
  int64_t exp = spec.value("expirationSeconds", 3600);
  if (exp < 600) {
    return Invalid("TokenRequest.authentication.k8s.io", "authentication.k8s.io", "TokenRequest",
                   call.name,
                   {FieldInvalid("spec.expirationSeconds", std::to_string(exp),
                                 "may not specify a duration less than 10 minutes")});
  }
  if (exp > (int64_t{1} << 32)) {
    return Invalid("TokenRequest.authentication.k8s.io", "authentication.k8s.io", "TokenRequest",
                   call.name,
                   {FieldInvalid("spec.expirationSeconds", std::to_string(exp),
                                 "may not specify a duration larger than 2^32 seconds")});
  }
  // The account must exist, and its uid goes into both the claims and the stored entry.
  auto sa = SystemGet(*call.info, call.ns, call.name);
  if (!sa.ok()) return sa.error();
  Json audiences = spec.value("audiences", Json::array());
  if (!audiences.is_array() || audiences.empty())
    audiences = Json::array({"https://kubernetes.default.svc.cluster.local"});
  // Tokens have the shape of the API server's service-account tokens (a JWT
  // whose claims name the account, audiences and expiry), so clients can read
  // them as they would real ones. The server accepts a token by looking it up,
  // so the signature part is random, not a signature.
  auto now = options_.now();
  auto secs = [](platform::core::Time t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  unsigned char rnd[32];
  RAND_bytes(rnd, sizeof rnd);
  std::string jti;
  static const char* hex = "0123456789abcdef";
  // Each byte becomes two hex digits, high half first: 0xaf gives "af". The 32 bytes make a 64
  // character id.
  for (unsigned char b : rnd) {
    jti += hex[b >> 4];
    jti += hex[b & 15];
  }
  Json header = {{"alg", "RS256"}, {"kid", "devcluster"}};
  Json claims = {{"aud", audiences},
                 {"exp", secs(now) + exp},
                 {"iat", secs(now)},
                 {"nbf", secs(now)},
                 {"iss", "https://kubernetes.default.svc.cluster.local"},
                 {"jti", jti},
                 {"sub", "system:serviceaccount:" + call.ns + ":" + call.name},
                 {"kubernetes.io",
                  {{"namespace", call.ns},
                   {"serviceaccount", {{"name", call.name}, {"uid", MetaString(*sa, "uid")}}}}}};
  // Three base64url parts joined by dots, as in a JWT, so clients can decode the header and
  // claims.
  std::string token = platform::core::Base64RawURLEncode(platform::json::Dump(header)) + "." +
                      platform::core::Base64RawURLEncode(platform::json::Dump(claims)) + "." +
                      platform::core::Base64RawURLEncode(
                          std::string(reinterpret_cast<const char*>(rnd), sizeof rnd));
  auto expiry = now + std::chrono::seconds(exp);
  {
    std::lock_guard lock(token_mu_);
    // Expired entries are swept whenever a token is issued, which keeps the table from growing
    // without end. The lookup key is the full token text.
    std::erase_if(tokens_, [&](const auto& entry) { return now >= entry.second.expiry; });
    tokens_[token] = ServiceAccountToken{call.ns, call.name, MetaString(*sa, "uid"), expiry};
  }
  Json out = Json::object();
  out["kind"] = "TokenRequest";
  out["apiVersion"] = "authentication.k8s.io/v1";
  out["metadata"] = {{"name", call.name}, {"namespace", call.ns}, {"creationTimestamp", nullptr}};
  out["spec"] = {{"audiences", audiences},
                 {"expirationSeconds", exp},
                 {"boundObjectRef", spec.value("boundObjectRef", Json())}};
  out["status"] = {{"token", token},
                   {"expirationTimestamp", platform::core::FormatRFC3339(expiry)}};
  ApiResponse r;
  r.code = 201;
  r.body = out;
  return r;
}

}  // namespace devcluster
