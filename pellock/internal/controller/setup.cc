// The controller's wiring: the git-source index, the watches of automations,
// git sources and image policies with their filters and request mappers.
#include <fmt/format.h>

#include "pellock/internal/controller/reconciler.h"
#include "pellock/internal/features/features.h"
#include "pkg/runtime/predicates/predicates.h"
#include "pkg/runtime/reconcile/builder.h"
#include "tovrin/api/v1/kinds.h"

namespace pellock::internal::controller {

namespace cache = platform::kube::cache;
namespace v1 = pellock::api::v1;
using platform::kube::Json;

namespace {

// Returns a shared static null when j is not an object or lacks the key, so lookups can be chained
// over missing levels. Otherwise the reference points into j and is valid only as long as j is.
const Json& At(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// A value of another type, such as a number, reads as the empty string, the same as a missing key.
std::string Str(const Json& j, const char* key) {
  const Json& v = At(j, key);
  return v.is_string() ? v.get<std::string>() : "";
}

// Passes updates that change the source's generation, and generic events.
class SourceConfigChangePredicate : public cache::Predicate {
 public:
  bool Create(const cache::CreateEvent&) const override { return false; }
  bool Delete(const cache::DeleteEvent&) const override { return false; }
  bool Update(const cache::UpdateEvent& e) const override {
    if (!e.object_old || !e.object_new) return false;
    // Generations are compared as JSON values, so two objects without one count as equal. An
    // update that leaves the generation as it was, such as a change of status alone, does not
    // pass.
    return At(At(*e.object_old, "metadata"), "generation") !=
           At(At(*e.object_new, "metadata"), "generation");
  }
};

// Passes updates that give a policy a new latest image, and generic events.
class LatestImageChangePredicate : public cache::Predicate {
 public:
  bool Create(const cache::CreateEvent&) const override { return false; }
  bool Delete(const cache::DeleteEvent&) const override { return false; }
  bool Update(const cache::UpdateEvent& e) const override {
    if (!e.object_old || !e.object_new) return false;
    if (Str(*e.object_old, "kind") != v1::kImagePolicyKind ||
        Str(*e.object_new, "kind") != v1::kImagePolicyKind) {
      return false;
    }
    // An update that clears latestRef does not pass, while one that sets it where the old object
    // had none does.
    const Json& now = At(At(*e.object_new, "status"), "latestRef");
    if (!now.is_object()) return false;
    const Json& before = At(At(*e.object_old, "status"), "latestRef");
    if (!before.is_object()) return true;
    for (const char* key : {"name", "tag", "digest"}) {
      if (Str(before, key) != Str(now, key)) return true;
    }
    return false;
  }
};

}  // namespace

// The key is "namespace/name" of the source. An empty sourceRef.namespace falls back to the
// automation's own, so an automation in "apps" that refers to "repo" is indexed under "apps/repo".
std::vector<std::string> IndexByGitRepository(const Json& automation) {
  const Json& ref = At(At(automation, "spec"), "sourceRef");
  std::string ns = Str(ref, "namespace");
  if (ns.empty()) ns = Str(At(automation, "metadata"), "namespace");
  return {fmt::format("{}/{}", ns, Str(ref, "name"))};
}

Error SetupWithManager(ImageUpdateAutomationReconciler& r, const Context& ctx,
                       platform::kube::controller::Manager& mgr,
                       const ImageUpdateAutomationReconcilerOptions& opts) {
  namespace rec = pkg::runtime::reconcile;
  const auto automations = ImageUpdateAutomation::KindOf();
  // The defaults are used only when the caller set no gates at all; a partly filled map is kept as
  // it is.
  if (r.Features.empty()) r.Features = pellock::internal::features::FeatureGates();
  auto informer = mgr.GetInformer(ctx, automations);
  if (!informer.ok()) return informer.error();
  cache::Informer* autos = *informer;
  platform::log::Logger log = r.Log;

  auto for_git_repo = [autos, log](const Json& repo) -> std::vector<Request> {
    // Must have the same format as the key from IndexByGitRepository, or the lookup finds nothing.
    // The index it reads is registered by WithIndex below.
    std::string key = fmt::format("{}/{}", Str(At(repo, "metadata"), "namespace"),
                                  Str(At(repo, "metadata"), "name"));
    std::vector<Request> out;
    for (const auto& obj : autos->store().ByIndex(kGitRepositoryIndex, key)) {
      out.push_back({std::string(platform::kube::NamespaceOf(obj->root())),
                     std::string(platform::kube::NameOf(obj->root()))});
    }
    return out;
  };
  platform::kube::Reader* reader = r.Client;
  auto for_policy = [reader, log, automations](const Json& policy) -> std::vector<Request> {
    std::string ns = Str(At(policy, "metadata"), "namespace");
    // The list is limited to the policy's namespace, so a policy change reaches only the
    // automations beside it. The mapper is given no context, hence the background one.
    auto list = reader->List(Context::Background(), automations, ns);
    if (!list.ok()) {
      // The mapper has no way to return an error, so a failed list is logged and this event yields
      // no requests.
      log.Error(list.error(), "failed to list ImageUpdateAutomations for ImagePolicy change");
      return {};
    }
    std::vector<Request> out;
    for (const auto& item : list->value("items", Json::array())) {
      out.push_back({ns, Str(At(item, "metadata"), "name")});
    }
    return out;
  };

  rec::Builder builder(mgr, r.ControllerName);
  builder
      .For(automations,
           {std::make_shared<cache::Or>(std::vector<cache::PredicatePtr>{
               std::make_shared<cache::GenerationChangedPredicate>(),
               std::make_shared<pkg::runtime::predicates::ReconcileRequestedPredicate>()})})
      .WithIndex(automations, kGitRepositoryIndex, IndexByGitRepository)
      .Watches(tovrin::api::v1::GitRepository::KindOf(), for_git_repo,
               {std::make_shared<SourceConfigChangePredicate>()})
      .Watches(v1::ImagePolicyKind(), for_policy, {std::make_shared<LatestImageChangePredicate>()});
  platform::kube::controller::ControllerOptions co;
  co.name = r.ControllerName;
  co.max_concurrent_reconciles = opts.Concurrent;
  co.rate_limiter = opts.RateLimiter;
  builder.WithOptions(co);
  // The callback holds r by reference, so the reconciler must outlive the controller, as must the
  // client and the informer whose pointers the mappers captured.
  auto controller = builder.Complete(
      ctx, [&r](const Context& c, const Request& req) { return r.Reconcile(c, req); });
  if (!controller.ok()) return controller.error();
  return {};
}

}  // namespace pellock::internal::controller
