// Reader of tar streams: ustar, GNU (long names, base-256 numbers) and PAX
// (per-entry records; global headers are skipped).
#pragma once

#include <cstdint>
#include <string>

#include "pkg/tar/source.h"

namespace pkg::tar {

// Type flags.
inline constexpr char kTypeReg = '0';
inline constexpr char kTypeRegA = '\0';
inline constexpr char kTypeLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';

// Whether entries of a type carry data blocks; the others keep the size they
// declare in their header but have none.
inline constexpr bool HasData(char typeflag) {
  return typeflag != kTypeLink && typeflag != kTypeSymlink && typeflag != kTypeChar &&
         typeflag != kTypeBlock && typeflag != kTypeDir && typeflag != kTypeFifo;
}

struct Header {
  std::string name;
  std::string linkname;
  char typeflag = kTypeReg;
  int64_t mode = 0;   // the whole mode field, type bits included
  int64_t size = 0;   // declared size of the data (0 for header-only types)
  int64_t mtime = 0;  // seconds since the epoch
  int64_t mtime_nsec = 0;
};

// "archive/tar: invalid tar header".
const platform::core::Error& ErrHeader();

class Reader {
 public:
  explicit Reader(Source& in) : in_(in) {}

  // The next entry's header; false at the end of the archive.
  platform::core::Result<bool> Next(Header& h);
  // Reads the current entry's data; 0 at its end.
  platform::core::Result<size_t> Read(char* buf, size_t n);

 private:
  platform::core::Error ReadFull(char* buf, size_t n, bool eof_ok, bool* eof);
  platform::core::Error Skip(int64_t n);
  platform::core::Result<std::string> ReadBody(int64_t size);

  Source& in_;
  int64_t remaining_ = 0;  // data left in the current entry
  int64_t padding_ = 0;    // padding after it
};

}  // namespace pkg::tar
