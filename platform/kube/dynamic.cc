/*
 * Translates each verb on an unstructured object into an HTTP request sent through rest_. A method
 * first builds its path with ResourcePath and returns that error before anything is sent; options
 * then become query parameters or, for Delete, a JSON body. ListAll and ListAllDocuments share the
 * paging loop in EachListPage and differ in how they keep the pages. Watch turns a stream of JSON
 * lines into typed events, and CreateToken is a Create on a subresource.
 */
#include "platform/kube/dynamic.h"

#include "platform/json/json.h"
#include "platform/kube/errors.h"

namespace platform::kube {
namespace {

using core::Error;
using core::Result;

// Go-style text: integral floats as "1", invalid UTF-8 replaced.
std::string DumpJson(const Json& j) { return json::Dump(j); }

// Options left at their defaults are not sent, so a limit of 0 asks for the list without paging.
Query ListQuery(const ListOptions& opts) {
  Query q;
  if (!opts.label_selector.empty()) q.emplace_back("labelSelector", opts.label_selector);
  if (!opts.field_selector.empty()) q.emplace_back("fieldSelector", opts.field_selector);
  if (opts.limit > 0) q.emplace_back("limit", std::to_string(opts.limit));
  if (!opts.continue_token.empty()) q.emplace_back("continue", opts.continue_token);
  if (!opts.resource_version.empty()) q.emplace_back("resourceVersion", opts.resource_version);
  if (!opts.resource_version_match.empty())
    q.emplace_back("resourceVersionMatch", opts.resource_version_match);
  return q;
}

// Walks the pages of a list: `read` reads one page with the options given
// and returns the continue token its answer names; `restart` drops what was
// read when an expired token makes the list start over, once, unpaged.
Error EachListPage(ListOptions opts,
                   const std::function<Result<std::string>(const ListOptions&)>& read,
                   const std::function<void()>& restart) {
  bool restarted = false;
  while (true) {
    auto next = read(opts);
    if (!next.ok()) {
      // Restarting makes sense only when a continue token was sent: the same error without one
      // concerns the request itself and goes to the caller, as does a second expiry.
      if (IsGone(next.error()) && !opts.continue_token.empty() && !restarted) {
        restarted = true;
        restart();
        opts.continue_token.clear();
        // With no limit the server answers in one piece, so there should be no further token to
        // expire.
        opts.limit = 0;
        continue;
      }
      return next.error();
    }
    if (next->empty()) return Error();
    opts.continue_token = std::move(*next);
    // The token already fixes the version being listed, and the API server refuses a resource
    // version match sent beside a continue token. Both therefore go with the first request only.
    opts.resource_version.clear();
    opts.resource_version_match.clear();
  }
}

void AddWriteOptions(Query& q, const WriteOptions& opts) {
  if (opts.dry_run) q.emplace_back("dryRun", "All");
  if (!opts.field_manager.empty()) q.emplace_back("fieldManager", opts.field_manager);
}

}  // namespace

Result<Json> DynamicClient::Get(const core::Context& ctx, const GroupVersionResource& gvr,
                                const std::string& ns, const std::string& name,
                                const std::string& subresource) {
  auto path = ResourcePath(gvr, ns, name, subresource);
  if (!path.ok()) return path.error();
  return rest_->DoJson(ctx, MakeRequest("GET", *path));
}

Result<Json> DynamicClient::List(const core::Context& ctx, const GroupVersionResource& gvr,
                                 const std::string& ns, const ListOptions& opts) {
  auto path = ResourcePath(gvr, ns);
  if (!path.ok()) return path.error();
  return rest_->DoJson(ctx, MakeRequest("GET", *path, ListQuery(opts)));
}

Result<Json> DynamicClient::ListAll(const core::Context& ctx, const GroupVersionResource& gvr,
                                    const std::string& ns, ListOptions opts) {
  // Null means that no page has been kept yet, both at the start and after a restart, so the next
  // page read becomes the base that later ones are added to.
  Json all;
  auto read = [&](const ListOptions& page_opts) -> Result<std::string> {
    auto page = List(ctx, gvr, ns, page_opts);
    if (!page.ok()) return page.error();
    if (all.is_null()) {
      all = std::move(*page);
      // A missing or null items field becomes an empty array, so appending works and callers get
      // an array even for an empty list.
      if (!all.contains("items") || !all["items"].is_array()) all["items"] = Json::array();
    } else {
      for (Json& item : (*page)["items"]) all["items"].push_back(std::move(item));
      // Later metadata replaces the earlier, which also brings in the token for the next page.
      // Keeping the first page's metadata would request the second page again and again.
      all["metadata"] = (*page)["metadata"];
    }
    // The token is read from the merged list because the first page has been moved into it.
    if (auto md = all.find("metadata"); md != all.end() && md->is_object())
      return md->value("continue", "");
    return std::string();
  };
  // A failure on a later page returns the error alone, not the items gathered so far.
  if (Error err = EachListPage(std::move(opts), read, [&] { all = Json(); })) return err;
  if (all.contains("metadata")) {
    // These two fields describe a single page; left in, they would make the complete list look
    // partial.
    all["metadata"].erase("continue");
    all["metadata"].erase("remainingItemCount");
  }
  return all;
}

Result<std::vector<json::Document>> DynamicClient::ListAllDocuments(const core::Context& ctx,
                                                                    const GroupVersionResource& gvr,
                                                                    const std::string& ns,
                                                                    ListOptions opts) {
  auto path = ResourcePath(gvr, ns);
  if (!path.ok()) return path.error();
  std::vector<json::Document> pages;
  auto read = [&](const ListOptions& page_opts) -> Result<std::string> {
    auto body = rest_->DoText(ctx, MakeRequest("GET", *path, ListQuery(page_opts)));
    if (!body.ok()) return body.error();
    // An empty body is read as an empty object: it adds a page without a token, which ends the
    // loop instead of failing to parse.
    auto page = json::Document::Parse(body->empty() ? std::string_view("{}") : *body);
    if (!page.ok()) {
      return Error::Wrapf(page.error(), "unable to decode the answer to GET {}", *path);
    }
    // Copied into its own string before the page is moved into the vector.
    std::string next(page->root()["metadata"]["continue"].str());
    pages.push_back(std::move(*page));
    return next;
  };
  if (Error err = EachListPage(std::move(opts), read, [&] { pages.clear(); })) return err;
  return pages;
}

Error DynamicClient::Watch(const core::Context& ctx, const GroupVersionResource& gvr,
                           const std::string& ns, const WatchOptions& opts,
                           const std::function<bool(WatchEvent&)>& on_event) {
  auto path = ResourcePath(gvr, ns);
  if (!path.ok()) return path.error();
  Query q = {{"watch", "true"}};
  if (opts.allow_bookmarks) q.emplace_back("allowWatchBookmarks", "true");
  if (!opts.label_selector.empty()) q.emplace_back("labelSelector", opts.label_selector);
  if (!opts.field_selector.empty()) q.emplace_back("fieldSelector", opts.field_selector);
  if (!opts.resource_version.empty()) q.emplace_back("resourceVersion", opts.resource_version);
  if (opts.timeout_seconds > 0)
    q.emplace_back("timeoutSeconds", std::to_string(opts.timeout_seconds));
  // Kept apart because the callback can end the stream by returning false, and StreamLines cannot
  // know why. The callback's own error is the more precise one and is returned first.
  Error stream_err;
  Error event_err;
  stream_err = rest_->StreamLines(ctx, MakeRequest("GET", *path, q), [&](std::string_view line) {
    // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
    // the next check.
    Json ev = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!ev.is_object()) {
      event_err = Error::New("unable to decode a watch event");
      return false;
    }
    std::string type = json::StringField(ev, "type");
    WatchEvent out;
    if (type == "ADDED") {
      out.type = WatchEventType::kAdded;
    } else if (type == "MODIFIED") {
      out.type = WatchEventType::kModified;
    } else if (type == "DELETED") {
      out.type = WatchEventType::kDeleted;
    } else if (type == "BOOKMARK") {
      out.type = WatchEventType::kBookmark;
    } else if (type == "ERROR") {
      // The event carries a Status, whose reason picks the error kind: "Expired" gives kExpired,
      // which tells a caller to list again. Without an object, a null value is passed and a
      // generic error comes back.
      event_err = ErrorFromStatus(ev.contains("object") ? ev["object"] : Json());
      return false;
    } else {
      event_err = Error::New(fmt::format("unknown watch event type {}", type));
      return false;
    }
    out.object = std::move(ev["object"]);
    // Returning false here stops the watch without setting event_err, so the result is whatever
    // StreamLines reports.
    return on_event(out);
  });
  if (event_err) return event_err;
  return stream_err;
}

