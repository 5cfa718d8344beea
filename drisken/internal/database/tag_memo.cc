/*
 * Serves decoded lists from a vector searched by name, with one mutex guarding both the entries
 * and the use clock. Get answers from an entry whose name and bytes both match, and otherwise
 * decodes and files the result. Forget drops only the memo's own reference, so readers keep the
 * lists they hold.
 */
#include "drisken/internal/database/tag_memo.h"

#include <algorithm>

namespace drisken::database {

Result<TagList> TagListMemo::Get(const std::string& name, std::string_view stored,
                                 const Decoder& decode) {
  // Decoding under the lock lets the readers of one new value wait for a
  // single decode rather than each decoding it.
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.name == name; });
  if (it != entries_.end() && it->stored == stored) {
    it->used = ++clock_;
    return it->tags;
  }
  auto decoded = decode(stored);
  // A failed decode leaves before any entry is touched.
  if (!decoded.ok()) return decoded.error();
  auto tags = std::make_shared<const std::vector<std::string>>(std::move(*decoded));
  // With no capacity, the eviction below would write through the end of an empty vector.
  if (capacity_ == 0) return TagList(tags);
  if (it == entries_.end()) {
    if (entries_.size() < capacity_) {
      it = entries_.emplace(entries_.end());
    } else {
      it = std::min_element(entries_.begin(), entries_.end(),
                            [](const Entry& a, const Entry& b) { return a.used < b.used; });
    }
  }
  *it = Entry{name, std::string(stored), tags, ++clock_};
  return TagList(tags);
}

void TagListMemo::Forget(const std::string& name) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
}

}  // namespace drisken::database
