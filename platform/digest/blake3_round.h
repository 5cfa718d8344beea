// The BLAKE3 round function over a transposed state: v[i] holds state word i
// of every input, m[i] message word i. Shared by the SIMD kernels.
#pragma once

#include <cstddef>

#include "platform/digest/blake3_impl.h"

namespace platform::digest::blake3_internal {

// One round over transposed state v and message m, columns then diagonals.
// `Ops` supplies Add, Xor and the rotations Rot16, Rot12, Rot8, Rot7 for the
// vector type V; instantiate it only with a type local to the including file
// so each instruction set's copy stays in its own file.
template <typename V, typename Ops, size_t R>
inline __attribute__((always_inline)) void Round(V v[16], const V m[16]) {
  // R is a constant so the message indices are too, which keeps the message
  // words at fixed places instead of indexing them at run time.
  constexpr auto s = kSchedule[R];
  v[0] = Ops::Add(v[0], m[s[0]]);
  v[1] = Ops::Add(v[1], m[s[2]]);
  v[2] = Ops::Add(v[2], m[s[4]]);
  v[3] = Ops::Add(v[3], m[s[6]]);
  v[0] = Ops::Add(v[0], v[4]);
  v[1] = Ops::Add(v[1], v[5]);
  v[2] = Ops::Add(v[2], v[6]);
  v[3] = Ops::Add(v[3], v[7]);
  v[12] = Ops::Rot16(Ops::Xor(v[12], v[0]));
  v[13] = Ops::Rot16(Ops::Xor(v[13], v[1]));
  v[14] = Ops::Rot16(Ops::Xor(v[14], v[2]));
  v[15] = Ops::Rot16(Ops::Xor(v[15], v[3]));
  v[8] = Ops::Add(v[8], v[12]);
  v[9] = Ops::Add(v[9], v[13]);
  v[10] = Ops::Add(v[10], v[14]);
  v[11] = Ops::Add(v[11], v[15]);
  v[4] = Ops::Rot12(Ops::Xor(v[4], v[8]));
  v[5] = Ops::Rot12(Ops::Xor(v[5], v[9]));
  v[6] = Ops::Rot12(Ops::Xor(v[6], v[10]));
  v[7] = Ops::Rot12(Ops::Xor(v[7], v[11]));
  v[0] = Ops::Add(v[0], m[s[1]]);
  v[1] = Ops::Add(v[1], m[s[3]]);
  v[2] = Ops::Add(v[2], m[s[5]]);
  v[3] = Ops::Add(v[3], m[s[7]]);
  v[0] = Ops::Add(v[0], v[4]);
  v[1] = Ops::Add(v[1], v[5]);
  v[2] = Ops::Add(v[2], v[6]);
  v[3] = Ops::Add(v[3], v[7]);
  v[12] = Ops::Rot8(Ops::Xor(v[12], v[0]));
  v[13] = Ops::Rot8(Ops::Xor(v[13], v[1]));
  v[14] = Ops::Rot8(Ops::Xor(v[14], v[2]));
  v[15] = Ops::Rot8(Ops::Xor(v[15], v[3]));
  v[8] = Ops::Add(v[8], v[12]);
  v[9] = Ops::Add(v[9], v[13]);
  v[10] = Ops::Add(v[10], v[14]);
  v[11] = Ops::Add(v[11], v[15]);
  v[4] = Ops::Rot7(Ops::Xor(v[4], v[8]));
  v[5] = Ops::Rot7(Ops::Xor(v[5], v[9]));
  v[6] = Ops::Rot7(Ops::Xor(v[6], v[10]));
  v[7] = Ops::Rot7(Ops::Xor(v[7], v[11]));

  v[0] = Ops::Add(v[0], m[s[8]]);
  v[1] = Ops::Add(v[1], m[s[10]]);
  v[2] = Ops::Add(v[2], m[s[12]]);
  v[3] = Ops::Add(v[3], m[s[14]]);
  v[0] = Ops::Add(v[0], v[5]);
  v[1] = Ops::Add(v[1], v[6]);
  v[2] = Ops::Add(v[2], v[7]);
  v[3] = Ops::Add(v[3], v[4]);
  v[15] = Ops::Rot16(Ops::Xor(v[15], v[0]));
  v[12] = Ops::Rot16(Ops::Xor(v[12], v[1]));
  v[13] = Ops::Rot16(Ops::Xor(v[13], v[2]));
  v[14] = Ops::Rot16(Ops::Xor(v[14], v[3]));
  v[10] = Ops::Add(v[10], v[15]);
  v[11] = Ops::Add(v[11], v[12]);
  v[8] = Ops::Add(v[8], v[13]);
  v[9] = Ops::Add(v[9], v[14]);
  v[5] = Ops::Rot12(Ops::Xor(v[5], v[10]));
  v[6] = Ops::Rot12(Ops::Xor(v[6], v[11]));
  v[7] = Ops::Rot12(Ops::Xor(v[7], v[8]));
  v[4] = Ops::Rot12(Ops::Xor(v[4], v[9]));
  v[0] = Ops::Add(v[0], m[s[9]]);
  v[1] = Ops::Add(v[1], m[s[11]]);
  v[2] = Ops::Add(v[2], m[s[13]]);
  v[3] = Ops::Add(v[3], m[s[15]]);
  v[0] = Ops::Add(v[0], v[5]);
  v[1] = Ops::Add(v[1], v[6]);
  v[2] = Ops::Add(v[2], v[7]);
  v[3] = Ops::Add(v[3], v[4]);
  v[15] = Ops::Rot8(Ops::Xor(v[15], v[0]));
  v[12] = Ops::Rot8(Ops::Xor(v[12], v[1]));
  v[13] = Ops::Rot8(Ops::Xor(v[13], v[2]));
  v[14] = Ops::Rot8(Ops::Xor(v[14], v[3]));
  v[10] = Ops::Add(v[10], v[15]);
  v[11] = Ops::Add(v[11], v[12]);
  v[8] = Ops::Add(v[8], v[13]);
  v[9] = Ops::Add(v[9], v[14]);
  v[5] = Ops::Rot7(Ops::Xor(v[5], v[10]));
  v[6] = Ops::Rot7(Ops::Xor(v[6], v[11]));
  v[7] = Ops::Rot7(Ops::Xor(v[7], v[8]));
  v[4] = Ops::Rot7(Ops::Xor(v[4], v[9]));
}

// All seven rounds.
template <typename V, typename Ops>
inline __attribute__((always_inline)) void Rounds(V v[16], const V m[16]) {
  Round<V, Ops, 0>(v, m);
  Round<V, Ops, 1>(v, m);
  Round<V, Ops, 2>(v, m);
  Round<V, Ops, 3>(v, m);
  Round<V, Ops, 4>(v, m);
  Round<V, Ops, 5>(v, m);
  Round<V, Ops, 6>(v, m);
}

}  // namespace platform::digest::blake3_internal