Result<Json> DynamicClient::Create(const core::Context& ctx, const GroupVersionResource& gvr,
                                   const std::string& ns, const Json& obj, const WriteOptions& opts,
                                   const std::string& name, const std::string& subresource) {
  // With the default empty name the request goes to the collection and the object names itself in
  // its metadata. A name and subresource are for calls such as CreateToken that post beneath an
  // existing object.
  auto path = ResourcePath(gvr, ns, name, subresource);
  if (!path.ok()) return path.error();
  Query q;
  AddWriteOptions(q, opts);
  return rest_->DoJson(ctx, MakeRequest("POST", *path, q, DumpJson(obj), "application/json"));
}

Result<Json> DynamicClient::Update(const core::Context& ctx, const GroupVersionResource& gvr,
                                   const std::string& ns, const Json& obj, const WriteOptions& opts,
                                   const std::string& subresource) {
  // The name comes from the object, so it must be set there. If the object also carries a
  // resourceVersion, the server answers with a conflict when the stored one has moved on.
  auto path = ResourcePath(gvr, ns, NameOf(obj), subresource);
  if (!path.ok()) return path.error();
  Query q;
  AddWriteOptions(q, opts);
  return rest_->DoJson(ctx, MakeRequest("PUT", *path, q, DumpJson(obj), "application/json"));
}

