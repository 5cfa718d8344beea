// Private working directories of a pass and paths confined to them.
#include "pkg/workdir/workdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace pkg::workdir {

namespace fs = std::filesystem;

// The directory is created first because canonical needs an existing path. If resolving fails, the
// directory is removed again before the error is returned.
Result<std::string> MkdirTempAbs(const std::string& parent, const std::string& prefix) {
  auto made = platform::core::MakeTempDir(parent, prefix);
  if (!made.ok()) return made.error();
  std::error_code ec;
  fs::path resolved = fs::canonical(*made, ec);
  if (ec) {
    fs::remove_all(*made, ec);
    return Error::Format("error evaluating symlink: {}", ec.message());
  }
  return resolved.string();
}

Result<std::string> SecureJoin(const std::string& root, const std::string& unsafe) {
  // Walk the path one element at a time; ".." never climbs above the root
  // and symbolic links are expanded as if the root were "/".
  std::vector<std::string> done;
  std::vector<std::string> todo;
  auto push_parts = [&todo](const std::string& p, size_t at) {
    std::vector<std::string> parts;
    for (const auto& e : fs::path(p)) {
      std::string s = e.string();
      if (s.empty() || s == "/" || s == ".") continue;
      parts.push_back(s);
    }
    // Inserting at the front puts a link's target before the rest of the path.
    todo.insert(todo.begin() + at, parts.begin(), parts.end());
  };
  push_parts(unsafe, 0);
  int links = 0;
  while (!todo.empty()) {
    std::string part = todo.front();
    todo.erase(todo.begin());
    if (part == "..") {
      // At the root there is nothing to drop, so "../../etc" gives root/etc.
      if (!done.empty()) done.pop_back();
      continue;
    }
    fs::path current = fs::path(root);
    for (const auto& d : done) current /= d;
    current /= part;
    std::error_code ec;
    auto st = fs::symlink_status(current, ec);
    if (ec || !fs::is_symlink(st)) {
      done.push_back(part);
      continue;
    }
    // Stops links that lead back to themselves.
    if (++links > 255) return Error::Format("secure join {}: too many symbolic links", unsafe);
    fs::path target = fs::read_symlink(current, ec);
    if (ec) return Error::Format("secure join {}: {}", unsafe, ec.message());
    // An absolute target starts again at the root; a relative one continues from the link's
    // directory, as the link itself was never added to done.
    if (target.is_absolute()) done.clear();
    push_parts(target.string(), 0);
  }
  fs::path out = fs::path(root);
  for (const auto& d : done) out /= d;
  return out.string();
}

}  // namespace pkg::workdir
