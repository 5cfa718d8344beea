/*
 * Supplies bytes from a descriptor or from memory through the same Read call, where 0 bytes means
 * the end.
 */
#include "pkg/tar/source.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/os_error.h"

namespace pkg::tar {

using platform::core::Error;
using platform::core::Result;

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

Result<size_t> FdSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    // An interrupted read has delivered nothing and isn't a failure, so it is tried again.
    if (errno != EINTR)
      return Error::New(fmt::format("read: {}", platform::core::ErrnoText(errno)));
  }
}

Result<size_t> StringSource::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

}  // namespace pkg::tar