Result<Json> DynamicClient::Delete(const core::Context& ctx, const GroupVersionResource& gvr,
                                   const std::string& ns, const std::string& name,
                                   const DeleteOptions& opts) {
  auto path = ResourcePath(gvr, ns, name);
  if (!path.ok()) return path.error();
  Json body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (!opts.propagation_policy.empty()) body["propagationPolicy"] = opts.propagation_policy;
  // Tests presence, not value: a grace period of 0 is sent and means immediate deletion, while an
  // unset one leaves the choice to the server.
  if (opts.grace_period_seconds) body["gracePeriodSeconds"] = *opts.grace_period_seconds;
  // Preconditions make the server refuse the delete if the object has changed identity, for
  // example when it was removed and recreated under the same name.
  if (!opts.precondition_uid.empty()) body["preconditions"]["uid"] = opts.precondition_uid;
  if (!opts.precondition_resource_version.empty()) {
    body["preconditions"]["resourceVersion"] = opts.precondition_resource_version;
  }
  // In the body dryRun is a list, unlike the single query parameter used by the other writes.
  if (opts.dry_run) body["dryRun"] = Json::array({"All"});
  return rest_->DoJson(ctx, MakeRequest("DELETE", *path, {}, DumpJson(body), "application/json"));
}

Result<Json> DynamicClient::Patch(const core::Context& ctx, const GroupVersionResource& gvr,
                                  const std::string& ns, const std::string& name, PatchType type,
                                  const Json& patch, const WriteOptions& opts,
                                  const std::string& subresource) {
  auto path = ResourcePath(gvr, ns, name, subresource);
  if (!path.ok()) return path.error();
  Query q;
  AddWriteOptions(q, opts);
  // The content type tells the server how to read the patch. Apply is the remaining case; its type
  // names YAML, but JSON is valid YAML, so the dumped text fits.
  std::string ct = type == PatchType::kMerge  ? "application/merge-patch+json"
                   : type == PatchType::kJson ? "application/json-patch+json"
                                              : "application/apply-patch+yaml";
  return rest_->DoJson(ctx, MakeRequest("PATCH", *path, q, DumpJson(patch), ct));
}

Result<Json> DynamicClient::Apply(const core::Context& ctx, const GroupVersionResource& gvr,
                                  const std::string& ns, const Json& obj, const ApplyOptions& opts,
                                  const std::string& subresource) {
  // Field ownership is recorded per manager, so an apply without one is refused here before a
  // request is made.
  if (opts.field_manager.empty()) {
    return Error::New(
        "PatchOptions.meta.k8s.io \"\" is invalid: fieldManager: Required value: is required for "
        "apply patch",
        core::ErrorKind::kInvalid);
  }
  auto path = ResourcePath(gvr, ns, NameOf(obj), subresource);
  if (!path.ok()) return path.error();
  Query q;
  if (opts.dry_run) q.emplace_back("dryRun", "All");
  q.emplace_back("fieldManager", opts.field_manager);
  // Force takes over fields that another manager owns; without it the server reports such fields
  // as a conflict.
  if (opts.force) q.emplace_back("force", "true");
  return rest_->DoJson(
      ctx, MakeRequest("PATCH", *path, q, DumpJson(obj), "application/apply-patch+yaml"));
}

Result<Json> DynamicClient::CreateToken(const core::Context& ctx, const std::string& ns,
                                        const std::string& service_account,
                                        const std::vector<std::string>& audiences,
                                        int64_t expiration_seconds) {
  Json req = {{"apiVersion", "authentication.k8s.io/v1"},
              {"kind", "TokenRequest"},
              {"spec", {{"audiences", audiences}}}};
  // Zero or a negative value is left out, and the server then applies its own default lifetime.
  if (expiration_seconds > 0) req["spec"]["expirationSeconds"] = expiration_seconds;
  // Posts to the token subresource of the named service account, in the core group, hence the
  // empty group.
  return Create(ctx, {"", "v1", "serviceaccounts"}, ns, req, {}, service_account, "token");
}

}  // namespace platform::kube
