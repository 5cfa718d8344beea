// A stand-in for the Google services the identity provider and the SOPS key
// service call: the security token service, IAM credentials, the GKE API,
// the OAuth token endpoint and Cloud KMS decrypt over TLS, plus a plain-HTTP
// metadata server.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/server/server.h"
#include "platform/http/testing/test_ca.h"

namespace test::cloud {

class GCPStandIn {
 public:
  static std::unique_ptr<GCPStandIn> Start(const platform::http::testing::TestCA& ca);
  ~GCPStandIn();

  std::string url() const;            // the TLS services
  std::string metadata_host() const;  // "127.0.0.1:port" for GCE_METADATA_HOST

  // The exchange accepts `subject_token` for `audience`.
  void AllowSubject(const std::string& subject_token, const std::string& audience);
  // The OAuth endpoint accepts JWT assertions of this service account signed
  // with `key_pem` (its private or public key).
  void AllowServiceAccount(const std::string& email, const std::string& key_pem);
  // A Cloud KMS ciphertext (base64) of `plain` under the crypto key, as
  // Encrypt would return it (the encrypt call does the same); decrypt opens
  // it for that key. Both want a token whose scopes cover Cloud KMS.
  std::string KMSEncrypt(const std::string& resource_id, const std::string& plain);
  void SetMetadata(const std::string& path, const std::string& value);
  void SetCluster(const std::string& name, const std::string& endpoint, const std::string& ca_pem);

  int metadata_requests() const;
  // "sts <audience> <scope>", "impersonate <email> <bearer>", "cluster <name>",
  // "oauth <grant>[ <scope>]", "kms <decrypt|encrypt> <resource id>".
  std::vector<std::string> calls() const;

 private:
  GCPStandIn() = default;
  void Handle(platform::http::server::Request& req, platform::http::server::ResponseWriter& w);
  std::string Seal(const std::string& resource_id, const std::string& plain);  // under mu_
  void HandleMetadata(platform::http::server::Request& req,
                      platform::http::server::ResponseWriter& w);

  mutable std::mutex mu_;
  std::unique_ptr<platform::http::server::Server> server_;
  std::unique_ptr<platform::http::server::Server> metadata_;
  std::map<std::string, std::string> subjects_;
  std::map<std::string, std::string> metadata_values_;
  std::map<std::string, std::pair<std::string, std::string>> clusters_;
  std::map<std::string, bool> issued_;                              // access tokens handed out
  std::map<std::string, std::string> token_scopes_;                 // OAuth tokens -> scope
  std::map<std::string, std::string> service_accounts_;             // email -> key PEM
  std::map<std::string, std::pair<std::string, std::string>> kms_;  // blob -> key, plain
  std::vector<std::string> calls_;
  int metadata_requests_ = 0;
  int counter_ = 0;
};

}  // namespace test::cloud
