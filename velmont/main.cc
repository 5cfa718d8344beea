// The velmont program: it reads the command line, builds the logger, loads
// the feature gates, checks the identity settings, sets the interval jitter,
// builds the manager with its probes, metrics, event and metrics recorders,
// REST mapper and token cache, registers the Kustomization reconciler with
// its watches and runs until a termination signal.
#include <cstdlib>
#include <optional>

#include "pkg/auth/kube.h"
#include "pkg/auth/settings.h"
#include "pkg/kstatus/polling/clusterreader/clusterreader.h"
#include "pkg/kustomize/kube_reader.h"
#include "pkg/runtime/events/recorder.h"
#include "pkg/runtime/metrics/metrics.h"
#include "pkg/runtime/patch/client.h"
#include "pkg/runtime/pprof/pprof.h"
#include "pkg/runtime/probes/probes.h"
#include "pkg/runtime/reconcile/manager_options.h"
#include "platform/json/json.h"
#include "platform/kube/controller/manager.h"
#include "platform/kube/controller/metrics.h"
#include "platform/kube/controller/signals.h"
#include "tovrin/api/v1/kinds.h"
#include "velmont/api/v1/kustomization.h"
#include "velmont/internal/controller/setup.h"
#include "velmont/internal/features/features.h"
#include "velmont/options.h"

