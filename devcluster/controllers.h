// The cluster's background work, done the way the real controllers do it
// through the API: namespace termination, CRD instance clean-up, garbage
// collection by owner references (background, foreground, orphan), and
// switchable simulated workload controllers (Deployments, ReplicaSets, Pods,
// StatefulSets, DaemonSets, Jobs).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "devcluster/cluster.h"

namespace devcluster {

struct ControllerOptions {
  bool workloads = true;  // simulate workload controllers
  std::chrono::milliseconds job_duration{1000};
  std::chrono::milliseconds period{100};
};

// Pods whose template carries this annotation fail: "CrashLoopBackOff"
// (container keeps restarting, never Ready) or "Failed" (phase Failed).
// Jobs whose template carries it fail with BackoffLimitExceeded.
inline constexpr const char* kFailAnnotation = "devcluster/fail";

class Controllers {
 public:
  Controllers(Cluster& cluster, ControllerOptions options);
  ~Controllers();
  void Start();
  void Stop();
  // Wakes the loop early (after a write).
  void Poke();
  // Runs one pass synchronously (tests).
  void RunOnce();

 private:
  void Loop(std::stop_token st);
  void Namespaces();
  void CustomResourceCleanup();
  void GarbageCollect();
  void Deployments();
  void ReplicaSets();
  void Pods();
  void StatefulSets();
  void DaemonSets();
  void Jobs();
  // The objects of a resource (one namespace, or all) as trees: a pass reads
  // the same objects many times, so each stored document is converted once
  // per pass.
  using Tree = std::shared_ptr<const Json>;
  std::vector<Tree> Snapshot(const ResourceInfo& info, const std::string& ns = "");

  Cluster& cluster_;
  ControllerOptions options_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool poked_ = false;
  std::set<std::string> known_namespaces_;  // "<name>/<uid>" with a default service account
  // The trees of this pass, by stored document (kept alive with it).
  std::map<const platform::json::Document*, std::pair<ObjectPtr, Tree>> trees_;
  std::jthread thread_;
};

}  // namespace devcluster
