// The storage operations that complete its interface beside archiving:
// copies into and out of the storage, links to artifacts, host names in
// URLs and clean-up of everything but the current file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "ambrel/internal/storage/storage.h"
#include "pkg/fsroot/rename.h"
#include "pkg/fsroot/root.h"
#include "pkg/tar/gzip.h"
#include "pkg/tar/tar.h"
#include "platform/core/files.h"
#include "platform/core/os_error.h"
#include "platform/http/url.h"

namespace ambrel::storage {

namespace fs = std::filesystem;
using platform::core::OsError;

// Swaps the host of url for hostname_ and leaves the other parts as parsed. An empty string means
// the URL did not parse or had no host, so callers must check for it.
std::string Storage::SetHostname(const std::string& url) const {
  auto u = platform::http::ParseURL(url);
  if (!u.ok() || u->host.empty()) return "";
  u->host = hostname_;
  return u->String();
}

// Unlinks files while walking the tree below the artifact's directory. A file that can't be
// removed is noted and the walk goes on, but a single failure turns the answer into an error, and
// the files already gone are then not listed.
Result<std::vector<std::string>> Storage::RemoveAllButCurrent(const Artifact& a) const {
  auto current = RequireLocalPath(a);
  if (!current.ok()) return current.error();
  std::vector<std::string> removed, failures;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(pkg::fsroot::Dir(*current), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    // Links stay, so one made by Symlink survives even if its target is removed here. Directories
    // stay even when this loop empties them.
    if (p == *current || it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (::unlink(p.c_str()) != 0) {
      failures.push_back(p.filename().string());
    } else {
      removed.push_back(p.string());
    }
  }
  if (ec) failures.push_back(ec.message());
  if (!failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : " ") + f;
    return Error::Format("failed to remove files: {}", joined);
  }
  return removed;
}

// Streams fd from its present offset to end of file into AtomicWriteFile, whose sink hashes and
// writes the chunks. fd stays open for the caller to close, as CopyFromPath does.
Error Storage::Copy(Artifact& a, int fd) const {
  return AtomicWriteFile(
      a,
      [fd](const std::function<Error(std::string_view)>& sink) -> Error {
        std::unique_ptr<char[]> buf(new char[256 * 1024]);
        for (;;) {
          ssize_t n = ::read(fd, buf.get(), 256 * 1024);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return OsError("read", "", errno);
          if (n == 0) return Error();
          if (Error e = sink(std::string_view(buf.get(), static_cast<size_t>(n)))) return e;
        }
      },
      0600);
}

Error Storage::CopyFromPath(Artifact& a, const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  Error err = Copy(a, fd);
  if (::close(fd) != 0 && !err) err = OsError("close", path, errno);
  return err;
}

// Unpacks the whole archive into a temporary directory, then moves the one entry named by
// sub_path. target is the entry's new name, not a directory to put it in; its parent directories
// are made when missing.
Error Storage::CopyToPath(const Artifact& a, const std::string& sub_path,
                          const std::string& target) const {
  auto local = RequireLocalPath(a);
  if (!local.ok()) return local.error();
  auto work = platform::core::TempDir::Create("", "include-");
  if (!work.ok()) return work.error();
  const std::string& tmp = work->path();
  int fd = ::open(local->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", *local, errno);
  pkg::fsroot::FdCloser closer(fd);
  pkg::tar::FdSource in(fd);
  const std::string unpack = tmp + "/unpack";
  if (Error e = pkg::tar::Untar(in, unpack, {pkg::tar::WithMaxUntarSize(-1)})) return e;
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return OsError("mkdir", fs::path(target).parent_path().string(), ec.value());
  // The entry is taken from inside the unpacked archive, never beside it.
  const std::string rel = pkg::fsroot::CleanPath(sub_path);
  if (rel == ".." || rel.starts_with("../") || rel.starts_with("/")) {
    return Error::Format("path '{}' leaves the archive", sub_path);
  }
  return pkg::fsroot::RenameWithFallback(unpack + "/" + rel, target);
}

// Builds the link under a temporary name and renames it into place, so a reader following
// link_name finds the old target or the new one, with no moment in which the link is missing.
Result<std::string> Storage::Symlink(const Artifact& a, const std::string& link_name) const {
  auto local = RequireLocalPath(a);
  if (!local.ok()) return local.error();
  const std::string dir = pkg::fsroot::Dir(*local);
  const std::string link = dir + "/" + link_name;
  const std::string tmp_link = link + ".tmp";
  // A temporary link left by an interrupted call would make symlink fail with EEXIST. ENOENT is
  // the usual case and no error.
  if (::unlink(tmp_link.c_str()) != 0 && errno != ENOENT) {
    return OsError("remove", tmp_link, errno);
  }
  for (;;) {
    if (::symlink(local->c_str(), tmp_link.c_str()) == 0) break;
    if (errno != EINTR) return OsError("symlink", *local + " " + tmp_link, errno);
  }
  if (::rename(tmp_link.c_str(), link.c_str()) != 0) {
    return OsError("rename", tmp_link + " " + link, errno);
  }
  return "http://" + hostname_ + "/" + pkg::fsroot::JoinClean(pkg::fsroot::Dir(a.path), link_name);
}

}  // namespace ambrel::storage
