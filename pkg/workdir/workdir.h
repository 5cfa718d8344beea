// The private working directory of a pass, removed on every way out, and
// paths joined to it without leaving it.
#pragma once

#include <string>

#include "platform/core/files.h"
#include "platform/core/result.h"

namespace pkg::workdir {

using platform::core::Error;
using platform::core::Result;

// A new directory (mode 0700) under parent, or the system temporary
// directory when parent is empty, named prefix plus a random part; its path
// has symbolic links resolved.
Result<std::string> MkdirTempAbs(const std::string& parent, const std::string& prefix);

// Removes a directory tree when it goes out of scope.
using platform::core::TempDir;

// root joined with `unsafe`, where ".." and symbolic links are resolved as if
// root were the file system's root, so the result never lies outside it.
Result<std::string> SecureJoin(const std::string& root, const std::string& unsafe);

}  // namespace pkg::workdir
