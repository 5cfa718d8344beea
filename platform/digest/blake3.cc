/*
 * Computes 32-byte BLAKE3 digests, choosing a portable, AVX2 or AVX-512 path once at start-up.
 * Update fills the pending chunk, hashes larger runs of input as whole subtrees, on several
 * threads when allowed and worthwhile, and keeps their chaining values on a stack that mirrors the
 * unfinished tree. Finalize folds the pending chunk and the stack into the root without changing
 * the hasher, so more input may follow. Throughout, the last node is held back until more input is
 * known to follow, because the root is compressed with a flag of its own.
 */
#include "platform/digest/blake3.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/digest/blake3_impl.h"

namespace platform::digest {
namespace blake3_internal {
namespace {

// c must be between 1 and 31, as shifting a 32-bit word by 32 is undefined.
inline uint32_t Rotr(uint32_t w, int c) { return (w >> c) | (w << (32 - c)); }

// Mixes two message words into four state words. Each step uses the result of the one before, so
// the order is fixed; the additions wrap modulo 2^32.
inline void G(uint32_t s[16], int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// One round with compile-time message indices.
template <size_t R>
inline void PortableRound(uint32_t s[16], const uint32_t m[16]) {
  constexpr auto k = kSchedule[R];
  // These four calls mix the columns of the 4x4 state and the next four its diagonals. Within a
  // group no two calls share a state word.
  G(s, 0, 4, 8, 12, m[k[0]], m[k[1]]);
  G(s, 1, 5, 9, 13, m[k[2]], m[k[3]]);
  G(s, 2, 6, 10, 14, m[k[4]], m[k[5]]);
  G(s, 3, 7, 11, 15, m[k[6]], m[k[7]]);
  G(s, 0, 5, 10, 15, m[k[8]], m[k[9]]);
  G(s, 1, 6, 11, 12, m[k[10]], m[k[11]]);
  G(s, 2, 7, 8, 13, m[k[12]], m[k[13]]);
  G(s, 3, 4, 9, 14, m[k[14]], m[k[15]]);
}

// Runs the rounds but leaves out the final XOR, which differs between Compress and
// CompressInPlace.
void CompressState(uint32_t s[16], const uint32_t cv[8], const uint8_t block[kBlockLen],
                   uint8_t block_len, uint64_t counter, uint8_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) s[i] = cv[i];
  s[8] = kIV[0];
  s[9] = kIV[1];
  s[10] = kIV[2];
  s[11] = kIV[3];
  s[12] = static_cast<uint32_t>(counter);
  s[13] = static_cast<uint32_t>(counter >> 32);
  s[14] = block_len;
  s[15] = flags;
  // The comma fold expands to rounds 0 to 6 in that order, each with its schedule row fixed at
  // compile time.
  [&]<size_t... R>(std::index_sequence<R...>) { (PortableRound<R>(s, m), ...); }
  (std::make_index_sequence<7>());
}

// Hashes one input made of full blocks only, feeding the chaining value of each block into the
// next. A partial block has to go through Output instead.
void HashOne(const uint8_t* input, size_t blocks, const uint32_t key[8], uint64_t counter,
             uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t out[kOutLen]) {
  uint32_t cv[8];
  std::memcpy(cv, key, sizeof(cv));
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    CompressInPlace(cv, input + b * kBlockLen, kBlockLen, counter, block_flags);
    // Drops the start flag after the first block. With a single block, the start and end flags are
    // both set on it.
    block_flags = flags;
  }
  for (int i = 0; i < 8; ++i) Store32(out + 4 * i, cv[i]);
}

// kPortable has to stay the zero value: kIsa reads as zero until its initializer has run, so
// earlier static initializers get the portable path.
enum class Isa { kPortable, kAvx2, kAvx512 };

Isa DetectIsa() {
  Isa best = Isa::kPortable;
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
    best = Isa::kAvx512;
  } else if (__builtin_cpu_supports("avx2")) {
    best = Isa::kAvx2;
  }
#endif
  // Tests and benchmarks may ask for a narrower kernel than the processor has.
  const char* limit = std::getenv("QV_BLAKE3_ISA");
  if (limit != nullptr && std::string_view(limit) == "portable") return Isa::kPortable;
  // The variable can only narrow the choice. "avx2" has no effect on a processor without AVX-512,
  // and unknown values are ignored.
  if (limit != nullptr && std::string_view(limit) == "avx2" && best == Isa::kAvx512) {
    return Isa::kAvx2;
  }
  return best;
}

const Isa kIsa = DetectIsa();

}  // namespace

