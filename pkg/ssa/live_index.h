// The live objects of an apply, read with one list per kind and namespace
// where the apply holds several objects of it, instead of one read per
// object. What the lists do not settle is read object by object as before.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"

namespace pkg::ssa {

class LiveIndex {
 public:
  // Groups with fewer objects than `min_group` are left to single reads.
  // A list stops after `max_listed` items beyond its group's size (a
  // namespace full of other objects of the kind); what it did not reach
  // stays unknown. List failures (a role without "list") leave the group
  // unknown too.
  static LiveIndex Build(platform::kube::Client& client, const platform::core::Context& ctx,
                         const std::vector<platform::json::Json>& objects, size_t min_group,
                         size_t max_listed);

  enum class Known { kUnknown, kPresent, kAbsent };
  // What the lists tell of `desired`; *live is set when present.
  Known Lookup(const platform::json::Json& desired, platform::json::Json* live) const;

  size_t lists() const { return lists_; }

 private:
  struct Group {
    bool complete = false;                             // every object of the kind was seen
    std::map<std::string, platform::json::Json> live;  // by name, the wanted ones only
  };
  static std::string GroupKey(const platform::json::Json& obj);
  std::map<std::string, Group> groups_;
  size_t lists_ = 0;
};

}  // namespace pkg::ssa
