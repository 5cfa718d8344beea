/*
 * Moves a file or tree to a new path with rename(2), and copies then deletes only when the kernel
 * answers EXDEV. RenameWithFallback is the entry to that path; the copy goes through CopyDir for a
 * directory and CopyFile otherwise, and CopyDir calls itself for subdirectories and CopyFile for
 * other entries. The source is removed only after the whole copy has succeeded, so a failed copy
 * leaves it in place. Errors are wrapped on the way up, so the text names the outer step first and
 * the system call last.
 */
#include "pkg/fsroot/rename.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "pkg/fsroot/root.h"
#include "platform/core/os_error.h"

namespace pkg::fsroot {

using platform::core::Error;
using platform::core::OsError;
using platform::core::Result;

namespace {

Error CloneSymlink(const std::string& link, const std::string& target) {
  std::string dest(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), dest.data(), dest.size());
  if (n < 0) return OsError("readlink", link, errno);
  // readlink gives a length and no terminator, so the buffer is cut to n bytes. The link text is
  // reused unchanged, so a relative link resolves from its new place.
  dest.resize(static_cast<size_t>(n));
  for (;;) {
    if (::symlink(dest.c_str(), target.c_str()) == 0) return Error();
    if (errno != EINTR) return OsError("symlink", dest + " " + target, errno);
  }
}

Error CopyFile(const std::string& source, const std::string& target) {
  struct stat lst;
  // lstat sees the link itself; with stat, a link would be replaced by a copy of the file it
  // points to.
  if (::lstat(source.c_str(), &lst) != 0) {
    return Error::Wrap(OsError("lstat", source, errno), "symlink check failed");
  }
  if (S_ISLNK(lst.st_mode)) return CloneSymlink(source, target);
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return OsError("open", source, errno);
  FdCloser close_in(in);
  struct stat st;
  if (::fstat(in, &st) != 0) return OsError("stat", source, errno);
  int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return OsError("open", target, errno);
  Error err = CopyFd(in, out, source, target);
  // The close is checked because some file systems report a failed write only here. An earlier
  // copy error is kept in preference to it.
  if (::close(out) != 0 && !err) err = OsError("close", target, errno);
  if (err) return err;
  // open created the file with 0666 less the umask, so the mode is set afterwards: a 0751 source
  // is created as 0644 under umask 022 and becomes 0751 here.
  if (::chmod(target.c_str(), st.st_mode & 07777) != 0) return OsError("chmod", target, errno);
  return Error();
}

Error RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return OsError("unlinkat", path, ec.value());
  return Error();
}

Error RenameByCopy(const std::string& source, const std::string& target) {
  struct stat st;
  Error err;
  if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (Error e = CopyDir(source, target)) err = Error::Wrap(e, "copying directory failed");
  } else if (Error e = CopyFile(source, target)) {
    err = Error::Wrap(e, "copying file failed");
  }
  if (err) {
    return Error::Wrapf(err, "rename fallback failed: cannot rename {} to {}", source, target);
  }
  // Reached only with a complete copy; if the removal fails, the target stays and both trees may
  // exist.
  if (Error e = RemoveTree(source)) return Error::Wrapf(e, "cannot delete {}", source);
  return Error();
}

}  // namespace

Error RenameWithFallback(const std::string& source, const std::string& target) {
  struct stat st;
  // This stat follows links, so a dangling link as source is refused here before any rename is
  // tried.
  if (::stat(source.c_str(), &st) != 0) {
    return Error::Wrapf(OsError("stat", source, errno), "cannot stat {}", source);
  }
  if (::rename(source.c_str(), target.c_str()) == 0) return Error();
  // Saved at once, since building the error strings below could change errno.
  const int err = errno;
  if (err == EXDEV) return RenameByCopy(source, target);
  return Error::Wrapf(OsError("rename", source + " " + target, err),
                      "link error: cannot rename {} to {}", source, target);
}

Error CopyDir(const std::string& source_in, const std::string& target_in) {
  const std::string source = CleanPath(source_in);
  const std::string target = CleanPath(target_in);
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return OsError("lstat", source, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New("source is not a directory");
  struct stat tst;
  // lstat also counts a dangling link as existing. Only ENOENT lets the copy go on; another
  // failure, such as EACCES, leaves the question open and is returned.
  if (::lstat(target.c_str(), &tst) == 0) return Error::New("destination already exists");
  if (errno != ENOENT) return OsError("lstat", target, errno);
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (!ec && ::chmod(target.c_str(), st.st_mode & 07777) != 0)
    ec.assign(errno, std::generic_category());
  if (ec) return Error::Wrapf(OsError("mkdir", target, ec.value()), "cannot mkdir {}", target);

  DIR* d = ::opendir(source.c_str());
  if (d == nullptr) {
    return Error::Wrapf(OsError("open", source, errno), "cannot read directory {}", source);
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat est;
    // A link to a directory gives false here, so it is recreated as a link and not descended into.
    // A failed lstat gives false too, and CopyFile then reports the error.
    bool is_dir = ::lstat((source + "/" + n).c_str(), &est) == 0 && S_ISDIR(est.st_mode);
    entries.emplace_back(std::move(n), is_dir);
  }
  ::closedir(d);
  // The listing is complete and the stream closed before any recursion, so depth costs no open
  // descriptors; sorting makes the copy order, and thus the first error, repeatable.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    const std::string from = source + "/" + name;
    const std::string to = target + "/" + name;
    if (is_dir) {
      if (Error e = CopyDir(from, to)) return Error::Wrap(e, "copying directory failed");
    } else if (Error e = CopyFile(from, to)) {
      return Error::Wrap(e, "copying file failed");
    }
  }
  return Error();
}

Result<bool> IsDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return OsError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Error::Format("\"{}\" is not a directory", path);
  return true;
}

Result<bool> IsSymlink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return OsError("lstat", path, errno);
  return S_ISLNK(st.st_mode);
}

}  // namespace pkg::fsroot
