/*
 * Decides which Kustomizations to reconcile when a Kustomization, a source, a ConfigMap or a
 * Secret changes. SetupWithManager puts indexes on the Kustomization cache, then registers watches
 * whose map functions build a "namespace/name" key from the changed object and look it up in the
 * matching index. The Kustomizations found pass through SortAndEnqueue, for source changes by way
 * of RequestsForRevision, so dependencies are requested first. Index functions and lookups must
 * build keys in the same form, or a change finds nothing. The predicates run on the raw events and
 * drop updates that need no work.
 */
#include "velmont/internal/controller/setup.h"

#include <fmt/format.h>

#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/dependency/dependency.h"
#include "pkg/runtime/predicates/predicates.h"
#include "pkg/runtime/reconcile/builder.h"

namespace velmont::internal::controller {

namespace v1 = velmont::api::v1;
namespace cache = platform::kube::cache;

namespace {

// An absent key, a value that isn't a string and a j that isn't an object all give "", so callers
// can't tell these cases apart.
std::string Str(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Missing levels yield a shared null value, which lets calls nest: At(At(k, "spec"), "postBuild")
// is null when spec is absent. Otherwise the reference points into j, so j must outlive it.
const Json& At(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string Namespace(const Json& k) { return Str(At(k, "metadata"), "namespace"); }

// The substituteFrom entries of exactly this kind, in list order.
void AddSubstituteFrom(const Json& k, const char* kind, std::vector<std::string>& keys) {
  const Json& from = At(At(At(k, "spec"), "postBuild"), "substituteFrom");
  if (!from.is_array()) return;
  for (const Json& ref : from) {
    // The entry is always looked up in the Kustomization's own namespace; a namespace field on the
    // entry is not read.
    if (Str(ref, "kind") == kind) keys.push_back(Namespace(k) + "/" + Str(ref, "name"));
  }
}

// The pointer refers into *obj and is valid only while that object lives. An artifact that is null
// or not an object counts as none.
const Json* ArtifactOf(const cache::ObjectPtr& obj) {
  if (!obj) return nullptr;
  const Json& artifact = At(At(*obj, "status"), "artifact");
  return artifact.is_object() ? &artifact : nullptr;
}

bool IsSource(const cache::ObjectPtr& obj) {
  if (!obj) return false;
  std::string kind = Str(*obj, "kind");
  return kind == v1::kOCIRepositoryKind || kind == v1::kGitRepositoryKind ||
         kind == v1::kBucketKind || kind == v1::kExternalArtifactKind;
}

// A Kustomization as a vertex of the dependency sort.
class DependentKustomization : public pkg::runtime::dependency::Dependent {
 public:
  // Keeps a reference, not a copy, so the Kustomization must outlive the vertex. SortAndEnqueue
  // meets this by using vertices only while its argument is alive.
  explicit DependentKustomization(const Kustomization& k) : k_(k) {}
  std::string GetName() const override { return k_.GetName(); }
  std::string GetNamespace() const override { return k_.GetNamespace(); }
  std::vector<pkg::apis::meta::NamespacedObjectReference> GetDependsOn() const override {
    return k_.GetDependsOn();
  }

 private:
  const Kustomization& k_;
};

}  // namespace

std::vector<std::string> IndexBySourceKind(const std::string& kind, const Json& k) {
  const Json& ref = At(At(k, "spec"), "sourceRef");
  if (Str(ref, "kind") != kind) return {};
  std::string ns = Str(ref, "namespace");
  // A sourceRef without a namespace means the Kustomization's own: name "r" in a Kustomization
  // from "apps" gives "apps/r".
  if (ns.empty()) ns = Namespace(k);
  return {ns + "/" + Str(ref, "name")};
}

// The kubeConfig reference comes first, then the substituteFrom entries. A name used in both
// places yields its key twice.
std::vector<std::string> IndexConfigMaps(const Json& k) {
  std::vector<std::string> keys;
  std::string name = Str(At(At(At(k, "spec"), "kubeConfig"), "configMapRef"), "name");
  if (!name.empty()) keys.push_back(Namespace(k) + "/" + name);
  AddSubstituteFrom(k, "ConfigMap", keys);
  return keys;
}

// Keys come in the order decryption, kubeConfig, substituteFrom, and repeats are kept, so a Secret
// that serves two purposes is listed twice.
std::vector<std::string> IndexSecrets(const Json& k) {
  std::vector<std::string> keys;
  const Json& spec = At(k, "spec");
  for (const std::string& name : {Str(At(At(spec, "decryption"), "secretRef"), "name"),
                                  Str(At(At(spec, "kubeConfig"), "secretRef"), "name")}) {
    if (!name.empty()) keys.push_back(Namespace(k) + "/" + name);
  }
  AddSubstituteFrom(k, "Secret", keys);
  return keys;
}

bool SourceRevisionChangePredicate::Update(const cache::UpdateEvent& e) const {
  if (!IsSource(e.object_old) || !IsSource(e.object_new)) return false;
  const Json* old_artifact = ArtifactOf(e.object_old);
  const Json* new_artifact = ArtifactOf(e.object_new);
  // Tested before the old artifact, so an update with no artifact on either side is dropped
  // instead of counting as a first one.
  if (new_artifact == nullptr) return false;
  if (old_artifact == nullptr) return true;
  // Only the revision counts: going from r1 to r2 passes, while a new digest at r1 does not.
  return Str(*old_artifact, "revision") != Str(*new_artifact, "revision");
}

// Drops updates that carry the same version twice, as an informer resync does, so that they cause
// no reconciles.
bool ResourceVersionChangedPredicate::Update(const cache::UpdateEvent& e) const {
  if (!e.object_old || !e.object_new) return false;
  return Str(At(*e.object_old, "metadata"), "resourceVersion") !=
         Str(At(*e.object_new, "metadata"), "resourceVersion");
}

// Like the three methods below, stops at the first filter that refuses, and passes every event
// when the list is empty.
bool And::Create(const cache::CreateEvent& e) const {
  for (const auto& p : preds_)
    if (!p->Create(e)) return false;
  return true;
}
bool And::Update(const cache::UpdateEvent& e) const {
  for (const auto& p : preds_)
    if (!p->Update(e)) return false;
  return true;
}
bool And::Delete(const cache::DeleteEvent& e) const {
  for (const auto& p : preds_)
    if (!p->Delete(e)) return false;
  return true;
}
bool And::Generic(const cache::GenericEvent& e) const {
  for (const auto& p : preds_)
    if (!p->Generic(e)) return false;
  return true;
}

Result<std::vector<Request>> SortAndEnqueue(const std::vector<Kustomization>& objects) {
  std::vector<DependentKustomization> vertices;
  vertices.reserve(objects.size());
  for (const auto& k : objects) vertices.emplace_back(k);
  std::vector<const pkg::runtime::dependency::Dependent*> ptrs;
  // Pointers are taken only once vertices is complete, because a vector that grows moves its
  // elements and would leave earlier pointers dangling.
  for (const auto& v : vertices) ptrs.push_back(&v);
  auto sorted = pkg::runtime::dependency::Sort(ptrs);
  if (!sorted.ok()) return sorted.error();
  std::vector<Request> out;
  for (const auto& ref : *sorted) out.push_back({ref.namespace_, ref.name});
  return out;
}

Result<std::vector<Request>> RequestsForRevision(const std::vector<Kustomization>& using_source,
                                                 const std::string& revision) {
  std::vector<Kustomization> kept;
  for (const auto& k : using_source) {
    // With revision r2, one that is ready at r2 is skipped, while one ready at r1 or not ready at
    // r2 is kept. A skipped one can still be requested if a kept one depends on it, since the sort
    // adds dependencies to its output.
    if (pkg::runtime::conditions::IsReady(&k) && k.status.last_attempted_revision == revision) {
      continue;
    }
    kept.push_back(k);
  }
  return SortAndEnqueue(kept);
}

Error SetupWithManager(KustomizationReconciler& r, const Context& ctx,
                       platform::kube::controller::Manager& mgr,
                       const KustomizationReconcilerOptions& opts) {
  namespace rec = pkg::runtime::reconcile;
  const platform::kube::GroupVersionKind kustomizations{v1::kGroup, v1::kVersion,
                                                        v1::kKustomizationKind};
  auto source_kind = [](const char* kind) {
    return platform::kube::GroupVersionKind{tovrin::api::v1::kGroup, tovrin::api::v1::kVersion,
                                            kind};
  };
  auto informer = mgr.GetInformer(ctx, kustomizations);
  if (!informer.ok()) return informer.error();
  // The map functions below hold this raw pointer, so the informer must live as long as the
  // watches.
  cache::Informer* ks = *informer;
  platform::log::Logger log = r.Log;

  // The Kustomizations whose index holds the changed object's key.
  auto listed = [ks](const char* index, const Json& changed) {
    // Must match the form the index functions produce, for example "apps/vars".
    std::string key =
        Str(At(changed, "metadata"), "namespace") + "/" + Str(At(changed, "metadata"), "name");
    std::vector<Kustomization> out;
    for (const auto& doc : ks->store().ByIndex(index, key)) {
      Kustomization k;
      // FromJson returns an error on failure, so a document that can't be decoded is left out and
      // the rest still go through.
      if (!k.FromJson(doc->ToJson())) out.push_back(std::move(k));
    }
    return out;
  };
  auto for_revision = [listed, log](const char* index) -> platform::kube::controller::MapFunc {
    return [listed, log, index](const Json& changed) -> std::vector<Request> {
      const Json& artifact = At(At(changed, "status"), "artifact");
      // Without an artifact there is no revision to compare with, so nothing is requested.
      if (!artifact.is_object()) return {};
      auto requests = RequestsForRevision(listed(index, changed), Str(artifact, "revision"));
      // A map function has no way to return an error, so a failed sort, such as on a cycle, is
      // logged and the event requests nothing.
      if (!requests.ok()) {
        log.Error(requests.error(), "failed to sort dependencies for revision change");
        return {};
      }
      return *requests;
    };
  };
  // Unlike for_revision, this has no revision to compare, so every Kustomization listed under the
  // key is requested, even a ready one.
  auto for_config = [listed, log](const char* index) -> platform::kube::controller::MapFunc {
    return [listed, log, index](const Json& changed) -> std::vector<Request> {
      auto requests = SortAndEnqueue(listed(index, changed));
      if (!requests.ok()) {
        log.Error(requests.error(), "failed to sort dependencies for config dependency change",
                  {{"index", index},
                   {"objectRef", Json{{"name", Str(At(changed, "metadata"), "name")},
                                      {"namespace", Str(At(changed, "metadata"), "namespace")}}}});
        return {};
      }
      return *requests;
    };
  };

  // Indexes go on the Kustomization cache before it starts so the first
  // list is indexed; the first failure stops the setup.
  auto by_kind = [](const char* kind) -> cache::IndexFunc {
    // Captures the pointer, not the text, so kind must outlive the index; the callers pass named
    // constants.
    return [kind](const Json& k) { return IndexBySourceKind(kind, k); };
  };
  std::vector<std::pair<const char*, cache::IndexFunc>> indexes = {
      {kIndexOCIRepository, by_kind(v1::kOCIRepositoryKind)},
      {kIndexGitRepository, by_kind(v1::kGitRepositoryKind)},
      {kIndexBucket, by_kind(v1::kBucketKind)}};
  // Goes with the watch under the same option further down: that watch's map function looks up
  // this index, so one must not be registered without the other.
  if (opts.WatchExternalArtifacts) {
    indexes.emplace_back(kIndexExternalArtifact, by_kind(v1::kExternalArtifactKind));
  }
  indexes.emplace_back(kIndexConfigMap, IndexConfigMaps);
  indexes.emplace_back(kIndexSecret, IndexSecrets);
  for (auto& [name, fn] : indexes) {
    if (Error e = ks->AddIndex(name, std::move(fn))) {
      return Error::Wrapf(e, "failed creating index {}", name);
    }
  }

  rec::Builder builder(mgr, r.ControllerName);
  // Either filter is enough. In Kubernetes a spec change raises the generation and a write through
  // the status subresource does not, so status updates alone don't pass the generation filter.
  builder.For(kustomizations,
              {std::make_shared<cache::Or>(std::vector<cache::PredicatePtr>{
                  std::make_shared<cache::GenerationChangedPredicate>(),
                  std::make_shared<pkg::runtime::predicates::ReconcileRequestedPredicate>()})});
  auto revision_filter = std::make_shared<SourceRevisionChangePredicate>();
  builder
      .Watches(source_kind(v1::kOCIRepositoryKind), for_revision(kIndexOCIRepository),
               {revision_filter})
      .Watches(source_kind(v1::kGitRepositoryKind), for_revision(kIndexGitRepository),
               {revision_filter})
      .Watches(source_kind(v1::kBucketKind), for_revision(kIndexBucket), {revision_filter});
  std::vector<cache::PredicatePtr> config_filters = {
      std::make_shared<ResourceVersionChangedPredicate>()};
  // The extra filter is optional and is added only when set, because And calls each entry without
  // a null check.
  if (opts.WatchConfigsPredicate) config_filters.push_back(opts.WatchConfigsPredicate);
  auto config_filter = std::make_shared<And>(config_filters);
  // Only whether a ConfigMap or Secret changed matters here, so their
  // watches hold metadata, never the data.
  builder.WatchesMetadata({"", "v1", "ConfigMap"}, for_config(kIndexConfigMap), {config_filter})
      .WatchesMetadata({"", "v1", "Secret"}, for_config(kIndexSecret), {config_filter});
  if (opts.WatchExternalArtifacts) {
    builder.Watches(source_kind(v1::kExternalArtifactKind), for_revision(kIndexExternalArtifact),
                    {revision_filter});
  }
  platform::kube::controller::ControllerOptions co;
  co.name = r.ControllerName;
  co.max_concurrent_reconciles = opts.Concurrent;
  co.rate_limiter = opts.RateLimiter;
  builder.WithOptions(co);
  // Captures r by reference, so the reconciler must outlive the controller.
  auto controller = builder.Complete(
      ctx, [&r](const Context& c, const Request& req) { return r.Reconcile(c, req); });
  if (!controller.ok()) return controller.error();
  return {};
}

}  // namespace velmont::internal::controller
