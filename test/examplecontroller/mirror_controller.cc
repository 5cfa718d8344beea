/*
 * Builds the Mirror controller and registers it with a manager. New creates the parts in order of
 * dependence: event sink and recorder, the resource manager with its wait function, the patch
 * writer, the reconciler, and last the pass that joins them. The builder then feeds that pass from
 * watches on Mirrors and the ConfigMaps they own. The pass refers to parts owned by the returned
 * object, so the caller must keep that object until the manager has stopped.
 */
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
  // Also true for later updates of an object already being deleted. An event without a new object
  // is not passed.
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

  // The apply engine's wait: the status poller, until every object is Current.
  const auto& mapper = mgr.client_ptr()->mapper_ptr();
  auto poller = std::make_shared<pkg::kstatus::polling::StatusPoller>(
      pkg::kstatus::polling::engine::APIReader{
          mgr.client_ptr(), std::make_shared<pkg::kstatus::polling::engine::Mapper>(mapper)},
      pkg::kstatus::polling::Options{});
  c->resources_ = std::make_unique<pkg::ssa::ResourceManager>(
      mgr.client_ptr(), poller, pkg::ssa::Owner{name, "example.quarvel"});
  // The raw pointer stays valid when the unique_ptr to the controller is handed on, because the
  // resource manager itself does not move.
  auto wait = [resources = c->resources_.get(), opts = options.wait](
                  const Context& wctx, const pkg::object::ObjMetadataSet& ids) {
    return resources->WaitForSet(wctx, ids, opts);
  };
  c->writer_ = std::make_unique<pkg::runtime::patch::KubeClient>(mgr.GetClient());
  c->reconciler_ = std::make_unique<MirrorReconciler>(mgr.GetClient(), *c->events_, wait, name);
  auto pass = pkg::runtime::reconcile::Pass<Mirror>(
      Mirror::KindOf(), mgr.GetCache(), c->scheme_, *c->writer_, *c->reconciler_,
      {{pkg::runtime::patch::WithFieldOwner(name)}, options.metrics});

  // An update of a Mirror needs to satisfy just one of the three predicates.
  auto built =
      pkg::runtime::reconcile::Builder(mgr, name)
          .For(Mirror::KindOf(),
               {std::make_shared<cache::Or>(std::vector<cache::PredicatePtr>{
                   std::make_shared<pkg::runtime::predicates::ReconcileRequestedPredicate>(),
                   std::make_shared<cache::GenerationChangedPredicate>(),
                   std::make_shared<DeletionStarted>()})})
          .Owns(kConfigMap)
          .WithOptions(options.controller)
          .Complete(ctx, std::move(pass));
  // On failure the half-built controller is destroyed here, together with all its parts.
  if (!built.ok()) return built.error();
  return c;
}

}  // namespace example
