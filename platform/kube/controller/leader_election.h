// Leader election by a coordination.k8s.io/v1 Lease: a candidate takes the
// lease when it is free or its holder stopped renewing for a lease
// duration, renews it every retry period, gives up when it could not renew
// within the renew deadline, and, when asked, releases it on shutdown so
// another candidate can take over at its next try.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/json/json.h"
#include "platform/kube/dynamic.h"

namespace platform::kube::controller {

struct LeaderElectionConfig {
  std::string lease_name;
  std::string lease_namespace;
  std::string identity;
  core::Duration lease_duration = std::chrono::seconds(15);
  core::Duration renew_deadline = std::chrono::seconds(10);
  core::Duration retry_period = std::chrono::seconds(2);
  bool release_on_cancel = false;
};

class LeaderElector {
 public:
  LeaderElector(std::shared_ptr<DynamicClient> client, LeaderElectionConfig config);

  // Blocks until leadership is acquired (true) or the context ends (false).
  bool Acquire(const core::Context& ctx);
  // Renews until the context ends (success) or renewal fails past the
  // renew deadline (the error: leadership is lost).
  core::Error Renew(const core::Context& ctx);
  // Gives the lease up (holder cleared) when we still hold it. Called on
  // shutdown after the workers have stopped.
  void Release();

  const LeaderElectionConfig& config() const { return config_; }

 private:
  // One attempt to take or renew the lease. Returns true when we hold it.
  core::Result<bool> TryAcquireOrRenew(const core::Context& ctx);

  std::shared_ptr<DynamicClient> client_;
  LeaderElectionConfig config_;
  // The lease record as last observed and when (locally) it last changed:
  // expiry is judged by our own clock, not the holder's time stamps.
  platform::json::Json observed_;
  std::chrono::steady_clock::time_point observed_at_;
};

// "<host name>_<random UUID>".
std::string DefaultIdentity();

// Micro-second UTC time as leases carry it: "2025-01-15T09:30:00.123456Z".
std::string FormatMicroTime(core::Time t);

}  // namespace platform::kube::controller
