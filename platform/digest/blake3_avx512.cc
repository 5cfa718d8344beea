// BLAKE3 over 16 inputs at once with AVX-512. Compiled for AVX-512 and only
// called after a processor check; see blake3_avx2.cc.
#include <immintrin.h>

#include "platform/digest/blake3_impl.h"
#include "platform/digest/blake3_round.h"

namespace platform::digest::blake3_internal {
namespace {

struct Avx512Ops {
  static __m512i Add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
  static __m512i Xor(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
  static __m512i Rot16(__m512i x) { return _mm512_ror_epi32(x, 16); }
  static __m512i Rot12(__m512i x) { return _mm512_ror_epi32(x, 12); }
  static __m512i Rot8(__m512i x) { return _mm512_ror_epi32(x, 8); }
  static __m512i Rot7(__m512i x) { return _mm512_ror_epi32(x, 7); }
};

// 16x16 transpose of 32-bit words.
inline __attribute__((always_inline)) void Transpose16(__m512i v[16]) {
  // x[g][t]: for the g-th group of four rows, 128-bit lane k holds those
  // rows at column 4k+t.
  __m512i x[4][4];
  for (int g = 0; g < 4; ++g) {
    __m512i ab0 = _mm512_unpacklo_epi32(v[4 * g], v[4 * g + 1]);
    __m512i ab2 = _mm512_unpackhi_epi32(v[4 * g], v[4 * g + 1]);
    __m512i cd0 = _mm512_unpacklo_epi32(v[4 * g + 2], v[4 * g + 3]);
    __m512i cd2 = _mm512_unpackhi_epi32(v[4 * g + 2], v[4 * g + 3]);
    x[g][0] = _mm512_unpacklo_epi64(ab0, cd0);
    x[g][1] = _mm512_unpackhi_epi64(ab0, cd0);
    x[g][2] = _mm512_unpacklo_epi64(ab2, cd2);
    x[g][3] = _mm512_unpackhi_epi64(ab2, cd2);
  }
  // Then a 4x4 transpose of 128-bit lanes across the groups.
  for (int t = 0; t < 4; ++t) {
    __m512i t0 = _mm512_shuffle_i32x4(x[0][t], x[1][t], 0x44);  // a0 a1 b0 b1
    __m512i t1 = _mm512_shuffle_i32x4(x[0][t], x[1][t], 0xEE);  // a2 a3 b2 b3
    __m512i t2 = _mm512_shuffle_i32x4(x[2][t], x[3][t], 0x44);  // c0 c1 d0 d1
    __m512i t3 = _mm512_shuffle_i32x4(x[2][t], x[3][t], 0xEE);  // c2 c3 d2 d3
    v[t] = _mm512_shuffle_i32x4(t0, t2, 0x88);                  // a0 b0 c0 d0
    v[4 + t] = _mm512_shuffle_i32x4(t0, t2, 0xDD);              // a1 b1 c1 d1
    v[8 + t] = _mm512_shuffle_i32x4(t1, t3, 0x88);              // a2 b2 c2 d2
    v[12 + t] = _mm512_shuffle_i32x4(t1, t3, 0xDD);             // a3 b3 c3 d3
  }
}

}  // namespace

void HashMany16Avx512(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out) {
  __m512i h[16];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(key[i]));
  alignas(64) uint32_t lo[16], hi[16];
  for (uint64_t i = 0; i < 16; ++i) {
    uint64_t c = counter + (increment_counter ? i : 0);
    lo[i] = static_cast<uint32_t>(c);
    hi[i] = static_cast<uint32_t>(c >> 32);
  }
  const __m512i counter_lo = _mm512_load_si512(lo);
  const __m512i counter_hi = _mm512_load_si512(hi);
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m512i m[16];
    for (int i = 0; i < 16; ++i) {
      // Sixteen streams 1 KiB apart outrun the hardware prefetcher: fetch
      // this line of the next group of sixteen chunks while this group is
      // hashed, and some of the one after into the outer caches.
      _mm_prefetch(reinterpret_cast<const char*>(inputs[i] + b * kBlockLen + 16384), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(inputs[i] + b * kBlockLen + 16384 + 4096),
                   _MM_HINT_T1);
      m[i] = _mm512_loadu_si512(inputs[i] + b * kBlockLen);
    }
    Transpose16(m);
    __m512i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm512_set1_epi32(static_cast<int>(kIV[0])),
                     _mm512_set1_epi32(static_cast<int>(kIV[1])),
                     _mm512_set1_epi32(static_cast<int>(kIV[2])),
                     _mm512_set1_epi32(static_cast<int>(kIV[3])),
                     counter_lo,
                     counter_hi,
                     _mm512_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm512_set1_epi32(block_flags)};
    Rounds<__m512i, Avx512Ops>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = Avx512Ops::Xor(v[i], v[i + 8]);
    block_flags = flags;
  }
  // Transposing all 16 rows puts input i's chaining value in the low half of
  // row i; the upper rows are padding.
  for (int i = 8; i < 16; ++i) h[i] = _mm512_setzero_si512();
  Transpose16(h);
  for (int i = 0; i < 16; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * kOutLen),
                        _mm512_castsi512_si256(h[i]));
  }
}

}  // namespace platform::digest::blake3_internal
