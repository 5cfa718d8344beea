/*
 * Parses an image reference by peeling parts off the right end: first the digest, then the tag,
 * then the split of host from path. It then fills in the Docker Hub defaults, so "nginx" and
 * "docker.io/nginx" end up with the same canonical name. The first part that fails its check
 * decides the error text.
 */
#include "platform/oci/reference.h"

#include <re2/re2.h>

namespace platform::oci {

using core::Error;
using core::Result;

namespace {

// The static is compiled on the first call and then shared; C++ makes that initialization
// thread-safe. The other patterns work the same way.
const RE2& PathPattern() {
  // Lower-case components separated by "/", each made of alphanumerics joined
  // by ".", "_", "__" or runs of "-".
  static const RE2 re(
      R"([a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*)");
  return re;
}
// Accepts dotted labels that neither start nor end with "-", or a bracketed IPv6 address, each
// with an optional numeric port.
const RE2& HostPattern() {
  static const RE2 re(
      R"((?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)*|\[[0-9a-fA-F:.]+\])(?::[0-9]+)?)");
  return re;
}
// One leading word character plus up to 127 more: 128 at most, and no "." or "-" in front.
const RE2& TagPattern() {
  static const RE2 re(R"([\w][\w.-]{0,127})");
  return re;
}
// Sets a floor of 32 hex digits for any algorithm; ParseReference holds sha256 to its exact
// length.
const RE2& DigestPattern() {
  static const RE2 re(R"([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,})");
  return re;
}

constexpr size_t kMaxNameLength = 255;

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

std::string Reference::Identifier() const {
  if (!digest.empty()) return digest;
  if (!tag.empty()) return tag;
  return "latest";
}

Result<Reference> ParseReference(std::string_view text, ParseOptions options) {
  auto fail = [&](std::string_view why) {
    return Error::Format("could not parse reference: {}: {}", text, why);
  };
  if (text.empty()) return fail("empty reference");
  Reference ref;
  ref.repository.insecure = options.insecure;
  std::string_view rest = text;

  // The digest must go first, because its own ":" would otherwise be taken for the tag separator
  // below.
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    std::string_view digest = rest.substr(at + 1);
    // 7 is the length of "sha256:" and 64 the hex digits of a SHA-256 sum.
    if (!RE2::FullMatch(re2::StringPiece(digest.data(), digest.size()), DigestPattern()) ||
        (digest.starts_with("sha256:") && digest.size() != 7 + 64)) {
      return fail("invalid digest");
    }
    ref.digest = std::string(digest);
    rest = rest.substr(0, at);
  }
  // A tag follows the last ":" that comes after the last "/"; an earlier
  // colon belongs to the registry port.
  size_t slash = rest.rfind('/');
  // In "localhost:5000/app" the colon is at 9 and the slash at 14, so there is no tag.
  size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    std::string_view tag = rest.substr(colon + 1);
    if (!RE2::FullMatch(re2::StringPiece(tag.data(), tag.size()), TagPattern())) {
      return fail("invalid tag");
    }
    ref.tag = std::string(tag);
    rest = rest.substr(0, colon);
  }

  std::string_view host;
  std::string_view path = rest;
  if (size_t first = rest.find('/'); first != std::string_view::npos) {
    std::string_view head = rest.substr(0, first);
    // Without a "." or ":" the first component is part of a Docker Hub path, so "localhost/app"
    // names no host.
    if (head.find_first_of(".:") != std::string_view::npos) {
      host = head;
      path = rest.substr(first + 1);
    }
  }
  if (!host.empty() && !RE2::FullMatch(re2::StringPiece(host.data(), host.size()), HostPattern())) {
    return fail("invalid registry host");
  }
  if (path.empty()) return fail("invalid repository name");
  // PathPattern would refuse capitals too; testing first gives them their own message.
  if (HasUpper(path)) return fail("repository name must be lowercase");
  if (!RE2::FullMatch(re2::StringPiece(path.data(), path.size()), PathPattern())) {
    return fail("invalid repository name");
  }

  std::string registry(host);
  if (registry.empty() || registry == kDockerHubAlias) registry = std::string(kDefaultRegistry);
  std::string repo_path(path);
  // Runs after the alias is replaced, so "docker.io/nginx" also gains "library/".
  if (registry == kDefaultRegistry && repo_path.find('/') == std::string::npos) {
    repo_path = std::string(kOfficialNamespace) + "/" + repo_path;
  }
  // Measured with the added namespace but without the registry.
  if (repo_path.size() > kMaxNameLength) return fail("repository name too long");
  ref.repository.registry = std::move(registry);
  ref.repository.path = std::move(repo_path);
  return ref;
}

}  // namespace platform::oci
