/*
 * Opens files under a whole-file flock and builds a mutex from such a file. File::Open takes the
 * lock before it truncates, and Close gives it up once. Mutex::Lock combines an exclusive File
 * with an in-process mutex and returns a function that releases both.
 */
#include "pkg/lockedfile/lockedfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/core/os_error.h"

namespace pkg::lockedfile {

using platform::core::OsError;

namespace {

// A signal that interrupts the wait is not a failure, so EINTR tries again.
Error Flock(int fd, int op, const char* name, const std::string& path) {
  for (;;) {
    if (::flock(fd, op) == 0) return Error();
    if (errno != EINTR) return OsError(name, path, errno);
  }
}

}  // namespace

Result<File> File::Open(const std::string& name, int flags, mode_t perm) {
  // O_TRUNC is held back because open would otherwise empty the file while another holder still
  // has it locked.
  int fd = ::open(name.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC, perm);
  if (fd < 0) return OsError("open", name, errno);
  const bool write = (flags & O_ACCMODE) != O_RDONLY;
  if (Error e = Flock(fd, write ? LOCK_EX : LOCK_SH, write ? "Lock" : "RLock", name)) {
    ::close(fd);
    return e;
  }
  if (flags & O_TRUNC) {
    if (::ftruncate(fd, 0) != 0) {
      // Saved first, as the calls below may overwrite errno.
      const int err = errno;
      struct stat st;
      if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) {
        (void)Flock(fd, LOCK_UN, "Unlock", name);
        ::close(fd);
        return OsError("truncate", name, err);
      }
    }
  }
  return File(fd, name);
}

File::File(File&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), closed_(other.closed_) {
  // Leaves the moved-from object closed, so its destructor neither warns nor closes the
  // descriptor.
  other.fd_ = -1;
  other.closed_ = true;
}

File::~File() {
  if (!closed_ && fd_ >= 0) {
    std::fprintf(stderr, "lockedfile.File %s became unreachable without a call to Close\n",
                 name_.c_str());
    (void)Close();
  }
}

Error File::Close() {
  if (closed_) return Error::New("close " + name_ + ": file already closed");
  // Set before the system calls, so a failed close is not repeated on a descriptor number that may
  // be reused.
  closed_ = true;
  Error unlock = Flock(fd_, LOCK_UN, "Unlock", name_);
  Error close;
  if (::close(fd_) != 0) close = OsError("close", name_, errno);
  fd_ = -1;
  return unlock ? unlock : close;
}

Result<std::function<void()>> Mutex::Lock() {
  if (path_.empty()) {
    std::fputs("lockedfile.Mutex: missing Path during Lock\n", stderr);
    std::abort();
  }
  // A lock file removed and recreated while we waited leaves our lock on
  // the old inode; take the lock again until it is on the file the path names.
  for (;;) {
    auto f = File::Open(path_, O_RDWR | O_CREAT, 0666);
    if (!f.ok()) return f.error();
    struct stat held, named;
    if (::fstat(f->fd(), &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      // std::function needs a copyable callable, and File can only be moved.
      auto file = std::make_shared<File>(std::move(*f));
      mu_.lock();
      // Call it once, on the locking thread, while the Mutex still exists.
      return std::function<void()>([this, file] {
        mu_.unlock();
        (void)file->Close();
      });
    }
    (void)f->Close();
  }
}

}  // namespace pkg::lockedfile
