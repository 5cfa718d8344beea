// What one apply or delete did to each object: the change set and its text
// form ("Deployment/default/app configured", one line per object).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/object/objmetadata.h"
#include "platform/json/json.h"

namespace pkg::ssa {

using Action = std::string;
inline constexpr const char* kCreatedAction = "created";
inline constexpr const char* kConfiguredAction = "configured";
inline constexpr const char* kUnchangedAction = "unchanged";
inline constexpr const char* kDeletedAction = "deleted";
inline constexpr const char* kSkippedAction = "skipped";
inline constexpr const char* kUnknownAction = "unknown";

struct ChangeSetEntry {
  object::ObjMetadata obj_metadata;
  // Only the version part of the object's apiVersion ("v1" for "apps/v1").
  std::string group_version;
  // The object's display form, Kind/namespace/name.
  std::string subject;
  Action action;

  // "<subject> <action>".
  std::string String() const { return subject + " " + action; }
};

// The entry for an object and what happened to it.
ChangeSetEntry MakeChangeSetEntry(const platform::json::Json& obj, const Action& action);

struct ChangeSet {
  std::vector<ChangeSetEntry> entries;

  void Add(ChangeSetEntry entry) { entries.push_back(std::move(entry)); }
  void Append(const std::vector<ChangeSetEntry>& more);
  object::ObjMetadataSet ToObjMetadataSet() const;
  // Subject -> action.
  std::map<std::string, Action> ToMap() const;
  // Action -> subjects with that action, in entry order.
  std::map<Action, std::vector<std::string>> ToGroupedMap() const;
  // One entry per line, without a final line feed.
  std::string String() const;
};

inline ChangeSet NewChangeSet() { return {}; }

}  // namespace pkg::ssa
