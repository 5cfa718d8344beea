// A token service for docker-registry's token authentication: one user with
// Basic credentials gets a JSON Web Token (RS256, the signing certificate in
// the "x5c" header) granting every action it asks for on the scope it names.
// docker-registry trusts it through `rootcertbundle` (the CA's certificate).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/core/result.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/test_ca.h"

namespace platform::oci::testing {

class TokenIssuer {
 public:
  static constexpr char kService[] = "test-registry";
  static constexpr char kIssuer[] = "test-issuer";

  // Serves on a free loopback port with a signing key issued by `ca`.
  static core::Result<std::unique_ptr<TokenIssuer>> Start(const http::testing::TestCA& ca,
                                                          std::string user, std::string password);

  // "http://127.0.0.1:port/token".
  std::string realm() const;
  // The "auth:" section of a docker-registry configuration trusting this
  // issuer, with the CA certificate written at `root_cert_path`.
  std::string RegistryAuthConfig(const std::string& root_cert_path) const;
  // Tokens handed out for a non-empty scope so far.
  int scoped_tokens() const { return scoped_tokens_; }

 private:
  TokenIssuer() = default;
  http::server::Response Issue(const http::server::Request& req);

  std::string user_;
  std::string password_;
  http::testing::KeyPair signer_;
  std::unique_ptr<http::server::Server> server_;
  std::atomic<int> scoped_tokens_ = 0;
  std::atomic<int> serial_ = 0;
};

}  // namespace platform::oci::testing
