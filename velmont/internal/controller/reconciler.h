// The Kustomization reconciler: one pass takes the artifact of the source a
// Kustomization names, builds it with kustomize, applies the result with
// server-side apply in stages, prunes what left the inventory, waits for
// health and records the outcome in the status. The steps of the pass live
// in their own files: entry and status finalisation (reconcile.cc), the
// revision pipeline (pipeline.cc), source lookup and dependencies
// (source.cc), build (build.cc), apply (apply.cc), health checks
// (health.cc), deletion and prune (finalize.cc), watches (setup.cc).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/auth/kube.h"
#include "pkg/cache/token_cache.h"
#include "pkg/kstatus/polling/engine/interfaces.h"
#include "pkg/kustomize/substitute.h"
#include "pkg/runtime/cel/status_reader.h"
#include "pkg/runtime/client/client.h"
#include "pkg/runtime/client/impersonator.h"
#include "pkg/runtime/events/recorder.h"
#include "pkg/runtime/metrics/metrics.h"
#include "pkg/runtime/patch/patch.h"
#include "pkg/ssa/manager.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"
#include "platform/kube/controller/controller.h"
#include "platform/log/logger.h"
#include "tovrin/api/v1/kinds.h"
#include "velmont/api/v1/kustomization.h"

namespace velmont::internal::controller {

using pkg::kstatus::polling::engine::StatusReaderConstructor;
using platform::core::Context;
using platform::core::Duration;
using platform::core::Error;
using platform::core::Result;
using platform::kube::controller::ReconcileResult;
using platform::kube::controller::Request;
using velmont::api::v1::Kustomization;
using Json = platform::json::Json;

inline constexpr char kControllerName[] = "velmont";
// Event severities.
inline constexpr char kSeverityInfo[] = "info";
inline constexpr char kSeverityError[] = "error";

// What a pass acts through: the client and status poller of the target
// cluster, as the controller itself, a service account or a remote cluster.
struct TargetCluster {
  std::shared_ptr<platform::kube::DynamicClient> client;
  std::shared_ptr<platform::kube::RESTMapper> mapper;
  std::shared_ptr<pkg::kstatus::polling::StatusPoller> poller;
};

// Reads one object as JSON; a NotFound error when it is absent. The same
// shape as the reconciler kit's reader.
using ObjectReader = std::function<Result<Json>(const Context& ctx,
                                                const platform::kube::types::GroupVersionKind& gvk,
                                                const std::string& ns, const std::string& name)>;

class KustomizationReconciler {
 public:
  // Reads through the cache (Kustomizations, sources) and straight from the
  // API server (dependencies, ConfigMaps and Secrets).
  platform::kube::Reader* Client = nullptr;
  platform::kube::Reader* APIReader = nullptr;
  // Where post-build substitution reads ConfigMaps and Secrets: the cache
  // when it may hold them, the API server (KubeClient) when null.
  std::shared_ptr<pkg::kustomize::ObjectReader> ConfigReader;
  // Writes of the object's metadata and status.
  pkg::runtime::patch::Client* StatusWriter = nullptr;
  // The controller's own cluster access: the base of every impersonation and
  // the target when nothing is impersonated.
  std::shared_ptr<platform::kube::DynamicClient> KubeClient;
  std::shared_ptr<platform::kube::RESTMapper> Mapper;
  const platform::kube::types::Scheme* Scheme = nullptr;
  pkg::runtime::events::Recorder* EventRecorder = nullptr;
  const pkg::runtime::metrics::Metrics* Metrics = nullptr;
  platform::log::Logger Log;

