/*
 * Translates parsed option groups into the manager's and controllers' own option structs. The two
 * Apply functions fill in a ManagerOptions the caller owns and leave its other fields alone, so
 * they can run in either order.
 */
#include "pkg/runtime/reconcile/manager_options.h"

#include <cstdlib>

namespace pkg::runtime::reconcile {

using platform::core::Error;

void ApplyLeaderElection(const leaderelection::Options& options, std::string id,
                         ctrl::ManagerOptions& manager) {
  manager.leader_election = options.Enable;
  manager.leader_election_id = std::move(id);
  manager.leader_election_release_on_cancel = options.ReleaseOnCancel;
  manager.lease_duration = options.LeaseDuration;
  manager.renew_deadline = options.RenewDeadline;
  manager.retry_period = options.RetryPeriod;
}

Error ApplyWatch(const controller::WatchOptions& options, const std::string& runtime_namespace,
                 const std::vector<platform::kube::GroupVersionKind>& kinds,
                 const std::string& own_selector, ctrl::ManagerOptions& manager) {
  auto selector = controller::GetWatchSelector(options);
  // A selector that does not parse returns here, before the manager options are touched.
  if (!selector.ok()) return selector.error();
  manager.namespace_ = options.AllNamespaces ? "" : runtime_namespace;
  std::string text = own_selector;
  // With "managed=true" and "team=a" the text becomes "managed=true,team=a"; the comma means both
  // must match. With only one of them, no comma is added.
  if (!selector->Empty()) text += (text.empty() ? "" : ",") + selector->String();
  // Adds no entry at all rather than an empty selector.
  if (text.empty()) return Error();
  for (const auto& gvk : kinds) manager.label_selectors[gvk] = text;
  return Error();
}

ctrl::ControllerOptions ControllerOptionsFrom(std::string name, int concurrent,
                                              const controller::RateLimiterOptions& retry) {
  ctrl::ControllerOptions out;
  out.name = std::move(name);
  out.max_concurrent_reconciles = concurrent;
  out.rate_limiter = controller::GetRateLimiter(retry);
  return out;
}

std::string RuntimeNamespace() {
  const char* ns = std::getenv("RUNTIME_NAMESPACE");
  // Checked because a std::string cannot be built from a null pointer.
  return ns == nullptr ? "" : ns;
}

}  // namespace pkg::runtime::reconcile
