/*
 * Reads whole files, shields writes from SIGPIPE, and creates and removes temporary directories.
 * System call failures become errors that carry the operation, path and errno. A TempDir treats a
 * non-empty path as ownership, so moving clears the source and removal happens at most once per
 * owned path.
 */
#include "platform/core/files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/core/os_error.h"

namespace platform::core {

ssize_t WithoutSigpipe(const std::function<ssize_t()>& write) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = write();
  // Saved at once, because the signal calls below can change errno before the caller reads it.
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    timespec zero{};
    // Takes the pending signal while it is still blocked; restoring the mask first would deliver
    // it. The zero timeout keeps this from waiting when none is pending.
    sigtimedwait(&pipe_only, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  std::string out;
  struct stat st {};
  // The size is only a hint that saves reallocations, so a failed fstat is ignored.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  // Read until end of file rather than trusting the size: /proc files and
  // pipes report none, and a file can grow while it is read.
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason is kept first.
      int err = errno;
      ::close(fd);
      return OsError("read", path, err);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> MakeTempDir(const std::string& parent, const std::string& prefix) {
  const std::string pattern = (parent.empty() ? TempRoot() : parent) + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the X characters in place, so it works on a copy and the error can still show
  // the pattern.
  std::string path = pattern;
  // mkdtemp creates the directory with mode 0700: only this process's user
  // reads what is put there.
  if (::mkdtemp(path.data()) == nullptr) return OsError("mkdir", pattern, errno);
  return path;
}

Result<TempDir> TempDir::Create(const std::string& parent, const std::string& prefix) {
  auto path = MakeTempDir(parent, prefix);
  if (!path.ok()) return path.error();
  return TempDir(std::move(*path));
}

TempDir::~TempDir() { Remove(); }

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)), on_remove_error_(std::move(other.on_remove_error_)) {
  // A moved-from string has unspecified content. Clearing it keeps the source's destructor from
  // removing the tree that now belongs here.
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this test, self-assignment would delete the object's own tree.
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    on_remove_error_ = std::move(other.on_remove_error_);
    other.path_.clear();
  }
  return *this;
}

void TempDir::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form reports filesystem errors instead of throwing, which matters because the
  // destructor and the noexcept move assignment both call this.
  std::filesystem::remove_all(path_, ec);
  if (ec && on_remove_error_) on_remove_error_(path_, ec.message());
  // Cleared last, since the callback is given path_. An empty path turns later calls into no-ops.
  path_.clear();
}

}  // namespace platform::core
