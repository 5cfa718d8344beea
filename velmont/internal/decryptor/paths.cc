/*
 * Cleans and confines paths, and reads or writes whole files through raw descriptors. SecurePaths
 * ties the path helpers together: StripRoot prepares an absolute input, SecureJoin resolves it
 * under the root, and StripRoot then gives the form to show. The file functions take that shown
 * form separately, so their errors need not reveal the real path.
 */
#include "velmont/internal/decryptor/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "pkg/workdir/workdir.h"
#include "platform/core/os_error.h"

namespace velmont::internal::decryptor {

namespace fs = std::filesystem;
using platform::core::Error;
using platform::core::OsError;
using platform::core::Result;

namespace {

// Works on the text alone, without touching the disk: "a/b/../" becomes "a", an empty path becomes
// "." and "/" keeps its slash.
std::string Clean(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = fs::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

}  // namespace

std::string JoinClean(const std::string& dir, const std::string& path) {
  // An absolute `path` replaces `dir` altogether, so joining "a" and "/b" gives "/b".
  return Clean((fs::path(dir) / path).string());
}

std::string StripRoot(const std::string& root, const std::string& path) {
  const std::string r = Clean("/" + root);
  std::string p = Clean("/" + path);
  if (p == r) return ".";
  // The slash in the prefix test keeps siblings apart: with root "/w", "/w/a" gives "a", but
  // "/wx/a" is outside and gives "wx/a".
  if (r != "/" && p.starts_with(r + "/")) p = p.substr(r.size());
  return Clean("./" + p.substr(1));
}

Result<std::pair<std::string, std::string>> SecurePaths(const std::string& root,
                                                        const std::string& path) {
  // Without this step an absolute path already under the root would have the root joined in front
  // of it a second time.
  std::string p = fs::path(path).is_absolute() ? StripRoot(root, path) : path;
  auto abs = pkg::workdir::SecureJoin(root, p);
  if (!abs.ok()) return abs.error();
  return std::make_pair(*abs, StripRoot(root, *abs));
}

Result<std::string> ReadFileNoFollow(const std::string& path, const std::string& shown) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return OsError("open", shown, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may overwrite errno.
      Error err = OsError("read", shown, errno);
      close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Error WriteFileNoFollow(const std::string& path, std::string_view data, const std::string& shown) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return OsError("open", shown, errno);
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = OsError("write", shown, errno);
      close(fd);
      return err;
    }
    // A write may accept only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts here.
  if (close(fd) != 0) return OsError("close", shown, errno);
  return {};
}

}  // namespace velmont::internal::decryptor
