// What the policies over one stored tag list derive from it alone: the tags
// read as versions and the outcome of each tag filter. Kept for the list
// read last, so that the many policies that evaluate a repository after its
// scan work through its tags once per rule input rather than once each.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drisken/internal/policy/policy.h"

namespace drisken::policy {

// A filter applied to a list: its keys in order, and the filter that maps
// them back to their tags.
struct FilteredTags {
  std::unique_ptr<RegexFilter> filter;
  std::vector<std::string> items;
};

class LastListMemo {
 public:
  using Tags = std::shared_ptr<const std::vector<std::string>>;

  std::shared_ptr<const ParsedVersions> Versions(const Tags& tags);
  // The errors are those of RegexFilter::New, and are not kept.
  Result<std::shared_ptr<const FilteredTags>> Filtered(const Tags& tags, const std::string& pattern,
                                                       const std::string& extract);

 private:
  // Forgets what was derived from another list; called with mu_ held.
  void follow(const Tags& tags);

  // Distinct filters kept for one list; policies beyond are filtered each.
  static constexpr size_t kMaxFilters = 32;
  std::mutex mu_;
  // Held so that the list's address cannot be reused by another list, and
  // because the kept filters refer into it.
  Tags tags_;
  std::shared_ptr<const ParsedVersions> versions_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const FilteredTags>> filters_;
};

}  // namespace drisken::policy
