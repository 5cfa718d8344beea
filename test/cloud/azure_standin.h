// A stand-in for the Azure services the identity provider and the SOPS key
// service call: the Entra token endpoint, managed identity (IMDS), the ACR
// token exchange, the AKS resource manager and Key Vault's decrypt, over TLS
// on loopback.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/server/server.h"
#include "platform/http/testing/test_ca.h"

namespace test::cloud {

class AzureStandIn {
 public:
  static std::unique_ptr<AzureStandIn> Start(const platform::http::testing::TestCA& ca);
  ~AzureStandIn();

  std::string url() const;

  // Entra accepts `assertion` (or `secret`) from this tenant and client.
  void AllowClient(const std::string& tenant, const std::string& client,
                   const std::string& assertion_or_secret);
  // Entra accepts assertions signed with this certificate's key (RS256, x5t).
  void AllowCertificateClient(const std::string& tenant, const std::string& client,
                              const std::string& cert_pem);
  // The Key Vault key `name`/`version` (an RSA key made on first use)
  // wraps `plain` with RSA-OAEP-256: the base64url text SOPS stores. Decrypt
  // opens it (and encrypt uses the key) for a bearer token Entra issued for
  // Key Vault.
  std::string KeyVaultEncrypt(const std::string& name, const std::string& version,
                              const std::string& plain);
  // An AKS cluster with its user kubeconfigs (YAML texts).
  void SetCluster(const std::string& name, bool entra, std::vector<std::string> kubeconfigs);
  // "token <tenant> <client> <scope>" (" x5c" added when the assertion sent
  // its chain), "mi <resource>", "acr <service>", "arm <method> <path>",
  // "keyvault <decrypt|encrypt> <name>/<version>".
  std::vector<std::string> calls() const;

 private:
  AzureStandIn() = default;
  void Handle(platform::http::server::Request& req, platform::http::server::ResponseWriter& w);

  std::optional<platform::http::testing::TestCA> ca_;  // issues the Key Vault keys
  mutable std::mutex mu_;
  std::unique_ptr<platform::http::server::Server> server_;
  std::map<std::string, std::string> clients_;       // "tenant/client" -> assertion or secret
  std::map<std::string, std::string> cert_clients_;  // "tenant/client" -> certificate PEM
  std::map<std::string, std::pair<bool, std::vector<std::string>>> clusters_;
  std::map<std::string, std::string> issued_;      // token -> scope
  std::map<std::string, std::string> vault_keys_;  // "name/version" -> RSA key PEM
  std::vector<std::string> calls_;
  int counter_ = 0;
};

}  // namespace test::cloud
