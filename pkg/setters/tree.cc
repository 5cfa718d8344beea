/*
 * Reads and writes files below a root through directory descriptors, opening one path component at
 * a time so that links beneath the root are not followed. ScreenTree starts a Walk, whose Dir
 * recurses and whose File reads a candidate and hands it to the callback if the token occurs. The
 * first error, from a system call or from the callback, ends the walk. WriteUnder goes down the
 * same way to write one file.
 */
#include "pkg/setters/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/core/os_error.h"

namespace pkg::setters {
namespace {

using platform::core::Error;
using platform::core::OsError;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is set to -1 so that only one object closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes the descriptor held so far; WriteUnder relies on this to release each parent directory
  // as it descends.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Only the part from the last dot counts: "a.yaml.bak" is refused, while a file named just ".yaml"
// passes.
bool Screened(std::string_view name) {
  if (name == "Kustomization") return true;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  return ext == ".yaml" || ext == ".yml";
}

// Appends to out until read returns 0, the end of the file. A default Error means success and
// tests as false, which the callers' if statements depend on.
Error ReadAll(int fd, const std::string& path, std::string* out) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path, errno);
    }
    if (n == 0) return Error();
    out->append(buf, static_cast<size_t>(n));
  }
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// Holds the token and callbacks by reference, so it must not outlive the ScreenTree call. The root
// serves only to build paths for error messages.
struct Walk {
  std::string root;
  std::string_view token;
  const std::function<Error(ScreenedFile)>& on_file;
  const std::function<void(const std::string&)>& on_skip;

  Error File(int dirfd, const std::string& name, const std::string& rel) {
    // O_NOFOLLOW makes the open fail if the entry has become a link since Dir examined it.
    // O_NONBLOCK keeps the open from hanging if it has become a FIFO.
    Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok()) return Error::Wrap(OsError("open", Join(root, rel), errno), "reading YAML file");
    ScreenedFile f{rel, ""};
    if (Error e = ReadAll(fd.get(), Join(root, rel), &f.content)) {
      return Error::Wrap(e, "reading YAML file");
    }
    if (f.content.find(token) == std::string::npos) return Error();
    return on_file(std::move(f));
  }

  Error Dir(int dirfd, const std::string& rel) {
    // closedir also closes the descriptor given to fdopendir, so a duplicate is used; dirfd is
    // still needed for the calls in the loop below.
    int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
    if (d == nullptr) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      if (dup >= 0) ::close(dup);
      return Error::Wrap(OsError("open", Join(root, rel), err), "walking path for files");
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
    // readdir promises no order; sorting makes the walk and its callbacks repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string child = Join(rel, name);
      struct stat st;
      // Without AT_SYMLINK_NOFOLLOW the target's type would be reported and the link branch could
      // never be taken.
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::Wrap(OsError("lstat", Join(root, child), errno), "walking path for files");
      }
      if (S_ISLNK(st.st_mode)) {
        on_skip(child);
      } else if (S_ISDIR(st.st_mode)) {
        Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.ok()) {
          return Error::Wrap(OsError("open", Join(root, child), errno), "walking path for files");
        }
        if (Error e = Dir(sub.get(), child)) return e;
      } else if (S_ISREG(st.st_mode) && Screened(name)) {
        if (Error e = File(dirfd, name, child)) return e;
      }
    }
    return Error();
  }
};

}  // namespace

Error ScreenTree(const std::string& root, std::string_view token,
                 const std::function<Error(ScreenedFile)>& on_file,
                 const std::function<void(const std::string&)>& on_skip) {
  Walk walk{root, token, on_file, on_skip};
  struct stat st;
  // Unlike the entries below it, the root may itself be a link to a directory, since stat follows
  // links.
  if (::stat(root.c_str(), &st) != 0) {
    return Error::Wrap(OsError("lstat", root, errno), "walking path for files");
  }
  if (S_ISDIR(st.st_mode)) {
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return Error::Wrap(OsError("open", root, errno), "walking path for files");
    return walk.Dir(fd.get(), "");
  }
  std::filesystem::path p(root);
  std::string name = p.filename().string();
  // A single-file root passes the same name test as files in a tree; one that fails it is a
  // success without callbacks.
  if (!S_ISREG(st.st_mode) || !Screened(name)) return Error();
  Fd dir(::open(p.parent_path().empty() ? "." : p.parent_path().c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return Error::Wrap(OsError("open", root, errno), "walking path for files");
  // For the root "a/b.yaml" this leaves "a" with the relative name "b.yaml", so joined error paths
  // read "a/b.yaml" again.
  walk.root = p.parent_path().string();
  return walk.File(dir.get(), name, name);
}

Error WriteUnder(const std::string& root, const std::string& relative, std::string_view content) {
  struct stat st;
  std::string base = root;
  if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    base = std::filesystem::path(root).parent_path().string();
  }
  Fd dir(::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok() && errno == ENOENT) {
    std::error_code ec;
    // The error code is not examined because the open that follows reports a directory that could
    // not be made.
    std::filesystem::create_directories(base, ec);
    dir = Fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir.ok()) return OsError("open", base, errno);
  std::vector<std::string> parts;
  for (const auto& p : std::filesystem::path(relative)) parts.push_back(p.string());
  // Stops before the last part: for "a/b/c.yaml" it opens or creates a and b, and c.yaml is opened
  // after the loop.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    Fd sub(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.ok() && errno == ENOENT && ::mkdirat(dir.get(), name, 0755) == 0) {
      sub = Fd(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!sub.ok()) return OsError("open", Join(base, relative), errno);
    dir = std::move(sub);
  }
  // An existing file is emptied and keeps its mode; 0644, reduced by the umask, applies only to a
  // new one.
  Fd out(::openat(dir.get(), parts.back().c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.ok()) return OsError("open", Join(base, relative), errno);
  // write may take fewer bytes than asked: if 4 of 10 are written, the next call starts at offset
  // 4 with 6 left. Empty content skips the loop and leaves an empty file.
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(out.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", Join(base, relative), errno);
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace pkg::setters
