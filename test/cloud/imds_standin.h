// A stand-in for the EC2 instance metadata service (IMDSv2) on plain HTTP:
// a session token, then one role and its credentials for requests that
// carry the token.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/server/server.h"

namespace test::cloud {

class IMDSStandIn {
 public:
  // The role's credentials: these keys with session token "t", expiring in 2099.
  static std::unique_ptr<IMDSStandIn> Start(std::string access_key_id, std::string secret);
  ~IMDSStandIn();

  // For AWS_EC2_METADATA_SERVICE_ENDPOINT.
  std::string url() const;
  // "METHOD path" of every request.
  std::vector<std::string> requests() const;

 private:
  IMDSStandIn() = default;
  void Handle(platform::http::server::Request& req, platform::http::server::ResponseWriter& w);

  mutable std::mutex mu_;
  std::unique_ptr<platform::http::server::Server> server_;
  std::string access_key_id_, secret_;
  std::vector<std::string> requests_;
};

}  // namespace test::cloud
