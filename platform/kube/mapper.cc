/*
 * Answers which REST resource serves a kind, and the reverse, from the API server's discovery
 * documents. RESTMappingFor, KindFor and ServerResources go through Lookup, which reads a cache
 * keyed by group-version and calls Fetch when the key is absent or a refresh is asked for. The
 * mutex guards that map and is not held during a request, so slow discovery does not block cached
 * lookups. PreferredVersion bypasses the cache and asks the server for any named group.
 */
#include "platform/kube/mapper.h"

#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/kube/errors.h"

namespace platform::kube {

using core::Error;
using core::Result;

// The core group lives under /api and named groups under /apis, so "v1" is read from /api/v1 and
// "apps/v1" from /apis/apps/v1. Both segments are validated before the request goes out.
Result<std::vector<APIResource>> RESTMapper::Fetch(const core::Context& ctx,
                                                   const std::string& api_version) {
  auto [group, version] = SplitAPIVersion(api_version);
  if (Error e = ValidatePathSegment(version, "version")) return e;
  std::string path = group.empty()
                         ? "/api/" + EscapePathSegment(version)
                         : "/apis/" + EscapePathSegment(group) + "/" + EscapePathSegment(version);
  if (!group.empty()) {
    if (Error e = ValidatePathSegment(group, "group")) return e;
  }
  auto doc = rest_->DoJson(ctx, MakeRequest("GET", path));
  if (!doc.ok()) return doc.error();
  std::vector<APIResource> out;
  // A reply without a resources array counts as an empty list, not as an error.
  if (auto list = doc->find("resources"); list != doc->end() && list->is_array()) {
    for (const Json& r : *list) {
      APIResource res;
      res.name = json::StringField(r, "name");
      if (res.name.empty() || res.name.find('/') != std::string::npos) continue;  // subresources
      res.singular_name = json::StringField(r, "singularName");
      res.kind = json::StringField(r, "kind");
      res.namespaced = json::BoolField(r, "namespaced");
      if (auto v = r.find("verbs"); v != r.end() && v->is_array()) {
        for (const Json& s : *v) {
          if (s.is_string()) res.verbs.push_back(s.get<std::string>());
        }
      }
      if (auto v = r.find("shortNames"); v != r.end() && v->is_array()) {
        for (const Json& s : *v) {
          if (s.is_string()) res.short_names.push_back(s.get<std::string>());
        }
      }
      out.push_back(std::move(res));
    }
  }
  return out;
}

Result<RESTMapper::Resources> RESTMapper::Lookup(const core::Context& ctx,
                                                 const std::string& api_version, bool refresh) {
  if (!refresh) {
    std::lock_guard lock(mu_);
    auto it = by_group_version_.find(api_version);
    if (it != by_group_version_.end()) return it->second;
  }
  // Fetched without the lock: two threads missing the same key may both ask the server, and the
  // later store replaces the earlier one. Lists already handed out stay valid because their
  // holders share ownership.
  auto fetched = Fetch(ctx, api_version);
  if (!fetched.ok()) {
    // A group-version the server does not serve becomes an empty list, so the mapping methods end
    // in their own no-match error. It is dropped from the map rather than stored, so the next
    // lookup asks again.
    if (IsNotFound(fetched.error())) {
      std::lock_guard lock(mu_);
      by_group_version_.erase(api_version);
      return std::make_shared<const std::vector<APIResource>>();
    }
    return fetched.error();
  }
  auto resources = std::make_shared<const std::vector<APIResource>>(std::move(*fetched));
  std::lock_guard lock(mu_);
  by_group_version_[api_version] = resources;
  return resources;
}

Result<RESTMapping> RESTMapper::RESTMappingFor(const core::Context& ctx,
                                               const GroupVersionKind& gvk) {
  // The first pass may use the cache and the second forces a fetch, so a kind added since the list
  // was cached is still found. With nothing cached, a miss costs two requests.
  for (bool refresh : {false, true}) {
    auto resources = Lookup(ctx, gvk.APIVersion(), refresh);
    if (!resources.ok()) return resources.error();
    for (const APIResource& r : **resources) {
      if (r.kind == gvk.kind)
        return RESTMapping{{gvk.group, gvk.version, r.name}, gvk, r.namespaced};
    }
  }
  return NoKindMatchError(gvk);
}

Error NoKindMatchError(const GroupVersionKind& gvk) {
  return NoKindMatchError(fmt::format("no matches for kind {} in version {}", core::Quote(gvk.kind),
                                      core::Quote(gvk.APIVersion())));
}

Result<GroupVersionKind> RESTMapper::KindFor(const core::Context& ctx,
                                             const GroupVersionResource& gvr) {
  for (bool refresh : {false, true}) {
    auto resources = Lookup(ctx, gvr.APIVersion(), refresh);
    if (!resources.ok()) return resources.error();
    for (const APIResource& r : **resources) {
      if (r.name == gvr.resource) return GroupVersionKind{gvr.group, gvr.version, r.kind};
    }
  }
  return NoKindMatchError(fmt::format("no matches for {}", gvr.String()));
}

Result<std::vector<APIResource>> RESTMapper::ServerResources(const core::Context& ctx,
                                                             const std::string& api_version) {
  // Refresh is off, so a cached list may lag behind the server until something refreshes it or
  // calls Reset.
  auto resources = Lookup(ctx, api_version, false);
  if (!resources.ok()) return resources.error();
  return **resources;
}

Result<std::string> RESTMapper::PreferredVersion(const core::Context& ctx,
                                                 const std::string& group) {
  if (group.empty()) return std::string("v1");
  auto doc = rest_->DoJson(ctx, MakeRequest("GET", "/apis"));
  if (!doc.ok()) return doc.error();
  static const Json kNone = Json::array();
  const Json* groups = &kNone;
  if (auto it = doc->find("groups"); it != doc->end() && it->is_array()) groups = &*it;
  for (const Json& g : *groups) {
    if (json::StringField(g, "name") != group) continue;
    // A matching group without a preferredVersion object falls through to the not-found error
    // below.
    if (auto p = g.find("preferredVersion"); p != g.end() && p->is_object())
      return json::StringField(*p, "version");
  }
  return Error::New(
      fmt::format("the server could not find the requested resource: group {}", core::Quote(group)),
      core::ErrorKind::kNotFound);
}

void RESTMapper::Reset() {
  std::lock_guard lock(mu_);
  by_group_version_.clear();
}

}  // namespace platform::kube
