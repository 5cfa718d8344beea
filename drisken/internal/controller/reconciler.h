// The two reconcilers of drisken: ImageRepository (scan the registry into
// the tag database) and ImagePolicy (pick the latest tag of a repository's
// stored list and publish it), with what both share: the clients, the event
// operations and the status write.
#pragma once

#include <string>

#include "drisken/api/v1/image.h"
#include "drisken/internal/database/database.h"
#include "drisken/internal/policy/last_list.h"
#include "drisken/internal/registry/options.h"
#include "pkg/cache/token_cache.h"
#include "pkg/runtime/acl/acl.h"
#include "pkg/runtime/events/recorder.h"
#include "pkg/runtime/metrics/metrics.h"
#include "pkg/runtime/patch/patch.h"
#include "pkg/runtime/reconcile/reconciler.h"
#include "platform/kube/client.h"
#include "platform/kube/controller/controller.h"
#include "platform/kube/types/scheme.h"
#include "platform/log/logger.h"

namespace drisken::controller {

using platform::core::Context;
using platform::core::Duration;
using platform::core::Error;
using platform::core::Result;
using platform::kube::controller::ReconcileResult;
using platform::kube::controller::Request;

inline constexpr const char* kControllerName = "drisken";

// What both reconcilers are given by the program.
struct Shared {
  // Image kinds, read through the cache.
  platform::kube::Reader* Client = nullptr;
  // Namespaces, read from the API server.
  platform::kube::Reader* APIReader = nullptr;
  pkg::runtime::patch::Client* StatusWriter = nullptr;
  const platform::kube::types::Scheme* Scheme = nullptr;
  pkg::runtime::events::Recorder* EventRecorder = nullptr;
  const pkg::runtime::metrics::Metrics* Metrics = nullptr;
  std::string ControllerName = kControllerName;
  pkg::cache::TokenCache* TokenCache = nullptr;
  const registry::AuthOptionsGetter* AuthOptionsGetter = nullptr;
  platform::log::Logger Log;
};

// One pass over an object: the object as the pass changes it, the patcher
// that writes it, and when the pass started.
template <typename T>
struct Pass {
  Pass(T o, pkg::runtime::patch::Client& writer) : obj(std::move(o)), patcher(obj, writer) {}
  T obj;
  pkg::runtime::patch::SerialPatcher patcher;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  platform::core::Time now = platform::core::Now();
};

class ImageRepositoryReconciler {
 public:
  Shared shared;
  database::Database* Database = nullptr;

  Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req);

  // Whether a scan is due, the delay until the next pass and the reason.
  struct ScanDecision {
    bool scan = false;
    Duration delay{};
    std::string reason;
  };
  Result<ScanDecision> shouldScan(const api::v1::ImageRepository& obj,
                                  platform::core::Time now) const;

 private:
  Result<ReconcileResult> reconcile(const Context& ctx, Pass<api::v1::ImageRepository>& pass);
  Error scan(const Context& ctx, api::v1::ImageRepository& obj, const platform::oci::Reference& ref,
             const platform::oci::ClientOptions& options);
};

// Tags that no pattern finds a match in, in their order; the first pattern
// that does not compile fails with "failed to compile regex %s: %w".
Result<std::vector<std::string>> filterOutTags(const std::vector<std::string>& tags,
                                               const std::vector<std::string>& patterns);
// Sorts descending by bytes, stably, in place; returns the first ten.
std::vector<std::string> sortTagsAndGetLatestTags(std::vector<std::string>& tags);

class ImagePolicyReconciler {
 public:
  Shared shared;
  database::DatabaseReader* Database = nullptr;
  pkg::runtime::acl::Options ACLOptions;
  // Shared by the workers: the policies over one stored list read its tags
  // as versions once and apply each distinct filter once.
  std::shared_ptr<policy::LastListMemo> LastList = std::make_shared<policy::LastListMemo>();

  Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req);

 private:
  Result<ReconcileResult> reconcile(const Context& ctx, Pass<api::v1::ImagePolicy>& pass);
  Result<api::v1::ImageRepository> getImageRepository(const Context& ctx,
                                                      const api::v1::ImagePolicy& policy);
  Result<std::string> applyPolicy(const api::v1::ImagePolicy& policy,
                                  const api::v1::ImageRepository& repo);
  Error updateImageRefs(const Context& ctx, const api::v1::ImageRepository& repo,
                        api::v1::ImagePolicy& policy, const std::string& latest);
  Result<std::string> fetchDigest(const Context& ctx, const api::v1::ImageRepository& repo,
                                  const api::v1::ImagePolicy& policy, const std::string& tag);
};

