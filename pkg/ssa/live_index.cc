/*
 * Answers whether desired objects exist from a few list requests. Build groups the wanted names by
 * apiVersion, kind and namespace, pages through a list for each group that is large enough, and
 * keeps the wanted items. Lookup then reads only the stored groups and sends no request, so its
 * answers are as old as the lists.
 */
#include "pkg/ssa/live_index.h"

#include "platform/json/json.h"

namespace pkg::ssa {

using json = platform::json::Json;
using platform::json::StringField;

namespace {

constexpr int64_t kPageSize = 500;

// The reference points into `obj` or at a shared empty object, so it must not outlive `obj`.
const json& Metadata(const json& obj) {
  static const json empty = json::object();
  auto it = obj.find("metadata");
  return it != obj.end() && it->is_object() ? *it : empty;
}

}  // namespace

// The newlines keep the parts apart, so that "a" with "bc" and "ab" with "c" give different keys.
std::string LiveIndex::GroupKey(const json& obj) {
  const json& meta = Metadata(obj);
  return StringField(obj, "apiVersion") + "\n" + StringField(obj, "kind") + "\n" +
         StringField(meta, "namespace");
}

LiveIndex LiveIndex::Build(platform::kube::Client& client, const platform::core::Context& ctx,
                           const std::vector<json>& objects, size_t min_group, size_t max_listed) {
  std::map<std::string, std::set<std::string>> wanted;
  for (const json& obj : objects) {
    std::string name = StringField(Metadata(obj), "name");
    // A set, so an object given twice counts once towards min_group.
    if (!name.empty()) wanted[GroupKey(obj)].insert(std::move(name));
  }
  LiveIndex index;
  for (const auto& [key, names] : wanted) {
    if (names.size() < min_group) continue;
    const json* sample = nullptr;
    // A match is certain, since each key was made from one of these objects.
    for (const json& obj : objects) {
      if (GroupKey(obj) == key) {
        sample = &obj;
        break;
      }
    }
    auto gvk = platform::kube::KindOfObject(*sample);
    if (!gvk.ok()) continue;
    const std::string ns = StringField(Metadata(*sample), "namespace");
    Group group;
    platform::kube::ListOptions opts;
    opts.limit = kPageSize;
    size_t seen = 0;
    bool failed = false;
    for (;;) {
      auto page = client.List(ctx, *gvk, ns, opts);
      ++index.lists_;
      if (!page.ok()) {
        // The whole group is dropped, including items from earlier pages.
        failed = true;
        break;
      }
      if (auto items = page->find("items"); items != page->end() && items->is_array()) {
        for (json& item : *items) {
          ++seen;
          std::string name = StringField(Metadata(item), "name");
          if (!names.count(name)) continue;
          // List items may leave out their kind; a read names it.
          item["apiVersion"] = StringField(*sample, "apiVersion");
          item["kind"] = StringField(*sample, "kind");
          group.live.emplace(std::move(name), std::move(item));
        }
      }
      opts.continue_token = StringField(Metadata(*page), "continue");
      if (opts.continue_token.empty()) {
        group.complete = true;
        break;
      }
      // Tested after whole pages: with 4 names, max_listed 2000 and full pages of 500, 2000 items
      // do not exceed 2004, so the list ends after the fifth page. The items found so far still
      // count as present.
      if (seen > names.size() + max_listed) break;
    }
    if (!failed) index.groups_.emplace(key, std::move(group));
  }
  return index;
}

LiveIndex::Known LiveIndex::Lookup(const json& desired, json* live) const {
  auto g = groups_.find(GroupKey(desired));
  if (g == groups_.end()) return Known::kUnknown;
  auto it = g->second.live.find(StringField(Metadata(desired), "name"));
  if (it != g->second.live.end()) {
    *live = it->second;
    return Known::kPresent;
  }
  // A missing name proves absence only if the list reached its end.
  return g->second.complete ? Known::kAbsent : Known::kUnknown;
}

}  // namespace pkg::ssa
