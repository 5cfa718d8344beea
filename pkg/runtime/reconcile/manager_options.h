// What the shared option groups (flags) mean for the manager and its
// controllers, so a program's main turns parsed flags into options in a few
// lines.
#pragma once

#include <string>
#include <vector>

#include "pkg/runtime/controller/options.h"
#include "pkg/runtime/leaderelection/leaderelection.h"
#include "platform/kube/controller/manager.h"

namespace pkg::runtime::reconcile {

namespace ctrl = platform::kube::controller;

// Leader election on or off, its timings, and the lease named `id`.
void ApplyLeaderElection(const leaderelection::Options& options, std::string id,
                         ctrl::ManagerOptions& manager);

// The cache scope: `runtime_namespace` unless every namespace is watched, and
// the reconciled kinds' objects limited by the watch label selector, joined
// with the program's own selector (text form) when one is given.
platform::core::Error ApplyWatch(const controller::WatchOptions& options,
                                 const std::string& runtime_namespace,
                                 const std::vector<platform::kube::GroupVersionKind>& kinds,
                                 const std::string& own_selector, ctrl::ManagerOptions& manager);

// A controller's concurrency and its per-object retry back-off.
ctrl::ControllerOptions ControllerOptionsFrom(std::string name, int concurrent,
                                              const controller::RateLimiterOptions& retry);

// RUNTIME_NAMESPACE, or empty when unset.
std::string RuntimeNamespace();

}  // namespace pkg::runtime::reconcile
