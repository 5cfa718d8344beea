// An embedded development cluster for integration tests, with a client of
// its admin identity and access to its request log.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devcluster/devcluster.h"
#include "platform/json/json.h"
#include "platform/kube/config.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/mapper.h"

namespace test::testing {

using Json = platform::json::Json;

struct DevClusterFixtureOptions {
  bool controllers = true;   // the simulated workload controllers
  std::string crd_dir;       // CustomResourceDefinitions to load; "" for none
  bool request_log = false;  // keep the request log (RequestsSince)
  std::chrono::milliseconds job_duration{1000};
};

class DevClusterFixture {
 public:
  static platform::core::Result<std::unique_ptr<DevClusterFixture>> Start(
      DevClusterFixtureOptions options);
  ~DevClusterFixture();

  devcluster::DevCluster& cluster() { return *cluster_; }
  // The admin configuration without client-side rate limits.
  const platform::kube::RestConfig& config() const { return config_; }
  const std::shared_ptr<platform::kube::RestClient>& rest() const { return rest_; }
  const std::shared_ptr<platform::kube::DynamicClient>& client() const { return client_; }
  const std::shared_ptr<platform::kube::RESTMapper>& mapper() const { return mapper_; }

  // A position in the request log, and the lines logged after it (each a JSON
  // object with method, path, query, contentType, user, impersonatedUser and
  // status) whose path contains `path_part`.
  long LogMark();
  std::vector<Json> RequestsSince(long mark, const std::string& path_part = "");

 private:
  DevClusterFixture() = default;
  std::FILE* log_ = nullptr;
  std::unique_ptr<devcluster::DevCluster> cluster_;
  platform::kube::RestConfig config_;
  std::shared_ptr<platform::kube::RestClient> rest_;
  std::shared_ptr<platform::kube::DynamicClient> client_;
  std::shared_ptr<platform::kube::RESTMapper> mapper_;
};

}  // namespace test::testing
