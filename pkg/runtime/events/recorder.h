// Records a reconcile's events twice: as Kubernetes events, and, when an
// events receiver is configured, as event documents posted to it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>

#include "pkg/runtime/events/poster.h"
#include "platform/kube/controller/recorder.h"
#include "platform/kube/types/object.h"

namespace pkg::runtime::events {

using platform::kube::types::Object;
using platform::kube::types::StringMap;

inline constexpr const char* kEventTypeNormal = "Normal";
inline constexpr const char* kEventTypeWarning = "Warning";
// Events only Kubernetes sees (recorded as "Normal", never posted).
inline constexpr const char* kEventTypeTrace = "Trace";
// Object annotations with this prefix travel with every event.
inline constexpr const char* kEventAnnotationPrefix = "event.belzin/";

// Where Kubernetes events go; the framework's recorder in production.
class KubeEventSink {
 public:
  virtual ~KubeEventSink() = default;
  virtual void Event(const platform::kube::types::Json& object, const std::string& type,
                     const std::string& reason, const std::string& message,
                     const StringMap& annotations) = 0;
};

class FrameworkEventSink : public KubeEventSink {
 public:
  explicit FrameworkEventSink(platform::kube::controller::EventRecorder& recorder)
      : recorder_(recorder) {}
  void Event(const platform::kube::types::Json& object, const std::string& type,
             const std::string& reason, const std::string& message,
             const StringMap& annotations) override {
    recorder_.Event(object, type, reason, message, annotations);
  }

 private:
  platform::kube::controller::EventRecorder& recorder_;
};

class Recorder {
 public:
  // `webhook` is the receiver address (empty: Kubernetes events only); it must
  // parse as a URL. `ctx` bounds deliveries (the program's lifetime).
  static platform::core::Result<std::unique_ptr<Recorder>> New(
      KubeEventSink* kube, platform::log::Logger log, std::string webhook,
      std::string reporting_controller, platform::core::Context ctx, PosterOptions posting = {});

  // Records one event. Failures are logged, never returned.
  void AnnotatedEvent(const Object& obj, const StringMap* annotations, const std::string& type,
                      const std::string& reason, const std::string& message);
  template <typename... Args>
  void AnnotatedEventf(const Object& obj, const StringMap* annotations, const std::string& type,
                       const std::string& reason, fmt::format_string<Args...> f, Args&&... args) {
    AnnotatedEvent(obj, annotations, type, reason, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Eventf(const Object& obj, const std::string& type, const std::string& reason,
              fmt::format_string<Args...> f, Args&&... args) {
    AnnotatedEvent(obj, nullptr, type, reason, fmt::format(f, std::forward<Args>(args)...));
  }
  // The message is used verbatim.
  void Event(const Object& obj, const std::string& type, const std::string& reason,
             const std::string& message) {
    AnnotatedEvent(obj, nullptr, type, reason, message);
  }

  // The host name read for reportingInstance; tests replace it.
  std::function<platform::core::Result<std::string>()> hostname;

 private:
  Recorder(KubeEventSink* kube, platform::log::Logger log, std::string webhook,
           std::string reporting_controller, platform::core::Context ctx, PosterOptions posting);

  KubeEventSink* kube_;
  platform::log::Logger log_;
  std::string webhook_;
  std::string reporting_controller_;
  platform::core::Context ctx_;
  std::unique_ptr<Poster> poster_;
};

}  // namespace pkg::runtime::events
