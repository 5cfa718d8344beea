// Paths inside the working directory: confined joins, the root-relative form
// that messages show, and whole-file reads and writes that never follow a
// final symbolic link.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/core/result.h"

namespace velmont::internal::decryptor {

// The lexically cleaned join of two paths.
std::string JoinClean(const std::string& dir, const std::string& path);

// `path` relative to `root` ("." for the root itself); a path outside the
// root is returned cleaned, as a relative path.
std::string StripRoot(const std::string& root, const std::string& path);

// `path` confined to `root` (an absolute path is read inside the root,
// symbolic links resolve inside it): the absolute path and its root-relative
// form.
platform::core::Result<std::pair<std::string, std::string>> SecurePaths(const std::string& root,
                                                                        const std::string& path);

// The content of `path`; errors name the file as `shown`.
platform::core::Result<std::string> ReadFileNoFollow(const std::string& path,
                                                     const std::string& shown);
// Replaces the content of `path` (created with mode 0600 when missing).
platform::core::Error WriteFileNoFollow(const std::string& path, std::string_view data,
                                        const std::string& shown);

}  // namespace velmont::internal::decryptor
