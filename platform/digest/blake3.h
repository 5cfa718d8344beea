// BLAKE3 hashing (unkeyed, 32-byte output). Large updates are hashed as
// whole subtrees with SIMD across chunks, and with threads when enabled.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::digest {

class Blake3Hasher {
 public:
  Blake3Hasher();

  // Up to `threads` threads hash a large Update (1 = this thread only, the
  // default). Threads are started per Update and joined before it returns.
  void SetThreads(int threads) { threads_ = threads < 1 ? 1 : threads; }

  void Update(std::string_view data);
  // The 32-byte digest of everything so far; more input may follow.
  std::array<uint8_t, 32> Finalize() const;
  std::string HexDigest() const;

 private:
  struct ChunkState {
    uint32_t cv[8];
    uint64_t chunk_counter = 0;
    uint8_t buf[64] = {};
    uint8_t buf_len = 0;
    uint8_t blocks_compressed = 0;
    uint8_t flags = 0;

    size_t Len() const { return 64 * size_t{blocks_compressed} + buf_len; }
    void Reset(const uint32_t key[8], uint64_t counter);
    void Update(const uint8_t* input, size_t len);
  };

  void PushCv(const uint8_t cv[32], uint64_t chunk_counter);
  void MergeCvStack(uint64_t total_chunks);

  uint32_t key_[8];
  ChunkState chunk_;
  // Chaining values of complete subtrees, largest first; 54 levels cover
  // 2^64 bytes.
  uint8_t cv_stack_[54 * 32];
  size_t cv_stack_len_ = 0;
  int threads_ = 1;
};

}  // namespace platform::digest
