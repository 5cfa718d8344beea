// The drisken program: it reads the command line, builds the logger, loads
// the feature gates, checks the identity settings, opens the tag database
// and prepares its collector, builds the manager with its probes, metrics,
// event recorder and token cache, registers the ImageRepository and
// ImagePolicy reconcilers and runs until a termination signal.
#include <optional>

#include "drisken/api/v1/image.h"
#include "drisken/internal/controller/setup.h"
#include "drisken/internal/database/gc.h"
#include "drisken/internal/features/features.h"
#include "drisken/options.h"
#include "pkg/auth/settings.h"
#include "pkg/runtime/events/recorder.h"
#include "pkg/runtime/metrics/metrics.h"
#include "pkg/runtime/patch/client.h"
#include "pkg/runtime/pprof/pprof.h"
#include "pkg/runtime/probes/probes.h"
#include "pkg/runtime/reconcile/manager_options.h"
#include "platform/kube/controller/manager.h"
#include "platform/kube/controller/metrics.h"
#include "platform/kube/controller/signals.h"

namespace {

using platform::core::Error;
namespace ctrl = platform::kube::controller;
namespace controller = drisken::controller;
namespace v1 = drisken::api::v1;

// One name serves the flag set, the election ID prefix, the user agent, the event source and the
// logger, so changing it changes the election ID too.
constexpr char kControllerName[] = "drisken";
// Passed to the collector unchanged; no flag overrides it.
constexpr double kDiscardRatio = 0.7;

// Reads one gate; the table is loaded, so only an unknown name fails.
constexpr auto Gate = pkg::runtime::features::EnabledOrLog;

// Returns the process exit code. The order of the steps matters: the gates are loaded before the
// first Gate call, and the objects that the reconcilers point at are locals of this function, so
// that they live until manager.Start has returned.
int Run(int argc, char** argv) {
  platform::flags::FlagSet fs(kControllerName);
  drisken::ProgramOptions opts;
  opts.BindFlags(fs);
  auto outcome = fs.Parse(argc, argv);
  // Parsing can end the run by itself; the outcome then supplies the exit code.
  if (!outcome.ok()) return outcome.ExitCode();

  auto log = pkg::runtime::logger::NewLogger(opts.logger);
  pkg::runtime::logger::SetLogger(log);
  auto setup = log.WithName("setup");

  // Both auth settings, this default and the object-level switch, are applied before the
  // consistency check below, which takes no arguments and so judges state already set.
  if (!opts.default_service_account.empty()) {
    pkg::auth::SetDefaultServiceAccount(opts.default_service_account);
  }
  if (!opts.feature_gates.LoadOrLog(drisken::features::FeatureGates(), setup)) return 1;
  // Gate yields an optional: empty means the lookup failed and ends the start, while a present
  // false merely leaves the feature off.
  auto olwi = Gate(setup, pkg::auth::kFeatureGateObjectLevelWorkloadIdentity);
  if (!olwi) return 1;
  if (*olwi) pkg::auth::EnableObjectLevelWorkloadIdentity();
  if (pkg::auth::InconsistentObjectLevelConfiguration()) {
    setup.Error(pkg::auth::ErrInconsistentObjectLevelConfiguration(), "invalid configuration");
    return 1;
  }

  // The database is opened before the manager is built, so a bad path stops the start before any
  // reconciler is set up.
  auto db =
      drisken::database::TagDatabase::Open(opts.storage_path, opts.storage_value_log_file_size);
  if (!db.ok()) {
    setup.Error(db.error(), "failed to open the tag database",
                {{"storage-path", opts.storage_path}});
    return 1;
  }
  drisken::database::TagDatabase& database = **db;
  // Stays empty when the interval is 0. Otherwise the collector is built here and added to the
  // manager further down, because the manager does not exist yet.
  std::optional<drisken::database::DatabaseGarbageCollector> gc;
  if (opts.gc_interval > 0) {
    gc.emplace(kDiscardRatio, std::chrono::minutes(opts.gc_interval), log.WithName("database-gc"),
               database);
  } else {
    setup.V(1).Info("garbage collector is disabled");
  }

  auto cache_configs = Gate(setup, drisken::features::kCacheSecretsAndConfigMaps);
  if (!cache_configs) return 1;

  ctrl::ManagerOptions mo;
  if (Error e = pkg::runtime::reconcile::ApplyWatch(
          opts.watch, pkg::runtime::reconcile::RuntimeNamespace(),
          {v1::ImageRepositoryKind(), v1::ImagePolicyKind()}, "", mo)) {
    setup.Error(e, "unable to configure watch label selector for manager");
    return 1;
  }
  // The label selector is fed into the election ID, so that programs watching different labels
  // need not compete for one leader. With no selector the list is empty and
  // drisken-leader-election is the only input.
  std::vector<std::string> id_additions;
  if (!opts.watch.LabelSelector.empty()) id_additions.push_back(opts.watch.LabelSelector);
  std::string le_id = pkg::runtime::leaderelection::GenerateID(
      std::string(kControllerName) + "-leader-election", id_additions);

  platform::kube::RestConfig config = pkg::runtime::client::GetConfigOrDie(opts.client);
  config.user_agent = kControllerName;
  mo.metrics_bind_address = opts.metrics_addr;
  mo.health_probe_bind_address = opts.health_addr;
  mo.metrics_extra_handlers = pkg::runtime::pprof::GetHandlers();
  pkg::runtime::reconcile::ApplyLeaderElection(opts.leader_election, le_id, mo);
  auto mgr = ctrl::Manager::New(config, mo);
  if (!mgr.ok()) {
    setup.Error(mgr.error(), "unable to start manager");
    return 1;
  }
  ctrl::Manager& manager = **mgr;
  if (gc) {
    // Captures gc by reference: the optional is a local of Run and must outlive manager.Start. The
    // leader election flag confines collection to the elected instance.
    manager.Add([&gc](const platform::core::Context& c) { return gc->Start(c); },
                /*needs_leader_election=*/true);
  }
  pkg::runtime::probes::SetupChecks(manager, setup);

  // One context carries the termination signal to the event recorder, both controllers and the
  // manager.
  auto ctx = ctrl::SetupSignalHandler();
  pkg::runtime::events::FrameworkEventSink sink(*manager.GetEventRecorderFor(kControllerName));
  auto recorder =
      pkg::runtime::events::Recorder::New(&sink, log, opts.events_addr, kControllerName, ctx);
  if (!recorder.ok()) {
    setup.Error(recorder.error(), "unable to create event recorder");
    return 1;
  }
  auto metrics_recorder = pkg::runtime::metrics::Recorder::MustMakeRecorder(*ctrl::Registry());
  if (!metrics_recorder.ok()) {
    setup.Error(metrics_recorder.error(), "unable to create metrics recorder");
    return 1;
  }
  pkg::runtime::metrics::Metrics metrics(metrics_recorder->get(), {v1::kFinalizer});

  // Two results must be told apart: an error from NewCache ends the start, while success with an
  // empty optional means that no token cache is used and Shared gets a null pointer.
  auto token_cache = opts.token_cache.NewCache(ctrl::Registry());
  if (!token_cache.ok()) {
    setup.Error(token_cache.error(), "unable to create token cache");
    return 1;
  }

  platform::kube::types::Scheme scheme;
  if (Error e = v1::AddToScheme(scheme)) {
    setup.Error(e, "unable to add the image kinds to the scheme");
    return 1;
  }
  pkg::runtime::patch::KubeClient status_writer(manager.GetClient());
  // Secrets and service accounts enter the cache only when the gate allows.
  platform::kube::Reader& secrets_reader =
      *cache_configs ? manager.GetCache()
                     : static_cast<platform::kube::Reader&>(manager.GetClient());
  drisken::registry::AuthOptionsGetter auth_options(manager.client_ptr(), secrets_reader,
                                                    *token_cache);

  // Copied into both reconcilers. Its raw pointers own nothing and refer to locals of Run or to
  // parts of the manager, which must stay valid until Start returns.
  controller::Shared shared;
  shared.Client = &manager.GetCache();
  shared.APIReader = &manager.GetClient();
  shared.StatusWriter = &status_writer;
  shared.Scheme = &scheme;
  shared.EventRecorder = recorder->get();
  shared.Metrics = &metrics;
  shared.ControllerName = kControllerName;
  shared.TokenCache = *token_cache ? &**token_cache : nullptr;
  shared.AuthOptionsGetter = &auth_options;
  shared.Log = log.WithName(kControllerName);

  // Called once per controller, so that each is set up from its own GetRateLimiter result.
  auto rate_limiter = [&] { return pkg::runtime::controller::GetRateLimiter(opts.rate_limiter); };
  controller::ImageRepositoryReconciler repositories;
  repositories.shared = shared;
  repositories.Database = &database;
  if (Error e = controller::SetupWithManager(repositories, ctx, manager,
                                             {rate_limiter(), opts.concurrent})) {
    setup.Error(e, "unable to create controller", {{"controller", v1::kImageRepositoryKind}});
    return 1;
  }
  controller::ImagePolicyReconciler policies;
  policies.shared = shared;
  policies.Database = &database;
  policies.ACLOptions.NoCrossNamespaceRefs = opts.no_cross_namespace_refs;
  if (Error e =
          controller::SetupWithManager(policies, ctx, manager, {rate_limiter(), opts.concurrent})) {
    setup.Error(e, "unable to create controller", {{"controller", v1::kImagePolicyKind}});
    return 1;
  }

  setup.Info("starting manager");
  // Blocks until the termination signal or a failure. The error is held back so that the database
  // is closed before it is reported.
  Error run = manager.Start(ctx);
  // Closed on both ways out: the store's background threads must stop
  // before the process tears down its statics.
  database.Close();
  if (run) {
    setup.Error(run, "problem running manager");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
