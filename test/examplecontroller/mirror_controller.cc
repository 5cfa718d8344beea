#include "test/examplecontroller/mirror_controller.h"

#include "pkg/runtime/predicates/predicates.h"
#include "platform/kube/errors.h"

namespace example {

namespace ctrl = platform::kube::controller;
namespace cache = platform::kube::cache;
using platform::core::Error;

namespace {

const platform::kube::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

// Passes updates that start an object's deletion.
class DeletionStarted : public cache::Predicate {
 public:
  bool Update(const cache::UpdateEvent& e) const override {
    return e.object_new && (*e.object_new)["metadata"].contains("deletionTimestamp");
  }
};

}  // namespace

Result<std::unique_ptr<MirrorController>> MirrorController::New(const Context& ctx,
                                                                ctrl::Manager& mgr,
                                                                platform::log::Logger log,
                                                                MirrorControllerOptions options) {
  if (options.controller.name.empty()) options.controller.name = "examplecontroller";
  const std::string name = options.controller.name;
  std::unique_ptr<MirrorController> c(new MirrorController());
  if (Error e = AddToScheme(c->scheme_)) return e;

  c->event_sink_ =
      std::make_unique<pkg::runtime::events::FrameworkEventSink>(*mgr.GetEventRecorderFor(name));
  auto events = pkg::runtime::events::Recorder::New(c->event_sink_.get(), log, "", name, ctx);
  if (!events.ok()) return events.error();
  c->events_ = std::move(*events);

  // The manager outlives the controller: its mapper is borrowed.
  std::shared_ptr<platform::kube::RESTMapper> mapper(std::shared_ptr<void>(), &mgr.mapper());
  auto poller = std::make_shared<pkg::kstatus::polling::StatusPoller>(
      pkg::kstatus::polling::engine::APIReader{
          mgr.client(), std::make_shared<pkg::kstatus::polling::engine::Mapper>(mapper)},
      pkg::kstatus::polling::Options{});
  c->resources_ = std::make_unique<pkg::ssa::ResourceManager>(
      std::make_shared<pkg::ssa::Client>(mgr.client(), mapper), poller,
      pkg::ssa::Owner{name, "example.quarvel"});
  c->writer_ = std::make_unique<pkg::runtime::patch::KubeClient>(*mgr.client(), mgr.mapper());
  c->reconciler_ = std::make_unique<MirrorReconciler>(*c->resources_, *c->events_, options.wait);

  auto read = [&mgr](const Context& rctx, const platform::kube::types::GroupVersionKind& gvk,
                     const std::string& ns, const std::string& obj_name) -> Result<nlohmann::json> {
    auto informer = mgr.GetInformer(rctx, {gvk.group, gvk.version, gvk.kind});
    if (!informer.ok()) return informer.error();
    auto obj = (*informer)->Get(ns, obj_name);
    if (!obj) return Error::New("not found", platform::core::ErrorKind::kNotFound);
    return *obj;
  };
  auto pass = pkg::runtime::reconcile::Pass<Mirror>(
      Mirror::KindOf(), read, c->scheme_, *c->writer_, *c->reconciler_,
      {{pkg::runtime::patch::WithFieldOwner(name)}, options.metrics});

  const auto kind = Mirror::KindOf();
  auto built =
      pkg::runtime::reconcile::Builder(mgr, name)
          .For({kind.group, kind.version, kind.kind},
               {std::make_shared<cache::Or>(std::vector<cache::PredicatePtr>{
                   std::make_shared<pkg::runtime::predicates::ReconcileRequestedPredicate>(),
                   std::make_shared<cache::GenerationChangedPredicate>(),
                   std::make_shared<DeletionStarted>()})})
          .Owns(kConfigMap)
          .WithOptions(options.controller)
          .Complete(ctx, std::move(pass));
  if (!built.ok()) return built.error();
  return c;
}

}  // namespace example
