// An example controller built the way the programs are: it binds every
// shared option group, builds the manager with probes, metrics, profiling
// and leader election, and reconciles ConfigMaps labelled
// "example.quarvel/managed=true". A reconcile records the handled request in
// the ConfigMap's data; an object annotated "example.quarvel/fail" fails
// every reconcile, so its retries show the back-off. Every reconcile's
// duration is recorded in "mirex_reconcile_duration_seconds"; an object
// annotated "example.quarvel/finalize" carries the program's finalizer until
// it is deleted, so its series goes once the finalizer is gone.
#include <cstdlib>

#include "pkg/runtime/client/client.h"
#include "pkg/runtime/conditions/getter.h"
#include "pkg/runtime/controller/options.h"
#include "pkg/runtime/features/features.h"
#include "pkg/runtime/jitter/jitter.h"
#include "pkg/runtime/leaderelection/leaderelection.h"
#include "pkg/runtime/logger/logger.h"
#include "pkg/runtime/metrics/metrics.h"
#include "pkg/runtime/pprof/pprof.h"
#include "pkg/runtime/predicates/predicates.h"
#include "pkg/runtime/probes/probes.h"
#include "platform/kube/controller/manager.h"
#include "platform/kube/controller/metrics.h"
#include "platform/kube/controller/signals.h"
#include "platform/kube/errors.h"

namespace {

using platform::core::Error;
namespace kube = platform::kube;
namespace ctrl = platform::kube::controller;

constexpr char kControllerName[] = "examplecontroller";
const kube::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

std::map<std::string, bool> features = {{"ExampleGate", false}};

// The reconciled ConfigMap as the metrics recorder sees it: metadata only.
class MeteredObject : public pkg::runtime::conditions::Getter {
 public:
  platform::kube::types::ObjectMeta meta;

  platform::kube::types::GroupVersionKind GetGroupVersionKind() const override {
    return {"", "v1", "ConfigMap"};
  }
  const platform::kube::types::ObjectMeta& GetObjectMeta() const override { return meta; }
  platform::kube::types::ObjectMeta& GetObjectMeta() override { return meta; }
  platform::kube::types::Json ToJson() const override {
    return platform::kube::types::ObjectHeaderJson(GetGroupVersionKind(), meta);
  }
  Error FromJson(const platform::kube::types::Json& j) override {
    return platform::kube::types::ReadObjectMeta(j, &meta);
  }
  std::unique_ptr<platform::kube::types::Object> DeepCopyObject() const override {
    return std::make_unique<MeteredObject>(*this);
  }
  std::vector<platform::kube::types::Condition> GetConditions() const override { return {}; }
};

// Passes updates that start an object's deletion.
class DeletionStarted : public kube::cache::Predicate {
 public:
  bool Update(const kube::cache::UpdateEvent& e) const override {
    return e.object_new && (*e.object_new)["metadata"].contains("deletionTimestamp");
  }
};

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
  client_opts.BindFlags(fs);
  log_opts.BindFlags(fs);
  le_opts.BindFlags(fs);
  rl_opts.BindFlags(fs);
  watch_opts.BindFlags(fs);
  gates.BindFlags(fs);
  jitter_opts.BindFlags(fs);
  auto outcome = fs.Parse(argc, argv);
  if (!outcome.ok()) return outcome.ExitCode();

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
  std::string watch_namespace;
  if (!watch_opts.AllNamespaces) {
    if (const char* ns = std::getenv("RUNTIME_NAMESPACE")) watch_namespace = ns;
  }
  auto selector = pkg::runtime::controller::GetWatchSelector(watch_opts);
  if (!selector.ok()) {
    setup.Error(selector.error(), "unable to configure watch label selector for manager");
    return 1;
  }
  std::vector<std::string> additions;
  if (!watch_opts.LabelSelector.empty()) additions.push_back(watch_opts.LabelSelector);
  std::string le_id = pkg::runtime::leaderelection::GenerateID(
      std::string(kControllerName) + "-leader-election", additions);

  kube::RestConfig config = pkg::runtime::client::GetConfigOrDie(client_opts);
  config.user_agent = kControllerName;

  ctrl::ManagerOptions mo;
  mo.namespace_ = watch_namespace;
  // The example's own scope, narrowed further by --watch-label-selector.
  std::string sel = "example.quarvel/managed=true";
  if (!selector->Empty()) sel += "," + selector->String();
  mo.label_selectors[kConfigMap] = sel;
  mo.metrics_bind_address = metrics_addr;
  mo.health_probe_bind_address = health_addr;
  mo.metrics_extra_handlers = pkg::runtime::pprof::GetHandlers();
  mo.leader_election = le_opts.Enable;
  mo.leader_election_id = le_id;
  mo.leader_election_release_on_cancel = le_opts.ReleaseOnCancel;
  mo.lease_duration = le_opts.LeaseDuration;
  mo.renew_deadline = le_opts.RenewDeadline;
  mo.retry_period = le_opts.RetryPeriod;
  auto mgr = ctrl::Manager::New(config, mo);
  if (!mgr.ok()) {
    setup.Error(mgr.error(), "unable to start manager");
    return 1;
  }
  pkg::runtime::probes::SetupChecks(**mgr, setup);

