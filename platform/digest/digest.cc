/*
 * Offers one hashing interface over several algorithms and parses and prints digests in the
 * "algorithm:hex" form. A Hasher holds either an OpenSSL context or a Blake3Hasher, chosen once at
 * construction, and its calls go to whichever is present. The one-shot helpers and Digest::Matches
 * all run through HexDigestOf, which builds a Hasher, feeds it and reads the hex. Taking a digest
 * does not end the stream, so updates and digests may be mixed. ParseDigest accepts only lowercase
 * hex of the right length, the same form ToHex produces, so digests can be compared as plain
 * strings.
 */
#include "platform/digest/digest.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <variant>

#include "platform/digest/blake3.h"

namespace platform::digest {

using core::Error;
using core::Result;

namespace {

// Returns null for kBLAKE3, which OpenSSL does not handle here; the Hasher constructor takes its
// other branch before asking.
const EVP_MD* EvpFor(Algorithm a) {
  switch (a) {
    case Algorithm::kSHA1:
      return EVP_sha1();
    case Algorithm::kSHA256:
      return EVP_sha256();
    case Algorithm::kSHA384:
      return EVP_sha384();
    case Algorithm::kSHA512:
      return EVP_sha512();
    case Algorithm::kBLAKE3:
      break;
  }
  return nullptr;
}

struct EvpCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpCtx = std::unique_ptr<EVP_MD_CTX, EvpCtxDeleter>;

EvpCtx NewCtx(const EVP_MD* md) {
  EvpCtx ctx(EVP_MD_CTX_new());
  // Allocation or initialisation failures of a built-in digest leave no
  // sensible way on; treat them like running out of memory.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) std::abort();
  return ctx;
}

// True for an empty string, so the caller has to check the length itself.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An algorithm name as the digest grammar allows: [a-z0-9]+ joined by
// "+", ".", "_" or "-".
bool WellFormedAlgorithm(std::string_view s) {
  if (s.empty()) return false;
  // Set at the start and after each separator, so "+a", "a++b" and "a+" are all refused.
  bool need_component = true;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      need_component = false;
    } else if (c == '+' || c == '.' || c == '_' || c == '-') {
      if (need_component) return false;
      need_component = true;
    } else {
      return false;
    }
  }
  return !need_component;
}

// Looser than the hex check, because it is applied only to digests whose algorithm is not
// supported and whose encoding is therefore unknown.
bool WellFormedEncoded(std::string_view s) {
  if (s.size() < 32) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '=' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// These names are both what ParseAlgorithm accepts and the prefix Digest::String prints, so
// changing one changes the text format.
std::string_view AlgorithmName(Algorithm a) {
  switch (a) {
    case Algorithm::kSHA1:
      return "sha1";
    case Algorithm::kSHA256:
      return "sha256";
    case Algorithm::kSHA384:
      return "sha384";
    case Algorithm::kSHA512:
      return "sha512";
    case Algorithm::kBLAKE3:
      return "blake3";
  }
  return "";
}

Result<Algorithm> ParseAlgorithm(std::string_view name) {
  for (Algorithm a : {Algorithm::kSHA1, Algorithm::kSHA256, Algorithm::kSHA384, Algorithm::kSHA512,
                      Algorithm::kBLAKE3}) {
    if (AlgorithmName(a) == name) return a;
  }
  return Error::New("unsupported digest algorithm", core::ErrorKind::kInvalid);
}

// Counts raw bytes; the hex form is twice as long.
size_t DigestSize(Algorithm a) {
  switch (a) {
    case Algorithm::kSHA1:
      return 20;
    case Algorithm::kSHA256:
    case Algorithm::kBLAKE3:
      return 32;
    case Algorithm::kSHA384:
      return 48;
    case Algorithm::kSHA512:
      return 64;
  }
  return 0;
}

// Starts out holding an empty EvpCtx, which the Hasher constructor replaces at once with a usable
// state.
struct Hasher::Impl {
  std::variant<EvpCtx, Blake3Hasher> state;
};

Hasher::Hasher(Algorithm a) : algorithm_(a), impl_(std::make_unique<Impl>()) {
  if (a == Algorithm::kBLAKE3) {
    impl_->state.emplace<Blake3Hasher>();
  } else {
    impl_->state.emplace<EvpCtx>(NewCtx(EvpFor(a)));
  }
}

// Defaulted here, where Impl is a complete type, as destroying it requires. A moved-from Hasher
// has given up its state and must be assigned to before further use.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

// Has no effect for the OpenSSL algorithms.
void Hasher::SetThreads(int threads) {
  if (auto* b = std::get_if<Blake3Hasher>(&impl_->state)) b->SetThreads(threads);
}

void Hasher::Update(std::string_view data) {
  if (auto* b = std::get_if<Blake3Hasher>(&impl_->state)) {
    b->Update(data);
    return;
  }
  EVP_DigestUpdate(std::get<EvpCtx>(impl_->state).get(), data.data(), data.size());
}

std::string Hasher::Digest() const {
  if (const auto* b = std::get_if<Blake3Hasher>(&impl_->state)) {
    auto bytes = b->Finalize();
    return std::string(bytes.begin(), bytes.end());
  }
  // Finish a copy so this hasher can take more input.
  EvpCtx copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), std::get<EvpCtx>(impl_->state).get()) != 1) {
    std::abort();
  }
  // Large enough for the longest digest OpenSSL makes; len receives the real size. The string is
  // built with that length because raw digests may contain zero bytes.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy.get(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Hasher::HexDigest() const { return ToHex(Digest()); }

