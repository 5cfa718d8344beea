// The ArtifactGenerator reconciler: observes the named sources, rebuilds
// the output artifacts when drift is found, publishes one ExternalArtifact
// per output, removes the objects and storage of outputs that left the spec,
// collects old archives and reports in conditions and events.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ambrel/api/v1beta1/artifactgenerator.h"
#include "ambrel/internal/storage/storage.h"
#include "pkg/runtime/events/recorder.h"
#include "pkg/runtime/patch/patch.h"
#include "platform/kube/client.h"
#include "platform/kube/controller/manager.h"
#include "platform/log/logger.h"

namespace ambrel::controller {

using api::v1beta1::ArtifactGenerator;
using api::v1beta1::ExternalArtifactReference;
using api::v1beta1::ObservedSource;
using platform::core::Context;
using platform::core::Duration;
using platform::core::Error;
using platform::core::Result;
using platform::kube::controller::ReconcileResult;
using platform::kube::controller::Request;

inline constexpr const char* kSourceRefIndex = ".metadata.sourceRef";

struct ArtifactGeneratorReconciler {
  platform::kube::Reader* Client = nullptr;  // reads, from the cache
  platform::kube::Client* Writer = nullptr;  // ExternalArtifact writes
  pkg::runtime::patch::Client* StatusWriter = nullptr;
  pkg::runtime::events::Recorder* EventRecorder = nullptr;
  std::string ControllerName = "ambrel";
  std::shared_ptr<storage::Storage> Storage;
  int ArtifactFetchRetries = 9;
  Duration DependencyRequeueInterval = std::chrono::seconds(5);
  bool NoCrossNamespaceRefs = false;
  platform::log::Logger Log;

  Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req);

  // The steps of a pass, in the order Reconcile takes them.
  Result<ReconcileResult> ReconcileGenerator(const Context& ctx, ArtifactGenerator& obj,
                                             pkg::runtime::patch::SerialPatcher& patcher);
  Error ValidateSpec(ArtifactGenerator& obj);
  Result<std::map<std::string, ObservedSource>> ObserveSources(const Context& ctx,
                                                               const ArtifactGenerator& obj);
  Result<std::map<std::string, std::string>> FetchSources(
      const Context& ctx, const std::map<std::string, ObservedSource>& observed,
      const std::string& workspace);
  std::pair<bool, std::string> DetectDrift(const Context& ctx, const ArtifactGenerator& obj,
                                           const std::string& sources_digest);
  Result<bool> DetectExternalArtifactsDrift(const Context& ctx, const ArtifactGenerator& obj);
  // Fails when another generator's label is on the output's object.
  Error CheckOwnership(const Context& ctx, const ArtifactGenerator& obj, const std::string& name);
  Result<ExternalArtifactReference> ReconcileExternalArtifact(const Context& ctx,
                                                              const ArtifactGenerator& obj,
                                                              const std::string& name,
                                                              const storage::Artifact& artifact);
  void FinalizeExternalArtifacts(const Context& ctx, const ArtifactGenerator& obj,
                                 const std::vector<ExternalArtifactReference>& refs);
  Result<ReconcileResult> Finalize(const Context& ctx, ArtifactGenerator& obj);
  Error PatchStatus(const Context& ctx, ArtifactGenerator& obj,
                    pkg::runtime::patch::SerialPatcher& patcher);
};

// The ".metadata.sourceRef" values of a generator: "<kind>/<namespace>/<name>"
// per source, an empty namespace being the generator's.
std::vector<std::string> IndexBySourceRef(const platform::kube::types::Json& generator);

struct ArtifactGeneratorReconcilerOptions {
  platform::kube::controller::ControllerOptions Controller;
};

Error SetupWithManager(ArtifactGeneratorReconciler& r, const Context& ctx,
                       platform::kube::controller::Manager& mgr,
                       const ArtifactGeneratorReconcilerOptions& opts);

}  // namespace ambrel::controller
