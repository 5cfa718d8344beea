// Image references ("host[:port]/path[:tag][@algo:hex]") and the canonical
// repository names that key everything we store about a repository.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::oci {

// Docker Hub: the host a reference without a host denotes, the short alias
// users write, and the namespace of single-name repositories.
inline constexpr std::string_view kDefaultRegistry = "index.docker.io";
inline constexpr std::string_view kDockerHubAlias = "docker.io";
inline constexpr std::string_view kOfficialNamespace = "library";

struct Repository {
  std::string registry;  // "index.docker.io", "127.0.0.1:5000", ...
  std::string path;      // "library/nginx", "team/app"
  // Reached over plain HTTP.
  bool insecure = false;

  // "registry/path": the canonical name.
  std::string Name() const { return registry + "/" + path; }
};

struct Reference {
  Repository repository;
  std::string tag;     // empty when none was written
  std::string digest;  // "sha256:..." when one was written

  // What the manifest endpoint is asked for: the digest, else the tag, else
  // "latest".
  std::string Identifier() const;
};

struct ParseOptions {
  bool insecure = false;
};

// Errors read "could not parse reference: <text>: <why>", with why one of
// "empty reference", "invalid registry host", "repository name must be
// lowercase", "invalid repository name", "repository name too long",
// "invalid tag", "invalid digest".
core::Result<Reference> ParseReference(std::string_view text, ParseOptions options = {});

}  // namespace platform::oci
