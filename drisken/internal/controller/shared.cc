// What both reconcilers share: the events of a pass and the closing status
// write.
#include "drisken/internal/controller/reconciler.h"
#include "pkg/apis/meta/meta.h"
#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/progress/progress.h"

namespace drisken::controller {

namespace conditions = pkg::runtime::conditions;
namespace events = pkg::runtime::events;

// Writes one event to the log and, when there is a recorder, to the recorder too. Types other than
// warning, trace included, are logged as info; the recorder gets the type unchanged.
void eventLog(events::Recorder* recorder, const platform::log::Logger& log,
              const conditions::Getter& obj, const std::string& type, const std::string& reason,
              const std::string& message) {
  auto l = log.WithValues({{"name", obj.GetObjectMeta().name},
                           {"namespace", obj.GetObjectMeta().namespace_},
                           {"kind", obj.GetGroupVersionKind().kind}});
  if (type == events::kEventTypeWarning) {
    l.Error(Error::New(reason), message);
  } else {
    l.Info(message);
  }
  if (recorder != nullptr) recorder->Event(obj, type, reason, message);
}

// Picks the event type from the Ready condition before and after the pass. Not ready is a warning
// on every pass, even when nothing changed. Becoming ready, or staying ready with a new message,
// is a normal event; ready with the same message is a trace event carrying trace_message.
void notify(events::Recorder* recorder, const platform::log::Logger& log,
            const conditions::Getter& old_obj, const conditions::Getter& new_obj,
            const std::string& trace_message) {
  const std::string reason = conditions::GetReason(&new_obj, conditions::kReady);
  const std::string message = conditions::GetMessage(&new_obj, conditions::kReady);
  const bool was_ready = conditions::IsReady(&old_obj);
  if (!conditions::IsReady(&new_obj)) {
    eventLog(recorder, log, new_obj, events::kEventTypeWarning, reason, message);
    return;
  }
  if (!was_ready || conditions::GetMessage(&old_obj, conditions::kReady) != message) {
    eventLog(recorder, log, new_obj, events::kEventTypeNormal, reason, message);
    return;
  }
  eventLog(recorder, log, new_obj, events::kEventTypeTrace, conditions::kSucceededReason,
           trace_message);
}

// The order matters: the conditions are finalized first, so the event describes the state that
// will be stored. The error returned is the one Finalize gives back, not r's own.
Result<ReconcileResult> finishPass(
    const Shared& shared, conditions::Setter& obj, const conditions::Getter& old,
    Result<ReconcileResult> r,
    const std::function<bool(const ReconcileResult&, const Error&)>& success,
    const std::string& ready_msg, const std::string& trace_msg) {
  ReconcileResult res = r.ok() ? *r : ReconcileResult{};
  pkg::runtime::progress::ResultFinalizer finalizer{success, ready_msg};
  Error err = finalizer.Finalize(&obj, res, r.ok() ? Error() : r.error());
  if (conditions::IsReconciling(&obj)) {
    auto rc = conditions::Get(&obj, conditions::kReconciling);
    // The message is passed as an argument to "{}", so braces in it are not taken for format
    // fields.
    conditions::MarkTrue(&obj, conditions::kReconciling, conditions::kProgressingWithRetryReason,
                         "{}", rc->message);
  }
  notify(shared.EventRecorder, shared.Log, old, obj, trace_msg);
  if (err) return err;
  return res;
}

Error writeStatus(const Context& ctx, const Shared& shared,
                  pkg::runtime::patch::SerialPatcher& patcher, conditions::Setter& obj,
                  const std::vector<std::string>& owned,
                  std::chrono::steady_clock::time_point start, Error pass_err) {
  auto [value, present] =
      pkg::apis::meta::ReconcileAnnotationValue(obj.GetObjectMeta().annotations);
  // Set before the patch so that the handled request is stored by the same write.
  if (present) (void)pkg::runtime::progress::SetStatusLastHandledReconcileAt(&obj, value);
  auto options = pkg::runtime::progress::AddPatchOptions(&obj, {}, owned, shared.ControllerName);
  Error patch_err = patcher.Patch(ctx, obj, options);
  // An object being deleted may be gone by now, which leaves no status to write. Without a
  // deletion timestamp, not found remains an error.
  if (patch_err && obj.GetObjectMeta().deletion_timestamp &&
      patch_err.Is(platform::core::ErrorKind::kNotFound)) {
    patch_err = Error();
  }
  Error result;
  // Two failures with the same text are reported once, as the pass error; with different texts
  // both are kept.
  if (pass_err && patch_err && pass_err.text() != patch_err.text()) {
    result = Error::Aggregate({pass_err, patch_err});
  } else {
    result = pass_err ? pass_err : patch_err;
  }
  if (shared.Metrics != nullptr) shared.Metrics->RecordDuration(obj, start);
  return result;
}

}  // namespace drisken::controller
