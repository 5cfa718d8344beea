/*
 * Turns one reconcile event into up to three outputs: a log line, a call to the Kubernetes sink
 * and a JSON document posted to the webhook. The wrappers in the header all funnel into
 * AnnotatedEvent, which merges the annotations once and hands the same set to each output. The
 * sink is called before the checks that can stop the post, so a failed delivery never costs the
 * Kubernetes event. Posting runs on the caller's thread, retries and pauses included, until it
 * finishes or the recorder's context ends.
 */
#include "pkg/runtime/events/recorder.h"

#include <unistd.h>

#include <climits>

#include "pkg/apis/event/event.h"
#include "platform/http/url.h"
#include "platform/json/json.h"

namespace pkg::runtime::events {
namespace {

using platform::core::Error;
using platform::core::Result;

// The buffer is zero-filled and its last byte is withheld from gethostname, so the string is
// terminated even when the name fills the rest.
Result<std::string> OsHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return Error::New("gethostname failed");
  return std::string(buf);
}

}  // namespace

Result<std::unique_ptr<Recorder>> Recorder::New(KubeEventSink* kube, platform::log::Logger log,
                                                std::string webhook,
                                                std::string reporting_controller,
                                                platform::core::Context ctx,
                                                PosterOptions posting) {
  // An address that doesn't parse is refused here, at construction, rather than at the first
  // event. An empty one is valid and turns posting off.
  if (!webhook.empty()) {
    auto url = platform::http::ParseURL(webhook);
    if (!url.ok()) return url.error();
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Recorder>(new Recorder(kube, std::move(log), std::move(webhook),
                                                std::move(reporting_controller), std::move(ctx),
                                                posting));
}

// The poster gets the member log_, because the parameter has been moved from by then. This relies
// on log_ being declared before poster_.
Recorder::Recorder(KubeEventSink* kube, platform::log::Logger log, std::string webhook,
                   std::string reporting_controller, platform::core::Context ctx,
                   PosterOptions posting)
    : hostname(OsHostname),
      kube_(kube),
      log_(std::move(log)),
      webhook_(std::move(webhook)),
      reporting_controller_(std::move(reporting_controller)),
      ctx_(std::move(ctx)),
      poster_(std::make_unique<Poster>(posting, log_)) {}

void Recorder::AnnotatedEvent(const Object& obj, const StringMap* annotations,
                              const std::string& type, const std::string& reason,
                              const std::string& message) {
  auto ref = platform::kube::types::GetReference(obj);

  // The caller's annotations, overridden by the object's own event annotations.
  StringMap metadata = annotations != nullptr ? *annotations : StringMap{};
  for (const auto& [key, value] : obj.GetObjectMeta().annotations) {
    if (key.rfind(kEventAnnotationPrefix, 0) == 0) metadata[key] = value;
  }

  auto log = log_.WithValues(
      {{"name", ref.name}, {"namespace", ref.namespace_}, {"reconciler kind", ref.kind}});
  // Level 2 guards both branches, so a Warning reaches the log as an error only at that verbosity.
  if (log.V(2).Enabled()) {
    platform::json::Json ann = metadata;
    if (type == kEventTypeWarning) {
      log.Error(Error::New(reason), message, {{"annotations", ann}});
    } else {
      log.V(2).Info(message, {{"reason", reason}, {"annotations", ann}});
    }
  }

  const bool trace = type == kEventTypeTrace;
  if (kube_ != nullptr) {
    kube_->Event(obj.ToJson(), trace ? kEventTypeNormal : type, reason, message, metadata);
  }
  // Leaving before the checks below keeps an incomplete reference from being logged as a failure
  // when nothing was to be posted.
  if (trace || webhook_.empty()) return;

  auto fail = [&](const std::string& why) { log.Error(Error::New(why), "unable to record event"); };
  if (ref.kind.empty()) return fail("failed to get object kind");
  if (ref.name.empty()) return fail("failed to get object name");
  // Cluster-scoped objects have no namespace and stop here, after their Kubernetes event has been
  // handed over.
  if (ref.namespace_.empty()) return fail("failed to get object namespace");

  auto host = hostname();
  if (!host.ok()) {
    log.Error(host.error(), "failed to get hostname");
    return;
  }

  pkg::apis::event::Event ev;
  ev.involved_object = ref;
  ev.severity = type == kEventTypeWarning ? pkg::apis::event::kSeverityError
                                          : pkg::apis::event::kSeverityInfo;
  ev.timestamp = platform::kube::types::NowSeconds();
  ev.message = message;
  ev.reason = reason;
  ev.metadata = std::move(metadata);
  ev.reporting_controller = reporting_controller_;
  ev.reporting_instance = *host;
  // Compact output. Invalid UTF-8, for instance in a message, is replaced instead of making dump
  // throw.
  std::string body =
      ev.ToJson().dump(-1, ' ', false, platform::json::Json::error_handler_t::replace);

  if (Error e = poster_->Post(ctx_, webhook_, body)) log.Error(e, "unable to record event");
}

}  // namespace pkg::runtime::events
