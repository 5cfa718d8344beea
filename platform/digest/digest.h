// Content digests: SHA-1/256/384/512 (OpenSSL) and BLAKE3 (our own), as
// incremental hashers and one-shot hex helpers, plus the "<algo>:<hex>" text
// form that artifact digests use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::digest {

enum class Algorithm { kSHA1, kSHA256, kSHA384, kSHA512, kBLAKE3 };

// "sha1", "sha256", "sha384", "sha512", "blake3".
std::string_view AlgorithmName(Algorithm a);
// The inverse of AlgorithmName; exact and lower-case.
core::Result<Algorithm> ParseAlgorithm(std::string_view name);
// Digest size in bytes (the hex form is twice as long).
size_t DigestSize(Algorithm a);

class Hasher {
 public:
  explicit Hasher(Algorithm a);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  Algorithm algorithm() const { return algorithm_; }
  // BLAKE3 only: hash large updates with up to `threads` threads.
  void SetThreads(int threads);

  void Update(std::string_view data);
  // The digest of everything so far, as raw bytes or lower-case hex. Input
  // may continue afterwards.
  std::string Digest() const;
  std::string HexDigest() const;

 private:
  struct Impl;
  Algorithm algorithm_;
  std::unique_ptr<Impl> impl_;
};

std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string Sha384(std::string_view data);
std::string Sha512(std::string_view data);
std::string Blake3(std::string_view data);
// The hex digest of `data` with `a`.
std::string HexDigestOf(Algorithm a, std::string_view data);

// Lower-case hex of raw bytes.
std::string ToHex(std::string_view bytes);

// A digest in its "<algo>:<hex>" form, e.g. "sha256:e3b0c442...".
struct Digest {
  Algorithm algorithm = Algorithm::kSHA256;
  std::string hex;  // lower-case, 2 * DigestSize(algorithm) characters

  std::string String() const;
  // True when `data` hashes to this digest.
  bool Matches(std::string_view data) const;
  bool operator==(const Digest&) const = default;
};

// Parses and validates "<algo>:<hex>": "invalid checksum digest format"
// without an algorithm and encoded part or with characters outside [a-f0-9],
// "unsupported digest algorithm" for a well-formed but unknown algorithm,
// "invalid checksum digest length" for the wrong hex length.
core::Result<Digest> ParseDigest(std::string_view text);

// Digest of everything given to a hasher, in the "<algo>:<hex>" form.
Digest DigestOf(const Hasher& hasher);

}  // namespace platform::digest
