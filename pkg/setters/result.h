// What a run of the setters changed: file (relative to the update root) to
// object identity to the changes made in it, in the order made.
#pragma once

#include <compare>
#include <map>
#include <string>
#include <vector>

namespace pkg::setters {

struct Change {
  std::string old_value;
  std::string new_value;
  std::string setter;  // "N:M", "N:M:tag", "N:M:name" or "N:M:digest"
  auto operator<=>(const Change&) const = default;
};

// A resource's identity; empty texts where the document lacks them.
struct ObjectIdentifier {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string ns;
  auto operator<=>(const ObjectIdentifier&) const = default;
};

using ObjectChanges = std::map<ObjectIdentifier, std::vector<Change>>;

struct Result {
  std::map<std::string, ObjectChanges> file_changes;

  void AddChange(const std::string& file, const ObjectIdentifier& id, Change change);
  // Every distinct change of every file and object, each once (sorted).
  std::vector<Change> Changes() const;
  // The objects of all files in one map; an identity changed in two files
  // keeps the list of the first file in path order.
  ObjectChanges Objects() const;
};

}  // namespace pkg::setters