// "Latest image tag for %s resolved to %s", the digest and the previous
// reference when they apply.
std::string composeImagePolicyReadyMessage(const api::v1::ImagePolicy& policy);

// The event of a pass, from the change of readiness between `old_obj` and
// `new_obj`: Normal when it became ready or its Ready message changed,
// Trace with `trace_message` when it stayed ready, Warning when not ready.
void notify(pkg::runtime::events::Recorder* recorder, const platform::log::Logger& log,
            const pkg::runtime::conditions::Getter& old_obj,
            const pkg::runtime::conditions::Getter& new_obj, const std::string& trace_message);
// Logs and records one event; the message is used verbatim.
void eventLog(pkg::runtime::events::Recorder* recorder, const platform::log::Logger& log,
              const pkg::runtime::conditions::Getter& obj, const std::string& type,
              const std::string& reason, const std::string& message);

// The end of every way out of a live pass: settle the conditions with a
// ResultFinalizer (`ready_msg` on success), mark a pass that will be
// retried "ProgressingWithRetry", and emit the pass's event.
Result<ReconcileResult> finishPass(
    const Shared& shared, pkg::runtime::conditions::Setter& obj,
    const pkg::runtime::conditions::Getter& old, Result<ReconcileResult> r,
    const std::function<bool(const ReconcileResult&, const Error&)>& success,
    const std::string& ready_msg, const std::string& trace_msg);

// The closing write of a pass, shared by both reconcilers: echo the
// reconcile request, patch with the options of the final state (a not-found
// patch error dropped while deleting), join the errors, record the duration.
Error writeStatus(const Context& ctx, const Shared& shared,
                  pkg::runtime::patch::SerialPatcher& patcher,
                  pkg::runtime::conditions::Setter& obj, const std::vector<std::string>& owned,
                  std::chrono::steady_clock::time_point start, Error pass_err);

// The entry shared by both kinds: read the object (gone: done), then
// release it when it is being deleted, add the finalizer on first sight,
// skip a suspended one, or run `live`; on every way out write the status.
template <typename T>
Result<ReconcileResult> RunPass(const Context& ctx, const Request& req, const Shared& shared,
                                const std::vector<std::string>& owned,
                                const std::function<Result<ReconcileResult>(Pass<T>&)>& live) {
  auto read = pkg::runtime::reconcile::Get<T>(ctx, *shared.Client, *shared.Scheme, req.namespace_,
                                              req.name);
  if (!read.ok()) {
    if (read.error().Is(platform::core::ErrorKind::kNotFound)) return ReconcileResult{};
    return read.error();
  }
  Pass<T> pass(std::move(*read), *shared.StatusWriter);
  T& obj = pass.obj;
  Result<ReconcileResult> result = ReconcileResult{};
  if (obj.metadata.deletion_timestamp) {
    obj.metadata.RemoveFinalizer(api::v1::kFinalizer);
    pkg::cache::DeleteEventsForObject(shared.TokenCache, T::kKind, obj.metadata.name,
                                      obj.metadata.namespace_, "reconcile");
  } else if (obj.metadata.AddFinalizer(api::v1::kFinalizer)) {
    result = ReconcileResult{.requeue = true};
  } else if (obj.spec.suspend) {
    shared.Log.Info("reconciliation is suspended for this object",
                    {{"name", obj.metadata.name}, {"namespace", obj.metadata.namespace_}});
  } else {
    result = live(pass);
  }
  Error err = writeStatus(ctx, shared, pass.patcher, obj, owned, pass.start,
                          result.ok() ? Error() : result.error());
  if (err) return err;
  return result;
}

}  // namespace drisken::controller
