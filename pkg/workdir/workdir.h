// The private working directory of a pass, removed on every way out, and
// paths joined to it without leaving it.
#pragma once

#include <functional>
#include <string>

#include "platform/core/result.h"

namespace pkg::workdir {

using platform::core::Error;
using platform::core::Result;

// A new directory (mode 0700) under parent, or the system temporary
// directory when parent is empty, named prefix plus a random part; its path
// has symbolic links resolved.
Result<std::string> MkdirTempAbs(const std::string& parent, const std::string& prefix);

// Removes a directory tree when it goes out of scope.
class TempDir {
 public:
  TempDir(std::string path, std::function<void(const std::string&, const std::string&)> on_error)
      : path_(std::move(path)), on_remove_error_(std::move(on_error)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::function<void(const std::string&, const std::string&)> on_remove_error_;
};

// root joined with `unsafe`, where ".." and symbolic links are resolved as if
// root were the file system's root, so the result never lies outside it.
Result<std::string> SecureJoin(const std::string& root, const std::string& unsafe);

}  // namespace pkg::workdir
