// A throw-away certificate authority for tests: issues server and client
// certificates in memory (EC P-256), so TLS paths are tested against real
// handshakes without files or outside tools.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/core/result.h"

namespace platform::http::testing {

struct KeyPair {
  std::string cert_pem{};
  std::string key_pem{};
};

struct CertificateRequest {
  std::string common_name{};
  std::vector<std::string> organizations{};
  std::vector<std::string> dns_names{};  // subjectAltName DNS entries
  std::vector<std::string> ips{};        // subjectAltName IP entries
  bool rsa = false;                      // an RSA 2048 key instead of EC P-256
};

class TestCA {
 public:
  // A CA whose certificate, and every certificate it issues, is valid for
  // valid_for from an hour ago (to allow for clock skew).
  static platform::core::Result<TestCA> Create(
      const std::string& common_name = "test-ca",
      std::chrono::hours valid_for = std::chrono::hours(24));

  // A certificate signed by this CA, usable by servers and clients alike.
  platform::core::Result<KeyPair> Issue(const CertificateRequest& req) const;

  const std::string& cert_pem() const { return self_.cert_pem; }
  const std::string& key_pem() const { return self_.key_pem; }

 private:
  KeyPair self_;
  std::chrono::hours valid_for_{24};
};

}  // namespace platform::http::testing
