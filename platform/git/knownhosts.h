// known_hosts data from a Secret, read into an in-memory table: markers
// ("@cert-authority", "@revoked"), hashed host names, wildcard and negated
// patterns, non-default ports. For each key type only the first key listed
// for a host counts. The table answers host-key checks and writes, for one
// host, the short file that OpenSSH enforces the same rule with.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::git::knownhosts {

using core::Error;
using core::Result;

// A host and port as a connection names them.
struct Address {
  std::string host;
  std::string port;
  // "host:port", the host in square brackets when it holds ":".
  std::string String() const;
};

// "host:port" or "[host]:port" split into its parts.
Result<Address> SplitHostPort(std::string_view text);

// An SSH public key in its wire encoding.
struct PublicKey {
  std::string type;  // the algorithm name the encoding starts with
  std::string wire;

  // "<type> <base64>", as known_hosts lines hold it.
  std::string AuthorizedForm() const;
};

Result<PublicKey> ParsePublicKey(std::string_view wire);

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(const Address& a) const = 0;
};

class HostKeyDB {
 public:
  // Reads known_hosts data; any malformed line fails the whole read.
  static Result<HostKeyDB> Read(std::string_view data);

  // The keys accepted for the address: the first matching key of each type,
  // authority keys included, in file order.
  std::vector<PublicKey> KeysFor(const Address& a) const;
  // Accepts key for the connection or says why not. hostname is what the
  // client dialled ("host:port"); when empty, remote is used.
  Error Check(std::string_view hostname, std::string_view remote, const PublicKey& key) const;
  bool IsHostAuthority(const PublicKey& key, std::string_view address) const;
  bool IsRevoked(const PublicKey& key) const;
  // The distinct key types of the table, revoked keys excluded.
  std::vector<std::string> Algorithms() const;
  // The distinct key types of the "@cert-authority" lines.
  std::vector<std::string> AuthorityTypes() const;
  // The authority keys whose lines match the address.
  std::vector<PublicKey> AuthoritiesFor(const Address& a) const;
  const std::map<std::string, PublicKey>& revoked() const { return revoked_; }

 private:
  struct Entry {
    std::shared_ptr<const Matcher> matcher;
    bool cert = false;
    PublicKey key;
  };
  Error ParseLine(std::string_view line);

  std::vector<Entry> host_keys_;
  std::map<std::string, PublicKey> revoked_;  // by wire encoding
};

}  // namespace platform::git::knownhosts
