// Drift detection: whether the published output still matches the spec,
// the sources, the archives in storage and the ExternalArtifact objects.
#include "ambrel/internal/controller/reconciler.h"
#include "pkg/runtime/conditions/conditions.h"
#include "platform/core/os_error.h"
#include "tovrin/api/v1/kinds.h"

namespace ambrel::controller {

namespace conditions = pkg::runtime::conditions;
using platform::kube::types::Json;

// Returns the first difference found, as a flag and a reason. The checks go from fields of the
// object itself to storage and then to the API server, so an early hit saves the costlier reads. A
// check that fails with an error also counts as drift, which makes the caller rebuild. Besides
// reporting, this may delete an archive that fails verification.
std::pair<bool, std::string> ArtifactGeneratorReconciler::DetectDrift(
    const Context& ctx, const ArtifactGenerator& obj, const std::string& sources_digest) {
  auto log =
      Log.WithValues({{"artifactgenerator", obj.metadata.namespace_ + "/" + obj.metadata.name}});
  auto ready = conditions::Get(&obj, conditions::kReady);
  if (ready && ready->status == "False") {
    log.Info("Drift detected, previous reconciliation failed");
    return {true, "NotReady"};
  }
  // With no Ready condition observed is 0, so an object at generation 1 counts as changed.
  const int64_t observed = ready ? ready->observed_generation : 0;
  if (obj.metadata.generation != observed) {
    log.Info("Drift detected, generation has changed",
             {{"old", std::to_string(observed)}, {"new", std::to_string(obj.metadata.generation)}});
    return {true, "GenerationChanged"};
  }
  if (obj.status.observed_sources_digest != sources_digest) {
    log.Info("Drift detected, sources have changed",
             {{"old", obj.status.observed_sources_digest}, {"new", sources_digest}});
    return {true, "SourcesChanged"};
  }
  // Only the counts are compared: a renamed or edited output changes the spec, and so the
  // generation tested above.
  if (obj.status.inventory.size() != obj.spec.artifacts.size()) {
    log.Info("Drift detected, number of output artifacts has changed",
             {{"old", std::to_string(obj.status.inventory.size())},
              {"new", std::to_string(obj.spec.artifacts.size())}});
    return {true, "ArtifactsChanged"};
  }
  for (const auto& entry : obj.status.inventory) {
    // The inventory keeps name, namespace, digest and filename; the path is rebuilt from them for
    // the storage calls.
    storage::Artifact a;
    a.digest = entry.digest;
    a.path = storage::ArtifactPath("ExternalArtifact", entry.ns, entry.name, entry.filename);
    const std::string id = "ExternalArtifact/" + entry.ns + "/" + entry.name;
    if (!Storage->ArtifactExist(a)) {
      log.Info("Drift detected, artifact missing from storage",
               {{"artifact", id}, {"path", a.path}});
      return {true, "ArtifactMissing"};
    }
    if (Error e = Storage->VerifyArtifact(a)) {
      log.Error(e, "Artifact integrity verification failed, deleting corrupted artifact",
                {{"artifact", id}});
      // A read failure proves nothing about the file: only a mismatch or an
      // unusable digest removes it, so a served archive is not lost to a
      // transient error.
      if (platform::core::OsErrno(e) == 0) {
        // A failed removal is only logged, as the archive is reported as corrupted either way.
        if (Error re = Storage->Remove(a)) {
          log.Error(re, "Failed to remove corrupted artifact from storage", {{"artifact", id}});
        }
      }
      return {true, "ArtifactCorrupted"};
    }
  }
  auto changed = DetectExternalArtifactsDrift(ctx, obj);
  if (!changed.ok()) {
    log.Error(changed.error(), "Failed to verify in-cluster external artifacts for drift");
    return {true, "ExternalArtifactsNotFound"};
  }
  if (*changed) {
    log.Info("Drift detected, in-cluster external artifacts have changed");
    return {true, "ExternalArtifactsChanged"};
  }
  return {false, "NoDriftDetected"};
}

// Compares the live objects that carry this generator's label with the inventory, by count and
// then by name, namespace and digest. With equal counts and unique names, each live object being
// in the inventory also means that none is absent from the cluster: an inventory of a and b
// against live a and c fails on c.
Result<bool> ArtifactGeneratorReconciler::DetectExternalArtifactsDrift(
    const Context& ctx, const ArtifactGenerator& obj) {
  platform::kube::ListOptions lo;
  lo.label_selector = std::string(api::v1beta1::kGeneratorLabel) + "=" + obj.metadata.uid;
  auto list =
      Client->List(ctx, tovrin::api::v1::ExternalArtifact::KindOf(), obj.metadata.namespace_, lo);
  if (!list.ok()) return Error::Wrap(list.error(), "error listing external artifacts");
  const Json& items = (*list)["items"];
  if (!items.is_array() || items.size() != obj.status.inventory.size()) return true;
  for (const Json& item : items) {
    const Json& md = item["metadata"];
    const Json* artifact = nullptr;
    if (item.contains("status") && item["status"].contains("artifact")) {
      artifact = &item["status"]["artifact"];
    }
    // ReconcileExternalArtifact writes the object and its status separately, so an object can
    // exist without an artifact; that counts as drift.
    if (artifact == nullptr) return true;
    if (!obj.HasArtifactInInventory(md.value("name", ""), md.value("namespace", ""),
                                    artifact->value("digest", ""))) {
      return true;
    }
  }
  return false;
}

}  // namespace ambrel::controller
