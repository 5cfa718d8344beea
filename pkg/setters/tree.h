// The files the setters read and write. The walk never follows a symbolic
// link: linked files and directories are skipped, and files are opened and
// written with O_NOFOLLOW below the root, so a repository cannot make the
// program read or write outside the tree it checked out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace pkg::setters {

struct ScreenedFile {
  std::string relative;  // slash-separated, relative to the root (its directory for a file root)
  std::string content;
};

// Walks `root` in lexical order, into every directory (hidden ones too),
// and hands over each regular file named "*.yaml", "*.yml" or
// "Kustomization" whose content holds `token`. `on_skip` hears of symbolic
// links passed over. Errors read "walking path for files: ..." and
// "reading YAML file: ...".
platform::core::Error ScreenTree(const std::string& root, std::string_view token,
                                 const std::function<platform::core::Error(ScreenedFile)>& on_file,
                                 const std::function<void(const std::string&)>& on_skip);

// Writes `content` to `relative` under `root` (a directory; when `root`
// names a file, its directory), creating missing directories, without
// following symbolic links.
platform::core::Error WriteUnder(const std::string& root, const std::string& relative,
                                 std::string_view content);

}  // namespace pkg::setters