  std::shared_ptr<pkg::kstatus::polling::engine::ClusterReaderFactory> ClusterReader;
  int ConcurrentSSA = 4;
  std::string ControllerName = kControllerName;
  pkg::runtime::client::KubeConfigOptions KubeConfigOpts;
  std::string StatusManager = "mirex-velmont";
  std::string DefaultServiceAccount;
  std::vector<std::string> DisallowedFieldManagers;
  bool NoCrossNamespaceRefs = false;
  bool NoRemoteBases = false;
  std::string SOPSAgeSecret;
  pkg::cache::TokenCache* TokenCache = nullptr;
  // Service-account tokens for cloud identity (decryption key services).
  std::shared_ptr<pkg::auth::KubeClient> AuthClient;
  int ArtifactFetchRetries = 9;
  Duration DependencyRequeueInterval = std::chrono::seconds(30);
  bool AdditiveCELDependencyCheck = false;
  bool AllowExternalArtifact = false;
  bool CancelHealthCheckOnNewRevision = false;
  bool FailFast = true;
  bool GroupChangeLog = false;
  bool StrictSubstitutions = false;
  // The build engine binary ("kubectl" on PATH).
  std::string Kubectl = "kubectl";
  // The controller's own REST configuration, for impersonated clients.
  std::function<Result<platform::kube::RestConfig>()> LoadConfig;

  // One pass over the Kustomization named by the request.
  Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req);

  // The source object the Kustomization builds from.
  Result<std::unique_ptr<tovrin::api::v1::Source>> getSource(const Context& ctx,
                                                             const Kustomization& obj) const;
  // None when every dependency is ready; a terminal error for an invalid
  // readiness expression.
  Error checkDependencies(const Context& ctx, const Kustomization& obj,
                          const tovrin::api::v1::Source& source) const;

  // Emits one event; the message is used verbatim.
  void event(const Kustomization& obj, const std::string& revision,
             const std::string& origin_revision, const std::string& severity,
             const std::map<std::string, std::string>* metadata, const std::string& msg) const;

 private:
  struct Pass;

  Result<ReconcileResult> reconcileObject(const Context& ctx, Pass& pass);
  Error finalizeStatus(const Context& ctx, Pass& pass);
  Error patch(const Context& ctx, Pass& pass);

  // The revision pipeline: artifact to cluster.
  Error reconcile(const Context& ctx, Pass& pass, const tovrin::api::v1::Source& source,
                  const std::vector<StatusReaderConstructor>& readers);
  Result<TargetCluster> targetCluster(const Context& ctx, const Kustomization& obj,
                                      const std::vector<StatusReaderConstructor>& readers,
                                      bool with_poller) const;
  Result<std::string> build(const Context& ctx, const Kustomization& obj,
                            const std::string& tmp_dir, const std::string& build_dir) const;
  struct ApplyOutcome {
    bool drift = false;
    pkg::ssa::ChangeSet change_set;
  };
  Result<ApplyOutcome> apply(const Context& ctx, pkg::ssa::ResourceManager& manager,
                             const Kustomization& obj, const std::string& revision,
                             const std::string& origin_revision, std::vector<Json> objects) const;
  Error checkHealth(const Context& ctx, Pass& pass, pkg::ssa::ResourceManager& manager,
                    const std::string& revision, const std::string& origin_revision,
                    bool new_revision, bool drift, const pkg::object::ObjMetadataSet& applied);
  Result<bool> prune(const Context& ctx, pkg::ssa::ResourceManager& manager,
                     const Kustomization& obj, const std::string& revision,
                     const std::string& origin_revision, std::vector<Json> stale) const;
  Result<ReconcileResult> finalize(const Context& ctx, Kustomization& obj);
  bool evalReadyExpr(const Context& ctx, const std::string& expr, const Json& self,
                     const Kustomization& dep, Error* err) const;
  pkg::runtime::client::Impersonator impersonator(
      const Kustomization& obj, std::optional<std::vector<StatusReaderConstructor>> polling) const;
};

// The owner labels' group and the deletion selectors.
inline constexpr char kOwnerGroup[] = "kustomize.belzin";
std::map<std::string, std::string> PruneExclusions();

}  // namespace velmont::internal::controller
