/*
 * Checks the BLAKE3 hasher against fixed digests, against the b3sum tool where it is installed,
 * and against itself under different input splits and thread counts. The last test goes below the
 * hasher and compares each SIMD kernel with the portable compression function. Inputs come from a
 * deterministic pattern or a fixed seed, so a failure can be repeated. Tests that need b3sum look
 * for it first, because the helper that runs it reports failure as an empty string.
 */
#include "platform/digest/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "platform/digest/blake3_impl.h"
#include "platform/digest/digest.h"
#include "platform/process/process.h"

namespace platform::digest {
namespace {

using namespace blake3_internal;

// The input pattern of the published test vectors: byte i is i % 251.
std::string Pattern(size_t n) {
  // The period of 251 does not divide the chunk size, so neighbouring chunks differ: chunk 1
  // starts with 1024 % 251 = 20, not 0. Chunks hashed in the wrong order would therefore show.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// b3sum's answer for `data`, or "" when b3sum is not installed.
std::string B3sum(const std::string& data) {
  // The data goes in through the command's input. A failed run also returns "", which no digest
  // equals, so the comparison then fails rather than passing unnoticed.
  platform::process::Command cmd;
  cmd.argv = {"b3sum", "--no-names"};
  cmd.input = data;
  auto run = platform::process::Run(platform::core::Context::Background(), cmd);
  if (!run.ok() || !run->Succeeded()) return "";
  std::string out = run->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool HaveB3sum() {
  // getenv returns null when PATH is unset, hence the fallback below.
  const char* path = std::getenv("PATH");
  return platform::process::LookPath("b3sum", path ? path : "").ok();
}

// Needs no outside tool, so it still runs where b3sum is missing.
TEST(Blake3, KnownVectors) {
  EXPECT_EQ(Blake3(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(Blake3("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, MatchesB3sumAcrossTreeShapes) {
  if (!HaveB3sum()) GTEST_SKIP() << "b3sum is not installed (scripts/install-deps.sh adds it)";
  // Sizes lie at and around the 64-byte block, the 1024-byte chunk and power-of-two chunk counts.
  // Others give uneven trees, such as 31744, which is 31 chunks.
  const std::vector<size_t> sizes = {0,
                                     1,
                                     63,
                                     64,
                                     65,
                                     1023,
                                     1024,
                                     1025,
                                     2048,
                                     2049,
                                     3072,
                                     3073,
                                     4096,
                                     4097,
                                     5120,
                                     8192,
                                     8193,
                                     16384,
                                     16385,
                                     31744,
                                     65536,
                                     65537,
                                     102400,
                                     (1 << 20) + 7,
                                     (3 << 20) + 1025};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string data = Pattern(n);
    EXPECT_EQ(Blake3(data), B3sum(data));
  }
}

TEST(Blake3, IncrementalSplitsAgree) {
  const std::string data = Pattern((1 << 20) + 12345);
  const std::string want = Blake3(data);
  // Steps fall below, at and above the block and chunk sizes, so pieces end both inside and on
  // their boundaries.
  const std::vector<size_t> steps = {1, 7, 64, 1000, 1024, 1025, 4096, 65536, 300000};
  for (size_t step : steps) {
    SCOPED_TRACE(step);
    Blake3Hasher h;
    for (size_t pos = 0; pos < data.size(); pos += step) {
      // substr cuts the last piece short at the end of the data.
      h.Update(std::string_view(data).substr(pos, step));
    }
    EXPECT_EQ(h.HexDigest(), want);
  }
  // Odd leading pieces keep later subtrees aligned to what came before.
  Blake3Hasher h;
  // 1025 bytes end one byte into the second chunk, so the next piece starts in mid-chunk.
  h.Update(std::string_view(data).substr(0, 1025));
  h.Update(std::string_view(data).substr(1025, 3 * 1024));
  h.Update(std::string_view(data).substr(1025 + 3 * 1024));
  EXPECT_EQ(h.HexDigest(), want);
}

// Taking a digest must leave the hasher's state as it was, or the later "c" would not continue
// "ab".
TEST(Blake3, DigestCanBeTakenMidStream) {
  Blake3Hasher h;
  h.Update("ab");
  EXPECT_EQ(h.HexDigest(), Blake3("ab"));
  h.Update("c");
  EXPECT_EQ(h.HexDigest(), Blake3("abc"));
}

TEST(Blake3, ThreadsGiveTheSameDigest) {
  // The 777 extra bytes leave a partial last chunk, which itself ends in a partial block (12 * 64
  // + 9).
  const std::string data = Pattern((24 << 20) + 777);
  Blake3Hasher one;
  one.Update(data);
  for (int threads : {2, 3, 8, 32}) {
    SCOPED_TRACE(threads);
    Blake3Hasher many;
    many.SetThreads(threads);
    many.Update(data);
    EXPECT_EQ(many.HexDigest(), one.HexDigest());
  }
  // Agreement between thread counts would not reveal an error they share, so the single-threaded
  // digest is also checked from outside.
  if (HaveB3sum()) {
    EXPECT_EQ(one.HexDigest(), B3sum(data));
  }
}

// Each SIMD kernel against the portable compression, on random inputs with
// counters that cross the 32-bit boundary.
TEST(Blake3, SimdKernelsMatchPortable) {
  std::mt19937 rng(42);
  std::string data(16 * kChunkLen, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  const uint8_t* base = reinterpret_cast<const uint8_t*>(data.data());
  // When incrementing, inputs 0 to 5 stay below 2^32 and input 6 onwards needs the high counter
  // word.
  const uint64_t counter = 0xFFFFFFFAull;
  struct Kernel {
    std::string name;
    bool available;
    size_t width;
    void (*fn)(const uint8_t* const*, size_t, const uint32_t*, uint64_t, bool, uint8_t, uint8_t,
               uint8_t, uint8_t*);
  };
  const std::vector<Kernel> kernels = {
      {"avx2", HasAvx2(), 8, HashMany8Avx2},
      {"avx512", HasAvx512(), 16, HashMany16Avx512},
  };
  for (const Kernel& k : kernels) {
    SCOPED_TRACE(k.name);
    // Running a kernel the processor lacks would stop the test with an illegal instruction.
    if (!k.available) continue;
    for (bool increment : {true, false}) {
      // Sized for the widest kernel; a narrower one fills and reads only its first `width`
      // entries.
      const uint8_t* inputs[16];
      for (size_t i = 0; i < k.width; ++i) inputs[i] = base + i * kChunkLen;
      std::vector<uint8_t> got(k.width * kOutLen);
      k.fn(inputs, kChunkLen / kBlockLen, kIV, counter, increment, 0, kChunkStart, kChunkEnd,
           got.data());
      for (size_t i = 0; i < k.width; ++i) {
        uint32_t cv[8];
        std::copy(kIV, kIV + 8, cv);
        // Replays one chunk block by block with the flags and counter the kernel should have used,
        // chaining through cv from the same key.
        for (size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
          uint8_t flags =
              (b == 0 ? kChunkStart : 0) | (b + 1 == kChunkLen / kBlockLen ? kChunkEnd : 0);
          CompressInPlace(cv, inputs[i] + b * kBlockLen, kBlockLen, counter + (increment ? i : 0),
                          flags);
        }
        for (int w = 0; w < 8; ++w) {
          EXPECT_EQ(Load32(got.data() + i * kOutLen + 4 * w), cv[w]) << "input " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform::digest
