// File access confined to a directory: every path is resolved by the kernel
// beneath the root (openat2 with RESOLVE_BENEATH), so ".." or a symbolic link
// that would leave the root fails instead of being followed or clamped.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace pkg::fsroot {

using platform::core::Error;
using platform::core::Result;

// The lexical clean of a "/"-separated path (".." folded where it can be,
// "" becomes ".").
std::string CleanPath(std::string_view path);
// a joined with b and cleaned; an empty or "." side is dropped.
std::string JoinClean(std::string_view a, std::string_view b);
// The parent of a cleaned relative path ("." for a single element).
std::string Dir(std::string_view path);
// The last element of a cleaned path.
std::string Base(std::string_view path);

// A directory opened as a root for relative paths.
class Root {
 public:
  static Result<Root> Open(const std::string& dir);
  Root(Root&& other) noexcept;
  Root& operator=(Root&& other) noexcept;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root();

  const std::string& path() const { return path_; }

  // open(2) of rel beneath the root; the descriptor is the caller's. A path
  // that leaves the root fails with "open <rel>: invalid cross-device link".
  Result<int> OpenFile(std::string_view rel, int flags, mode_t mode = 0) const;
  // stat(2) of rel, symbolic links followed inside the root.
  Result<struct stat> Stat(std::string_view rel) const;
  // lstat(2) of rel: its parent resolved inside the root, its last element
  // not followed.
  Result<struct stat> Lstat(std::string_view rel) const;
  // mkdir(2) of rel (its parent must exist inside the root).
  Error Mkdir(std::string_view rel, mode_t mode) const;
  // The names in directory rel, in byte order, without "." and "..".
  Result<std::vector<std::string>> ReadDir(std::string_view rel) const;

 private:
  Root(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<int> OpenParent(std::string_view rel, std::string* base) const;
  int fd_ = -1;
  std::string path_;
};

// Closes a descriptor when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser();
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Copies everything from one descriptor to another with a fixed buffer.
Error CopyFd(int from, int to, const std::string& from_name, const std::string& to_name);

}  // namespace pkg::fsroot
