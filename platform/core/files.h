// Whole-file reads and private temporary directories, the one way the
// project does either.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/core/result.h"

namespace platform::core {

// Runs a write to a pipe or socket whose reader may be gone (write(2),
// sendfile(2), ...: -1 with errno on failure) without letting SIGPIPE end
// the process: the signal is blocked on this thread for the call and a
// pending one is taken. Returns the call's result with its errno.
ssize_t WithoutSigpipe(const std::function<ssize_t()>& write);

// The directory for temporary files: $TMPDIR when set and not empty, else /tmp.
std::string TempRoot();

// The whole content of a file. Failures read "open <path>: <reason>" or
// "read <path>: <reason>" and carry the errno (kind kNotFound when missing).
Result<std::string> ReadFile(const std::string& path);

// A new directory (mode 0700) under parent, or under TempRoot() when parent
// is empty, named prefix plus a random part. Failures read
// "mkdir <parent>/<prefix>XXXXXX: <reason>".
Result<std::string> MakeTempDir(const std::string& parent, const std::string& prefix);

// Owns a directory tree and removes it when it goes out of scope. A removal
// that fails is reported to on_remove_error (path, reason) when one is given.
class TempDir {
 public:
  using RemoveErrorFn = std::function<void(const std::string& path, const std::string& reason)>;

  TempDir() = default;
  explicit TempDir(std::string path, RemoveErrorFn on_remove_error = nullptr)
      : path_(std::move(path)), on_remove_error_(std::move(on_remove_error)) {}
  // A new private directory as MakeTempDir makes it, owned by the result.
  static Result<TempDir> Create(const std::string& parent, const std::string& prefix);

  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Removes the tree now (it is gone afterwards whatever happens).
  void Remove();

 private:
  std::string path_;
  RemoveErrorFn on_remove_error_;
};

}  // namespace platform::core
