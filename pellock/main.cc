// The pellock program: it reads the command line, builds the logger, loads
// the feature gates, checks the identity settings, builds the manager with
// its probes, metrics, event and metrics recorders and token cache,
// registers the ImageUpdateAutomation reconciler with its watches and runs
// until a termination signal.
#include <optional>

#include "pellock/api/v1/image_update_automation.h"
#include "pellock/internal/controller/reconciler.h"
#include "pellock/internal/features/features.h"
#include "pellock/options.h"
#include "pkg/auth/kube.h"
#include "pkg/auth/settings.h"
#include "pkg/runtime/events/recorder.h"
#include "pkg/runtime/metrics/metrics.h"
#include "pkg/runtime/patch/client.h"
#include "pkg/runtime/pprof/pprof.h"
#include "pkg/runtime/probes/probes.h"
#include "pkg/runtime/reconcile/manager_options.h"
#include "platform/git/types.h"
#include "platform/kube/controller/manager.h"
#include "platform/kube/controller/metrics.h"
#include "platform/kube/controller/signals.h"

namespace {

using platform::core::Error;
namespace ctrl = platform::kube::controller;
namespace gates = pellock::internal::features;

// Shared by the flag set, the user agent, the leader election ID, the event recorder, the logger
// name and the reconciler, so a change here reaches all of them.
constexpr char kControllerName[] = "pellock";

// Reads one gate; the table is loaded, so only an unknown name fails.
constexpr auto Gate = pkg::runtime::features::EnabledOrLog;

// Returns the process exit code. The sink, the metrics, the status writer and the reconciler are
// locals that are passed on by address or reference, so they must stay in this scope until
// manager.Start has returned. Locals are destroyed in reverse order, so an object must be declared
// after the ones it points to.
int Run(int argc, char** argv) {
  platform::flags::FlagSet fs(kControllerName);
  pellock::ProgramOptions opts;
  opts.BindFlags(fs);
  auto outcome = fs.Parse(argc, argv);
  // The parser picks the exit code itself. The logger does not exist yet, because its options come
  // from these flags, so nothing is logged here.
  if (!outcome.ok()) return outcome.ExitCode();
  // These two lists are assigned to variables of platform::git instead of being passed to the
  // reconciler, so they have to be set before the manager starts work.
  platform::git::KexAlgos = opts.ssh_kex_algos;
  platform::git::HostKeyAlgos = opts.ssh_hostkey_algos;

  auto log = pkg::runtime::logger::NewLogger(opts.logger);
  pkg::runtime::logger::SetLogger(log);
  auto setup = log.WithName("setup");
  // Before any thread starts, so that every thread leaves termination
  // signals to the handler.
  auto ctx = ctrl::SetupSignalHandler();

  // The gates must be loaded before the first Gate call below, which relies on the loaded table.
  if (!opts.feature_gates.LoadOrLog(gates::FeatureGates(), setup)) return 1;
  // The result has two layers: an empty result means the lookup failed and ends the program, while
  // the value inside says whether the gate is on. Testing only the outer layer would treat a
  // disabled gate as enabled.
  auto olwi = Gate(setup, pkg::auth::kFeatureGateObjectLevelWorkloadIdentity);
  if (!olwi) return 1;
  if (*olwi) pkg::auth::EnableObjectLevelWorkloadIdentity();
  if (!opts.default_service_account.empty()) {
    pkg::auth::SetDefaultServiceAccount(opts.default_service_account);
  }
  // This check takes no arguments and judges the settings made just above, so it has to come after
  // both the gate and the default service account have been applied.
  if (pkg::auth::InconsistentObjectLevelConfiguration()) {
    setup.Error(pkg::auth::ErrInconsistentObjectLevelConfiguration(), "invalid configuration");
    return 1;
  }

  // Looked up here so that a failed lookup ends the program before a cluster configuration is
  // fetched. The value is used later, when the reader for secrets is chosen.
  auto cache_secrets = Gate(setup, gates::kCacheSecretsAndConfigMaps);
  if (!cache_secrets) return 1;
  platform::kube::RestConfig config = pkg::runtime::client::GetConfigOrDie(opts.client);
  config.user_agent = kControllerName;

  // The watched namespace (all, or RUNTIME_NAMESPACE) and the label selector
  // that limits which automations reach the cache.
  ctrl::ManagerOptions mo;
  // An Error converts to true when something failed, so the body runs only on failure. The call
  // receives mo as its output, which is why mo is declared first and filled further below.
  if (Error e = pkg::runtime::reconcile::ApplyWatch(
          opts.watch, pkg::runtime::reconcile::RuntimeNamespace(),
          {pellock::api::v1::ImageUpdateAutomation::KindOf()}, "", mo)) {
    setup.Error(e, "unable to configure watch label selector for manager");
    return 1;
  }
  // The label selector is an input of the election ID, next to the name. Without a selector the
  // list stays empty and "pellock-leader-election" is the only other input.
  std::vector<std::string> id_additions;
  if (!opts.watch.LabelSelector.empty()) id_additions.push_back(opts.watch.LabelSelector);
  std::string le_id = pkg::runtime::leaderelection::GenerateID(
      std::string(kControllerName) + "-leader-election", id_additions);

  // The options must be complete before Manager::New, which receives them below.
  mo.metrics_bind_address = opts.metrics_addr;
  mo.health_probe_bind_address = opts.health_addr;
  mo.metrics_extra_handlers = pkg::runtime::pprof::GetHandlers();
  pkg::runtime::reconcile::ApplyLeaderElection(opts.leader_election, le_id, mo);
  auto mgr = ctrl::Manager::New(config, mo);
  if (!mgr.ok()) {
    setup.Error(mgr.error(), "unable to start manager");
    return 1;
  }
  // The first star unwraps the checked result and the second follows the pointer it holds. The
  // reference is valid only as long as mgr lives.
  ctrl::Manager& manager = **mgr;
  pkg::runtime::probes::SetupChecks(manager, setup);

  // The recorder gets the address of this sink, so the sink is declared first and is destroyed
  // after the recorder.
  pkg::runtime::events::FrameworkEventSink sink(*manager.GetEventRecorderFor(kControllerName));
  auto recorder =
      pkg::runtime::events::Recorder::New(&sink, log, opts.events_addr, kControllerName, ctx);
  if (!recorder.ok()) {
    setup.Error(recorder.error(), "unable to create event recorder");
    return 1;
  }
  // Despite its name, this call reports failure through its result, which is checked like the
  // others. It uses the same registry as the token cache below.
  auto metrics_recorder = pkg::runtime::metrics::Recorder::MustMakeRecorder(*ctrl::Registry());
  if (!metrics_recorder.ok()) {
    setup.Error(metrics_recorder.error(), "unable to create metrics recorder");
    return 1;
  }
  pkg::runtime::metrics::Metrics metrics(metrics_recorder->get(), {pellock::api::v1::kFinalizer});

  // A successful result may still hold a null cache, so ok() alone does not mean that there is
  // one. The reconciler setup below tests the inner pointer as well.
  auto token_cache = opts.token_cache.NewCache(ctrl::Registry());
  if (!token_cache.ok()) {
    setup.Error(token_cache.error(), "unable to create token cache");
    return 1;
  }

  pkg::runtime::patch::KubeClient status_writer(manager.GetClient());
  pellock::internal::controller::ImageUpdateAutomationReconciler reconciler;
  // The reconciler's general reads go to the manager's cache, while status_writer is built on the
  // manager's client.
  reconciler.Client = &manager.GetCache();
  // Secrets enter the cache only when the gate allows it.
  reconciler.SecretReader = *cache_secrets
                                ? &manager.GetCache()
                                : static_cast<platform::kube::Reader*>(&manager.GetClient());
  reconciler.Identity = pkg::auth::NewKubeClient(manager.client_ptr());
  reconciler.StatusWriter = &status_writer;
  reconciler.EventRecorder = recorder->get();
  reconciler.Metrics = &metrics;
  reconciler.ControllerName = kControllerName;
  reconciler.NoCrossNamespaceRef = opts.no_cross_namespace_refs;
  reconciler.Features = gates::FeatureGates();
  // The inner pointer is tested before it is followed, and the reconciler gets a plain null
  // pointer when there is no cache. Ownership stays with token_cache in this function.
  reconciler.TokenCache = *token_cache ? &**token_cache : nullptr;
  reconciler.Log = log.WithName(kControllerName);

  pellock::internal::controller::ImageUpdateAutomationReconcilerOptions ro;
  ro.RateLimiter = pkg::runtime::controller::GetRateLimiter(opts.rate_limiter);
  ro.Concurrent = opts.concurrent;
  // The reconciler must have all its fields set by now and must be registered before the manager
  // starts.
  if (Error e = pellock::internal::controller::SetupWithManager(reconciler, ctx, manager, ro)) {
    setup.Error(e, "unable to create controller", {{"controller", "ImageUpdateAutomation"}});
    return 1;
  }

  setup.Info("starting manager");
  // Blocks until ctx is cancelled or the manager fails. A stop without an error leads to exit code
  // 0.
  if (Error e = manager.Start(ctx)) {
    setup.Error(e, "problem running manager");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
