// The manager runs a program's controllers: it owns the client, the REST
// mapper and the informer cache, serves the health probes and the metrics
// (with extra handlers such as profiling) on their addresses, elects a
// leader when asked and starts the controllers once caches are synced and
// leadership is held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/server/server.h"
#include "platform/kube/cache/informer.h"
#include "platform/kube/cache/reader.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/controller/controller.h"
#include "platform/kube/controller/leader_election.h"
#include "platform/kube/controller/recorder.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/mapper.h"

namespace platform::kube::controller {

// A health or readiness check: success, or why not.
using Checker = std::function<core::Error()>;
// A task the manager runs until its context ends.
using Runnable = std::function<core::Error(const core::Context&)>;

struct ManagerOptions {
  // Cache scope: one namespace, or all when empty.
  std::string namespace_;
  // Label selectors (text form) that limit the cache per kind.
  std::map<GroupVersionKind, std::string> label_selectors;
  // Applied to every cached object before it is stored, e.g. to drop
  // metadata.managedFields (about half the memory of a small object).
  std::function<void(cache::Json&)> cache_transform;
  // "host:port", ":port" for all interfaces, "0" to switch the server off.
  std::string metrics_bind_address = ":8080";
  std::string health_probe_bind_address = ":9440";
  // Extra handlers served by the metrics server, by exact path.
  std::map<std::string, http::server::Handler> metrics_extra_handlers;

  bool leader_election = false;
  std::string leader_election_id;
  std::string leader_election_namespace;
  bool leader_election_release_on_cancel = false;
  core::Duration lease_duration = std::chrono::seconds(15);
  core::Duration renew_deadline = std::chrono::seconds(10);
  core::Duration retry_period = std::chrono::seconds(2);
  std::string identity;  // default: "<host>_<uuid>"
};

class Manager {
 public:
  static core::Result<std::unique_ptr<Manager>> New(RestConfig config, ManagerOptions options);
  ~Manager();

  const std::shared_ptr<DynamicClient>& client() const { return client_; }
  // The client that reads and writes through the API server.
  Client& GetClient() { return *typed_client_; }
  const std::shared_ptr<ServerClient>& client_ptr() const { return typed_client_; }
  // Reads from the shared informers (GetInformer), once they have synced.
  Reader& GetCache() { return *cache_reader_; }
  RESTMapper& mapper() { return *mapper_; }
  const RestConfig& config() const { return config_; }
  const ManagerOptions& options() const { return options_; }

  // The shared informer of a kind, created on first use (and started at
  // once when the manager is already running).
  core::Result<cache::Informer*> GetInformer(const core::Context& ctx, const GroupVersionKind& gvk);
  // A second shared informer of a kind that stores apiVersion, kind and
  // metadata only, for watches that need to know that an object changed but
  // not its content (so memory does not grow with, say, Secret data). Reads
  // through GetCache never use it.
  core::Result<cache::Informer*> GetMetadataInformer(const core::Context& ctx,
                                                     const GroupVersionKind& gvk);
  // A controller that the manager starts once caches are synced and,
  // with leader election, leadership is held.
  Controller& NewController(ControllerOptions options, ReconcileFunc reconcile);
  std::shared_ptr<EventRecorder> GetEventRecorderFor(const std::string& name);

  // Checks can only be added before the manager starts.
  core::Error AddReadyzCheck(const std::string& name, Checker check);
  core::Error AddHealthzCheck(const std::string& name, Checker check);
  // Extra tasks; those that need leadership wait for it.
  void Add(Runnable runnable, bool needs_leader_election = true);

  // Runs until the context ends (success) or something fails (the error,
  // e.g. lost leadership or a server that cannot listen).
  core::Error Start(const core::Context& ctx);

  bool Elected() const { return elected_.load(); }
  int health_port() const { return health_port_.load(); }
  int metrics_port() const { return metrics_port_.load(); }

 private:
  Manager(RestConfig config, ManagerOptions options);
  core::Error StartServers();
  void HandleHealth(http::server::Request& req, http::server::ResponseWriter& w);
  void HandleMetrics(http::server::Request& req, http::server::ResponseWriter& w);
  void StartInformerLocked(cache::Informer* informer);
  core::Result<cache::Informer*> InformerFor(const core::Context& ctx, const GroupVersionKind& gvk,
                                             bool metadata_only);

  RestConfig config_;
  ManagerOptions options_;
  std::shared_ptr<DynamicClient> client_;
  std::shared_ptr<RESTMapper> mapper_;
  std::shared_ptr<ServerClient> typed_client_;
  std::unique_ptr<cache::CacheReader> cache_reader_;

  std::mutex mu_;
  bool started_ = false;
  core::Context run_ctx_ = core::Context::Background();
  std::map<GroupVersionKind, std::unique_ptr<cache::Informer>> informers_;
  std::map<GroupVersionKind, std::unique_ptr<cache::Informer>> metadata_informers_;
  std::vector<std::unique_ptr<Controller>> controllers_;
  std::map<std::string, std::shared_ptr<EventRecorder>> recorders_;
  std::vector<std::pair<Runnable, bool>> runnables_;
  std::map<std::string, Checker> readyz_, healthz_;
  std::vector<std::jthread> informer_threads_;

  std::unique_ptr<http::server::Server> health_server_, metrics_server_;
  std::atomic<bool> elected_{false};
  std::atomic<int> health_port_{0}, metrics_port_{0};
};

}  // namespace platform::kube::controller
