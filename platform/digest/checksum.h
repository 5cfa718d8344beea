// Small non-cryptographic checksums: Adler-32 (zlib) and FNV-1a 32-bit.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::digest {

// Adler-32 of `data`, continuing from `adler` (1 for a fresh checksum).
uint32_t Adler32(std::string_view data, uint32_t adler = 1);

inline constexpr uint32_t kFnv1a32Offset = 2166136261u;
// FNV-1a 32-bit of `data`, continuing from `hash`.
constexpr uint32_t Fnv1a32(std::string_view data, uint32_t hash = kFnv1a32Offset) {
  for (char c : data) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace platform::digest