namespace {

using platform::core::Context;
using platform::core::Error;
namespace ctrl = platform::kube::controller;
namespace gates = velmont::internal::features;

// This name also feeds the leader-election id, the user agent, the event recorder and the status
// manager, so changing it changes all of those.
constexpr char kControllerName[] = "velmont";

// Reads one gate; the table is loaded, so only an unknown name fails.
constexpr auto Gate = pkg::runtime::features::EnabledOrLog;

// Returns the process exit code: 0 after a clean stop, 1 when a setup step or the manager fails,
// or the flag parser's own code. The sink, metrics, scheme, status writer and reconciler are
// locals passed on by address, so they have to stay in this scope until Start returns.
int Run(int argc, char** argv) {
  platform::flags::FlagSet fs(kControllerName);
  velmont::ProgramOptions opts;
  opts.BindFlags(fs);
  auto outcome = fs.Parse(argc, argv);
  if (!outcome.ok()) return outcome.ExitCode();

  // The logger depends on parsed flags, so it cannot be built earlier; the setup failures below
  // are reported through it.
  auto log = pkg::runtime::logger::NewLogger(opts.logger);
  pkg::runtime::logger::SetLogger(log);
  auto setup = log.WithName("setup");
  // The event recorder, the controller setup and the manager share this context, so one
  // termination signal reaches them all.
  auto ctx = ctrl::SetupSignalHandler();

  // Applies the flag's overrides to the default table. This has to come before the first gate is
  // read.
  if (!opts.feature_gates.LoadOrLog(gates::FeatureGates(), setup)) return 1;
  // The result has two levels: empty means the read failed and startup stops, otherwise it holds
  // the gate's value. Testing only the outer level would treat a gate that is off as on.
  auto olwi = Gate(setup, pkg::auth::kFeatureGateObjectLevelWorkloadIdentity);
  if (!olwi) return 1;
  if (*olwi) pkg::auth::EnableObjectLevelWorkloadIdentity();
  // An empty flag leaves the library's setting untouched instead of setting an empty account name.
  if (!opts.default_decryption_service_account.empty()) {
    pkg::auth::SetDefaultDecryptionServiceAccount(opts.default_decryption_service_account);
  }
  if (!opts.default_kubeconfig_service_account.empty()) {
    pkg::auth::SetDefaultKubeConfigServiceAccount(opts.default_kubeconfig_service_account);
  }
  // This takes no arguments and judges the process-wide settings, so it must follow the gate and
  // both service accounts above.
  if (pkg::auth::InconsistentObjectLevelConfiguration()) {
    setup.Error(pkg::auth::ErrInconsistentObjectLevelConfiguration(), "invalid configuration");
    return 1;
  }
  // An Error is true when it holds a failure, so the body runs only when setting the jitter
  // failed.
  if (Error e = opts.jitter.SetGlobalJitter()) {
    setup.Error(e, "unable to set global jitter");
    return 1;
  }

  // The watched namespace (all, or RUNTIME_NAMESPACE) and the label selector
  // that limits which Kustomizations reach the cache.
  ctrl::ManagerOptions mo;
  // Fills mo in place, so it has to run before the manager is created from those options.
  if (Error e = pkg::runtime::reconcile::ApplyWatch(
          opts.watch, pkg::runtime::reconcile::RuntimeNamespace(),
          {velmont::api::v1::KustomizationKind()}, "", mo)) {
    setup.Error(e, "unable to configure watch label selector for manager");
    return 1;
  }
  // Kept apart from the Kustomization selector above: this predicate does not go into mo but is
  // handed to the controller at registration.
  auto configs_predicate = pkg::runtime::controller::GetWatchConfigsPredicate(opts.watch);
  if (!configs_predicate.ok()) {
    setup.Error(configs_predicate.error(),
                "unable to configure watch configs label selector for controller");
    return 1;
  }
  auto cache_configs = Gate(setup, gates::kCacheSecretsAndConfigMaps);
  if (!cache_configs) return 1;

  std::vector<std::string> id_additions;
  // The label selector becomes part of the id, so that instances watching different selectors do
  // not compete for one leader lease.
  if (!opts.watch.LabelSelector.empty()) id_additions.push_back(opts.watch.LabelSelector);
  std::string le_id = pkg::runtime::leaderelection::GenerateID(
      std::string(kControllerName) + "-leader-election", id_additions);

  platform::kube::RestConfig config = pkg::runtime::client::GetConfigOrDie(opts.client);
  config.user_agent = kControllerName;

  // Managed fields are about half of a cached object and no reader here
  // needs them.
  mo.cache_transform = [](platform::json::Json& obj) {
    // Objects without a metadata object pass through unchanged.
    if (auto it = obj.find("metadata"); it != obj.end() && it->is_object()) {
      it->erase("managedFields");
    }
  };
  mo.metrics_bind_address = opts.metrics_addr;
  mo.health_probe_bind_address = opts.health_addr;
  // The profiling handlers are served from the metrics address, not from a port of their own.
  mo.metrics_extra_handlers = pkg::runtime::pprof::GetHandlers();
  pkg::runtime::reconcile::ApplyLeaderElection(opts.leader_election, le_id, mo);
  // The options must be complete by now; later changes to mo are not passed to the manager.
  auto mgr = ctrl::Manager::New(config, mo);
  if (!mgr.ok()) {
    setup.Error(mgr.error(), "unable to start manager");
    return 1;
  }
  // The first dereference opens the Result and the second follows the pointer it holds.
  pkg::runtime::probes::SetupChecks(**mgr, setup);

  // The recorder below gets a pointer to this sink, so the sink is a named local and not a
  // temporary.
  pkg::runtime::events::FrameworkEventSink sink(*(*mgr)->GetEventRecorderFor(kControllerName));
  auto recorder =
      pkg::runtime::events::Recorder::New(&sink, log, opts.events_addr, kControllerName, ctx);
  if (!recorder.ok()) {
    setup.Error(recorder.error(), "unable to create event recorder");
    return 1;
  }
  // Despite its name this call returns a Result, and a failure ends startup like the other steps.
  auto metrics_recorder = pkg::runtime::metrics::Recorder::MustMakeRecorder(*ctrl::Registry());
  if (!metrics_recorder.ok()) {
    setup.Error(metrics_recorder.error(), "unable to create metrics recorder");
    return 1;
  }
  pkg::runtime::metrics::Metrics metrics(metrics_recorder->get(), {velmont::api::v1::kFinalizer});
  auto mapper = pkg::runtime::client::NewDynamicRESTMapper((*mgr)->config());
  if (!mapper.ok()) {
    setup.Error(mapper.error(), "unable to create REST mapper");
    return 1;
  }

  // Read errors of these two count as off.
  bool disable_poller_cache =
      pkg::runtime::features::Enabled(gates::kDisableStatusPollerCache).value_or(false);
  bool disable_fail_fast =
      pkg::runtime::features::Enabled(gates::kDisableFailFastBehavior).value_or(false);
  // These gates are read once, and a failed read stops startup. The lookups further down use
  // operator[], which would silently yield false for a name missing from this list, so a gate used
  // there must be listed here as well.
  std::map<std::string, bool> gate_values;
  for (const char* name : {gates::kStrictPostBuildSubstitutions, gates::kGroupChangeLog,
                           gates::kAdditiveCELDependencyCheck, gates::kExternalArtifact,
                           gates::kCancelHealthCheckOnNewRevision}) {
    auto on = Gate(setup, name);
    if (!on) return 1;
    gate_values[name] = *on;
  }

  // Success can still carry an empty pointer, which the reconciler receives as a null TokenCache.
  // The cache itself stays owned by this local.
  auto token_cache = opts.token_cache.NewCache(ctrl::Registry());
  if (!token_cache.ok()) {
    setup.Error(token_cache.error(), "unable to create token cache");
    return 1;
  }
  auto rate_limiter = pkg::runtime::controller::GetRateLimiter(opts.rate_limiter);

  platform::kube::types::Scheme scheme;
  (void)tovrin::api::v1::AddToScheme(scheme);
  (void)velmont::api::v1::AddToScheme(scheme);
  ctrl::Manager& manager = **mgr;
  // Wraps the manager's direct client and not its cache; the reconciler gets it as its
  // StatusWriter.
  pkg::runtime::patch::KubeClient status_writer(manager.GetClient());

  velmont::internal::controller::KustomizationReconciler reconciler;
  // Kustomizations and sources come from the watch caches; dependencies
  // are read from the API server.
  reconciler.Client = &manager.GetCache();
  reconciler.APIReader = &manager.GetClient();
  // Secrets and ConfigMaps enter the cache only when the gate allows it.
  if (*cache_configs) {
    // With the gate off, ConfigReader keeps its default value.
    reconciler.ConfigReader =
        std::make_shared<pkg::kustomize::ReaderObjectReader>(&manager.GetCache());
  }
  reconciler.StatusWriter = &status_writer;
  reconciler.KubeClient = manager.client();
  reconciler.Mapper = *mapper;
  reconciler.Scheme = &scheme;
  reconciler.EventRecorder = recorder->get();
  reconciler.Metrics = &metrics;
  reconciler.Log = log.WithName(kControllerName);
  // The gate is on by default, so a direct reader is normally installed; with the gate off,
  // ClusterReader is left at its default.
  if (disable_poller_cache) {
    reconciler.ClusterReader =
        std::make_shared<pkg::kstatus::polling::engine::ClusterReaderFactoryFunc>(
            pkg::kstatus::polling::clusterreader::NewDirectClusterReader);
  }
  reconciler.ConcurrentSSA = opts.concurrent_ssa;
  reconciler.ControllerName = kControllerName;
  reconciler.KubeConfigOpts = opts.kubeconfig;
  // Gives "mirex-velmont".
  reconciler.StatusManager = fmt::format("mirex-{}", kControllerName);
  reconciler.DefaultServiceAccount = opts.default_service_account;
  reconciler.DisallowedFieldManagers = opts.override_managers;
  reconciler.NoCrossNamespaceRefs = opts.no_cross_namespace_refs;
  reconciler.NoRemoteBases = opts.no_remote_bases;
  reconciler.SOPSAgeSecret = opts.sops_age_secret;
  reconciler.TokenCache = *token_cache ? &**token_cache : nullptr;
  reconciler.AuthClient = pkg::auth::NewKubeClient(manager.client_ptr());
  reconciler.ArtifactFetchRetries = opts.http_retry;
  reconciler.DependencyRequeueInterval = opts.requeue_dependency;
  reconciler.AdditiveCELDependencyCheck = gate_values[gates::kAdditiveCELDependencyCheck];
  reconciler.AllowExternalArtifact = gate_values[gates::kExternalArtifact];
  reconciler.CancelHealthCheckOnNewRevision = gate_values[gates::kCancelHealthCheckOnNewRevision];
  // The gate is phrased as a negative, so it is inverted here: the default false makes FailFast
  // true.
  reconciler.FailFast = !disable_fail_fast;
  reconciler.GroupChangeLog = gate_values[gates::kGroupChangeLog];
  reconciler.StrictSubstitutions = gate_values[gates::kStrictPostBuildSubstitutions];
  // The lambda holds its own copy of the manager's configuration, so each call returns the
  // settings as they were at this point and cannot fail.
  reconciler.LoadConfig = [config = manager.config()] {
    return platform::core::Result<platform::kube::RestConfig>(config);
  };

  velmont::internal::controller::KustomizationReconcilerOptions ro;
  ro.RateLimiter = rate_limiter;
  ro.WatchConfigsPredicate = *configs_predicate;
  // The same gate value sets AllowExternalArtifact above, so watching these sources and accepting
  // them are switched together.
  ro.WatchExternalArtifacts = gate_values[gates::kExternalArtifact];
  ro.Concurrent = opts.concurrent;
  // Registration comes after the reconciler's fields are filled in and before Start, which then
  // runs what was registered.
  if (Error e = velmont::internal::controller::SetupWithManager(reconciler, ctx, manager, ro)) {
    setup.Error(e, "unable to create controller", {{"controller", kControllerName}});
    return 1;
  }

  setup.Info("starting manager");
  // Blocks until the context is cancelled or the manager fails; only a return without an error
  // leads to exit code 0.
  if (Error e = (*mgr)->Start(ctx)) {
    setup.Error(e, "problem running manager");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
