/*
 * Resolves relative paths beneath an open directory descriptor, so the kernel decides whether a
 * path stays inside. Each Root method first cleans its path lexically, then goes through
 * OpenBeneath, directly or by way of OpenParent. Operations that must not follow the last element
 * open the parent and then act on the bare name with an *at call. Root owns its descriptor and
 * closes it once; FdCloser does the same for short-lived ones.
 */
#include "pkg/fsroot/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/core/os_error.h"

namespace pkg::fsroot {

using platform::core::OsError;

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes path.size(), so "" and a trailing slash yield one last empty part, which is
  // skipped; i then becomes size + 1 and ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels a preceding name but not another "..": "a/../.." drops "a" and then keeps
      // "..". At the top of a rooted path it vanishes, so "/../a" is "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.emplace_back("..");
      }
      continue;
    }
    out.emplace_back(part);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

std::string JoinClean(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string Dir(std::string_view path) {
  std::string c = CleanPath(path);
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) return ".";
  // The parent of "/a" is "/", which cutting at position 0 would turn into an empty string.
  if (slash == 0) return "/";
  return c.substr(0, slash);
}

std::string Base(std::string_view path) {
  std::string c = CleanPath(path);
  size_t slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

namespace {

int OpenBeneath(int dirfd, const std::string& rel, uint64_t flags, uint64_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // openat2 fails with EINVAL when a mode is given without a flag that creates a file.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // Absolute paths and absolute links count as leaving the root as well, and fail with EXDEV.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof(how));
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

}  // namespace

FdCloser::~FdCloser() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Root> Root::Open(const std::string& dir) {
  // O_PATH needs no read permission on the directory and gives a descriptor that serves only as an
  // anchor for lookups. It stays on this directory even if the directory is renamed later.
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", dir, errno);
  return Root(fd, dir);
}

Root::Root(Root&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // -1 marks the moved-from object as empty; otherwise both destructors would close the same
  // descriptor.
  other.fd_ = -1;
}

Root& Root::operator=(Root&& other) noexcept {
  // Without this check a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Root::~Root() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> Root::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  // Cleaning happens before the kernel sees the path, so "link/../x" opens "x" and not a sibling
  // of the link's target.
  std::string r = CleanPath(rel);
  int fd = OpenBeneath(fd_, r, static_cast<uint64_t>(flags), mode);
  if (fd < 0) return OsError("open", r, errno);
  return fd;
}

Result<struct stat> Root::Stat(std::string_view rel) const {
  std::string r = CleanPath(rel);
  // O_PATH lets a file be examined without permission to read it.
  int fd = OpenBeneath(fd_, r, O_PATH, 0);
  if (fd < 0) return OsError("stat", r, errno);
  FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return OsError("stat", r, errno);
  return st;
}

// Splits rel into an open parent, which the caller must close, and its last name: "a/b/c" gives a
// descriptor for "a/b" and base "c". Links in the parent part are followed beneath the root.
Result<int> Root::OpenParent(std::string_view rel, std::string* base) const {
  std::string r = CleanPath(rel);
  *base = Base(r);
  int fd = OpenBeneath(fd_, Dir(r), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return OsError("open", Dir(r), errno);
  return fd;
}

Result<struct stat> Root::Lstat(std::string_view rel) const {
  std::string r = CleanPath(rel);
  // These forms have no final name inside the root to look up, so Stat resolves them: "." is the
  // root itself, and the others fail in the kernel.
  if (r == "." || r == ".." || r.starts_with("../")) return Stat(r);
  std::string base;
  auto parent = OpenParent(r, &base);
  if (!parent.ok()) return OsError("lstat", r, platform::core::OsErrno(parent.error()));
  FdCloser closer(*parent);
  struct stat st;
  if (::fstatat(*parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return OsError("lstat", r, errno);
  }
  return st;
}

Error Root::Mkdir(std::string_view rel, mode_t mode) const {
  std::string r = CleanPath(rel);
  if (r == "." || r == ".." || r.starts_with("../")) return OsError("mkdir", r, EEXIST);
  std::string base;
  auto parent = OpenParent(r, &base);
  if (!parent.ok()) return OsError("mkdir", r, platform::core::OsErrno(parent.error()));
  FdCloser closer(*parent);
  if (::mkdirat(*parent, base.c_str(), mode) != 0) return OsError("mkdir", r, errno);
  return Error();
}

Result<std::vector<std::string>> Root::ReadDir(std::string_view rel) const {
  std::string r = CleanPath(rel);
  int fd = OpenBeneath(fd_, r, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return OsError("open", r, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // errno is saved before close can change it. The descriptor is still ours here; after a
    // successful fdopendir, closedir closes it.
    int err = errno;
    ::close(fd);
    return OsError("readdir", r, err);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must start at 0.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return OsError("readdir", r, err);
  std::sort(names.begin(), names.end());
  return names;
}

Error CopyFd(int from, int to, const std::string& from_name, const std::string& to_name) {
  constexpr size_t kBuffer = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  for (;;) {
    ssize_t n = ::read(from, buf.get(), kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("read", from_name, errno);
    if (n == 0) return Error();
    // write may take fewer bytes than asked: if 100000 of 262144 are taken, the next call sends
    // the remaining 162144 from offset 100000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf.get() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return OsError("write", to_name, errno);
      off += w;
    }
  }
}

}  // namespace pkg::fsroot
