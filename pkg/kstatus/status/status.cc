#include "pkg/kstatus/status/status.h"
#include "platform/kube/types/gvk.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <ostream>

#include "platform/json/json.h"

namespace pkg::kstatus::status {

std::string_view StatusString(Status s) {
  switch (s) {
    case Status::kInProgress:
      return "InProgress";
    case Status::kFailed:
      return "Failed";
    case Status::kCurrent:
      return "Current";
    case Status::kTerminating:
      return "Terminating";
    case Status::kNotFound:
      return "NotFound";
    case Status::kUnknown:
      return "Unknown";
  }
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, Status s) { return out << StatusString(s); }
namespace {

using Verdict = std::optional<Result>;
using CoreResult = platform::core::Result<Result>;

Error AccessorError(const char* field, const Json& v, const char* want) {
  return Error::New(
      fmt::format("looking up {} from resource: .{} accessor error: {} is of the type "
                  "{}, expected {}",
                  field, field, platform::json::Dump(v), v.type_name(), want));
}

const Json* Nested(const Json& obj, const char* a, const char* b) {
  if (!obj.is_object()) return nullptr;
  auto ia = obj.find(a);
  if (ia == obj.end() || !ia->is_object()) return nullptr;
  auto ib = ia->find(b);
  if (ib == ia->end()) return nullptr;
  return &*ib;
}

// Reads an integer field that must be an integer when present.
platform::core::Result<std::optional<int64_t>> StrictInt(const Json& obj, const char* a,
                                                         const char* b) {
  const Json* v = Nested(obj, a, b);
  if (v == nullptr) return std::optional<int64_t>();
  if (!v->is_number_integer()) {
    return AccessorError(fmt::format("{}.{}", a, b).c_str(), *v, "int64");
  }
  return std::optional<int64_t>(v->get<int64_t>());
}

std::string KindOf(const Json& obj) { return GetStringField(obj, ".kind", ""); }

platform::core::Result<Verdict> CheckGeneration(const Json& obj) {
  auto gen = StrictInt(obj, "metadata", "generation");
  if (!gen.ok()) return gen.error();
  if (!*gen) return Verdict();
  auto observed = StrictInt(obj, "status", "observedGeneration");
  if (!observed.ok()) return observed.error();
  if (!*observed) return Verdict();
  if (**gen != **observed) {
    return Verdict(
        NewInProgressStatus("LatestGenerationNotObserved",
                            fmt::format("{} generation is {}, but latest observed generation is {}",
                                        KindOf(obj), **gen, **observed)));
  }
  return Verdict();
}

platform::core::Result<Verdict> CheckGenericProperties(const Json& obj) {
  if (const Json* ts = Nested(obj, "metadata", "deletionTimestamp"); ts && !ts->is_null()) {
    if (!ts->is_string()) return AccessorError("metadata.deletionTimestamp", *ts, "string");
    if (!ts->get<std::string>().empty()) {
      return Verdict(Result{kTerminating, "Resource scheduled for deletion", {}});
    }
  }
  auto gen = CheckGeneration(obj);
  if (!gen.ok() || *gen) return gen;
  auto conds = GetObjectWithConditions(obj);
  if (!conds.ok()) return conds.error();
  for (const BasicCondition& c : *conds) {
    if (c.status != "True") continue;
    if (c.type == kConditionReconciling || c.type == kConditionStalled) {
      return Verdict(Result{c.type == kConditionReconciling ? kInProgress : kFailed,
                            c.message,
                            {{c.type, "True", c.reason, c.message}}});
    }
  }
  return Verdict();
}

platform::core::Result<Verdict> CheckReadyCondition(const Json& obj) {
  auto conds = GetObjectWithConditions(obj);
  if (!conds.ok()) return conds.error();
  for (const BasicCondition& c : *conds) {
    if (c.type != "Ready") continue;
    if (c.status == "True") return Verdict(NewCurrentStatus("Resource is Ready"));
    if (c.status == "False" || c.status == "Unknown") {
      return Verdict(
          Result{kInProgress, c.message, {{kConditionReconciling, "True", c.reason, c.message}}});
    }
  }
  return Verdict();
}

CoreResult AlwaysReady(const Json&, const Clock&) {
  return NewCurrentStatus("Resource is always ready");
}

CoreResult ServiceConditions(const Json& obj, const Clock&) {
  std::string type = GetStringField(obj, ".spec.type", "ClusterIP");
  if (type == "LoadBalancer" && GetStringField(obj, ".spec.clusterIP", "").empty()) {
    return NewInProgressStatus("NoIPAssigned", "ClusterIP not set. Service type: LoadBalancer");
  }
  return NewCurrentStatus("Service is ready");
}

CoreResult PvcConditions(const Json& obj, const Clock&) {
  std::string phase = GetStringField(obj, ".status.phase", "unknown");
  if (phase == "Bound") return NewCurrentStatus("PVC is Bound");
  return NewInProgressStatus("NotBound", "PVC is not Bound. phase: " + phase);
}

// Names of containers waiting in CrashLoopBackOff; entries of unexpected
// shape are skipped.
platform::core::Result<std::vector<std::string>> CrashLoopingContainers(const Json& obj) {
  std::vector<std::string> names;
  const Json* list = Nested(obj, "status", "containerStatuses");
  if (list == nullptr || list->is_null()) return names;
  if (!list->is_array()) {
    return Error::New(
        fmt::format(".status.containerStatuses accessor error: {} is of the type {}, "
                    "expected []interface{{}}",
                    list->dump(), list->type_name()));
  }
  for (const Json& entry : *list) {
    std::string name = GetStringField(entry, ".name", "");
    std::string reason = GetStringField(entry, ".state.waiting.reason", "");
    if (name.empty() || reason.empty()) continue;
    if (reason == "CrashLoopBackOff") names.push_back(name);
  }
  return names;
}

CoreResult PodConditions(const Json& obj, const Clock& now) {
  auto conds = GetObjectWithConditions(obj);
  if (!conds.ok()) return conds.error();
  std::string phase = GetStringField(obj, ".status.phase", "");
  if (phase == "Succeeded") return NewCurrentStatus("Pod has completed successfully");
  if (phase == "Failed") return NewCurrentStatus("Pod has completed, but not successfully");
  if (phase == "Running") {
    for (const auto& c : *conds) {
      if (c.type == "Ready" && c.status == "True") return NewCurrentStatus("Pod is Ready");
    }
    auto crashing = CrashLoopingContainers(obj);
    if (!crashing.ok()) return crashing.error();
    if (!crashing->empty()) {
      std::string joined;
      for (const auto& n : *crashing) joined += (joined.empty() ? "" : ",") + n;
      return NewFailedStatus("ContainerCrashLooping", "Containers in CrashLoop state: " + joined);
    }
    return NewInProgressStatus("PodRunningNotReady", "Pod is running but is not Ready");
  }
  if (phase == "Pending") {
    for (const auto& c : *conds) {
      if (c.type != "PodScheduled" || c.status != "False") continue;
      if (c.reason != "Unschedulable") break;
      platform::core::Time created{};
      auto ts =
          platform::core::ParseRFC3339(GetStringField(obj, ".metadata.creationTimestamp", ""));
      if (ts.ok()) created = *ts;
      if (created > now() - kScheduleWindow) {
        return NewInProgressStatus("PodNotScheduled", "Pod has not been scheduled");
      }
      return NewFailedStatus("PodUnschedulable", "Pod could not be scheduled");
    }
    return NewInProgressStatus("PodPending", "Pod is in the Pending phase");
  }
  if (phase.empty()) return NewInProgressStatus("PodNotObserved", "Pod phase not available");
  return Error::New("unknown phase " + phase);
}

CoreResult StsConditions(const Json& obj, const Clock&) {
  if (GetStringField(obj, ".spec.updateStrategy.type", "") == "OnDelete") {
    return NewCurrentStatus("StatefulSet is using the ondelete update strategy");
  }
  int64_t spec = GetIntField(obj, ".spec.replicas", 1);
  int64_t ready = GetIntField(obj, ".status.readyReplicas", 0);
  int64_t current = GetIntField(obj, ".status.currentReplicas", 0);
  int64_t updated = GetIntField(obj, ".status.updatedReplicas", 0);
  int64_t status = GetIntField(obj, ".status.replicas", 0);
  int64_t partition = GetIntField(obj, ".spec.updateStrategy.rollingUpdate.partition", -1);
  if (status < spec) {
    return NewInProgressStatus("LessReplicas", fmt::format("Replicas: {}/{}", status, spec));
  }
  if (ready < spec)
    return NewInProgressStatus("LessReady", fmt::format("Ready: {}/{}", ready, spec));
  if (status > spec) {
    return NewInProgressStatus("ExtraPods", fmt::format("Pending termination: {}", status - spec));
  }
  if (partition != -1) {
    if (updated >= spec - partition) {
      return NewCurrentStatus(fmt::format("Partition rollout complete. updated: {}", updated));
    }
    return NewInProgressStatus("PartitionRollout",
                               fmt::format("updated: {}/{}", updated, spec - partition));
  }
  if (current < spec) {
    return NewInProgressStatus("LessCurrent", fmt::format("current: {}/{}", current, spec));
  }
  if (GetStringField(obj, ".status.currentRevision", "") !=
      GetStringField(obj, ".status.updateRevision", "")) {
    return NewInProgressStatus("RevisionMismatch", "Waiting for updated revision to match current");
  }
  return NewCurrentStatus(fmt::format("All replicas scheduled as expected. Replicas: {}", status));
}

platform::core::Result<Verdict> CheckGenerationSet(const Json& obj) {
  auto gen = StrictInt(obj, "metadata", "generation");
  if (!gen.ok()) return gen.error();
  if (!*gen) {
    return Verdict(
        NewInProgressStatus("NoGeneration", KindOf(obj) + " metadata.generation not found"));
  }
  auto observed = StrictInt(obj, "status", "observedGeneration");
  if (!observed.ok()) return observed.error();
  if (!*observed) {
    return Verdict(NewInProgressStatus("NoObservedGeneration",
                                       KindOf(obj) + " status.observedGeneration not found"));
  }
  return Verdict();
}

CoreResult DaemonsetConditions(const Json& obj, const Clock&) {
  auto set = CheckGenerationSet(obj);
  if (!set.ok()) return set.error();
  if (*set) return **set;
  int64_t desired = GetIntField(obj, ".status.desiredNumberScheduled", -1);
  int64_t current = GetIntField(obj, ".status.currentNumberScheduled", 0);
  int64_t updated = GetIntField(obj, ".status.updatedNumberScheduled", 0);
  int64_t available = GetIntField(obj, ".status.numberAvailable", 0);
  int64_t ready = GetIntField(obj, ".status.numberReady", 0);
  if (desired == -1) {
    return NewInProgressStatus("NoDesiredNumber", "Missing .status.desiredNumberScheduled");
  }
  if (current < desired) {
    return NewInProgressStatus("LessCurrent", fmt::format("Current: {}/{}", current, desired));
  }
  if (updated < desired) {
    return NewInProgressStatus("LessUpdated", fmt::format("Updated: {}/{}", updated, desired));
  }
  if (available < desired) {
    return NewInProgressStatus("LessAvailable",
                               fmt::format("Available: {}/{}", available, desired));
  }
  if (ready < desired) {
    return NewInProgressStatus("LessReady", fmt::format("Ready: {}/{}", ready, desired));
  }
  return NewCurrentStatus(fmt::format("All replicas scheduled as expected. Replicas: {}", desired));
}

CoreResult DeploymentConditions(const Json& obj, const Clock&) {
  constexpr int64_t kNoDeadline = 2147483647;
  bool progressing = GetIntField(obj, ".spec.progressDeadlineSeconds", kNoDeadline) == kNoDeadline;
  bool available = false;
  auto conds = GetObjectWithConditions(obj);
  if (!conds.ok()) return conds.error();
  for (const auto& c : *conds) {
    if (c.type == "Available" && c.status == "True") available = true;
    if (c.type == "Progressing" && c.reason == "ProgressDeadlineExceeded") {
      return Result{kFailed,
                    "Progress deadline exceeded",
                    {{kConditionStalled, "True", "ProgressDeadlineExceeded", c.message}}};
    }
    if (c.type == "Progressing" && c.status == "True" && c.reason == "NewReplicaSetAvailable") {
      progressing = true;
    }
  }
  int64_t spec = GetIntField(obj, ".spec.replicas", 1);
  int64_t status = GetIntField(obj, ".status.replicas", 0);
  int64_t updated = GetIntField(obj, ".status.updatedReplicas", 0);
  int64_t ready = GetIntField(obj, ".status.readyReplicas", 0);
  int64_t avail = GetIntField(obj, ".status.availableReplicas", 0);
  if (status < spec) {
    return NewInProgressStatus("LessReplicas", fmt::format("Replicas: {}/{}", status, spec));
  }
  if (updated < spec) {
    return NewInProgressStatus("LessUpdated", fmt::format("Updated: {}/{}", updated, spec));
  }
  if (status > spec) {
    return NewInProgressStatus("ExtraPods", fmt::format("Pending termination: {}", status - spec));
  }
  if (avail < updated) {
    return NewInProgressStatus("LessAvailable", fmt::format("Available: {}/{}", avail, updated));
  }
  if (ready < spec)
    return NewInProgressStatus("LessReady", fmt::format("Ready: {}/{}", ready, spec));
  if (!progressing)
    return NewInProgressStatus("ReplicaSetNotAvailable", "ReplicaSet not Available");
  if (!available) return NewInProgressStatus("DeploymentNotAvailable", "Deployment not Available");
  return NewCurrentStatus(fmt::format("Deployment is available. Replicas: {}", status));
}

CoreResult ReplicasetConditions(const Json& obj, const Clock&) {
  auto conds = GetObjectWithConditions(obj);
  if (!conds.ok()) return conds.error();
  for (const auto& c : *conds) {
    if (c.type == "ReplicaFailure" && c.status == "True") {
      return NewInProgressStatus("ReplicaFailure", "Replica Failure condition. Check Pods");
    }
  }
  int64_t spec = GetIntField(obj, ".spec.replicas", 1);
  int64_t status = GetIntField(obj, ".status.replicas", 0);
  int64_t ready = GetIntField(obj, ".status.readyReplicas", 0);
  int64_t available = GetIntField(obj, ".status.availableReplicas", 0);
  int64_t labelled = GetIntField(obj, ".status.fullyLabeledReplicas", 0);
  if (labelled < spec) {
    return NewInProgressStatus("LessLabelled", fmt::format("Labelled: {}/{}", labelled, spec));
  }
  if (available < spec) {
    return NewInProgressStatus("LessAvailable", fmt::format("Available: {}/{}", available, spec));
  }
  if (ready < spec)
    return NewInProgressStatus("LessReady", fmt::format("Ready: {}/{}", ready, spec));
  if (status > spec) {
    return NewInProgressStatus("ExtraPods", fmt::format("Pending termination: {}", status - spec));
  }
  return NewCurrentStatus(fmt::format("ReplicaSet is available. Replicas: {}", status));
}

CoreResult PdbConditions(const Json&, const Clock&) {
  return NewCurrentStatus("AllowedDisruptions has been computed.");
}

CoreResult JobConditions(const Json& obj, const Clock&) {
  int64_t parallelism = GetIntField(obj, ".spec.parallelism", 1);
  int64_t completions = GetIntField(obj, ".spec.completions", parallelism);
  int64_t succeeded = GetIntField(obj, ".status.succeeded", 0);
  int64_t active = GetIntField(obj, ".status.active", 0);
  int64_t failed = GetIntField(obj, ".status.failed", 0);
  bool started = !GetStringField(obj, ".status.startTime", "").empty();
  auto conds = GetObjectWithConditions(obj);
  if (!conds.ok()) return conds.error();
  for (const auto& c : *conds) {
    if (c.type == "Failed" && c.status == "True") {
      return NewFailedStatus("JobFailed",
                             fmt::format("Job Failed. failed: {}/{}", failed, completions));
    }
    if (c.type == "Complete" && c.status == "True") {
      return NewCurrentStatus(
          fmt::format("Job Completed. succeeded: {}/{}", succeeded, completions));
    }
  }
  if (started) {
    return NewCurrentStatus(fmt::format("Job in progress. success:{}, active: {}, failed: {}",
                                        succeeded, active, failed));
  }
  return NewInProgressStatus("JobNotStarted", "Job not started");
}

CoreResult CrdConditions(const Json& obj, const Clock&) {
  auto conds = GetObjectWithConditions(obj);
  if (!conds.ok()) return conds.error();
  for (const auto& c : *conds) {
    if ((c.type == "NamesAccepted" && c.status == "False") ||
        (c.type == "Established" && c.status == "False" && c.reason != "Installing")) {
      return Result{kFailed, c.message, {{kConditionStalled, "True", c.reason, c.message}}};
    }
    if (c.type == "Established" && c.status == "True") {
      return NewCurrentStatus("CRD is established");
    }
  }
  return NewInProgressStatus("Installing", "Install in progress");
}

const std::map<std::string, GetConditionsFn, std::less<>>& LegacyTypes() {
  static const std::map<std::string, GetConditionsFn, std::less<>> kTypes = {
      {"Service", ServiceConditions},
      {"Pod", PodConditions},
      {"Secret", AlwaysReady},
      {"PersistentVolumeClaim", PvcConditions},
      {"apps/StatefulSet", StsConditions},
      {"apps/DaemonSet", DaemonsetConditions},
      {"extensions/DaemonSet", DaemonsetConditions},
      {"apps/Deployment", DeploymentConditions},
      {"extensions/Deployment", DeploymentConditions},
      {"apps/ReplicaSet", ReplicasetConditions},
      {"extensions/ReplicaSet", ReplicasetConditions},
      {"policy/PodDisruptionBudget", PdbConditions},
      {"batch/CronJob", AlwaysReady},
      {"ConfigMap", AlwaysReady},
      {"batch/Job", JobConditions},
      {"apiextensions.k8s.io/CustomResourceDefinition", CrdConditions},
  };
  return kTypes;
}

}  // namespace

Result NewInProgressStatus(const std::string& reason, const std::string& message) {
  return Result{kInProgress, message, {{kConditionReconciling, "True", reason, message}}};
}

Result NewFailedStatus(const std::string& reason, const std::string& message) {
  return Result{kFailed, message, {{kConditionStalled, "True", reason, message}}};
}

Result NewCurrentStatus(const std::string& message) { return Result{kCurrent, message, {}}; }

GetConditionsFn GetLegacyConditionsFn(const Json& obj) {
  std::string api_version = GetStringField(obj, ".apiVersion", "");
  std::string kind = GetStringField(obj, ".kind", "");
  std::string group = platform::kube::SplitAPIVersion(api_version).first;
  std::string key = group.empty() ? kind : group + "/" + kind;
  auto it = LegacyTypes().find(key);
  return it == LegacyTypes().end() ? nullptr : it->second;
}

platform::core::Result<Result> Compute(const Json& obj, const Clock& now) {
  auto generic = CheckGenericProperties(obj);
  if (!generic.ok()) return generic.error();
  if (*generic) return **generic;
  if (GetConditionsFn rule = GetLegacyConditionsFn(obj)) return rule(obj, now);
  auto ready = CheckReadyCondition(obj);
  if (!ready.ok()) return ready.error();
  if (*ready) return **ready;
  return NewCurrentStatus("Resource is current");
}

}  // namespace pkg::kstatus::status
