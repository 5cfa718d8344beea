// How events reach the Kustomization reconciler: field indexes that find the
// Kustomizations using a source, ConfigMap or Secret, the event filters, and
// the mapping of a changed object to requests in dependency order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/kube/cache/event.h"
#include "platform/kube/controller/manager.h"
#include "platform/kube/workqueue/rate_limiter.h"
#include "velmont/internal/controller/reconciler.h"

namespace velmont::internal::controller {

inline constexpr char kIndexOCIRepository[] = ".metadata.ociRepository";
inline constexpr char kIndexGitRepository[] = ".metadata.gitRepository";
inline constexpr char kIndexBucket[] = ".metadata.bucket";
inline constexpr char kIndexExternalArtifact[] = ".metadata.externalArtifact";
inline constexpr char kIndexConfigMap[] = ".metadata.configMap";
inline constexpr char kIndexSecret[] = ".metadata.secret";

struct KustomizationReconcilerOptions {
  std::shared_ptr<platform::kube::workqueue::RateLimiter> RateLimiter;
  platform::kube::cache::PredicatePtr WatchConfigsPredicate;
  bool WatchExternalArtifacts = false;
  int Concurrent = 4;
};

// "namespace/name" of the source, for a Kustomization whose sourceRef has
// exactly this kind; none otherwise.
std::vector<std::string> IndexBySourceKind(const std::string& kind, const Json& kustomization);
// The ConfigMaps and Secrets a Kustomization reads, as "namespace/name".
std::vector<std::string> IndexConfigMaps(const Json& kustomization);
std::vector<std::string> IndexSecrets(const Json& kustomization);

// Passes source updates that publish a first artifact or a new revision.
class SourceRevisionChangePredicate : public platform::kube::cache::Predicate {
 public:
  bool Update(const platform::kube::cache::UpdateEvent& e) const override;
};

// Passes updates that change metadata.resourceVersion.
class ResourceVersionChangedPredicate : public platform::kube::cache::Predicate {
 public:
  bool Update(const platform::kube::cache::UpdateEvent& e) const override;
};

// Passes an event only when every filter passes it.
class And : public platform::kube::cache::Predicate {
 public:
  explicit And(std::vector<platform::kube::cache::PredicatePtr> preds) : preds_(std::move(preds)) {}
  bool Create(const platform::kube::cache::CreateEvent& e) const override;
  bool Update(const platform::kube::cache::UpdateEvent& e) const override;
  bool Delete(const platform::kube::cache::DeleteEvent& e) const override;
  bool Generic(const platform::kube::cache::GenericEvent& e) const override;

 private:
  std::vector<platform::kube::cache::PredicatePtr> preds_;
};

// Requests for the objects and everything they depend on, dependencies
// first; the sort's error on a cycle.
Result<std::vector<Request>> SortAndEnqueue(const std::vector<Kustomization>& objects);

// The requests a source with `revision` causes: the Kustomizations using it,
// except those ready at that revision, in dependency order.
Result<std::vector<Request>> RequestsForRevision(const std::vector<Kustomization>& using_source,
                                                 const std::string& revision);

// Registers the reconciler with the manager: indexes, watches, filters.
Error SetupWithManager(KustomizationReconciler& r, const Context& ctx,
                       platform::kube::controller::Manager& mgr,
                       const KustomizationReconcilerOptions& opts);

}  // namespace velmont::internal::controller
