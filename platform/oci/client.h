// A registry client for the distribution protocol: the "/v2/" ping and its
// challenge, Basic and Bearer token authentication (one token per scope,
// reused until it expires), tag listing across "Link" pages and manifest
// digests by HEAD. Thread-safe; one client may serve many repositories.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/oci/keychain.h"
#include "platform/oci/reference.h"

namespace platform::oci {

// The manifest types asked for, so that the registry answers with the digest
// it publishes (an index for multi-platform images) rather than converting.
inline constexpr std::string_view kManifestAccept =
    "application/vnd.oci.image.index.v1+json, "
    "application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.docker.distribution.manifest.v2+json";

struct ClientOptions {
  // Credentials for every registry (from a cloud identity); when absent the
  // keychain is asked; without either, access is anonymous.
  std::optional<Credentials> credentials;
  std::shared_ptr<const Keychain> keychain;
  // Proxy, TLS material and time limits of the transport.
  http::ClientOptions transport;
  // Bounds on one listing, against registries that never stop paginating.
  int max_pages = 10000;
  int64_t max_page_bytes = 64 << 20;
};

class Client {
 public:
  explicit Client(ClientOptions options);

  // Every tag of the repository, pages appended in the order received. Next
  // links are followed only on the same scheme, host and port.
  core::Result<std::vector<std::string>> ListTags(const core::Context& ctx,
                                                  const Repository& repository);

  // The digest of the manifest a reference names ("sha256:...").
  core::Result<std::string> ManifestDigest(const core::Context& ctx, const Reference& reference);

  // How many tokens were fetched from token endpoints so far.
  int token_fetches() const;

 private:
  struct Endpoint {
    std::string base;  // "https://host:port"
    bool plain = false;
    bool remembered = false;  // the scheme came from an earlier probe
  };
  struct Token {
    std::string value;
    std::chrono::steady_clock::time_point expires;
  };

  core::Result<Endpoint> Resolve(const core::Context& ctx, const Repository& repository);
  // Runs `call` on the repository's endpoint, probing again and running it
  // once more when a remembered scheme turns out to be stale.
  template <typename T, typename Call>
  core::Result<T> OnEndpoint(const core::Context& ctx, const Repository& repository, Call call);
  core::Result<std::vector<std::string>> ListTagsAt(const core::Context& ctx,
                                                    const Repository& repository,
                                                    const Endpoint& endpoint);
  core::Result<std::string> ManifestDigestAt(const core::Context& ctx, const Reference& reference,
                                             const Endpoint& endpoint);
  core::Result<http::Response> Send(const core::Context& ctx, const Repository& repository,
                                    const Endpoint& endpoint, http::Request request);
  core::Result<std::string> Authorization(const core::Context& ctx, const Repository& repository,
                                          const Endpoint& endpoint, const http::Response& denied);
  core::Result<std::string> FetchToken(const core::Context& ctx, const Repository& repository,
                                       const Endpoint& endpoint, const std::string& realm,
                                       const std::string& service, const std::string& scope);
  Credentials CredentialsFor(const Repository& repository) const;

  ClientOptions options_;
  http::Client http_;
  // Asks local registries whether they speak TLS (see Resolve).
  http::Client probe_;
  mutable std::mutex mu_;
  std::map<std::string, Token> tokens_;       // by "registry scope"
  std::map<std::string, std::string> basic_;  // registries that asked for Basic
  int token_fetches_ = 0;
};

// True for hosts that may be reached over plain HTTP when they do not speak
// TLS: loopback, ".local" names, and private-network addresses.
bool IsLocalRegistry(std::string_view registry);
// True for loopback hosts only: plain HTTP there never leaves the machine.
bool IsLoopbackRegistry(std::string_view registry);

}  // namespace platform::oci
