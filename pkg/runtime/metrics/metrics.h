// The reconciler-side wrapper of the metrics recorder: turns objects into
// references, reads their conditions, and drops an object's series once it is
// being deleted without a finalizer of the program.
#pragma once

#include <string>
#include <vector>

#include "pkg/runtime/conditions/getter.h"
#include "pkg/runtime/metrics/recorder.h"

namespace pkg::runtime::metrics {

inline constexpr const char* kFinalizer = "finalizers.quarvel";

class Metrics {
 public:
  // A null recorder makes every operation do nothing.
  Metrics(Recorder* recorder, std::vector<std::string> owned_finalizers)
      : recorder_(recorder), owned_finalizers_(std::move(owned_finalizers)) {}

  // True when the object carries none of the owned finalizers and is being
  // deleted.
  bool IsDelete(const platform::kube::types::Object& obj) const;

  void RecordDuration(const conditions::Getter& obj,
                      std::chrono::steady_clock::time_point start) const;
  void RecordSuspend(const conditions::Getter& obj, bool suspended) const;
  void RecordCondition(const conditions::Getter& obj, const std::string& condition_type) const;
  void DeleteCondition(const conditions::Getter& obj, const std::string& condition_type) const;
  void RecordReadiness(const conditions::Getter& obj) const;
  void RecordReconciling(const conditions::Getter& obj) const;
  void RecordStalled(const conditions::Getter& obj) const;

 private:
  void RecordOrDeleteCondition(const conditions::Getter& obj, const std::string& type) const;

  Recorder* recorder_;
  std::vector<std::string> owned_finalizers_;
};

}  // namespace pkg::runtime::metrics
