// Registry credentials from Docker configuration files, as kept in pull
// Secrets: each entry is keyed by a host (labels may be globs such as
// "*.example.com") and an optional path prefix.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/oci/reference.h"

namespace platform::oci {

struct Credentials {
  std::string username;
  std::string password;
  std::string identity_token;  // a refresh token for the token endpoint

  bool anonymous() const { return username.empty() && password.empty() && identity_token.empty(); }
};

// One pull Secret: its type and data ("kubernetes.io/dockerconfigjson" with
// ".dockerconfigjson", or "kubernetes.io/dockercfg" with ".dockercfg").
struct DockerConfigSecret {
  std::string type;
  std::map<std::string, std::string> data;
};

class Keychain {
 public:
  // Entries of all Secrets, kept in reverse lexical order of their keys, so
  // a longer path under the same host is tried before the host alone. A
  // malformed configuration fails with the decoding error; a key that is not
  // an address with "Entry \"key\" in dockercfg invalid (cause)".
  static core::Result<Keychain> FromSecrets(const std::vector<DockerConfigSecret>& secrets);

  // The first entry that matches the repository, or anonymous credentials.
  Credentials Resolve(const Repository& repository) const;

 private:
  struct Entry {
    std::string key;  // host[:port][/path]
    std::string hostname;
    std::string port;
    std::string path;  // without leading "/"
    Credentials credentials;
  };
  std::vector<Entry> entries_;
};

// Glob match of one text against a pattern: "*" any run, "?" one character,
// "[a-z]" and "[^a-z]" classes, "\" escapes. A malformed pattern matches
// nothing.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace platform::oci
