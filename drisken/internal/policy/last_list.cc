/*
 * Keeps results derived from one list, recognised by its pointer and not by its contents. Versions
 * and Filtered look up under the lock, compute without it, then lock again and call follow, which
 * moves the memo to their list before they store. A caller of Filtered must hold its list for as
 * long as it uses the result.
 */
#include "drisken/internal/policy/last_list.h"

namespace drisken::policy {

void LastListMemo::follow(const Tags& tags) {
  if (tags_ == tags) return;
  tags_ = tags;
  versions_.reset();
  filters_.clear();
}

std::shared_ptr<const ParsedVersions> LastListMemo::Versions(const Tags& tags) {
  {
    std::lock_guard lock(mu_);
    if (tags_ == tags && versions_) return versions_;
  }
  // Read outside the lock: a worker on another list does not wait for it.
  auto versions = std::make_shared<const ParsedVersions>(ParseVersions(*tags));
  std::lock_guard lock(mu_);
  follow(tags);
  versions_ = versions;
  return versions;
}

Result<std::shared_ptr<const FilteredTags>> LastListMemo::Filtered(const Tags& tags,
                                                                   const std::string& pattern,
                                                                   const std::string& extract) {
  auto key = std::make_pair(pattern, extract);
  {
    std::lock_guard lock(mu_);
    if (tags_ == tags) {
      if (auto it = filters_.find(key); it != filters_.end()) return it->second;
    }
  }
  auto filter = RegexFilter::New(pattern, extract);
  if (!filter.ok()) return filter.error();
  auto filtered = std::make_shared<FilteredTags>();
  filtered->filter = std::move(*filter);
  // Apply belongs here, before the result is shared: it rewrites the entries that later readers
  // look up.
  filtered->filter->Apply(*tags);
  filtered->items = filtered->filter->Items();
  std::lock_guard lock(mu_);
  follow(tags);
  // If another worker filed the same key meanwhile, emplace keeps that entry and this caller
  // returns its own.
  if (filters_.size() < kMaxFilters) filters_.emplace(std::move(key), filtered);
  return std::shared_ptr<const FilteredTags>(filtered);
}

}  // namespace drisken::policy
