// Internals of BLAKE3 shared by the portable and the SIMD code: constants,
// the compression function and the many-inputs entry point with its
// dispatch to the widest instruction set the processor has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::digest::blake3_internal {

inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;
inline constexpr size_t kOutLen = 32;
inline constexpr size_t kMaxSimdDegree = 16;

enum Flags : uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

inline constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr std::array<uint8_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                         1, 11, 12, 5,  9, 14, 15, 8};

// kSchedule[r][i]: the original message word used as word i in round r,
// which saves permuting the message between rounds.
inline constexpr auto kSchedule = [] {
  std::array<std::array<uint8_t, 16>, 7> s{};
  for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (size_t r = 1; r < 7; ++r) {
    for (size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  }
  return s;
}();

inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void Store32(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>(w);
  p[1] = static_cast<uint8_t>(w >> 8);
  p[2] = static_cast<uint8_t>(w >> 16);
  p[3] = static_cast<uint8_t>(w >> 24);
}

// The full 16-word compression output.
void Compress(const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
              uint64_t counter, uint8_t flags, uint32_t out[16]);
// cv <- the first 8 words of the compression output.
void CompressInPlace(uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                     uint64_t counter, uint8_t flags);

// Hashes `num_inputs` inputs of `blocks` whole blocks each, all with the
// same key and flags, into 32-byte chaining values at out + 32 * i. The
// first block of each input gets `flags_start`, the last `flags_end`. Input
// i uses counter + i when `increment_counter`, else counter.
void HashMany(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
              uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
              uint8_t flags_end, uint8_t* out);

// How many inputs HashMany compresses at once on this processor.
size_t SimdDegree();

// Whether this processor runs the SIMD kernels below.
bool HasAvx2();
bool HasAvx512();
// The SIMD kernels (blake3_avx2.cc, blake3_avx512.cc); each hashes exactly
// its width of inputs. x86-64 only.
void HashMany8Avx2(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8],
                   uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                   uint8_t flags_end, uint8_t* out);
void HashMany16Avx512(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out);

}  // namespace platform::digest::blake3_internal
