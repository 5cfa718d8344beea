// The ambrel program: it reads the command line, builds the logger, selects
// the artifact digest algorithm, opens the artifact storage, sets the
// interval jitter, builds the manager with its probes, registers the
// ArtifactGenerator reconciler, serves the storage over HTTP while this
// instance leads, and runs until a termination signal.
#include "ambrel/internal/controller/reconciler.h"
#include "ambrel/internal/storage/server.h"
#include "ambrel/options.h"
#include "pkg/runtime/events/recorder.h"
#include "pkg/runtime/patch/client.h"
#include "pkg/runtime/pprof/pprof.h"
#include "pkg/runtime/probes/probes.h"
#include "pkg/runtime/reconcile/manager_options.h"
#include "platform/core/contention.h"
#include "platform/kube/controller/manager.h"
#include "platform/kube/controller/signals.h"

namespace {

using platform::core::Error;
namespace ctrl = platform::kube::controller;
namespace storage = ambrel::storage;

// One name serves the flag set, the user agent, the event recorder, the controller and its log,
// and it prefixes the election name: "ambrel-leader-election".
constexpr char kControllerName[] = "ambrel";

// Returns the process exit code; a setup step that reports an error is logged and ends the run
// with 1. The objects wired together here are locals, which works because Run stays inside
// manager.Start for as long as they are in use.
int Run(int argc, char** argv) {
  platform::flags::FlagSet fs(kControllerName);
  ambrel::ProgramOptions opts;
  opts.BindFlags(fs);
  auto outcome = fs.Parse(argc, argv);
  // This leaves before the logger exists, since the logger is built from the parsed flags.
  if (!outcome.ok()) return outcome.ExitCode();

  auto log = pkg::runtime::logger::NewLogger(opts.logger);
  pkg::runtime::logger::SetLogger(log);
  auto setup = log.WithName("setup");

  auto algo = storage::AlgorithmForName(opts.storage.ArtifactDigestAlgo);
  if (!algo.ok()) {
    setup.Error(algo.error(), "unable to configure canonical digest algorithm");
    return 1;
  }
  // This has to come before artifacts are written, because new digests take the algorithm set here
  // and would otherwise use sha256.
  storage::SetCanonical(*algo);
  auto store = storage::Storage::New(&opts.storage);
  if (!store.ok()) {
    setup.Error(store.error(), "unable to configure artifact storage");
    return 1;
  }
  setup.Info("storage setup for " + (*store)->BasePath());
  if (Error e = opts.jitter.SetGlobalJitter()) {
    setup.Error(e, "unable to set global jitter");
    return 1;
  }
  // The fraction becomes 5 only if the first call reports 0, so a value that is already set is
  // kept.
  if (platform::core::SetMutexProfileFraction(-1) == 0) platform::core::SetMutexProfileFraction(5);

  ctrl::ManagerOptions mo;
  pkg::runtime::reconcile::ApplyLeaderElection(
      opts.leader_election, std::string(kControllerName) + "-leader-election", mo);
  // The retry period is accepted on the command line and left to the framework.
  mo.retry_period = ctrl::ManagerOptions{}.retry_period;
  mo.metrics_bind_address = opts.metrics_addr;
  mo.health_probe_bind_address = opts.health_addr;
  mo.metrics_extra_handlers = pkg::runtime::pprof::GetHandlers();
  // With AllNamespaces set, namespace_ keeps its default; otherwise the manager is limited to the
  // runtime namespace.
  if (!opts.watch.AllNamespaces) mo.namespace_ = pkg::runtime::reconcile::RuntimeNamespace();

  // This one context goes to the recorder, the controller setup and the manager, so a termination
  // signal reaches them together.
  auto ctx = ctrl::SetupSignalHandler();
  platform::kube::RestConfig config =
      pkg::runtime::client::GetConfigOrDie(pkg::runtime::client::Options{});
  config.user_agent = kControllerName;
  auto mgr = ctrl::Manager::New(config, mo);
  if (!mgr.ok()) {
    setup.Error(mgr.error(), "unable to create manager");
    return 1;
  }
  ctrl::Manager& manager = **mgr;
  pkg::runtime::probes::SetupChecks(manager, setup);

  // The recorder is given a pointer to this sink. Declaring the sink first means it is destroyed
  // after the recorder.
  pkg::runtime::events::FrameworkEventSink sink(*manager.GetEventRecorderFor(kControllerName));
  auto recorder = pkg::runtime::events::Recorder::New(&sink, log, "", kControllerName, ctx);
  if (!recorder.ok()) {
    setup.Error(recorder.error(), "unable to create event recorder");
    return 1;
  }
  pkg::runtime::patch::KubeClient status_writer(manager.GetClient());
  ambrel::controller::ArtifactGeneratorReconciler reconciler;
  reconciler.ControllerName = kControllerName;
  // Reads go through the manager's cache and writes through its client. These are plain pointers,
  // so the manager, the status writer and the recorder must outlive the reconciler's work.
  reconciler.Client = &manager.GetCache();
  reconciler.Writer = &manager.GetClient();
  reconciler.StatusWriter = &status_writer;
  reconciler.EventRecorder = recorder->get();
  reconciler.Storage = *store;
  reconciler.ArtifactFetchRetries = opts.http_retry;
  reconciler.DependencyRequeueInterval = opts.requeue_dependency;
  reconciler.NoCrossNamespaceRefs = opts.no_cross_namespace_refs;
  reconciler.Log = log.WithName(kControllerName);
  ambrel::controller::ArtifactGeneratorReconcilerOptions ro;
  ro.Controller = pkg::runtime::reconcile::ControllerOptionsFrom(kControllerName, opts.concurrent,
                                                                 opts.rate_limiter);
  // This must follow the assignment above, which replaces the whole Controller value and would
  // discard a timeout set earlier.
  ro.Controller.reconcile_timeout = opts.reconciliation_timeout;
  if (Error e = ambrel::controller::SetupWithManager(reconciler, ctx, manager, ro)) {
    setup.Error(e, "unable to create controller", {{"controller", "ArtifactGenerator"}});
    return 1;
  }

  // The file server runs only while this instance leads.
  manager.Add(
      [&opts, setup](const platform::core::Context& sctx) -> Error {
        // The lambda holds opts by reference, which stays valid while Run is blocked in
        // manager.Start; setup is captured by value.
        setup.Info("starting storage server on " + opts.storage.StorageAddress);
        Error e = storage::Start(sctx, &opts.storage);
        // The error is logged here for context and also returned, so the manager learns of it.
        if (e) setup.Error(e, "artifact server error");
        return e;
      },
      true);

  setup.Info("starting manager");
  if (Error e = manager.Start(ctx)) {
    setup.Error(e, "problem running manager");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
