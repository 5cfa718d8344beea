#include "pkg/setters/result.h"

#include <set>

namespace pkg::setters {

void Result::AddChange(const std::string& file, const ObjectIdentifier& id, Change change) {
  file_changes[file][id].push_back(std::move(change));
}

std::vector<Change> Result::Changes() const {
  std::set<Change> seen;
  for (const auto& [file, objects] : file_changes) {
    for (const auto& [id, changes] : objects) seen.insert(changes.begin(), changes.end());
  }
  return {seen.begin(), seen.end()};
}

ObjectChanges Result::Objects() const {
  ObjectChanges out;
  for (const auto& [file, objects] : file_changes) {
    for (const auto& [id, changes] : objects) out.emplace(id, changes);
  }
  return out;
}

}  // namespace pkg::setters
