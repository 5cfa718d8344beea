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
  if (eq == std::string_view::npos || eq == 0 || selector.find(',') != std::string_view::npos ||
      selector.substr(0, eq).find('!') != std::string_view::npos) {
    return Error::New(
        fmt::format("field selector {} is not one \"<index>=<value>\" term", core::Quote(selector)),
        core::ErrorKind::kBadRequest);
  }
  std::string_view value = selector.substr(eq + 1);
  if (!value.empty() && value.front() == '=') value.remove_prefix(1);
  return std::pair<std::string, std::string>(selector.substr(0, eq), value);
}
}  // namespace

Result<Informer*> CacheReader::SyncedInformer(const core::Context& ctx,
                                              const GroupVersionKind& gvk) {
  auto informer = informers_(ctx, gvk);
  if (!informer.ok()) return informer.error();
  if (!(*informer)->WaitForSync(ctx)) {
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
  ObjectPtr obj = (*informer)->Get(at->ns, at->name);
  if (!obj) return NewNotFound(at->resource, at->name);
  return *obj;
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

  std::vector<ObjectPtr> candidates;
  if (!opts.field_selector.empty()) {
    auto term = IndexTerm(opts.field_selector);
    if (!term.ok()) return term.error();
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

  Json items = Json::array();
  for (const ObjectPtr& obj : candidates) {
    if (!at->ns.empty() && NamespaceOf(*obj) != at->ns) continue;
    if (!selector->MatchesObject(*obj)) continue;
    items.push_back(*obj);
  }
  std::sort(items.begin(), items.end(),
            [](const Json& a, const Json& b) { return KeyOf(a) < KeyOf(b); });
  return Json{{"apiVersion", gvk.APIVersion()},
              {"kind", gvk.kind + "List"},
              {"metadata", Json::object()},
              {"items", std::move(items)}};
}

}  // namespace platform::kube::cache
