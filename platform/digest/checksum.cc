#include "platform/digest/checksum.h"

#include <zlib.h>

#include <climits>

namespace platform::digest {

uint32_t Adler32(std::string_view data, uint32_t adler) {
  uLong a = adler;
  // zlib takes at most UINT_MAX bytes per call.
  while (!data.empty()) {
    size_t n = data.size() < UINT_MAX ? data.size() : UINT_MAX;
    a = adler32(a, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(a);
}

}  // namespace platform::digest