// Also true for AVX-512, where HashMany uses the 8-lane kernel for what the 16-lane one leaves
// over.
bool HasAvx2() { return kIsa == Isa::kAvx2 || kIsa == Isa::kAvx512; }
bool HasAvx512() { return kIsa == Isa::kAvx512; }

// Gives all 64 output bytes, the first half being what CompressInPlace would produce. out must not
// overlap cv, because cv[i] is read after out[i] is written.
void Compress(const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
              uint64_t counter, uint8_t flags, uint32_t out[16]) {
  uint32_t s[16];
  CompressState(s, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void CompressInPlace(uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                     uint64_t counter, uint8_t flags) {
  uint32_t s[16];
  CompressState(s, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
}

// The number of inputs hashed side by side. The tree code relies on it being a power of two and
// sizes its arrays by kMaxSimdDegree, so a wider kernel needs that constant to cover it.
size_t SimdDegree() {
  switch (kIsa) {
    case Isa::kAvx512:
      return 16;
    case Isa::kAvx2:
      return 8;
    default:
      return 1;
  }
}

// Hashes inputs of equal block count and writes their values to out in input order, widest kernel
// first: 27 inputs on AVX-512 go as 16, then 8, then 3 singly. Chunks set increment_counter, so
// that each gets its own number; parents leave it off and keep counter 0.
void HashMany(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
              uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
              uint8_t flags_end, uint8_t* out) {
#if defined(__x86_64__)
  if (kIsa == Isa::kAvx512) {
    while (num_inputs >= 16) {
      HashMany16Avx512(inputs, blocks, key, counter, increment_counter, flags, flags_start,
                       flags_end, out);
      if (increment_counter) counter += 16;
      inputs += 16;
      num_inputs -= 16;
      out += 16 * kOutLen;
    }
  }
  if (kIsa == Isa::kAvx512 || kIsa == Isa::kAvx2) {
    while (num_inputs >= 8) {
      HashMany8Avx2(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
                    out);
      if (increment_counter) counter += 8;
      inputs += 8;
      num_inputs -= 8;
      out += 8 * kOutLen;
    }
  }
#endif
  while (num_inputs > 0) {
    HashOne(inputs[0], blocks, key, counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 1;
    inputs += 1;
    num_inputs -= 1;
    out += kOutLen;
  }
}

}  // namespace blake3_internal

namespace {

using namespace blake3_internal;

// Threaded hashing cuts a subtree into tasks of at least this many bytes,
// about kTasksPerThread per thread.
constexpr size_t kMinTaskBytes = 256 * 1024;
constexpr size_t kTasksPerThread = 8;

// What a chunk or parent node turns into: its chaining value or, at the
// root, the output bytes.
struct Output {
  // These are the inputs of the node's last compression, kept unapplied because only the caller
  // knows whether the node is the root.
  uint32_t cv[8];
  uint8_t block[kBlockLen];
  uint8_t block_len;
  uint64_t counter;
  uint8_t flags;

  void ChainingValue(uint8_t out[kOutLen]) const {
    uint32_t words[8];
    std::memcpy(words, cv, sizeof(words));
    CompressInPlace(words, block, block_len, counter, flags);
    for (int i = 0; i < 8; ++i) Store32(out + 4 * i, words[i]);
  }

  // The counter here numbers 64-byte output blocks and replaces the node's own. For 100 bytes the
  // loop takes 64 with counter 0, then 36 with counter 1.
  void RootBytes(uint8_t* out, size_t len) const {
    uint64_t output_counter = 0;
    while (len > 0) {
      uint32_t words[16];
      Compress(cv, block, block_len, output_counter, flags | kRoot, words);
      uint8_t bytes[64];
      for (int i = 0; i < 16; ++i) Store32(bytes + 4 * i, words[i]);
      size_t take = len < 64 ? len : 64;
      std::memcpy(out, bytes, take);
      out += take;
      len -= take;
      ++output_counter;
    }
  }
};

// A parent's block is its two children's chaining values side by side. It starts from the key, not
// from a child's value, and its counter is 0 wherever it sits in the tree.
Output ParentOutput(const uint8_t block[kBlockLen], const uint32_t key[8]) {
  Output o;
  std::memcpy(o.cv, key, sizeof(o.cv));
  std::memcpy(o.block, block, kBlockLen);
  o.block_len = kBlockLen;
  o.counter = 0;
  o.flags = kParent;
  return o;
}

// x | 1 maps 0 to 1 and avoids a shift by -1. For 5, countl_zero is 61, so the result is 1 << 2 =
// 4.
uint64_t RoundDownToPowerOf2(uint64_t x) { return uint64_t{1} << (63 - std::countl_zero(x | 1)); }

// Bytes in the left subtree of `len` input bytes: the largest power of two
// of whole chunks that leaves at least one byte for the right.
size_t LeftLen(size_t len) {
  // Subtracting 1 keeps the right side non-empty: exactly four chunks give 3, rounded down to 2,
  // so they split 2 and 2, while five split 4 and 1. len must be more than one chunk.
  size_t full_chunks = (len - 1) / kChunkLen;
  return RoundDownToPowerOf2(full_chunks) * kChunkLen;
}

// Hashes up to SimdDegree() chunks (the last may be partial) into one
// chaining value each. Returns how many.
size_t CompressChunksParallel(const uint8_t* input, size_t len, const uint32_t key[8],
                              uint64_t chunk_counter, uint8_t* out) {
  // Has room only because the caller limits len to SimdDegree() chunks.
  const uint8_t* chunks[kMaxSimdDegree];
  size_t n = 0;
  size_t pos = 0;
  while (len - pos >= kChunkLen) {
    chunks[n++] = input + pos;
    pos += kChunkLen;
  }
  HashMany(chunks, n, kChunkLen / kBlockLen, key, chunk_counter, true, 0, kChunkStart, kChunkEnd,
           out);
  if (len > pos) {
    // A partial last chunk: through the ordinary chunk state.
    uint64_t counter = chunk_counter + n;
    uint32_t cv[8];
    std::memcpy(cv, key, sizeof(cv));
    const uint8_t* p = input + pos;
    size_t rest = len - pos;
    uint8_t block_flags = kChunkStart;
    // Strictly greater, so the last block is left for the end flag even when it is full.
    while (rest > kBlockLen) {
      CompressInPlace(cv, p, kBlockLen, counter, block_flags);
      block_flags = 0;
      p += kBlockLen;
      rest -= kBlockLen;
    }
    Output o;
    std::memcpy(o.cv, cv, sizeof(cv));
    // The hash defines a short block as padded with zeros; block_len records how many bytes are
    // real.
    std::memset(o.block, 0, kBlockLen);
    std::memcpy(o.block, p, rest);
    o.block_len = static_cast<uint8_t>(rest);
    o.counter = counter;
    o.flags = block_flags | kChunkEnd;
    o.ChainingValue(out + n * kOutLen);
    return n + 1;
  }
  return n;
}

// Hashes pairs of chaining values into parents; an odd last one is passed
// through. Returns how many values come out.
size_t CompressParentsParallel(const uint8_t* cvs, size_t num_cvs, const uint32_t key[8],
                               uint8_t* out) {
  const uint8_t* parents[kMaxSimdDegree];
  size_t n = 0;
  // Five values give two parents plus the fifth unchanged, three in all. The unpaired value is the
  // tree's right edge and finds its partner on a higher level.
  while (num_cvs - 2 * n >= 2) {
    parents[n] = cvs + 2 * n * kOutLen;
    ++n;
  }
  HashMany(parents, n, 1, key, 0, false, kParent, 0, 0, out);
  if (num_cvs > 2 * n) {
    std::memcpy(out + n * kOutLen, cvs + 2 * n * kOutLen, kOutLen);
    return n + 1;
  }
  return n;
}

// Hashes a subtree (whole power-of-two shape except possibly at its right
// edge) into at most max(SimdDegree(), 2) chaining values.
size_t CompressSubtreeWide(const uint8_t* input, size_t len, const uint32_t key[8],
                           uint64_t chunk_counter, uint8_t* out) {
  size_t degree = SimdDegree();
  if (len <= degree * kChunkLen) return CompressChunksParallel(input, len, key, chunk_counter, out);

  const size_t left_len = LeftLen(len);
  const size_t right_len = len - left_len;
  const uint64_t right_counter = chunk_counter + left_len / kChunkLen;
  // With one lane, a left side of several chunks returns two values instead of one, so the right
  // side's values must start at slot 2 to avoid overwriting them. In general the left side fills
  // exactly degree slots, which leaves no gap before right_cvs.
  if (left_len > kChunkLen && degree == 1) degree = 2;
  uint8_t cv_array[2 * kMaxSimdDegree * kOutLen];
  uint8_t* right_cvs = cv_array + degree * kOutLen;
  const size_t left_n = CompressSubtreeWide(input, left_len, key, chunk_counter, cv_array);
  const size_t right_n =
      CompressSubtreeWide(input + left_len, right_len, key, right_counter, right_cvs);
  // With one lane left_n and right_n are both 1: return the pair as is so
  // the caller always gets at least two values.
  if (left_n == 1) {
    std::memcpy(out, cv_array, 2 * kOutLen);
    return 2;
  }
  return CompressParentsParallel(cv_array, left_n + right_n, key, out);
}

// Hashes a subtree of at least two chunks down to its two children.
void CompressSubtreeToParentNode(const uint8_t* input, size_t len, const uint32_t key[8],
                                 uint64_t chunk_counter, uint8_t out[2 * kOutLen]) {
  uint8_t cv_array[2 * kMaxSimdDegree * kOutLen];
  size_t num_cvs = CompressSubtreeWide(input, len, key, chunk_counter, cv_array);
  uint8_t out_array[kMaxSimdDegree * kOutLen];
  // Each pass halves the count, for example 16, 8, 4, 2. It stops at two because their parent may
  // be the root, which the caller has to decide.
  while (num_cvs > 2) {
    num_cvs = CompressParentsParallel(cv_array, num_cvs, key, out_array);
    std::memcpy(cv_array, out_array, num_cvs * kOutLen);
  }
  std::memcpy(out, cv_array, 2 * kOutLen);
}

// Like CompressSubtreeToParentNode for a power-of-two length, with the
// subtree cut into equal tasks that `threads` threads take one at a time,
// so a thread slowed by page faults or other load simply takes fewer.
void CompressSubtreeToParentNodeThreaded(const uint8_t* input, size_t len, const uint32_t key[8],
                                         uint64_t chunk_counter, uint8_t out[2 * kOutLen],
                                         int threads) {
  // For 64 MiB and 8 threads this is 64 MiB / 64 = 1 MiB, giving 64 tasks. Rounding down to a
  // power of two makes the tasks divide len evenly, each a complete subtree.
  const size_t want = len / (static_cast<size_t>(threads) * kTasksPerThread);
  size_t task_len = RoundDownToPowerOf2(want < kMinTaskBytes ? kMinTaskBytes : want);
  // At least two tasks are needed, since the result is a pair of children.
  if (task_len > len / 2) task_len = len / 2;
  const size_t tasks = len / task_len;
  std::vector<uint8_t> cvs(tasks * kOutLen);
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands out each index once. Results go to slot t, so the order in which tasks
    // finish does not matter.
    for (size_t t = next.fetch_add(1); t < tasks; t = next.fetch_add(1)) {
      uint8_t pair[2 * kOutLen];
      CompressSubtreeToParentNode(input + t * task_len, task_len, key,
                                  chunk_counter + t * (task_len / kChunkLen), pair);
      // With two or more tasks, a task's top node is never the root, so it can be reduced to a
      // chaining value here.
      ParentOutput(pair, key).ChainingValue(cvs.data() + t * kOutLen);
    }
  };
  {
    // One fewer than the useful threads, because the calling thread runs work() too.
    const size_t helpers = std::min(tasks, static_cast<size_t>(threads)) - 1;
    // The jthread destructors join at the closing brace, so all values are written before the
    // merge below reads them.
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < helpers; ++i) workers.emplace_back(work);
    work();
  }
  // Merge level by level until the two children of the subtree's root remain.
  size_t n = tasks;
  std::vector<uint8_t> parents(tasks / 2 * kOutLen);
  while (n > 2) {
    // n is a power of two, so every batch is even and no value is passed through; a batch yields
    // at most kMaxSimdDegree parents, the most CompressParentsParallel has room for.
    for (size_t i = 0; i < n; i += 2 * kMaxSimdDegree) {
      const size_t batch = std::min(n - i, 2 * kMaxSimdDegree);
      CompressParentsParallel(cvs.data() + i * kOutLen, batch, key,
                              parents.data() + i / 2 * kOutLen);
    }
    n /= 2;
    std::memcpy(cvs.data(), parents.data(), n * kOutLen);
  }
  std::memcpy(out, cvs.data(), 2 * kOutLen);
}

}  // namespace

void Blake3Hasher::ChunkState::Reset(const uint32_t key[8], uint64_t counter) {
  std::memcpy(cv, key, sizeof(cv));
  chunk_counter = counter;
  std::memset(buf, 0, sizeof(buf));
  buf_len = 0;
  blocks_compressed = 0;
}

// Keeps the last block in buf even when full, since only the chunk's final block takes the end
// flag. The caller must not feed more than kChunkLen bytes between resets.
void Blake3Hasher::ChunkState::Update(const uint8_t* input, size_t len) {
  auto start_flag = [this] { return blocks_compressed == 0 ? uint8_t{kChunkStart} : uint8_t{0}; };
  if (buf_len > 0) {
    size_t take = kBlockLen - buf_len;
    if (take > len) take = len;
    std::memcpy(buf + buf_len, input, take);
    buf_len = static_cast<uint8_t>(buf_len + take);
    input += take;
    len -= take;
    // Input left over means that buf was filled completely, so it can be compressed as a full
    // block.
    if (len > 0) {
      CompressInPlace(cv, buf, kBlockLen, chunk_counter, flags | start_flag());
      ++blocks_compressed;
      buf_len = 0;
      // Clears old bytes, so a short final block is padded with zeros.
      std::memset(buf, 0, sizeof(buf));
    }
  }
  while (len > kBlockLen) {
    CompressInPlace(cv, input, kBlockLen, chunk_counter, flags | start_flag());
    ++blocks_compressed;
    input += kBlockLen;
    len -= kBlockLen;
  }
  std::memcpy(buf + buf_len, input, len);
  buf_len = static_cast<uint8_t>(buf_len + len);
}

Blake3Hasher::Blake3Hasher() {
  // Plain unkeyed hashing uses the initialization vector as its key.
  std::memcpy(key_, kIV, sizeof(key_));
  chunk_.Reset(key_, 0);
}

void Blake3Hasher::MergeCvStack(uint64_t total_chunks) {
  // A settled stack holds one value per set bit of the chunk count: six chunks, binary 110, leave
  // a subtree of four and one of two.
  const size_t post_merge_len = static_cast<size_t>(std::popcount(total_chunks));
  while (cv_stack_len_ > post_merge_len) {
    uint8_t* parent = cv_stack_ + (cv_stack_len_ - 2) * kOutLen;
    // ParentOutput copies both children first, so the result can overwrite the left one in place.
    ParentOutput(parent, key_).ChainingValue(parent);
    --cv_stack_len_;
  }
}

// chunk_counter is the number of chunks before this value. Merging happens before the push, so the
// new value stays unmerged in case its parent turns out to be the root: after chunk 3 (counter 3,
// binary 11) the stack holds three entries, not one.
void Blake3Hasher::PushCv(const uint8_t cv[32], uint64_t chunk_counter) {
  MergeCvStack(chunk_counter);
  std::memcpy(cv_stack_ + cv_stack_len_ * kOutLen, cv, kOutLen);
  ++cv_stack_len_;
}

void Blake3Hasher::Update(std::string_view data) {
  const auto* input = reinterpret_cast<const uint8_t*>(data.data());
  size_t len = data.size();
  if (len == 0) return;

  // Finish a partly filled chunk first.
  if (chunk_.Len() > 0) {
    size_t take = kChunkLen - chunk_.Len();
    if (take > len) take = len;
    chunk_.Update(input, take);
    input += take;
    len -= take;
    // A chunk that was just filled stays pending, since it may be the last one.
    if (len == 0) return;
    // More input follows, so this chunk is not the root.
    Output o;
    std::memcpy(o.cv, chunk_.cv, sizeof(o.cv));
    std::memcpy(o.block, chunk_.buf, kBlockLen);
    o.block_len = chunk_.buf_len;
    o.counter = chunk_.chunk_counter;
    o.flags = chunk_.flags | (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
    uint8_t cv[kOutLen];
    o.ChainingValue(cv);
    PushCv(cv, chunk_.chunk_counter);
    chunk_.Reset(key_, chunk_.chunk_counter + 1);
  }

  // Whole subtrees while more than one chunk remains. A subtree must be a
  // power of two chunks and evenly divide the chunks hashed so far.
  while (len > kChunkLen) {
    // With 6 chunks hashed and 8 to come, 8 is halved to 4 and then to 2, the largest size that
    // divides 6. The chunk state is empty here, so its counter gives the exact position.
    uint64_t subtree_len = RoundDownToPowerOf2(len);
    const uint64_t count_so_far = chunk_.chunk_counter * kChunkLen;
    while (((subtree_len - 1) & count_so_far) != 0) subtree_len /= 2;
    const uint64_t subtree_chunks = subtree_len / kChunkLen;
    // Reached after an odd number of chunks. The length is then exactly one chunk, as count_so_far
    // is a multiple of kChunkLen and stops the halving there.
    if (subtree_len <= kChunkLen) {
      ChunkState one;
      one.Reset(key_, chunk_.chunk_counter);
      one.Update(input, subtree_len);
      Output o;
      std::memcpy(o.cv, one.cv, sizeof(o.cv));
      std::memcpy(o.block, one.buf, kBlockLen);
      o.block_len = one.buf_len;
      o.counter = one.chunk_counter;
      o.flags = (one.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
      uint8_t cv[kOutLen];
      o.ChainingValue(cv);
      PushCv(cv, one.chunk_counter);
    } else {
      uint8_t cv_pair[2 * kOutLen];
      // The size limit leaves room for at least two tasks of the minimum size.
      if (threads_ > 1 && subtree_len >= 2 * kMinTaskBytes) {
        CompressSubtreeToParentNodeThreaded(input, subtree_len, key_, chunk_.chunk_counter, cv_pair,
                                            threads_);
      } else {
        CompressSubtreeToParentNode(input, subtree_len, key_, chunk_.chunk_counter, cv_pair);
      }
      // The two children are pushed rather than their parent, because that parent is the root if
      // the input ends here. The second counter adds half the subtree, so its push does not merge
      // the first.
      PushCv(cv_pair, chunk_.chunk_counter);
      PushCv(cv_pair + kOutLen, chunk_.chunk_counter + subtree_chunks / 2);
    }
    chunk_.chunk_counter += subtree_chunks;
    input += subtree_len;
    len -= subtree_len;
  }

  // The rest (at most one chunk) waits in the chunk state; merge what can be
  // merged now, since more input is known to come before it.
  if (len > 0) {
    chunk_.Update(input, len);
    // Not done when the input ended on a subtree, because the top pair may then be the root's
    // children.
    MergeCvStack(chunk_.chunk_counter);
  }
}

std::array<uint8_t, 32> Blake3Hasher::Finalize() const {
  std::array<uint8_t, 32> digest{};
  auto chunk_output = [this] {
    Output o;
    std::memcpy(o.cv, chunk_.cv, sizeof(o.cv));
    std::memcpy(o.block, chunk_.buf, kBlockLen);
    o.block_len = chunk_.buf_len;
    o.counter = chunk_.chunk_counter;
    o.flags = chunk_.flags | (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
    return o;
  };
  // Nothing was pushed, so the input, possibly empty, fits in one chunk and that chunk is the
  // root.
  if (cv_stack_len_ == 0) {
    chunk_output().RootBytes(digest.data(), digest.size());
    return digest;
  }
  Output o;
  size_t remaining;
  if (chunk_.Len() > 0) {
    remaining = cv_stack_len_;
    o = chunk_output();
  } else {
    // The top two stack entries are the last, not yet merged, pair.
    remaining = cv_stack_len_ - 2;
    // At least two entries exist: the chunk state is empty with a non-empty stack only after
    // Update ended by pushing a pair.
    o = ParentOutput(cv_stack_ + remaining * kOutLen, key_);
  }
  // Works from the top of the stack down: each entry is the left sibling of everything hashed
  // after it, and o is the right side so far. The last o built is the root, so it alone goes to
  // RootBytes.
  while (remaining > 0) {
    --remaining;
    uint8_t block[kBlockLen];
    std::memcpy(block, cv_stack_ + remaining * kOutLen, kOutLen);
    o.ChainingValue(block + kOutLen);
    o = ParentOutput(block, key_);
  }
  o.RootBytes(digest.data(), digest.size());
  return digest;
}

std::string Blake3Hasher::HexDigest() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : Finalize()) {
    // High half first, so 0xAF gives "af" and the digest 64 lower-case characters.
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

}  // namespace platform::digest
