/*
 * Checks the digest helpers and the checksum functions against fixed expected values and against
 * each other. Published SHA results anchor the one-shot path, and the incremental hasher is then
 * compared with that path for all five algorithms. The text form is covered from both sides:
 * parsing, with its three error messages, and building a digest from a hasher. Each test makes its
 * own hashers, so none depends on another having run.
 */
#include "platform/digest/digest.h"

#include <gtest/gtest.h>

#include "platform/digest/checksum.h"

namespace platform::digest {
namespace {

TEST(Digest, KnownSha) {
  struct Case {
    Algorithm algorithm;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Algorithm::kSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Algorithm::kSHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Algorithm::kSHA256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Algorithm::kSHA384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
       "34c825a7"},
      {Algorithm::kSHA512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
       "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(AlgorithmName(c.algorithm));
    EXPECT_EQ(HexDigestOf(c.algorithm, c.input), c.want);
    // Hex spends two characters on each byte, so the 64-character SHA-256 strings require a digest
    // size of 32.
    EXPECT_EQ(c.want.size(), 2 * DigestSize(c.algorithm));
  }
  // Index 2 is the SHA-256 row for "abc"; inserting or reordering rows above it means changing
  // this index.
  EXPECT_EQ(Sha256("abc"), cases[2].want);
}

TEST(Digest, IncrementalAndMidStream) {
  for (Algorithm a : {Algorithm::kSHA1, Algorithm::kSHA256, Algorithm::kSHA384, Algorithm::kSHA512,
                      Algorithm::kBLAKE3}) {
    SCOPED_TRACE(AlgorithmName(a));
    Hasher h(a);
    h.Update("hello ");
    // Reading the digest must leave the running state open; if it closed the hash, the "hello
    // world" comparison below would fail.
    EXPECT_EQ(h.HexDigest(), HexDigestOf(a, "hello "));
    h.Update("world");
    EXPECT_EQ(h.HexDigest(), HexDigestOf(a, "hello world"));
    EXPECT_EQ(h.Digest().size(), DigestSize(a));
    // The move has to carry the bytes hashed so far, not just the algorithm.
    Hasher moved = std::move(h);
    EXPECT_EQ(moved.HexDigest(), HexDigestOf(a, "hello world"));
  }
}

TEST(Digest, AlgorithmNames) {
  for (Algorithm a : {Algorithm::kSHA1, Algorithm::kSHA256, Algorithm::kSHA384, Algorithm::kSHA512,
                      Algorithm::kBLAKE3}) {
    auto parsed = ParseAlgorithm(AlgorithmName(a));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, a);
  }
  EXPECT_FALSE(ParseAlgorithm("SHA256").ok());
  EXPECT_FALSE(ParseAlgorithm("md5").ok());
}

TEST(Digest, ParseDigest) {
  const std::string sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: valid
  };
  // The rows also fix which error wins. After a known algorithm, the 16-character
  // "../../etc/passwd" reports a length error although it is not hex, while 64 letters 'g' have
  // the right length and report a format error.
  const std::vector<Case> cases = {
      {"sha256", "sha256:" + sha, ""},
      {"blake3", "blake3:" + Blake3(""), ""},
      {"sha1", "sha1:" + Sha1(""), ""},
      {"sha512", "sha512:" + Sha512(""), ""},
      {"no_colon", sha, "invalid checksum digest format"},
      {"empty_algorithm", ":" + sha, "invalid checksum digest format"},
      {"empty_encoded", "sha256:", "invalid checksum digest format"},
      {"upper_hex", "sha256:" + std::string(64, 'A'), "invalid checksum digest format"},
      {"non_hex", "sha256:" + std::string(64, 'g'), "invalid checksum digest format"},
      {"short", "sha256:abc", "invalid checksum digest length"},
      {"long", "sha256:" + sha + "00", "invalid checksum digest length"},
      {"wrong_length_for_algo", "sha512:" + sha, "invalid checksum digest length"},
      {"unknown_algorithm", "md5:" + std::string(32, 'a'), "unsupported digest algorithm"},
      {"malformed_algorithm", "SHA256:" + sha, "invalid checksum digest format"},
      {"path_in_encoded", "sha256:../../etc/passwd", "invalid checksum digest length"},
      {"path_in_unknown", "x:../../../../etc/passwd/aaaaaaaaaaaaaaaaaaaa",
       "invalid checksum digest format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ParseDigest(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().text();
      EXPECT_EQ(d->String(), c.input);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().text(), c.error);
    }
  }
}

TEST(Digest, MatchesAndDigestOf) {
  Hasher h(Algorithm::kSHA256);
  h.Update("payload");
  Digest d = DigestOf(h);
  EXPECT_EQ(d.String(), "sha256:" + Sha256("payload"));
  EXPECT_TRUE(d.Matches("payload"));
  EXPECT_FALSE(d.Matches("payloaD"));
}

TEST(Checksum, Adler32AndFnv1a) {
  EXPECT_EQ(Adler32(""), 1u);
  EXPECT_EQ(Adler32("Wikipedia"), 0x11E60398u);
  // The second argument continues an earlier checksum, so "Wiki" followed by "pedia" must equal
  // the one-call result above.
  EXPECT_EQ(Adler32("pedia", Adler32("Wiki")), 0x11E60398u);
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  // Compiles only while Fnv1a32 stays usable in constant expressions.
  static_assert(Fnv1a32("a") == 0xe40c292cu);
}

}  // namespace
}  // namespace platform::digest
