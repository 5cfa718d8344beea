// How events reach the two reconcilers: the controllers, their event
// filters, and the field index that finds the policies of a repository.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "drisken/internal/controller/reconciler.h"
#include "platform/kube/cache/event.h"
#include "platform/kube/controller/manager.h"
#include "platform/kube/workqueue/rate_limiter.h"

namespace drisken::controller {

inline constexpr char kImageRepositoryIndex[] = ".spec.imageRepository";

struct ReconcilerOptions {
  std::shared_ptr<platform::kube::workqueue::RateLimiter> RateLimiter;
  int Concurrent = 4;
};

// "namespace/name" of the repository a policy refers to.
std::vector<std::string> IndexImageRepository(const platform::kube::Json& policy);

// Passes repository updates that record a new scan revision or a new
// canonical name (policies publish that name); creations, deletions and
// generic events pass.
class ImageRepositoryPredicate : public platform::kube::cache::Funcs {
 public:
  bool Update(const platform::kube::cache::UpdateEvent& e) const override;
};

Error SetupWithManager(ImageRepositoryReconciler& r, const Context& ctx,
                       platform::kube::controller::Manager& mgr, const ReconcilerOptions& opts);
Error SetupWithManager(ImagePolicyReconciler& r, const Context& ctx,
                       platform::kube::controller::Manager& mgr, const ReconcilerOptions& opts);

}  // namespace drisken::controller