std::string ToHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // char may be signed, and a byte such as 0xAB would then shift to a negative index. As
    // unsigned it gives 'a' then 'b'.
    auto b = static_cast<uint8_t>(c);
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

std::string HexDigestOf(Algorithm a, std::string_view data) {
  Hasher h(a);
  h.Update(data);
  return h.HexDigest();
}

std::string Sha1(std::string_view data) { return HexDigestOf(Algorithm::kSHA1, data); }
std::string Sha256(std::string_view data) { return HexDigestOf(Algorithm::kSHA256, data); }
std::string Sha384(std::string_view data) { return HexDigestOf(Algorithm::kSHA384, data); }
std::string Sha512(std::string_view data) { return HexDigestOf(Algorithm::kSHA512, data); }
std::string Blake3(std::string_view data) { return HexDigestOf(Algorithm::kBLAKE3, data); }

std::string Digest::String() const { return std::string(AlgorithmName(algorithm)) + ":" + hex; }

// Hashes all of `data` again on each call. The comparison is exact, so a hex field filled in with
// uppercase letters never matches.
bool Digest::Matches(std::string_view data) const { return HexDigestOf(algorithm, data) == hex; }

Result<Digest> ParseDigest(std::string_view text) {
  const Error invalid_format =
      Error::New("invalid checksum digest format", core::ErrorKind::kInvalid);
  size_t colon = text.find(':');
  // Both sides of the first colon must be non-empty. A second colon stays in the encoded part,
  // where either check below refuses it.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return invalid_format;
  }
  std::string_view name = text.substr(0, colon);
  std::string_view encoded = text.substr(colon + 1);
  auto algorithm = ParseAlgorithm(name);
  if (!algorithm.ok()) {
    // Tells malformed text from a proper digest of an unknown algorithm: "md5:" with 32 hex digits
    // reports an unsupported algorithm, while "MD5:" with the same digits is an invalid format.
    if (!WellFormedAlgorithm(name) || !WellFormedEncoded(encoded)) return invalid_format;
    return algorithm.error();
  }
  // Checked before the characters, so a sha256 digest of 63 characters reports a length error
  // whatever it contains.
  if (encoded.size() != 2 * DigestSize(*algorithm)) {
    return Error::New("invalid checksum digest length", core::ErrorKind::kInvalid);
  }
  if (!IsLowerHex(encoded)) return invalid_format;
  return Digest{*algorithm, std::string(encoded)};
}

// Leaves the hasher able to take more input; the result covers what it has been fed so far.
Digest DigestOf(const Hasher& hasher) { return Digest{hasher.algorithm(), hasher.HexDigest()}; }

}  // namespace platform::digest
