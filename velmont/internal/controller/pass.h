// The state of one pass: the object as the pass changes it, the status
// patcher that writes it, and when the pass started.
#pragma once

#include <chrono>

#include "velmont/internal/controller/reconciler.h"

namespace velmont::internal::controller {

struct KustomizationReconciler::Pass {
  Pass(Kustomization o, pkg::runtime::patch::Client& writer)
      : obj(std::move(o)), patcher(obj, writer) {}
  Kustomization obj;
  pkg::runtime::patch::SerialPatcher patcher;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  Duration Elapsed() const {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  }
};

// Time since `start`, as a duration.
inline Duration Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
}

}  // namespace velmont::internal::controller
