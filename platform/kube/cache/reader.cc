/*
 * Answers Get and List for a kind from an informer's store instead of asking the API server. Both
 * map the kind to its resource and check the address with Locate first, so a bad name fails before
 * an informer is requested. SyncedInformer then blocks until the first list is in or the caller's
 * context ends. Stored documents are shared, so filtering reads them in place and only the results
 * are converted to Json.
 */
#include "platform/kube/cache/reader.h"

#include <algorithm>

#include "platform/core/strings.h"
#include "platform/kube/errors.h"
#include "platform/kube/labels.h"

namespace platform::kube::cache {

using core::Error;
using core::Result;

namespace {
// "<index>=<value>" (or "==") as index and value.
Result<std::pair<std::string, std::string>> IndexTerm(std::string_view selector) {
  size_t eq = selector.find('=');
  // Looks for "!" only before the first "=": "tier!=db" splits into "tier!" and "db" and is
  // refused, while a "!" inside the value is allowed. A comma would mean several terms.
  if (eq == std::string_view::npos || eq == 0 || selector.find(',') != std::string_view::npos ||
      selector.substr(0, eq).find('!') != std::string_view::npos) {
    return Error::New(
        fmt::format("field selector {} is not one \"<index>=<value>\" term", core::Quote(selector)),
        core::ErrorKind::kBadRequest);
  }
  std::string_view value = selector.substr(eq + 1);
  // For "tier==web" the first "=" is at 4 and leaves "=web", which becomes "web". An empty value
  // is accepted.
  if (!value.empty() && value.front() == '=') value.remove_prefix(1);
  return std::pair<std::string, std::string>(selector.substr(0, eq), value);
}
}  // namespace

Result<Informer*> CacheReader::SyncedInformer(const core::Context& ctx,
                                              const GroupVersionKind& gvk) {
  auto informer = informers_(ctx, gvk);
  if (!informer.ok()) return informer.error();
  if (!(*informer)->WaitForSync(ctx)) {
    // Taking the context's own error as the cause lets the caller see a timeout or a cancellation.
    Error cause = ctx.Err() ? ctx.Err() : Error::New("informer stopped before it synced");
    return Error::Wrapf(cause, "failed to wait for the cache of {}", gvk.String());
  }
  return *informer;
}

Result<Json> CacheReader::Get(const core::Context& ctx, const GroupVersionKind& gvk,
                              const std::string& ns, const std::string& name) {
  auto mapping = mappings_(ctx, gvk);
  if (!mapping.ok()) return mapping.error();
  auto at = Locate(*mapping, ns, name, true);
  if (!at.ok()) return at.error();
  auto informer = SyncedInformer(ctx, gvk);
  if (!informer.ok()) return informer.error();
  DocumentPtr obj = (*informer)->Get(at->ns, at->name);
  if (!obj) return NewNotFound(at->resource, at->name);
  return obj->ToJson();
}

Result<Json> CacheReader::List(const core::Context& ctx, const GroupVersionKind& gvk,
                               const std::string& ns, const ListOptions& opts) {
  auto mapping = mappings_(ctx, gvk);
  if (!mapping.ok()) return mapping.error();
  auto at = Locate(*mapping, ns, "", false);
  if (!at.ok()) return at.error();
  auto selector = ParseSelector(opts.label_selector);
  if (!selector.ok()) return Error::Wrap(selector.error(), "failed to parse the label selector");
  auto informer = SyncedInformer(ctx, gvk);
  if (!informer.ok()) return informer.error();
  const Store& store = (*informer)->store();

  std::vector<DocumentPtr> candidates;
  if (!opts.field_selector.empty()) {
    auto term = IndexTerm(opts.field_selector);
    if (!term.ok()) return term.error();
    // Reports an unknown index as a bad request, so it is not mistaken for a value without
    // objects.
    if (!store.HasIndex(term->first)) {
      return Error::New(fmt::format("no index {} for {}", core::Quote(term->first), gvk.String()),
                        core::ErrorKind::kBadRequest);
    }
    candidates = store.ByIndex(term->first, term->second);
  } else if (!at->ns.empty()) {
    candidates = store.ByIndex(kNamespaceIndex, at->ns);
  } else {
    candidates = store.List();
  }

  // Matched on the stored form; only the answer is materialised.
  std::vector<std::pair<std::string, const json::Document*>> matched;
  // matched keeps plain pointers into the documents, so candidates has to live until the items are
  // built.
  for (const DocumentPtr& obj : candidates) {
    json::View root = obj->root();
    // Needed for a named index, which can return objects from other namespaces.
    if (!at->ns.empty() && NamespaceOf(root) != at->ns) continue;
    if (!selector->MatchesLabels(root["metadata"]["labels"])) continue;
    matched.emplace_back(KeyOf(root), obj.get());
  }
  // Gives the answer a fixed order whichever lookup supplied the candidates.
  std::sort(matched.begin(), matched.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json items = Json::array();
  items.get_ref<Json::array_t&>().reserve(matched.size());
  for (const auto& [key, doc] : matched) items.push_back(doc->ToJson());
  return Json{{"apiVersion", gvk.APIVersion()},
              {"kind", gvk.kind + "List"},
              {"metadata", Json::object()},
              {"items", std::move(items)}};
}

}  // namespace platform::kube::cache
