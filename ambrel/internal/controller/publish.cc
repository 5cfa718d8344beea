// Publishing the ExternalArtifact objects, removing those that left the
// spec, and finalization.
#include "ambrel/internal/controller/reconciler.h"
#include "pkg/runtime/conditions/conditions.h"
#include "platform/kube/errors.h"
#include "tovrin/api/v1/kinds.h"

namespace ambrel::controller {

namespace v1beta1 = api::v1beta1;
namespace events = pkg::runtime::events;
using platform::kube::types::Json;

namespace {

const platform::kube::GroupVersionKind kExternalArtifact =
    tovrin::api::v1::ExternalArtifact::KindOf();

// The generator label of an object, or "" when it has none.
std::string GeneratorLabel(const Json& obj) {
  const Json& md = obj.contains("metadata") ? obj["metadata"] : Json::object();
  if (!md.contains("labels") || !md["labels"].is_object()) return "";
  return md["labels"].value(v1beta1::kGeneratorLabel, "");
}

}  // namespace

// Compares the generator label of the live object with this generator's UID. A name with no object
// yet passes, as does an object without the label. ReconcileGenerator calls this before it builds
// the output, not just before it publishes it.
Error ArtifactGeneratorReconciler::CheckOwnership(const Context& ctx, const ArtifactGenerator& obj,
                                                  const std::string& name) {
  // An object of this name that another generator published is not taken
  // over, and its storage directory, that generator's too, is not written.
  const std::string& ns = obj.metadata.namespace_;
  if (auto live = Client->Get(ctx, kExternalArtifact, ns, name); live.ok()) {
    const std::string owner = GeneratorLabel(*live);
    if (!owner.empty() && owner != obj.metadata.uid) {
      return Error::Format("ExternalArtifact {}/{} belongs to another generator", ns, name);
    }
  }
  return Error();
}

// Publishes one output in two writes, the object and then its status, and returns the inventory
// entry for it. If the second write fails the object stays without the new status; the caller then
// marks Ready false, and DetectDrift makes the next pass try again.
Result<ExternalArtifactReference> ArtifactGeneratorReconciler::ReconcileExternalArtifact(
    const Context& ctx, const ArtifactGenerator& obj, const std::string& name,
    const storage::Artifact& artifact) {
  const std::string& ns = obj.metadata.namespace_;
  Json ea = {{"apiVersion", kExternalArtifact.APIVersion()},
             {"kind", kExternalArtifact.kind},
             {"metadata",
              {{"name", name},
               {"namespace", ns},
               {"labels",
                {{"app.kubernetes.io/managed-by", ControllerName},
                 {v1beta1::kGeneratorLabel, obj.metadata.uid}}}}},
             {"spec",
              {{"sourceRef",
                {{"apiVersion", ArtifactGenerator::KindOf().APIVersion()},
                 {"kind", ArtifactGenerator::kKind},
                 {"name", obj.metadata.name},
                 {"namespace", ns}}}}}};
  // Force takes over fields that another field manager owns; without it server-side apply would
  // answer with a conflict.
  platform::kube::ApplyOptions force;
  force.field_manager = ControllerName;
  force.force = true;
  auto applied = Writer->Apply(ctx, ea, force);
  if (!applied.ok()) return Error::Wrap(applied.error(), "failed to apply ExternalArtifact");

  // The status goes on top of the object as the server returned it, with the managed fields
  // removed because server-side apply refuses a request that sets them.
  Json status_obj = *applied;
  status_obj["metadata"].erase("managedFields");
  // The generation comes from the apply response, so the Ready condition refers to the spec just
  // written.
  const int64_t generation = status_obj["metadata"].value("generation", int64_t{0});
  platform::kube::types::Condition ready;
  ready.type = "Ready";
  ready.status = "True";
  ready.reason = v1beta1::kSucceededReason;
  ready.message = "Artifact is ready";
  ready.observed_generation = generation;
  ready.last_transition_time = platform::core::Now();
  status_obj["status"] = {{"artifact", artifact.ToJson()},
                          {"conditions", Json::array({ready.ToJson()})}};
  platform::kube::ApplyOptions plain;
  plain.field_manager = ControllerName;
  auto patched = Writer->ApplyStatus(ctx, status_obj, plain);
  if (!patched.ok()) {
    return Error::Wrap(patched.error(), "failed to patchStatus ExternalArtifact status");
  }

  auto log = Log.WithValues({{"artifactgenerator", ns + "/" + obj.metadata.name}});
  const std::string id = "ExternalArtifact/" + ns + "/" + name;
  // obj still holds the inventory of the last complete pass, so an output whose digest has not
  // changed is only logged and raises no event.
  if (obj.HasArtifactInInventory(name, ns, artifact.digest)) {
    log.Info(id + " is up to date");
  } else {
    const std::string m = fmt::format("{} reconciled with revision {}", id, artifact.revision);
    EventRecorder->Event(obj, events::kEventTypeNormal, "Ready", m);
  }
  // The inventory keeps only the last path element: for "x/y/z.tar.gz" that is "z.tar.gz".
  // DetectDrift and the garbage collection rebuild the path from it.
  const size_t slash = artifact.path.rfind('/');
  return ExternalArtifactReference{
      name, ns, artifact.digest,
      slash == std::string::npos ? artifact.path : artifact.path.substr(slash + 1)};
}

// Deletes the storage and then the object of each reference. Failures are logged and the loop goes
// on, so one failing entry does not hold up the others.
void ArtifactGeneratorReconciler::FinalizeExternalArtifacts(
    const Context& ctx, const ArtifactGenerator& obj,
    const std::vector<ExternalArtifactReference>& refs) {
  auto log =
      Log.WithValues({{"artifactgenerator", obj.metadata.namespace_ + "/" + obj.metadata.name}});
  for (const auto& r : refs) {
    const std::string id = "ExternalArtifact/" + r.ns + "/" + r.name;
    // Objects another generator published stay, with their storage.
    auto live = Client->Get(ctx, kExternalArtifact, r.ns, r.name);
    // An object already gone from the cluster skips the owner test and still has its storage
    // removed.
    if (live.ok()) {
      const std::string owner = GeneratorLabel(*live);
      if (!owner.empty() && owner != obj.metadata.uid) continue;
    }
    storage::Artifact a;
    // References found by label have no filename, so the path takes "*" in its place.
    a.path = storage::ArtifactPath("ExternalArtifact", r.ns, r.name, "*");
    auto removed = Storage->RemoveAll(a);
    if (!removed.ok()) {
      log.Error(removed.error(), "Failed to delete artifact from storage", {{"path", a.path}});
    } else if (!removed->empty()) {
      log.Info(id + " deleted from storage", {{"path", *removed}});
    }
    Json target = {{"apiVersion", kExternalArtifact.APIVersion()},
                   {"kind", kExternalArtifact.kind},
                   {"metadata", {{"name", r.name}, {"namespace", r.ns}}}};
    Error e = Writer->Delete(ctx, target);
    // Not found counts as deleted, so a repeated pass can go over the same references.
    if (!e || platform::kube::IsNotFound(e)) {
      log.Info(id + " deleted from cluster");
    } else {
      log.Error(e, "Failed to delete ExternalArtifact");
    }
  }
}

Result<ReconcileResult> ArtifactGeneratorReconciler::Finalize(const Context& ctx,
                                                              ArtifactGenerator& obj) {
  // The inventory and every object still carrying this generator's label.
  std::vector<ExternalArtifactReference> refs = obj.status.inventory;
  platform::kube::ListOptions lo;
  lo.label_selector = std::string(v1beta1::kGeneratorLabel) + "=" + obj.metadata.uid;
  if (auto labelled = Client->List(ctx, kExternalArtifact, obj.metadata.namespace_, lo);
      labelled.ok()) {
    for (const Json& item : (*labelled)["items"]) {
      const std::string name = item["metadata"].value("name", "");
      bool listed = false;
      // The name is enough to compare, as ReconcileExternalArtifact puts each object in the
      // generator's own namespace.
      for (const auto& r : refs) listed = listed || r.name == name;
      if (!listed) refs.push_back({name, obj.metadata.namespace_, "", ""});
    }
  }
  FinalizeExternalArtifacts(ctx, obj, refs);
  // Changes obj in memory only; Reconcile patches it after this returns. The outputs are dealt
  // with first, since the API server deletes the generator once no finalizer is left.
  obj.metadata.RemoveFinalizer(v1beta1::kFinalizer);
  Log.Info("Removed finalizer", {{"finalizer", v1beta1::kFinalizer}});
  return ReconcileResult{};
}

}  // namespace ambrel::controller
