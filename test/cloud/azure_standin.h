// A stand-in for the Azure services the identity provider calls: the Entra
// token endpoint, managed identity (IMDS), the ACR token exchange and the AKS
// resource manager, over TLS on loopback.
#pragma once

#include <map>
#include <memory>
#include <mutex>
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
  // An AKS cluster with its user kubeconfigs (YAML texts).
  void SetCluster(const std::string& name, bool entra, std::vector<std::string> kubeconfigs);
  // "token <tenant> <client> <scope>", "mi <resource>", "acr <service>", "arm <method> <path>".
  std::vector<std::string> calls() const;

 private:
  AzureStandIn() = default;
  void Handle(platform::http::server::Request& req, platform::http::server::ResponseWriter& w);

  mutable std::mutex mu_;
  std::unique_ptr<platform::http::server::Server> server_;
  std::map<std::string, std::string> clients_;       // "tenant/client" -> assertion or secret
  std::map<std::string, std::string> cert_clients_;  // "tenant/client" -> certificate PEM
  std::map<std::string, std::pair<bool, std::vector<std::string>>> clusters_;
  std::map<std::string, bool> issued_;
  std::vector<std::string> calls_;
  int counter_ = 0;
};

}  // namespace test::cloud
