/*
 * Serves one role's fixed credentials over plain HTTP the way the EC2 instance metadata service
 * does with session tokens. A client first PUTs for a session token, then sends it as a header to
 * list the role name and fetch that role's credentials.
 */
#include "test/cloud/imds_standin.h"

#include <nlohmann/json.hpp>

namespace test::cloud {

namespace srv = platform::http::server;

std::unique_ptr<IMDSStandIn> IMDSStandIn::Start(std::string access_key_id, std::string secret) {
  std::unique_ptr<IMDSStandIn> s(new IMDSStandIn());
  // Set before the server starts and not changed by the methods here, so Handle reads them without
  // the lock.
  s->access_key_id_ = std::move(access_key_id);
  s->secret_ = std::move(secret);
  auto server = srv::Server::Start(
      {}, [p = s.get()](srv::Request& req, srv::ResponseWriter& w) { p->Handle(req, w); });
  if (!server.ok()) return nullptr;
  s->server_ = std::move(server).value();
  return s;
}

IMDSStandIn::~IMDSStandIn() {
  // The handler holds a raw pointer to this object, so the server is stopped before the members go
  // away.
  if (server_) server_->Stop();
}

std::string IMDSStandIn::url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

std::vector<std::string> IMDSStandIn::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void IMDSStandIn::Handle(srv::Request& req, srv::ResponseWriter& w) {
  {
    // Only the log needs the lock, so it is released before the reply is sent. Refused requests
    // are logged too.
    std::lock_guard lock(mu_);
    requests_.push_back(req.method + " " + req.path);
  }
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  // Must come before the header check, because a client asking for its session token has none to
  // send yet.
  if (req.method == "PUT" && req.path == "/latest/api/token") {
    (void)w.Send({200, {}, "imds-session"});
  } else if (req.Header("X-aws-ec2-metadata-token") != "imds-session") {
    (void)w.Send({401, {}, ""});
  } else if (req.path == base) {
    (void)w.Send({200, {}, "node-role\n"});
  } else if (req.path == base + "node-role") {
    // The expiration is fixed far in the future, so a client that goes by it has no cause to
    // refresh.
    nlohmann::json creds = {{"Code", "Success"},
                            {"AccessKeyId", access_key_id_},
                            {"SecretAccessKey", secret_},
                            {"Token", "t"},
                            {"Expiration", "2099-01-01T00:00:00Z"}};
    (void)w.Send({200, {}, creds.dump()});
  } else {
    (void)w.Send({404, {}, ""});
  }
}

}  // namespace test::cloud
