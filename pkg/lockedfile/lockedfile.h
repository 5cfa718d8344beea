// Files that hold an advisory flock(2) lock while open (shared when opened
// for reading, exclusive for writing), and a mutex made of a lock file. The
// lock is taken per open file description, so it excludes holders in other
// processes (flock(1) included) and other holders in this one.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>

#include "platform/core/result.h"

namespace pkg::lockedfile {

using platform::core::Error;
using platform::core::Result;

class File {
 public:
  // Opens name with flags (O_TRUNC applied only once the lock is held).
  static Result<File> Open(const std::string& name, int flags, mode_t perm);
  File(File&& other) noexcept;
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Releases the lock and closes the file; a second call reports
  // "file already closed".
  Error Close();

 private:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
  bool closed_ = false;
};

// Mutual exclusion through the lock file at path; the file is never deleted.
class Mutex {
 public:
  explicit Mutex(std::string path) : path_(std::move(path)) {}
  // Waits for the lock; the returned function releases it.
  Result<std::function<void()>> Lock();

 private:
  std::string path_;
  std::mutex mu_;
};

}  // namespace pkg::lockedfile
