// BLAKE3 over 8 inputs at once with AVX2. This file is compiled for AVX2 and
// only called after a processor check; it defines nothing with outside
// linkage except its kernel, so no AVX2 code leaks into shared functions.
#include <immintrin.h>

#include "platform/digest/blake3_impl.h"
#include "platform/digest/blake3_round.h"

namespace platform::digest::blake3_internal {
namespace {

// Rounds takes its vector operations from here, each acting on eight independent 32-bit lanes.
// Being local to this file, the type keeps the round templates instantiated with it local too.
struct Avx2Ops {
  static __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
  static __m256i Xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
  // A rotation by whole bytes is a single shuffle. The mask is written from the highest byte down,
  // so each word takes its bytes 2, 3, 0, 1: 0x11223344 becomes 0x33441122.
  static __m256i Rot16(__m256i x) {
    return _mm256_shuffle_epi8(
        x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9,
                           8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  // AVX2 has no 32-bit rotate and 12 is not a whole number of bytes, so two shifts that add up to
  // 32 are joined.
  static __m256i Rot12(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
  }
  static __m256i Rot8(__m256i x) {
    return _mm256_shuffle_epi8(
        x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13, 8,
                           11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static __m256i Rot7(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
  }
};

// 8x8 transpose of 32-bit words: row i lane j -> row j lane i.
inline __attribute__((always_inline)) void Transpose8(__m256i v[8]) {
  // Unpacking works within 128-bit lanes, so with rows a and b, ab0 is a0 b0 a1 b1 | a4 b4 a5 b5
  // and ab2 is a2 b2 a3 b3 | a6 b6 a7 b7.
  __m256i ab0 = _mm256_unpacklo_epi32(v[0], v[1]);
  __m256i ab2 = _mm256_unpackhi_epi32(v[0], v[1]);
  __m256i cd0 = _mm256_unpacklo_epi32(v[2], v[3]);
  __m256i cd2 = _mm256_unpackhi_epi32(v[2], v[3]);
  __m256i ef0 = _mm256_unpacklo_epi32(v[4], v[5]);
  __m256i ef2 = _mm256_unpackhi_epi32(v[4], v[5]);
  __m256i gh0 = _mm256_unpacklo_epi32(v[6], v[7]);
  __m256i gh2 = _mm256_unpackhi_epi32(v[6], v[7]);
  // abcd[t]: 128-bit lane k holds rows a..d at column 4k+t.
  __m256i abcd[4] = {_mm256_unpacklo_epi64(ab0, cd0), _mm256_unpackhi_epi64(ab0, cd0),
                     _mm256_unpacklo_epi64(ab2, cd2), _mm256_unpackhi_epi64(ab2, cd2)};
  __m256i efgh[4] = {_mm256_unpacklo_epi64(ef0, gh0), _mm256_unpackhi_epi64(ef0, gh0),
                     _mm256_unpacklo_epi64(ef2, gh2), _mm256_unpackhi_epi64(ef2, gh2)};
  // 0x20 joins the two low lanes, giving column t of all eight rows; 0x31 joins the high lanes,
  // giving column 4+t.
  for (int t = 0; t < 4; ++t) {
    v[t] = _mm256_permute2x128_si256(abcd[t], efgh[t], 0x20);
    v[4 + t] = _mm256_permute2x128_si256(abcd[t], efgh[t], 0x31);
  }
}

}  // namespace

// Needs eight input pointers, each to `blocks` * 64 readable bytes, and writes 256 bytes to `out`.
// Neither has to be aligned.
void HashMany8Avx2(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8],
                   uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                   uint8_t flags_end, uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  alignas(32) uint32_t lo[8], hi[8];
  // The sum is made in 64 bits before it is split, so a carry reaches the high word: counter
  // 0xFFFFFFFA gives lane 6 lo = 0 and hi = 1.
  for (uint64_t i = 0; i < 8; ++i) {
    uint64_t c = counter + (increment_counter ? i : 0);
    lo[i] = static_cast<uint32_t>(c);
    hi[i] = static_cast<uint32_t>(c >> 32);
  }
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    // With a single block, the start and end flags are both set on it.
    if (b + 1 == blocks) block_flags |= flags_end;
    __m256i m[16];
    const size_t offset = b * kBlockLen;
    // Each 64-byte block is loaded as two halves. After the two transposes m[w] holds message word
    // w of all eight inputs, as Rounds expects.
    for (int i = 0; i < 8; ++i) {
      // The same line of the next group of eight chunks, hashed next.
      _mm_prefetch(reinterpret_cast<const char*>(inputs[i] + offset + 8192), _MM_HINT_T0);
      m[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + offset));
      m[8 + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + offset + 32));
    }
    Transpose8(m);
    Transpose8(m + 8);
    // The length word is a constant, so only full blocks can be hashed here.
    __m256i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm256_set1_epi32(static_cast<int>(kIV[0])),
                     _mm256_set1_epi32(static_cast<int>(kIV[1])),
                     _mm256_set1_epi32(static_cast<int>(kIV[2])),
                     _mm256_set1_epi32(static_cast<int>(kIV[3])),
                     counter_lo,
                     counter_hi,
                     _mm256_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm256_set1_epi32(block_flags)};
    Rounds<__m256i, Avx2Ops>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = Avx2Ops::Xor(v[i], v[i + 8]);
    // Drops the start flag after the first block.
    block_flags = flags;
  }
  // Turns word-per-row back into input-per-row, so row i is the whole chaining value of input i.
  Transpose8(h);
  for (int i = 0; i < 8; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * kOutLen), h[i]);
  }
}

}  // namespace platform::digest::blake3_internal
