// The ImageUpdateAutomation reconciler: for each automation it collects the
// latest images of the namespace's selected ImagePolicy objects, checks out
// the git repository, writes the images into the marked YAML fields,
// commits, pushes and reports the outcome in status, events and the events
// receiver.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pellock/api/v1/image_update_automation.h"
#include "pellock/internal/policy/policy.h"
#include "pellock/internal/source/source.h"
#include "pkg/auth/kube.h"
#include "pkg/cache/token_cache.h"
#include "pkg/runtime/events/recorder.h"
#include "pkg/runtime/metrics/metrics.h"
#include "pkg/runtime/patch/patch.h"
#include "platform/kube/controller/controller.h"
#include "platform/kube/controller/manager.h"
#include "platform/log/logger.h"

namespace pellock::internal::controller {

using pellock::api::v1::ImageUpdateAutomation;
using platform::core::Context;
using platform::core::Error;
using platform::core::Result;
using platform::kube::controller::ReconcileResult;
using platform::kube::controller::Request;

// The condition types this program owns when it writes status.
const std::vector<std::string>& OwnedConditions();

// "failed to parse policy selector": the selector of an automation cannot
// be converted.
const Error& ErrParsePolicySelector();

// The field index of automations by "<namespace>/<name>" of their git source.
inline constexpr const char* kGitRepositoryIndex = ".spec.gitRepository";
std::vector<std::string> IndexByGitRepository(const platform::kube::Json& automation);

struct ImageUpdateAutomationReconciler {
  // Automations, policies and git sources are read here (the cache).
  platform::kube::Reader* Client = nullptr;
  // Secrets are read here (the API server unless they are cached).
  platform::kube::Reader* SecretReader = nullptr;
  pkg::runtime::patch::Client* StatusWriter = nullptr;
  pkg::runtime::events::Recorder* EventRecorder = nullptr;
  const pkg::runtime::metrics::Metrics* Metrics = nullptr;
  std::string ControllerName = "pellock";
  bool NoCrossNamespaceRef = false;
  std::map<std::string, bool> Features;
  pkg::cache::TokenCache* TokenCache = nullptr;
  // What the cloud identity acts through for git credentials ("azure").
  std::shared_ptr<pkg::auth::KubeClient> Identity;
  platform::log::Logger Log;

  Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req);

 private:
  struct Pass;
  Result<ReconcileResult> reconcile(const Context& ctx, Pass& pass);
  Result<ReconcileResult> road(const Context& ctx, Pass& pass);
  Result<ReconcileResult> withSource(const Context& ctx, Pass& pass,
                                     source::SourceManager& manager);
  Result<ReconcileResult> reconcileDelete(ImageUpdateAutomation& obj);
  void notify(const Pass& pass);
  void eventLogf(const ImageUpdateAutomation& obj, const std::string& type,
                 const std::string& reason, const std::string& message);
  std::vector<pkg::runtime::patch::Option> patchOptions() const;
  bool Gate(const char* name) const;
};

// The policies of `ns` that `selector` (a label-selector record, or none for
// all) selects and that have a latest image, in list order.
Result<std::vector<policy::Policy>> GetPolicies(
    const Context& ctx, platform::kube::Reader& reader, const std::string& ns,
    const std::optional<platform::kube::Json>& selector);

struct ImageUpdateAutomationReconcilerOptions {
  std::shared_ptr<platform::kube::workqueue::RateLimiter> RateLimiter;
  int Concurrent = 4;
};

// Registers the index, the watches and their filters, and the controller.
Error SetupWithManager(ImageUpdateAutomationReconciler& r, const Context& ctx,
                       platform::kube::controller::Manager& mgr,
                       const ImageUpdateAutomationReconcilerOptions& opts);

}  // namespace pellock::internal::controller