  auto ctx = ctrl::SetupSignalHandler();
  auto informer = (*mgr)->GetInformer(ctx, kConfigMap);
  if (!informer.ok()) {
    setup.Error(informer.error(), "unable to create controller", {{"controller", kControllerName}});
    return 1;
  }
  auto recorder = (*mgr)->GetEventRecorderFor(kControllerName);
  auto metrics_recorder = pkg::runtime::metrics::Recorder::MustMakeRecorder(*ctrl::Registry());
  if (!metrics_recorder.ok()) {
    setup.Error(metrics_recorder.error(), "unable to register reconcile metrics");
    return 1;
  }
  pkg::runtime::metrics::Metrics metrics(metrics_recorder->get(),
                                         {pkg::runtime::metrics::kFinalizer});
  auto client = (*mgr)->client();
  kube::cache::Informer* inf = *informer;
  auto rlog = log.WithName(kControllerName);

  ctrl::ControllerOptions co;
  co.name = kControllerName;
  co.max_concurrent_reconciles = concurrent;
  co.rate_limiter = pkg::runtime::controller::GetRateLimiter(rl_opts);
  auto& controller = (*mgr)->NewController(
      co,
      [&](const platform::core::Context& rctx,
          const ctrl::Request& req) -> platform::core::Result<ctrl::ReconcileResult> {
        auto obj = inf->Get(req.namespace_, req.name);
        if (!obj) return ctrl::ReconcileResult{};  // deleted meanwhile
        const auto& annotations = (*obj)["metadata"].value("annotations", kube::Json::object());
        // Read the live object too: the reconcile acts on the API server's state.
        auto live = client->Get(rctx, kConfigMaps, req.namespace_, req.name);
        if (!live.ok()) {
          if (kube::IsNotFound(live.error())) return ctrl::ReconcileResult{};
          return live.error();
        }
        // Every way out records the duration, with the object as it is left.
        const auto start = std::chrono::steady_clock::now();
        MeteredObject metered;
        (void)metered.FromJson(*live);
        struct Observe {
          const pkg::runtime::metrics::Metrics& m;
          const MeteredObject& obj;
          std::chrono::steady_clock::time_point start;
          ~Observe() { m.RecordDuration(obj, start); }
        } observe{metrics, metered, start};

        if (annotations.contains("example.quarvel/finalize")) {
          auto& meta = metered.meta;
          bool changed = meta.deletion_timestamp
                             ? meta.RemoveFinalizer(pkg::runtime::metrics::kFinalizer)
                             : meta.AddFinalizer(pkg::runtime::metrics::kFinalizer);
          if (changed) {
            kube::Json fin = {
                {"metadata",
                 {{"finalizers", meta.finalizers}, {"resourceVersion", meta.resource_version}}}};
            auto r = client->Patch(rctx, kConfigMaps, req.namespace_, req.name,
                                   kube::PatchType::kMerge, fin);
            if (!r.ok()) return r.error();
          }
          if (meta.deletion_timestamp) return ctrl::ReconcileResult{};
        }
        if (annotations.contains("example.quarvel/fail")) {
          return Error::New(fmt::format("reconcile of {} failed as asked", req.Key()));
        }
        std::string requested = annotations.value("reconcile.quarvel/requestedAt", "");
        kube::Json patch = {{"data", {{"lastHandledReconcileAt", requested}}}};
        auto patched = client->Patch(rctx, kConfigMaps, req.namespace_, req.name,
                                     kube::PatchType::kMerge, patch);
        if (!patched.ok()) return patched.error();
        recorder->Event(
            *obj, "Normal", "Reconciled",
            fmt::format("handled request {}", requested.empty() ? "create" : requested));
        rlog.Info("reconciled",
                  {{"name", req.name}, {"namespace", req.namespace_}, {"requestedAt", requested}});
        return ctrl::ReconcileResult{};
      });
  controller.Watch(*inf,
                   {std::make_shared<kube::cache::Or>(std::vector<kube::cache::PredicatePtr>{
                       std::make_shared<pkg::runtime::predicates::ReconcileRequestedPredicate>(),
                       std::make_shared<DeletionStarted>()})});

  setup.Info("starting manager");
  if (Error e = (*mgr)->Start(ctx)) {
    setup.Error(e, "problem running manager");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
