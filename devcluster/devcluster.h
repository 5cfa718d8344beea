// One development cluster: the API state, its HTTP(S) server, the simulated
// controllers and the admin credentials, started and stopped as a unit.
// The devcluster program and tests and benchmarks embed it the same way.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devcluster/cluster.h"
#include "devcluster/controllers.h"
#include "devcluster/http_api.h"
#include "devcluster/pki.h"
#include "platform/http/server/server.h"

namespace devcluster {

struct DevClusterOptions {
  std::string address = "127.0.0.1:0";
  // Plain HTTP; requests without credentials act as the admin. Only on a
  // loopback address: anywhere else it would hand the admin to the network.
  bool insecure_http = false;
  bool controllers = true;  // simulated workload controllers
  bool flowcontrol_headers = true;
  std::string crd_dir;  // CustomResourceDefinitions to load at start
  std::FILE* request_log = nullptr;
  std::chrono::milliseconds job_duration{1000};
  std::vector<FaultRule> faults;
  size_t history_per_resource = 20000;
  std::function<platform::core::Time()> now = platform::core::Now;  // token lifetimes
};

class DevCluster {
 public:
  static Result<std::unique_ptr<DevCluster>> Start(DevClusterOptions options);
  ~DevCluster();

  int port() const { return server_->port(); }
  // "https://127.0.0.1:<port>" (or http://).
  std::string url() const;
  // A kubeconfig with the admin token and client certificate.
  std::string Kubeconfig() const;
  Error WriteKubeconfig(const std::string& path) const;
  const CertificateSet& certificates() const { return certs_; }
  const std::string& admin_token() const { return admin_token_; }
  Cluster& cluster() { return *cluster_; }
  HttpApi& api() { return *api_; }
  void Stop();

 private:
  DevCluster() = default;
  Error LoadCRDs(const std::string& dir);
  void CreateInitialObjects();

  DevClusterOptions options_;
  CertificateSet certs_;
  std::string admin_token_;
  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<HttpApi> api_;
  std::unique_ptr<Controllers> controllers_;
  std::unique_ptr<platform::http::server::Server> server_;
};

}  // namespace devcluster
