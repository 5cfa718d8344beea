// Records and small operations shared by the git client and its callers:
// commits and tags, the commit hash and the revision text written into
// object status, authentication options, error values, and the clone,
// commit and push configurations.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/http/url.h"

namespace platform::git {

using core::Error;
using core::Result;

using TransportType = std::string;  // "ssh", "http" or "https"
inline constexpr std::string_view kTransportSSH = "ssh";
inline constexpr std::string_view kTransportHTTP = "http";
inline constexpr std::string_view kTransportHTTPS = "https";

// A commit or tag identifier as its lower-case hex text.
struct Hash {
  std::string hex;

  std::string Algorithm() const;  // "sha1" for 40 characters, else "<unknown>"
  std::string Digest() const;     // "sha1:<hex>", empty for an empty hash
  const std::string& String() const { return hex; }
  bool operator==(const Hash&) const = default;
};

struct Signature {
  std::string name;
  std::string email;
  std::chrono::system_clock::time_point when;
};

// An annotated tag; for a lightweight tag only `name` is set.
struct Tag {
  Hash hash;
  std::string name;
  Signature author;       // the tagger
  std::string signature;  // armoured OpenPGP signature, empty when unsigned
  std::string encoded;    // the tag object without its signature
  std::string message;
};

struct Commit {
  Hash hash;
  std::string reference;  // full reference name, may be empty
  Signature author;
  Signature committer;
  std::string signature;  // armoured OpenPGP signature, empty when unsigned
  std::string encoded;    // the commit object without its signature
  std::string message;
  std::optional<Tag> referencing_tag;

  // The revision text kept in status: "<short ref>@sha1:<hex>" for a
  // reference of three or more "/"-parts, else the digest alone.
  std::string String() const;
};

// Error values of the git layer, testable with Error::Is.
const Error& ErrNoGitRepository();  // "no git repository"
const Error& ErrNoStagedFiles();    // "no staged files"

// "<message>: git repository: '<url>'", found with Error::Find.
struct RepositoryNotFound : core::ErrorDetail {
  std::string message;
  std::string url;
};
Error NewRepositoryNotFound(std::string message, std::string url);
bool IsRepositoryNotFound(const Error& e);

struct AuthOptions {
  TransportType transport;
  std::string host;
  std::string username;
  std::string password;  // basic password, or the SSH key's passphrase
  std::string bearer_token;
  std::string identity;     // SSH private key (PEM)
  std::string known_hosts;  // known_hosts data
  std::string client_cert;  // PEM
  std::string client_key;   // PEM
  std::string ca_file;      // PEM

  Error Validate() const;
};

using SecretData = std::map<std::string, std::string>;

// Authentication options for a remote URL, from a Secret's data (may be
// empty) and the URL's own user information.
Result<AuthOptions> NewAuthOptions(const http::URL& url, const SecretData& data);

// Process-wide algorithm lists, filled once from the command line.
extern std::vector<std::string> KexAlgos;
extern std::vector<std::string> HostKeyAlgos;

struct CheckoutStrategy {
  std::string branch;
  std::string tag;
  std::string semver;
  std::string ref_name;
  std::string commit;
};

struct CloneConfig : CheckoutStrategy {
  bool recurse_submodules = false;
  std::string last_observed_commit;
  bool shallow_clone = false;
  std::vector<std::string> sparse_checkout_directories;
};

struct PushConfig {
  std::vector<std::string> refspecs;
  bool force = false;
  std::map<std::string, std::string> options;
};

// An absolute, cleaned path; a relative one is placed under the current
// directory and may not leave it.
Result<std::string> SecurePath(std::string_view path);

// Revision texts: "<pointer>@sha1:<hex>", or the older "<pointer>/<hex>".
std::string ExtractNamedPointerFromRevision(std::string_view revision);
Hash ExtractHashFromRevision(std::string_view revision);
std::pair<std::string, Hash> SplitRevision(std::string_view revision);
std::string TransformRevision(std::string_view revision);

}  // namespace platform::git
