/*
 * Converts revision strings, hashes and secret data into the values used for git access.
 * NewAuthOptions merges a URL with secret entries and returns the result only if Validate accepts
 * it. The revision helpers read both "main/<hash>" and "main@sha1:<hash>", and TransformRevision
 * rewrites the first form into the second.
 */
#include "platform/git/types.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/core/strings.h"

namespace platform::git {

std::vector<std::string> KexAlgos;
std::vector<std::string> HostKeyAlgos;

// Judges by length alone: 40 hex digits are the 20 bytes of a SHA-1. The characters themselves are
// not checked.
std::string Hash::Algorithm() const { return hex.size() == 40 ? "sha1" : "<unknown>"; }

std::string Hash::Digest() const {
  if (hex.empty()) return "";
  return Algorithm() + ":" + hex;
}

std::string Commit::String() const {
  // Split into at most three parts: "refs/heads/feature/x" keeps "feature/x".
  size_t first = reference.find('/');
  // A reference with fewer than two slashes, such as "main", is left out of the result, which is
  // then the digest alone.
  size_t second = first == std::string::npos ? first : reference.find('/', first + 1);
  if (second != std::string::npos) return reference.substr(second + 1) + "@" + hash.Digest();
  return hash.Digest();
}

const Error& ErrNoGitRepository() {
  static const Error e = Error::New("no git repository");
  return e;
}

const Error& ErrNoStagedFiles() {
  static const Error e = Error::New("no staged files");
  return e;
}

Error NewRepositoryNotFound(std::string message, std::string url) {
  auto d = std::make_shared<RepositoryNotFound>();
  d->message = std::move(message);
  d->url = std::move(url);
  // Uses the fields of d, because both parameters have been moved from by now.
  std::string text = d->message + ": git repository: '" + d->url + "'";
  return Error::WithDetail(std::move(text), core::ErrorKind::kNotFound, d);
}

bool IsRepositoryNotFound(const Error& e) { return e.Find<RepositoryNotFound>() != nullptr; }

// An empty Error means valid. Checks stop at the first failure, so a caller with several missing
// fields learns of one at a time.
Error AuthOptions::Validate() const {
  if (transport.empty()) return Error::New("no transport type set");
  if (transport == kTransportSSH) {
    if (host.empty())
      return Error::Format("invalid '{}' auth option: 'host' is required", transport);
    if (identity.empty()) {
      return Error::Format("invalid '{}' auth option: 'identity' is required", transport);
    }
    if (known_hosts.empty()) {
      return Error::Format("invalid '{}' auth option: 'known_hosts' is required", transport);
    }
    return {};
  }
  if (transport == kTransportHTTP || transport == kTransportHTTPS) {
    if (!password.empty() && username.empty()) {
      return Error::Format("invalid '{}' auth option: 'password' requires 'username' to be set",
                           transport);
    }
    return {};
  }
  return Error::Format("unknown transport '{}'", transport);
}

namespace {

std::string Value(const SecretData& data, const std::string& key) {
  auto it = data.find(key);
  return it == data.end() ? std::string() : it->second;
}

}  // namespace

// Without secret data an SSH URL always fails, since identity stays empty and Validate requires
// it. HTTP and HTTPS URLs may come with no credentials at all.
Result<AuthOptions> NewAuthOptions(const http::URL& url, const SecretData& data) {
  AuthOptions o;
  o.transport = url.scheme;
  o.host = url.host;
  if (!data.empty()) {
    std::string ca = Value(data, "ca.crt");
    if (ca.empty()) ca = Value(data, "caFile");
    if (o.transport == kTransportSSH) {
      o.identity = Value(data, "identity");
      o.known_hosts = Value(data, "known_hosts");
      o.username = url.username;
      o.password = Value(data, "password");
      if (o.username.empty()) o.username = "git";
    } else {
      o.client_cert = Value(data, "tls.crt");
      o.client_key = Value(data, "tls.key");
      o.ca_file = ca;
      // The presence of the key decides, not its value: even an empty bearerToken keeps the
      // secret's username and password from being read.
      if (data.contains("bearerToken")) {
        o.bearer_token = Value(data, "bearerToken");
      } else {
        o.username = Value(data, "username");
        o.password = Value(data, "password");
      }
    }
  }
  // The URL fills each gap separately, so a username from the secret can be paired with a password
  // from the URL. For SSH the password comes only from the secret.
  if (o.transport != kTransportSSH) {
    if (o.username.empty()) o.username = url.username;
    if (o.password.empty()) o.password = url.password;
  }
  if (Error e = o.Validate()) return e;
  return o;
}

namespace {

// Joins `rel` under `root` lexically; ".." never climbs above root.
std::string ConfinedJoin(const std::string& root, std::string_view rel) {
  // With root "/work" and rel "a/../../etc", "a" is pushed and popped, the second ".." finds
  // nothing to remove, and the result is "/work/etc".
  std::vector<std::string> kept;
  for (const std::string& part : core::Split(rel, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  // The root "/" is dropped here so that the loop yields "/etc" and not "//etc".
  std::string out = root == "/" ? "" : root;
  for (const std::string& part : kept) out += "/" + part;
  return out.empty() ? "/" : out;
}

}  // namespace

// Relative paths are confined to the working directory, absolute ones to "/": in /work, "../x"
// gives "/work/x". Symbolic links are not resolved.
Result<std::string> SecurePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return ConfinedJoin("/", path.substr(1));
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) {
    return Error::Format("getwd: {}", std::strerror(errno));
  }
  return ConfinedJoin(buf, path);
}

// Searching from the right keeps earlier separators in the name: "feature/x/<hash>" gives
// "feature/x". In the slash form HEAD counts as no name, and a string without either separator
// gives an empty one.
std::string ExtractNamedPointerFromRevision(std::string_view revision) {
  if (size_t at = revision.rfind('@'); at != std::string_view::npos) {
    return std::string(revision.substr(0, at));
  }
  if (size_t slash = revision.rfind('/'); slash != std::string_view::npos) {
    std::string_view pointer = revision.substr(0, slash);
    if (pointer == "HEAD") return "";
    return std::string(pointer);
  }
  return "";
}

// The colon is tried first, so "feature/x@sha1:<hash>" gives the bare hash and is not cut at its
// slash.
Hash ExtractHashFromRevision(std::string_view revision) {
  if (revision.empty()) return {};
  if (size_t colon = revision.rfind(':'); colon != std::string_view::npos) {
    return {std::string(revision.substr(colon + 1))};
  }
  if (size_t slash = revision.rfind('/'); slash != std::string_view::npos) {
    return {std::string(revision.substr(slash + 1))};
  }
  return {std::string(revision)};
}

std::pair<std::string, Hash> SplitRevision(std::string_view revision) {
  return {ExtractNamedPointerFromRevision(revision), ExtractHashFromRevision(revision)};
}

std::string TransformRevision(std::string_view revision) {
  // A colon marks the newer form, which is returned unchanged, so applying this function to such a
  // result has no further effect.
  if (revision.empty() || revision.find(':') != std::string_view::npos) {
    return std::string(revision);
  }
  auto [pointer, hash] = SplitRevision(revision);
  if (pointer.empty()) return hash.Digest();
  return pointer + "@" + hash.Digest();
}

}  // namespace platform::git
