// The example controller, built the way the programs are: every shared
// option group bound as flags, a manager with probes, metrics, profiling and
// leader election, and the Mirror reconciler wired in with the kit.
#include "pkg/runtime/client/client.h"
#include "pkg/runtime/features/features.h"
#include "pkg/runtime/jitter/jitter.h"
#include "pkg/runtime/logger/logger.h"
#include "pkg/runtime/pprof/pprof.h"
#include "pkg/runtime/probes/probes.h"
#include "pkg/runtime/reconcile/manager_options.h"
#include "platform/kube/controller/metrics.h"
#include "platform/kube/controller/signals.h"
#include "test/examplecontroller/mirror_controller.h"

namespace {

using platform::core::Error;
namespace ctrl = platform::kube::controller;
namespace reconcile = pkg::runtime::reconcile;

// Also the user agent, the start of the lease's name and the controller label in the metrics; the
// tests look up the lease and the metrics by it.
constexpr char kControllerName[] = "examplecontroller";

// The gates this program knows, with their defaults. A gate named on the command line but absent
// here makes SupportedFeatures fail, and the program ends with status 1.
std::map<std::string, bool> features = {{"ExampleGate", false}};

int Run(int argc, char** argv) {
  platform::flags::FlagSet fs(kControllerName);
  std::string metrics_addr, health_addr;
  int concurrent = 4;
  fs.String("metrics-addr", &metrics_addr, ":8080", "The address the metric endpoint binds to.");
  fs.String("health-addr", &health_addr, ":9440", "The address the health endpoint binds to.");
  fs.Int("concurrent", &concurrent, 4, "The number of concurrent reconciles.");
  pkg::runtime::client::Options client_opts;
  pkg::runtime::logger::Options log_opts;
  pkg::runtime::leaderelection::Options le_opts;
  pkg::runtime::controller::RateLimiterOptions rl_opts;
  pkg::runtime::controller::WatchOptions watch_opts;
  pkg::runtime::features::FeatureGates gates;
  pkg::runtime::jitter::IntervalOptions jitter_opts;
  // Every group must be bound before Parse, which fills the option structs; their values are
  // meaningful only after it.
  client_opts.BindFlags(fs);
  log_opts.BindFlags(fs);
  le_opts.BindFlags(fs);
  rl_opts.BindFlags(fs);
  watch_opts.BindFlags(fs);
  gates.BindFlags(fs);
  jitter_opts.BindFlags(fs);
  // Help also ends here: the exit code is 0 for --help and 2 for a flag that cannot be parsed.
  auto outcome = fs.Parse(argc, argv);
  if (!outcome.ok()) return outcome.ExitCode();

  // The logger depends on parsed flags, so it cannot be made earlier, and the steps after it
  // report their errors through it.
  auto log = pkg::runtime::logger::NewLogger(log_opts);
  pkg::runtime::logger::SetLogger(log);
  auto setup = log.WithName("setup");
  gates.WithLogger(log);
  if (Error e = gates.SupportedFeatures(features)) {
    setup.Error(e, "unable to load feature gates");
    return 1;
  }
  if (Error e = jitter_opts.SetGlobalJitter()) {
    setup.Error(e, "unable to set the interval jitter");
    return 1;
  }

  ctrl::ManagerOptions mo;
  if (Error e = reconcile::ApplyWatch(watch_opts, reconcile::RuntimeNamespace(),
                                      {example::Mirror::KindOf()}, "", mo)) {
    setup.Error(e, "unable to configure watch label selector for manager");
    return 1;
  }
  // The selector becomes part of the lease's ID, so controllers watching different selections do
  // not compete for one lease. Without a selector nothing is added.
  std::vector<std::string> additions;
  if (!watch_opts.LabelSelector.empty()) additions.push_back(watch_opts.LabelSelector);
  reconcile::ApplyLeaderElection(le_opts,
                                 pkg::runtime::leaderelection::GenerateID(
                                     std::string(kControllerName) + "-leader-election", additions),
                                 mo);
  mo.metrics_bind_address = metrics_addr;
  mo.health_probe_bind_address = health_addr;
  mo.metrics_extra_handlers = pkg::runtime::pprof::GetHandlers();

  // This call returns no error to check: it ends the process itself when no configuration can be
  // loaded.
  platform::kube::RestConfig config = pkg::runtime::client::GetConfigOrDie(client_opts);
  config.user_agent = kControllerName;
  auto mgr = ctrl::Manager::New(config, mo);
  if (!mgr.ok()) {
    setup.Error(mgr.error(), "unable to start manager");
    return 1;
  }
  pkg::runtime::probes::SetupChecks(**mgr, setup);

  // Registered in the controller registry, so the reconcile durations show up on the manager's
  // metrics endpoint.
  auto metrics_recorder = pkg::runtime::metrics::Recorder::MustMakeRecorder(*ctrl::Registry());
  if (!metrics_recorder.ok()) {
    setup.Error(metrics_recorder.error(), "unable to register reconcile metrics");
    return 1;
  }
  // The controller receives a pointer to this local, so it has to be declared before the
  // controller and live until Start has returned.
  pkg::runtime::metrics::Metrics metrics(metrics_recorder->get(),
                                         {pkg::runtime::metrics::kFinalizer});

  // The first signal ends this context and so stops the manager cleanly; a second one ends the
  // process with status 1.
  auto ctx = ctrl::SetupSignalHandler();
  example::MirrorControllerOptions co;
  co.controller = reconcile::ControllerOptionsFrom(kControllerName, concurrent, rl_opts);
  co.metrics = &metrics;
  auto controller = example::MirrorController::New(ctx, **mgr, log, co);
  if (!controller.ok()) {
    // The first requests go out here: say plainly when the server refused us.
    Error e = controller.error();
    // Only an unauthorized error gets the extra sentence. It wraps the original error, whose
    // details stay in the log.
    if (e.Is(platform::core::ErrorKind::kUnauthorized)) {
      e = Error::Wrap(e, "the API server refused the credentials of the kubeconfig");
    }
    setup.Error(e, "unable to create controller", {{"controller", kControllerName}});
    return 1;
  }

  setup.Info("starting manager");
  // Blocks until the context ends or the manager fails, which keeps the locals above alive while
  // passes run.
  if (Error e = (*mgr)->Start(ctx)) {
    setup.Error(e, "problem running manager");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
