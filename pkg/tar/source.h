// Byte streams the tar package reads from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace pkg::tar {

// A stream of bytes. Read returns the number of bytes read, 0 at the end.
class Source {
 public:
  virtual ~Source() = default;
  virtual platform::core::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads from a file descriptor it does not own.
class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  platform::core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Reads from memory.
class StringSource : public Source {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  platform::core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// The "unexpected EOF" error of a stream that ended inside a record.
const platform::core::Error& ErrUnexpectedEOF();

}  // namespace pkg::tar
