// A stand-in for the Google services the identity provider calls: the
// security token service, IAM credentials, the GKE API and the OAuth token
// endpoint over TLS, plus a plain-HTTP metadata server.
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
  void SetMetadata(const std::string& path, const std::string& value);
  void SetCluster(const std::string& name, const std::string& endpoint, const std::string& ca_pem);

  int metadata_requests() const;
  // "sts <audience> <scope>", "impersonate <email> <bearer>", "cluster <name>", "oauth <grant>".
  std::vector<std::string> calls() const;

 private:
  GCPStandIn() = default;
  void Handle(platform::http::server::Request& req, platform::http::server::ResponseWriter& w);
  void HandleMetadata(platform::http::server::Request& req,
                      platform::http::server::ResponseWriter& w);

  mutable std::mutex mu_;
  std::unique_ptr<platform::http::server::Server> server_;
  std::unique_ptr<platform::http::server::Server> metadata_;
  std::map<std::string, std::string> subjects_;
  std::map<std::string, std::string> metadata_values_;
  std::map<std::string, std::pair<std::string, std::string>> clusters_;
  std::map<std::string, bool> issued_;  // access tokens handed out
  std::vector<std::string> calls_;
  int metadata_requests_ = 0;
  int counter_ = 0;
};

}  // namespace test::cloud
