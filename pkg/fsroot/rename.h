// Moving files and trees into place, also across file systems: rename(2),
// and when source and target lie on different file systems, a copy that
// keeps modes and symbolic links followed by removal of the source.
#pragma once

#include <string>

#include "platform/core/result.h"

namespace pkg::fsroot {

// Moves source onto target.
platform::core::Error RenameWithFallback(const std::string& source, const std::string& target);
// Copies the tree at source to target, which must not exist.
platform::core::Error CopyDir(const std::string& source, const std::string& target);
// Whether path (links followed) is a directory; a non-directory is an error.
platform::core::Result<bool> IsDir(const std::string& path);
// Whether path itself is a symbolic link.
platform::core::Result<bool> IsSymlink(const std::string& path);

}  // namespace pkg::fsroot
