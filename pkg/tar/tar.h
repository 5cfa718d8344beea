// Extraction of gzip-compressed tar streams into a directory: regular files
// and directories only, with a cap on the declared sizes, strict entry names
// and a policy for symbolic links.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tar/source.h"
#include "platform/core/error.h"

namespace pkg::tar {

inline constexpr int64_t kDefaultMaxUntarSize = 100 << 20;
inline constexpr int64_t kUnlimitedUntarSize = -1;
inline constexpr size_t kBufferSize = 32 * 1024;

struct TarOpts {
  int64_t max_untar_size = kDefaultMaxUntarSize;  // negative: no cap
  bool skip_symlinks = false;
  bool skip_gzip = false;
};

using TarOption = std::function<void(TarOpts&)>;

TarOption WithMaxUntarSize(int64_t size);
TarOption WithSkipSymlinks();

// Extracts the archive read from `in` into `dir` (created as entries need
// it). What was written before a failure stays; the caller discards it.
platform::core::Error Untar(Source& in, const std::string& dir,
                            const std::vector<TarOption>& opts = {});

// Whether an entry name is acceptable: not empty, no backslash, no leading
// "/", no "../" anywhere.
bool ValidRelPath(std::string_view name);

// A mode in its text form, "drwxr-xr-x", "prw-r--r--", "Dcrw-------".
std::string ModeString(int64_t tar_mode, char typeflag);

}  // namespace pkg::tar
