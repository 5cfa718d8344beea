// A deterministic tar.gz of a directory: the same tree always gives the same
// bytes (entries sorted by path, zero times, owners and owner names, modes
// 0644 or 0755), so an artifact's digest depends on its content only.
#pragma once

#include <functional>
#include <string>

#include "pkg/tar/writer.h"

namespace pkg::tar {

struct PackOptions {
  // Returns true for a path (relative, "/"-separated) to leave out; a
  // directory left out is not entered.
  std::function<bool(const std::string& rel, bool is_dir)> skip;
  int level = Z_DEFAULT_COMPRESSION;
};

// Writes the regular files below dir as a gzip-compressed tar stream.
// Symbolic links and special files are left out.
platform::core::Error PackDirectory(const std::string& dir, const Sink& out,
                                    const PackOptions& options = {});

}  // namespace pkg::tar
