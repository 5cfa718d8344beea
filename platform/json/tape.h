// The tape a Document keeps, shared by its reader, its writer and its parser.
//
// Every item starts with a tag byte:
//   null, false, true                 the tag alone
//   int64, uint64, double             the tag and 8 bytes
//   string                            the tag, a length (LEB128) and the bytes
//   array                             the tag, the byte size of the items (4
//                                     bytes), the item count (4 bytes), items
//   object                            as array; each member is its key (a
//                                     LEB128 length and the bytes) followed by
//                                     its value, keys strictly increasing
// Numbers are in the machine's byte order and read with memcpy, so nothing
// on the tape needs alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::json::tape {

enum Tag : uint8_t {
  kNull = 0,
  kFalse,
  kTrue,
  kInt,
  kUint,
  kFloat,
  kString,
  kArray,
  kObject,
};

// Tag byte plus byte size plus count.
constexpr size_t kContainerHeader = 1 + 4 + 4;

inline uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void StoreU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes that the LEB128 form of `n` takes.
inline size_t LengthSize(size_t n) {
  size_t k = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++k;
  }
  return k;
}

inline uint8_t* StoreLength(uint8_t* p, size_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<uint8_t>(n | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<uint8_t>(n);
  return p;
}

// Reads a length-prefixed text at `p`; `*next` is the byte after it.
inline std::string_view LoadText(const uint8_t* p, const uint8_t** next) {
  size_t n = *p & 0x7F;
  unsigned shift = 7;
  while (*p++ & 0x80) {
    n |= static_cast<size_t>(*p & 0x7F) << shift;
    shift += 7;
  }
  *next = p + n;
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// The byte after the item whose tag is at `p`.
inline const uint8_t* Skip(const uint8_t* p) {
  switch (*p) {
    case kInt:
    case kUint:
    case kFloat:
      return p + 9;
    case kString: {
      const uint8_t* next;
      LoadText(p + 1, &next);
      return next;
    }
    case kArray:
    case kObject:
      return p + kContainerHeader + LoadU32(p + 1);
    default:
      return p + 1;
  }
}

}  // namespace platform::json::tape
