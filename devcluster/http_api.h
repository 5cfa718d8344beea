// The HTTP face of the cluster: routing of Kubernetes REST paths, discovery,
// OpenAPI index, health endpoints, authentication, impersonation, RBAC,
// content negotiation (JSON, YAML, Table), watch streams, fault injection and
// the per-request log.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devcluster/auth.h"
#include "devcluster/cluster.h"
#include "platform/http/server/server.h"

namespace devcluster {

// Faults injected by tests: answers instead of the real work.
struct FaultRule {
  std::string resource;  // plural ("configmaps") or "*"
  std::string verb;      // "create", "update", "patch", "delete", "write" (all four) or "*"
  int code = 500;
  int remaining = 1;
  // "*" any write, "true" only dry-run writes, "false" only real writes.
  std::string dry_run = "*";
};

class Faults {
 public:
  void Add(FaultRule rule);
  void Clear();
  // The fault for this request, consuming one use; nullopt when none.
  std::optional<FaultRule> Take(const std::string& resource, const std::string& verb,
                                bool dry_run = false);
  void SetDelay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
  std::chrono::milliseconds delay() const { return std::chrono::milliseconds(delay_ms_.load()); }
  // Ends every open watch.
  void CloseWatches() { ++watch_epoch_; }
  uint64_t watch_epoch() const { return watch_epoch_; }
  Json ToJson();

 private:
  std::mutex mu_;
  std::vector<FaultRule> rules_;
  std::atomic<int64_t> delay_ms_{0};
  std::atomic<uint64_t> watch_epoch_{0};
};

// Parses "resource=configmaps,verb=write,code=409,count=2".
Result<FaultRule> ParseFaultRule(const std::string& text);

struct HttpApiOptions {
  AuthConfig auth;
  bool flowcontrol_headers = true;
  std::FILE* request_log = nullptr;  // one JSON line per request; null: none
  std::string server_address;        // for /api serverAddressByClientCIDRs
};

class HttpApi {
 public:
  HttpApi(Cluster& cluster, HttpApiOptions options);
  void Serve(platform::http::server::Request& req, platform::http::server::ResponseWriter& w);
  Faults& faults() { return faults_; }
  void set_server_address(std::string a) { options_.server_address = std::move(a); }

 private:
  struct Outcome;
  void Handle(platform::http::server::Request& req, platform::http::server::ResponseWriter& w,
              Outcome& out);
  void LogRequest(const platform::http::server::Request& req, const Outcome& out);

  Cluster& cluster_;
  HttpApiOptions options_;
  Authorizer authz_;
  Faults faults_;
  std::mutex log_mu_;
};

}  // namespace devcluster
