// A stand-in for the AWS services the identity provider and the SOPS key
// service call (STS, ECR, ECR Public, EKS, KMS), speaking their wire protocols over TLS on
// loopback. Signed calls are verified against the secret keys the stand-in handed out.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/server/server.h"
#include "platform/http/testing/test_ca.h"

namespace test::cloud {

class AWSStandIn {
 public:
  struct Call {
    std::string action;   // "AssumeRoleWithWebIdentity", "GetAuthorizationToken", ...
    std::string service;  // signing service, empty for unsigned calls
    std::string region;   // signing region
    std::string detail;   // role ARN, session name, cluster name...
  };

  // Starts on 127.0.0.1 with a certificate from `ca`.
  static std::unique_ptr<AWSStandIn> Start(const platform::http::testing::TestCA& ca);
  ~AWSStandIn();

  std::string url() const;
  std::vector<Call> calls() const;

  // Web identity tokens accepted by STS, and the role each may assume.
  void AllowWebIdentity(const std::string& token, const std::string& role_arn);
  // Long-term keys the signed services accept.
  void AddKeys(const std::string& access_key_id, const std::string& secret);
  // A KMS ciphertext (base64) of `plain` under the key, as Encrypt would
  // return it; Decrypt opens it for signed calls naming that key.
  std::string KMSEncrypt(const std::string& key_arn, const std::string& plain);
  // The cluster DescribeCluster reports.
  void SetCluster(const std::string& name, const std::string& endpoint, const std::string& ca_pem);
  // Answer bodies to send instead of the normal ones, by action.
  void OverrideAnswer(const std::string& action, int status, const std::string& body);
  void ClearOverrides();

 private:
  AWSStandIn() = default;
  void Handle(platform::http::server::Request& req, platform::http::server::ResponseWriter& w);
  bool Verify(const platform::http::server::Request& req, Call& call, std::string& why);

  mutable std::mutex mu_;
  std::unique_ptr<platform::http::server::Server> server_;
  std::map<std::string, std::string> web_identities_;  // token -> role
  std::map<std::string, std::string> secrets_;         // key id -> secret
  std::map<std::string, std::pair<std::string, std::string>> clusters_;
  std::map<std::string, std::pair<int, std::string>> overrides_;
  std::map<std::string, std::pair<std::string, std::string>> kms_;  // blob -> key, plain
  std::vector<Call> calls_;
  int issued_ = 0;
};

}  // namespace test::cloud
