/*
 * Registers the repository and policy reconcilers with a controller manager and decides which
 * events queue work for them. A changed repository becomes requests for its policies through a
 * "namespace/name" lookup in an index on the policy informer, so the key built for indexing and
 * the key built for lookup must have the same form. The index is added before the policy
 * controller is built, because the repository watch reads it.
 */
#include "drisken/internal/controller/setup.h"

#include "pkg/runtime/predicates/predicates.h"
#include "pkg/runtime/reconcile/builder.h"

namespace drisken::controller {

namespace cache = platform::kube::cache;
namespace v1 = drisken::api::v1;
using platform::kube::Json;

namespace {

// Returns a reference into j, or to one shared null when j is not an object or lacks the key, so
// lookups can be chained through absent fields. The reference must not outlive j.
const Json& At(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string Str(const Json& j, const char* key) {
  const Json& v = At(j, key);
  return v.is_string() ? v.get<std::string>() : "";
}

std::vector<cache::PredicatePtr> GenerationOrRequest() {
  // A single Or, so either a new generation or a reconcile request is enough by itself.
  return {std::make_shared<cache::Or>(std::vector<cache::PredicatePtr>{
      std::make_shared<cache::GenerationChangedPredicate>(),
      std::make_shared<pkg::runtime::predicates::ReconcileRequestedPredicate>()})};
}

platform::kube::controller::ControllerOptions Options(const char* name,
                                                      const ReconcilerOptions& opts) {
  platform::kube::controller::ControllerOptions co;
  co.name = name;
  co.max_concurrent_reconciles = opts.Concurrent;
  co.rate_limiter = opts.RateLimiter;
  return co;
}

}  // namespace

// A reference without a namespace means the policy's own: a policy in "apps" that names "web"
// gives "apps/web", while a reference with namespace "infra" gives "infra/web".
std::vector<std::string> IndexImageRepository(const Json& policy) {
  const Json& ref = At(At(policy, "spec"), "imageRepositoryRef");
  std::string ns = Str(ref, "namespace");
  if (ns.empty()) ns = Str(At(policy, "metadata"), "namespace");
  return {ns + "/" + Str(ref, "name")};
}

bool ImageRepositoryPredicate::Update(const cache::UpdateEvent& e) const {
  if (!e.object_old || !e.object_new) return false;
  const Json& new_status = At(*e.object_new, "status");
  const Json& new_scan = At(new_status, "lastScanResult");
  if (!new_scan.is_object()) return false;
  const Json& old_status = At(*e.object_old, "status");
  const Json& old_scan = At(old_status, "lastScanResult");
  // The first recorded scan counts as a change, whatever its revision.
  if (!old_scan.is_object()) return true;
  return Str(old_scan, "revision") != Str(new_scan, "revision") ||
         Str(old_status, "canonicalImageName") != Str(new_status, "canonicalImageName");
}

Error SetupWithManager(ImageRepositoryReconciler& r, const Context& ctx,
                       platform::kube::controller::Manager& mgr, const ReconcilerOptions& opts) {
  pkg::runtime::reconcile::Builder builder(mgr, "imagerepository");
  builder.For(v1::ImageRepositoryKind(), GenerationOrRequest())
      .WithOptions(Options("imagerepository", opts));
  // The callback holds r by reference, so the reconciler must outlive the controller built here.
  auto controller = builder.Complete(
      ctx, [&r](const Context& c, const Request& req) { return r.Reconcile(c, req); });
  if (!controller.ok()) return controller.error();
  return {};
}

Error SetupWithManager(ImagePolicyReconciler& r, const Context& ctx,
                       platform::kube::controller::Manager& mgr, const ReconcilerOptions& opts) {
  auto informer = mgr.GetInformer(ctx, v1::ImagePolicyKind());
  if (!informer.ok()) return informer.error();
  cache::Informer* policies = *informer;
  if (Error e = policies->AddIndex(kImageRepositoryIndex, IndexImageRepository)) {
    return Error::Wrapf(e, "failed creating index {}", kImageRepositoryIndex);
  }
  // Runs on repository events after this function has returned, so it captures the informer
  // pointer by value. A repository no policy refers to gives an empty list and queues nothing.
  auto policies_for_repository = [policies](const Json& repo) {
    const Json& meta = At(repo, "metadata");
    std::vector<Request> out;
    for (const auto& p : policies->store().ByIndex(
             kImageRepositoryIndex, Str(meta, "namespace") + "/" + Str(meta, "name"))) {
      out.push_back({std::string(platform::kube::NamespaceOf(p->root())),
                     std::string(platform::kube::NameOf(p->root()))});
    }
    return out;
  };
  pkg::runtime::reconcile::Builder builder(mgr, "imagepolicy");
  builder.For(v1::ImagePolicyKind(), GenerationOrRequest())
      .Watches(v1::ImageRepositoryKind(), policies_for_repository,
               {std::make_shared<ImageRepositoryPredicate>()})
      .WithOptions(Options("imagepolicy", opts));
  auto controller = builder.Complete(
      ctx, [&r](const Context& c, const Request& req) { return r.Reconcile(c, req); });
  if (!controller.ok()) return controller.error();
  return {};
}

}  // namespace drisken::controller
