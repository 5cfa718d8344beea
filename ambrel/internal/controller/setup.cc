// The controller's watches: generators on spec changes, reconcile requests
// and deletion; sources when they publish a new artifact revision, mapped to
// the generators that name them through the ".metadata.sourceRef" index.
#include "ambrel/internal/controller/reconciler.h"
#include "pkg/runtime/predicates/predicates.h"
#include "pkg/runtime/reconcile/builder.h"
#include "tovrin/api/v1/kinds.h"

namespace ambrel::controller {

namespace cache = platform::kube::cache;
using platform::kube::types::Json;

namespace {

// Yields a shared null for a missing key or a non-object, so lookups can be chained, as in
// At(At(j, "status"), "artifact"), without checks between them. The result otherwise points into
// j, which must outlive it.
const Json& At(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// A missing key and a value that is not a string both give "", so callers cannot tell them apart.
std::string Str(const Json& j, const char* key) {
  const Json& v = At(j, key);
  return v.is_string() ? v.get<std::string>() : "";
}

// Has to agree with the kinds watched in SetupWithManager: a kind watched there but absent here
// would have its updates dropped by SourceChangePredicate.
bool IsSourceKind(const std::string& kind) {
  return kind == "GitRepository" || kind == "OCIRepository" || kind == "Bucket";
}

// Passes a source update that brings a first artifact or a new revision.
class SourceChangePredicate : public cache::Predicate {
 public:
  // Compares revisions only. No artifact before and one now passes, as does "main@1" becoming
  // "main@2"; an update that keeps the revision, or leaves the source without an artifact, is
  // dropped.
  bool Update(const cache::UpdateEvent& e) const override {
    if (!e.object_old || !e.object_new) return false;
    if (!IsSourceKind(Str(*e.object_old, "kind")) || !IsSourceKind(Str(*e.object_new, "kind"))) {
      return false;
    }
    const Json& next = At(At(*e.object_new, "status"), "artifact");
    if (!next.is_object()) return false;
    const Json& prev = At(At(*e.object_old, "status"), "artifact");
    return !prev.is_object() || Str(prev, "revision") != Str(next, "revision");
  }
};

// Passes updates that start an object's deletion.
class DeletionStarted : public cache::Predicate {
 public:
  // Looks at the new object alone, so further updates to an object already being deleted pass too.
  bool Update(const cache::UpdateEvent& e) const override {
    return e.object_new && At(*e.object_new, "metadata").contains("deletionTimestamp");
  }
};

}  // namespace

// A source {GitRepository, repo} without a namespace, in a generator of namespace "default", gives
// "GitRepository/default/repo". The mapper in SetupWithManager builds the same form, so the two
// must change together. Without a sources array there are no keys, and no source event finds the
// generator.
std::vector<std::string> IndexBySourceRef(const Json& generator) {
  std::vector<std::string> keys;
  const std::string own = Str(At(generator, "metadata"), "namespace");
  const Json& sources = At(At(generator, "spec"), "sources");
  if (!sources.is_array()) return keys;
  for (const Json& s : sources) {
    std::string ns = Str(s, "namespace");
    keys.push_back(Str(s, "kind") + "/" + (ns.empty() ? own : ns) + "/" + Str(s, "name"));
  }
  return keys;
}

Error SetupWithManager(ArtifactGeneratorReconciler& r, const Context& ctx,
                       platform::kube::controller::Manager& mgr,
                       const ArtifactGeneratorReconcilerOptions& opts) {
  auto informer = mgr.GetInformer(ctx, ArtifactGenerator::KindOf());
  if (!informer.ok()) return informer.error();
  cache::Informer* generators = *informer;
  // Registered before the watches are built, because their mapper queries this index.
  if (Error e = generators->AddIndex(kSourceRefIndex, IndexBySourceRef)) {
    return Error::Wrapf(e, "failed to set index field '{}'", kSourceRefIndex);
  }
  platform::log::Logger log = r.Log;
  // Captures the informer pointer and a copy of the logger by value, since the watches keep using
  // the mapper after this function returns.
  auto for_source = [generators, log](const Json& source) {
    std::vector<Request> out;
    // The predicate above overrides Update alone, so this check also covers a source without an
    // artifact that arrives through another kind of event.
    if (!At(At(source, "status"), "artifact").is_object()) return out;
    const Json& md = At(source, "metadata");
    const std::string key =
        Str(source, "kind") + "/" + Str(md, "namespace") + "/" + Str(md, "name");
    log.V(1).Info("processing source change",
                  {{"kind", Str(source, "kind")},
                   {"name", Str(md, "name")},
                   {"namespace", Str(md, "namespace")},
                   {"revision", Str(At(At(source, "status"), "artifact"), "revision")}});
    // Several generators may name the same source; each match becomes its own request.
    for (const auto& g : generators->store().ByIndex(kSourceRefIndex, key)) {
      out.push_back({std::string(platform::kube::NamespaceOf(g->root())),
                     std::string(platform::kube::NameOf(g->root()))});
    }
    return out;
  };
  auto source_kind = [](const char* kind) {
    return platform::kube::GroupVersionKind{tovrin::api::v1::kGroup, tovrin::api::v1::kVersion,
                                            kind};
  };
  auto changed = std::make_shared<SourceChangePredicate>();
  // For generators one of the three predicates is enough, so a change to status alone, such as the
  // reconciler's own patch, does not start another pass. The callback holds r by reference, so r
  // must outlive the manager's use of it.
  auto built =
      pkg::runtime::reconcile::Builder(mgr, r.ControllerName)
          .For(ArtifactGenerator::KindOf(),
               {std::make_shared<cache::Or>(std::vector<cache::PredicatePtr>{
                   std::make_shared<cache::GenerationChangedPredicate>(),
                   std::make_shared<pkg::runtime::predicates::ReconcileRequestedPredicate>(),
                   std::make_shared<DeletionStarted>()})})
          .Watches(source_kind("GitRepository"), for_source, {changed})
          .Watches(source_kind("OCIRepository"), for_source, {changed})
          .Watches(source_kind("Bucket"), for_source, {changed})
          .WithOptions(opts.Controller)
          .Complete(ctx,
                    [&r](const Context& c, const Request& req) { return r.Reconcile(c, req); });
  if (!built.ok()) return built.error();
  return Error();
}

}  // namespace ambrel::controller
