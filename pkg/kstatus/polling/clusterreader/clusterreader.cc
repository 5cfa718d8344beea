#include "pkg/kstatus/polling/clusterreader/clusterreader.h"

#include <algorithm>
#include <mutex>

#include "platform/json/document.h"
#include "platform/kube/errors.h"

namespace pkg::kstatus::polling::clusterreader {
namespace {

using platform::core::ErrorKind;

constexpr int64_t kPageSize = 500;

const std::map<GroupKind, std::vector<GroupKind>>& GeneratedKinds() {
  static const std::map<GroupKind, std::vector<GroupKind>> kGen = {
      {{"apps", "Deployment"}, {{"apps", "ReplicaSet"}}},
      {{"apps", "ReplicaSet"}, {{"", "Pod"}}},
      {{"apps", "StatefulSet"}, {{"", "Pod"}}},
  };
  return kGen;
}

void AddWithGenerated(std::vector<GkNamespace>& out, const GroupKind& gk, const std::string& ns) {
  GkNamespace pair{gk, ns};
  if (std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(pair);
  auto it = GeneratedKinds().find(gk);
  if (it == GeneratedKinds().end()) return;
  for (const GroupKind& gen : it->second) AddWithGenerated(out, gen, ns);
}

bool IsContextError(const Error& err) {
  return err.Is(ErrorKind::kCanceled) || err.Is(ErrorKind::kDeadlineExceeded);
}

// The pages of one list and its objects, which point into the pages. List
// items come without their apiVersion and kind, so the objects carry the
// list's.
struct ListSnapshot {
  std::vector<platform::json::Document> pages;
  std::string api_version;
  std::string kind;
  std::vector<status::Object> objects;
};

// Every page of a list (500 objects a page) read into documents, and a
// pointer to each item that keeps them alive: no copy of any object.
Result<std::vector<ObjectPtr>> ListAll(const Context& ctx, const APIReader& reader,
                                       const GroupVersionKind& gvk, const std::string& ns,
                                       const std::string& selector) {
  platform::kube::ListOptions opts;
  opts.limit = kPageSize;
  opts.label_selector = selector;
  auto pages = reader.client->ListDocuments(ctx, gvk, ns, opts);
  if (!pages.ok()) return pages.error();
  auto list = std::make_shared<ListSnapshot>();
  list->pages = std::move(*pages);
  list->api_version = gvk.APIVersion();
  list->kind = gvk.kind;
  for (const auto& page : list->pages) {
    for (platform::json::View item : page.root()["items"].elements()) {
      list->objects.push_back({item, list->api_version, list->kind});
    }
  }
  std::vector<ObjectPtr> out;
  out.reserve(list->objects.size());
  for (const auto& obj : list->objects) out.push_back(ObjectPtr(list, &obj));
  return out;
}

}  // namespace

std::vector<GkNamespace> CacheScope(const ObjMetadataSet& ids) {
  std::vector<GkNamespace> out;
  for (const auto& id : ids) AddWithGenerated(out, id.group_kind, id.namespace_);
  return out;
}

Error CachingClusterReader::Sync(const Context& ctx) {
  std::unique_lock lock(mu_);
  std::map<GkNamespace, Entry> fresh;
  for (const GkNamespace& pair : scope_) {
    auto mapping = reader_.mapper->MappingFor(ctx, pair.group_kind);
    if (!mapping.ok()) {
      if (engine::IsNoMatch(mapping.error())) {
        fresh[pair].err = mapping.error();
        continue;
      }
      return mapping.error();
    }
    auto list = ListAll(ctx, reader_, mapping->kind, pair.namespace_, "");
    if (!list.ok()) {
      if (IsContextError(list.error())) return list.error();
      fresh[pair].err = list.error();
      continue;
    }
    Entry& entry = fresh[pair];
    entry.resources = std::move(*list);
    entry.labels.reserve(entry.resources.size());
    entry.by_name.reserve(entry.resources.size());
    for (size_t i = 0; i < entry.resources.size(); ++i) {
      platform::json::View meta = entry.resources[i]->value.find("metadata");
      entry.labels.push_back(meta.find("labels"));
      for (const auto& [k, v] : entry.labels.back().members()) {
        if (v.is_string()) entry.by_label[{k, v.str()}].push_back(i);
      }
      if (meta.is_object()) entry.by_name.emplace(meta["name"].str(), i);
    }
  }
  cache_ = std::move(fresh);
  return Error();
}

const CachingClusterReader::Entry* CachingClusterReader::Find(const GroupVersionKind& gvk,
                                                              const std::string& ns,
                                                              Error* err) const {
  auto it = cache_.find(GkNamespace{{gvk.group, gvk.kind}, ns});
  if (it == cache_.end()) {
    *err = Error::Format("GVK {} and Namespace {} not found in cache", gvk.String(), ns);
    return nullptr;
  }
  if (it->second.err) {
    *err = it->second.err;
    return nullptr;
  }
  return &it->second;
}

Result<ObjectPtr> CachingClusterReader::Get(const Context& ctx, const GroupVersionKind& gvk,
                                            const std::string& ns, const std::string& name) {
  auto mapping = reader_.mapper->MappingFor(ctx, {gvk.group, gvk.kind});
  if (!mapping.ok()) return mapping.error();
  std::shared_lock lock(mu_);
  Error err;
  const Entry* entry = Find(gvk, ns, &err);
  if (entry == nullptr) return err;
  auto it = entry->by_name.find(name);
  if (it != entry->by_name.end()) return entry->resources[it->second];
  return platform::kube::NewNotFound(mapping->resource, name);
}

Result<std::vector<ObjectPtr>> CachingClusterReader::ListNamespaceScoped(
    const Context&, const GroupVersionKind& gvk, const std::string& ns,
    const platform::kube::Selector& selector) {
  std::shared_lock lock(mu_);
  Error err;
  const Entry* entry = Find(gvk, ns, &err);
  if (entry == nullptr) return err;
  // The smallest candidate list of an equality requirement, when there is one;
  // positions stay in cached order, so the result order is the same either way.
  const std::vector<size_t>* candidates = nullptr;
  static const std::vector<size_t> kNone;
  for (const auto& req : selector.requirements()) {
    if (req.op != platform::kube::SelectorOp::kEquals || req.values.size() != 1) continue;
    auto it = entry->by_label.find({req.key, req.values[0]});
    const std::vector<size_t>* list = it == entry->by_label.end() ? &kNone : &it->second;
    if (candidates == nullptr || list->size() < candidates->size()) candidates = list;
  }
  std::vector<ObjectPtr> out;
  auto consider = [&](size_t i) {
    if (selector.MatchesLabels(entry->labels[i])) out.push_back(entry->resources[i]);
  };
  if (candidates != nullptr) {
    for (size_t i : *candidates) consider(i);
  } else {
    for (size_t i = 0; i < entry->resources.size(); ++i) consider(i);
  }
  return out;
}

Result<std::vector<ObjectPtr>> CachingClusterReader::ListClusterScoped(
    const Context& ctx, const GroupVersionKind& gvk, const platform::kube::Selector& selector) {
  return ListNamespaceScoped(ctx, gvk, "", selector);
}

Result<ObjectPtr> DirectClusterReader::Get(const Context& ctx, const GroupVersionKind& gvk,
                                           const std::string& ns, const std::string& name) {
  auto obj = reader_.client->Get(ctx, gvk, ns, name);
  if (!obj.ok()) return obj.error();
  return event::ObjectFromJson(*obj);
}

Result<std::vector<ObjectPtr>> DirectClusterReader::ListNamespaceScoped(
    const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
    const platform::kube::Selector& selector) {
  return ListAll(ctx, reader_, gvk, ns, selector.String());
}

Result<std::vector<ObjectPtr>> DirectClusterReader::ListClusterScoped(
    const Context& ctx, const GroupVersionKind& gvk, const platform::kube::Selector& selector) {
  return ListNamespaceScoped(ctx, gvk, "", selector);
}

Result<std::unique_ptr<ClusterReader>> NewCachingClusterReader(const APIReader& reader,
                                                               const ObjMetadataSet& ids) {
  return std::unique_ptr<ClusterReader>(new CachingClusterReader(reader, CacheScope(ids)));
}

Result<std::unique_ptr<ClusterReader>> NewDirectClusterReader(const APIReader& reader,
                                                              const ObjMetadataSet&) {
  return std::unique_ptr<ClusterReader>(new DirectClusterReader(reader));
}

}  // namespace pkg::kstatus::polling::clusterreader
