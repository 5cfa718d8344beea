/*
 * Checks a digest's form and compares it with the hash of an open file. VerifyDigest completes a
 * bare hex value with "sha256:", passes it through ValidateDigest, and only then streams the file
 * through the chosen algorithm. The later steps rely on that order: the final text comparison
 * works because validation admits nothing but lower-case hex of the right length.
 */
#include "pkg/http/fetch/digest.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "platform/core/os_error.h"
#include "platform/core/result.h"
#include "platform/digest/digest.h"

namespace pkg::http::fetch {

using platform::core::Error;

namespace {

const Error& ErrFormat() {
  static const Error e = Error::New("invalid checksum digest format");
  return e;
}
const Error& ErrLength() {
  static const Error e = Error::New("invalid checksum digest length");
  return e;
}
const Error& ErrUnsupported() {
  static const Error e = Error::New("unsupported digest algorithm");
  return e;
}

// Output size in bytes of an available algorithm.
std::optional<size_t> DigestSize(std::string_view alg, bool allow_sha1) {
  if (alg == "sha256" || alg == "blake3") return 32;
  if (alg == "sha384") return 48;
  if (alg == "sha512") return 64;
  // Without allow_sha1, sha1 falls through to nullopt and is treated like an unknown algorithm.
  if (alg == "sha1" && allow_sha1) return 20;
  return std::nullopt;
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsAlnumLower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// [a-z0-9]+([.+_-][a-z0-9]+)*:[a-zA-Z0-9=_-]+
bool HasDigestShape(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view alg = s.substr(0, colon), enc = s.substr(colon + 1);
  // True while the next character has to be a letter or digit: at the start and after a separator.
  // So "a+b" passes, "a..b" fails at the second dot, and "a+" fails after the loop.
  bool need_alnum = true;
  for (char c : alg) {
    if (IsAlnumLower(c)) {
      need_alnum = false;
    } else if (!need_alnum && (c == '.' || c == '+' || c == '_' || c == '-')) {
      need_alnum = true;
    } else {
      return false;
    }
  }
  if (need_alnum || enc.empty()) return false;
  for (char c : enc) {
    if (!(IsAlnumLower(c) || (c >= 'A' && c <= 'Z') || c == '=' || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

// Streams fd through the algorithm and returns the lower-case hex digest.
platform::core::Result<std::string> HashFd(int fd, std::string_view alg) {
  auto a = platform::digest::ParseAlgorithm(alg);
  if (!a.ok()) return ErrUnsupported();
  platform::digest::Hasher h(*a);
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), 1 << 20);
    if (n < 0) {
      // A read interrupted by a signal is repeated; it is neither an error nor the end of the
      // file.
      if (errno == EINTR) continue;
      return platform::core::OsError("read", "archive", errno);
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  return h.HexDigest();
}

}  // namespace

Error ValidateDigest(std::string_view d, bool allow_sha1) {
  size_t colon = d.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == d.size()) return ErrFormat();
  std::string_view alg = d.substr(0, colon), enc = d.substr(colon + 1);
  auto size = DigestSize(alg, allow_sha1);
  // A well-formed digest with an unknown algorithm, such as "md5:abc", is unsupported, while
  // "MD5:abc" is a format error because upper case is not allowed there.
  if (!size) return HasDigestShape(d) ? ErrUnsupported() : ErrFormat();
  // Each byte takes two hex digits, so sha256 needs 64. Length is tested before the alphabet, so
  // "sha256:XYZ" reports a length error.
  if (enc.size() != *size * 2) return ErrLength();
  if (!IsLowerHex(enc)) return ErrFormat();
  return Error();
}

Error VerifyDigest(int fd, std::string_view digest_in, bool allow_sha1) {
  if (digest_in.empty()) return Error::New("empty digest");
  std::string digest(digest_in);
  if (digest.find(':') == std::string::npos) digest = "sha256:" + digest;
  if (Error e = ValidateDigest(digest, allow_sha1)) {
    return Error::Wrapf(e, "failed to parse digest '{}'", digest);
  }
  // Validation has already established that the colon exists.
  const std::string alg = digest.substr(0, digest.find(':'));
  auto hex = HashFd(fd, alg);
  if (!hex.ok()) return hex.error();
  if (alg + ":" + *hex != digest) {
    return Error::Format(
        "computed digest doesn't match provided '{}' (check whether file size exceeds max download "
        "size)",
        digest);
  }
  return Error();
}

}  // namespace pkg::http::fetch
