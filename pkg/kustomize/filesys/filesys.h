// File systems for the kustomization generator: the plain disk and a
// confined one that answers only for paths in or below a root directory (or
// under a few allowed prefixes) and refuses the rest with a constraint error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"

namespace pkg::kustomize::filesys {

using platform::core::Error;
using platform::core::Result;

// The prefix under which the build engine makes its clone directories.
inline constexpr std::string_view kTmpConfirmedDirPrefix = "kustomize-";

// Carried by refusals: "fs-security-constraint <op> <path>: <cause>".
struct ConstraintError : platform::core::ErrorDetail {
  ConstraintError(std::string o, std::string p) : op(std::move(o)), path(std::move(p)) {}
  std::string op;
  std::string path;
};

Error NewConstraintError(const std::string& op, const std::string& path, const Error& cause);

struct WalkInfo {
  bool is_dir = false;
  bool is_symlink = false;
};
// Called for every path of a walk; returning SkipDir() on a directory skips
// its contents, any other error ends the walk with it.
using WalkFunc =
    std::function<Error(const std::string& path, const WalkInfo& info, const Error& err)>;
const Error& SkipDir();

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The confirmed directory of a path (symbolic links evaluated) and the file
  // name when the path names a file.
  virtual Result<std::pair<std::string, std::string>> CleanedAbs(const std::string& path) const = 0;
  virtual Error Create(const std::string& path) const = 0;  // 0666, truncated
  virtual bool Exists(const std::string& path) const = 0;
  virtual bool IsDir(const std::string& path) const = 0;
  virtual Result<std::vector<std::string>> Glob(const std::string& pattern) const = 0;
  virtual Error Mkdir(const std::string& path) const = 0;
  virtual Error MkdirAll(const std::string& path) const = 0;
  virtual Error RemoveAll(const std::string& path) const = 0;
  // Opens for reading; the caller closes the descriptor.
  virtual Result<int> Open(const std::string& path) const = 0;
  virtual Result<std::vector<std::string>> ReadDir(const std::string& path) const = 0;
  virtual Result<std::string> ReadFile(const std::string& path) const = 0;
  virtual Error WriteFile(const std::string& path, std::string_view data) const = 0;
  // Visits path and everything below it in lexical order, without following
  // symbolic links.
  virtual Error Walk(const std::string& path, const WalkFunc& fn) const = 0;
};

std::unique_ptr<FileSystem> MakeFsOnDisk();

// A file system confined to root (confirmed: absolute, links evaluated) and
// to paths that begin with one of allow_prefixes (plain text prefixes).
Result<std::unique_ptr<FileSystem>> MakeFsOnDiskSecure(
    const std::string& root, const std::vector<std::string>& allow_prefixes);
// The same with the engine's clone prefix allowed first.
Result<std::unique_ptr<FileSystem>> MakeFsOnDiskSecureBuild(
    const std::string& root, const std::vector<std::string>& allow_prefixes);
// $TMPDIR (or /tmp), links evaluated, joined with "kustomize-".
Result<std::string> TmpConfirmedDirPrefix();

// The check behind every confined operation.
Error IsSecurePath(const std::string& root, const std::string& path,
                   const std::vector<std::string>& allow_prefixes);

// Absolute and lexically clean.
std::string AbsClean(const std::string& path);

}  // namespace pkg::kustomize::filesys
