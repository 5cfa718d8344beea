/*
 * Starts an embedded development cluster and builds one REST client that the dynamic client and
 * the mapper share. An early error return destroys the half-built fixture, so the destructor
 * accepts a missing cluster or log. Tests take a mark, act, then read the requests logged since.
 */
#include "test/testing/devcluster_fixture.h"

namespace test::testing {

platform::core::Result<std::unique_ptr<DevClusterFixture>> DevClusterFixture::Start(
    DevClusterFixtureOptions options) {
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<DevClusterFixture> f(new DevClusterFixture());
  devcluster::DevClusterOptions opts;
  opts.controllers = options.controllers;
  opts.crd_dir = options.crd_dir;
  opts.job_duration = options.job_duration;
  if (options.request_log) {
    f->log_ = std::tmpfile();
    opts.request_log = f->log_;
  }
  auto dc = devcluster::DevCluster::Start(opts);
  if (!dc.ok()) return dc.error();
  f->cluster_ = std::move(*dc);
  auto cfg = platform::kube::RestConfigFromKubeconfigText(f->cluster_->Kubeconfig());
  if (!cfg.ok()) return cfg.error();
  cfg->qps = -1;
  f->config_ = *cfg;
  auto rest = platform::kube::RestClient::New(f->config_);
  if (!rest.ok()) return rest.error();
  f->rest_ = *rest;
  f->client_ = std::make_shared<platform::kube::DynamicClient>(f->rest_);
  f->mapper_ = std::make_shared<platform::kube::RESTMapper>(f->rest_);
  return f;
}

DevClusterFixture::~DevClusterFixture() {
  // The cluster was given this same FILE pointer, so it stops before the log closes.
  if (cluster_) cluster_->Stop();
  if (log_) std::fclose(log_);
}

long DevClusterFixture::LogMark() {
  if (!log_) return 0;
  std::fflush(log_);
  std::fseek(log_, 0, SEEK_END);
  return std::ftell(log_);
}

std::vector<Json> DevClusterFixture::RequestsSince(long mark, const std::string& path_part) {
  std::vector<Json> out;
  if (!log_) return out;
  std::fflush(log_);
  std::fseek(log_, mark, SEEK_SET);
  std::string line;
  // Reading to EOF leaves the stream's shared position at the end for the next write; a last line
  // still lacking its newline is left out.
  for (int c; (c = std::fgetc(log_)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    Json entry = Json::parse(line, nullptr, false);
    line.clear();
    if (!entry.is_object()) continue;
    if (!path_part.empty() && entry.value("path", "").find(path_part) == std::string::npos)
      continue;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace test::testing
