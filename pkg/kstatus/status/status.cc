/*
 * Works out one status for a Kubernetes object from its fields and conditions. Compute first runs
 * the checks that do not depend on the kind: deletion, generation, and the Reconciling and Stalled
 * conditions. If these give no verdict, the rule that LegacyTypes holds for the group and kind
 * decides; a kind without a rule falls back to its Ready condition and then to Current. A check
 * returns an empty Verdict to pass the object on, a filled one to end the search, and an error
 * when a field it reads strictly has the wrong shape.
 */
#include "pkg/kstatus/status/status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <optional>
#include <ostream>

#include "platform/kube/types/gvk.h"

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
  // Reached when s holds a number that is not an enumerator. The switch has no default label, so
  // compilers can still warn when a new enumerator is left out.
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, Status s) { return out << StatusString(s); }
namespace {

using Verdict = std::optional<Result>;
using CoreResult = platform::core::Result<Result>;

// Callers pass the dotted path without a leading dot, since the text adds its own. A string "3" in
// metadata.generation is reported as being of the type string, expected int64.
Error AccessorError(const char* field, View v, const char* want) {
  Json value = v.ToJson();
  return Error::New(
      fmt::format("looking up {} from resource: .{} accessor error: {} is of the type "
                  "{}, expected {}",
                  field, field, platform::json::Dump(value), value.type_name(), want));
}

// Reads an integer field that must be an integer when present.
platform::core::Result<std::optional<int64_t>> StrictInt(View obj, const char* a, const char* b) {
  View v = obj.find(a).find(b);
  if (!v.valid()) return std::optional<int64_t>();
  // An explicit null is present but not an integer, so it is an error here, unlike an absent
  // field, which gives an empty optional. GetIntField would hide both behind its default.
  if (!v.is_number_integer()) {
    return AccessorError(fmt::format("{}.{}", a, b).c_str(), v, "int64");
  }
  return std::optional<int64_t>(v.int64());
}

// Gives a verdict only when both numbers are present and differ; an object whose status carries no
// observedGeneration passes. With generation 3 and observedGeneration 2 the rest of the status
// describes an older spec, so the result is InProgress before any rule reads it. The test is for
// inequality, so an observed number above the generation counts as not observed too.
platform::core::Result<Verdict> CheckGeneration(const Object& obj) {
  auto gen = StrictInt(obj.value, "metadata", "generation");
  if (!gen.ok()) return gen.error();
  if (!*gen) return Verdict();
  auto observed = StrictInt(obj.value, "status", "observedGeneration");
  if (!observed.ok()) return observed.error();
  if (!*observed) return Verdict();
  if (**gen != **observed) {
    return Verdict(
        NewInProgressStatus("LatestGenerationNotObserved",
                            fmt::format("{} generation is {}, but latest observed generation is {}",
                                        obj.kind, **gen, **observed)));
  }
  return Verdict();
}

// The order sets the priority. Deletion wins over everything else, so an object being deleted is
// Terminating even if its generation is stale, and a stale generation hides the conditions, which
// may describe the previous spec.
platform::core::Result<Verdict> CheckGenericProperties(const Object& obj) {
  if (View ts = obj.value.find("metadata").find("deletionTimestamp"); ts && !ts.is_null()) {
    if (!ts.is_string()) return AccessorError("metadata.deletionTimestamp", ts, "string");
    // An empty timestamp counts as not deleted, the same as a null or absent one.
    if (!ts.str().empty()) {
      return Verdict(Result{kTerminating, "Resource scheduled for deletion", {}});
    }
  }
  auto gen = CheckGeneration(obj);
  // Passes on both an error and a filled verdict unchanged; only an empty verdict goes on to the
  // conditions.
  if (!gen.ok() || *gen) return gen;
  auto conds = GetObjectWithConditions(obj.value);
  if (!conds.ok()) return conds.error();
  for (const BasicCondition& c : *conds) {
    if (c.status != "True") continue;
    // The first of the two types with status "True" in list order decides, so an object that
    // carries both gets the status of whichever is listed earlier. The result repeats that
    // condition with its own reason and message.
    if (c.type == kConditionReconciling || c.type == kConditionStalled) {
      return Verdict(
          Result{c.type == kConditionReconciling ? kInProgress : kFailed,
                 std::string(c.message),
                 {{std::string(c.type), "True", std::string(c.reason), std::string(c.message)}}});
    }
  }
  return Verdict();
}

// Compute calls this only for kinds that have no rule of their own. "False" and "Unknown" both
// become InProgress, never Failed, and the Ready condition's reason and message are carried over
// into a Reconciling condition. With no Ready condition, or one with some other status text, the
// verdict stays empty and Compute ends at Current.
platform::core::Result<Verdict> CheckReadyCondition(const Object& obj) {
  auto conds = GetObjectWithConditions(obj.value);
  if (!conds.ok()) return conds.error();
  for (const BasicCondition& c : *conds) {
    if (c.type != "Ready") continue;
    if (c.status == "True") return Verdict(NewCurrentStatus("Resource is Ready"));
    if (c.status == "False" || c.status == "Unknown") {
      return Verdict(
          Result{kInProgress,
                 std::string(c.message),
                 {{kConditionReconciling, "True", std::string(c.reason), std::string(c.message)}}});
    }
  }
  return Verdict();
}

// For kinds with no progress to wait for. The generic checks in Compute run before it, so a Secret
// that is being deleted is still reported as Terminating.
CoreResult AlwaysReady(const Object&, const Clock&) {
  return NewCurrentStatus("Resource is always ready");
}

CoreResult ServiceConditions(const Object& obj, const Clock&) {
  // A missing type reads as ClusterIP, the Kubernetes default, and is ready at once. Only
  // LoadBalancer has something to wait for, and what is tested is spec.clusterIP, not the address
  // of the load balancer.
  std::string_view type = StringAt(obj.value, ".spec.type", "ClusterIP");
  if (type == "LoadBalancer" && StringAt(obj.value, ".spec.clusterIP", "").empty()) {
    return NewInProgressStatus("NoIPAssigned", "ClusterIP not set. Service type: LoadBalancer");
  }
  return NewCurrentStatus("Service is ready");
}

CoreResult PvcConditions(const Object& obj, const Clock&) {
  // The default "unknown" is there for the message: a claim without a phase is InProgress with
  // "phase: unknown".
  std::string_view phase = StringAt(obj.value, ".status.phase", "unknown");
  if (phase == "Bound") return NewCurrentStatus("PVC is Bound");
  return NewInProgressStatus("NotBound", fmt::format("PVC is not Bound. phase: {}", phase));
}

// Names of containers waiting in CrashLoopBackOff; entries of unexpected
// shape are skipped.
platform::core::Result<std::vector<std::string_view>> CrashLoopingContainers(View obj) {
  // The names are views into the text of the object, so they must be used while its document is
  // alive; PodConditions joins them into its message straight away.
  std::vector<std::string_view> names;
  View list = obj.find("status").find("containerStatuses");
  if (!list.valid() || list.is_null()) return names;
  if (!list.is_array()) {
    Json value = list.ToJson();
    return Error::New(
        fmt::format(".status.containerStatuses accessor error: {} is of the type {}, "
                    "expected []interface{{}}",
                    value.dump(), value.type_name()));
  }
  for (View entry : list.elements()) {
    std::string_view name = StringAt(entry, ".name", "");
    std::string_view reason = StringAt(entry, ".state.waiting.reason", "");
    if (name.empty() || reason.empty()) continue;
    if (reason == "CrashLoopBackOff") names.push_back(name);
  }
  return names;
}

// Decides by phase, then by conditions within the phase. The conditions are parsed before the
// phase is looked at, so a malformed list is an error even for a pod that has finished. A pod in
// phase "Failed" is Current, because it has reached its end and will not change further; only the
// message tells it from success.
CoreResult PodConditions(const Object& obj, const Clock& now) {
  auto conds = GetObjectWithConditions(obj.value);
  if (!conds.ok()) return conds.error();
  std::string_view phase = StringAt(obj.value, ".status.phase", "");
  if (phase == "Succeeded") return NewCurrentStatus("Pod has completed successfully");
  if (phase == "Failed") return NewCurrentStatus("Pod has completed, but not successfully");
  if (phase == "Running") {
    for (const auto& c : *conds) {
      if (c.type == "Ready" && c.status == "True") return NewCurrentStatus("Pod is Ready");
    }
    // Looked at only after the Ready condition, so a pod that is Ready stays Current even if one
    // of its containers is listed as crash looping.
    auto crashing = CrashLoopingContainers(obj.value);
    if (!crashing.ok()) return crashing.error();
    if (!crashing->empty()) {
      return NewFailedStatus(
          "ContainerCrashLooping",
          fmt::format("Containers in CrashLoop state: {}", fmt::join(*crashing, ",")));
    }
    return NewInProgressStatus("PodRunningNotReady", "Pod is running but is not Ready");
  }
  if (phase == "Pending") {
    for (const auto& c : *conds) {
      if (c.type != "PodScheduled" || c.status != "False") continue;
      // Other reasons for not being scheduled leave the loop and are reported as plain
      // "PodPending", whatever the age of the pod.
      if (c.reason != "Unschedulable") break;
      platform::core::Time created{};
      auto ts =
          platform::core::ParseRFC3339(StringAt(obj.value, ".metadata.creationTimestamp", ""));
      if (ts.ok()) created = *ts;
      // A new pod gets kScheduleWindow to find a node before it counts as Failed. The comparison
      // is strict, so a pod exactly that old has already failed. If creationTimestamp is missing
      // or does not parse, created keeps its default value and is compared as such.
      if (created > now() - kScheduleWindow) {
        return NewInProgressStatus("PodNotScheduled", "Pod has not been scheduled");
      }
      return NewFailedStatus("PodUnschedulable", "Pod could not be scheduled");
    }
    return NewInProgressStatus("PodPending", "Pod is in the Pending phase");
  }
  if (phase.empty()) return NewInProgressStatus("PodNotObserved", "Pod phase not available");
  return Error::New(fmt::format("unknown phase {}", phase));
}

// The checks run from coarse to fine and the first shortfall gives the reason. Missing counters
// read as 0 and missing spec.replicas as 1, so a set with an empty status reports "Replicas: 0/1"
// rather than Current.
CoreResult StsConditions(const Object& obj, const Clock&) {
  // With OnDelete, pods are replaced only when someone deletes them, so waiting for the counters
  // could go on without end. None of them is read.
  if (StringAt(obj.value, ".spec.updateStrategy.type", "") == "OnDelete") {
    return NewCurrentStatus("StatefulSet is using the ondelete update strategy");
  }
  int64_t spec = GetIntField(obj.value, ".spec.replicas", 1);
  int64_t ready = GetIntField(obj.value, ".status.readyReplicas", 0);
  int64_t current = GetIntField(obj.value, ".status.currentReplicas", 0);
  int64_t updated = GetIntField(obj.value, ".status.updatedReplicas", 0);
  int64_t status = GetIntField(obj.value, ".status.replicas", 0);
  // -1 marks an absent partition. An explicit 0 is a real partition and takes the branch below.
  int64_t partition = GetIntField(obj.value, ".spec.updateStrategy.rollingUpdate.partition", -1);
  if (status < spec) {
    return NewInProgressStatus("LessReplicas", fmt::format("Replicas: {}/{}", status, spec));
  }
  if (ready < spec)
    return NewInProgressStatus("LessReady", fmt::format("Ready: {}/{}", ready, spec));
  if (status > spec) {
    return NewInProgressStatus("ExtraPods", fmt::format("Pending termination: {}", status - spec));
  }
  if (partition != -1) {
    // Only pods with an ordinal at or above the partition are updated: with 5 replicas and
    // partition 3, 2 updated pods are enough. If the partition exceeds the replicas, the target is
    // negative and the rollout is complete at 0. Both outcomes return, so the current count and
    // the revisions are not compared for a partitioned set.
    if (updated >= spec - partition) {
      return NewCurrentStatus(fmt::format("Partition rollout complete. updated: {}", updated));
    }
    return NewInProgressStatus("PartitionRollout",
                               fmt::format("updated: {}/{}", updated, spec - partition));
  }
  if (current < spec) {
    return NewInProgressStatus("LessCurrent", fmt::format("current: {}/{}", current, spec));
  }
  // Two missing revisions both read as empty and so count as equal.
  if (StringAt(obj.value, ".status.currentRevision", "") !=
      StringAt(obj.value, ".status.updateRevision", "")) {
    return NewInProgressStatus("RevisionMismatch", "Waiting for updated revision to match current");
  }
  return NewCurrentStatus(fmt::format("All replicas scheduled as expected. Replicas: {}", status));
}

// Stricter than CheckGeneration, which lets absent numbers pass: here an absent generation or
// observedGeneration means InProgress. It does not compare the two, since Compute has already done
// so by the time a rule runs.
platform::core::Result<Verdict> CheckGenerationSet(const Object& obj) {
  auto gen = StrictInt(obj.value, "metadata", "generation");
  if (!gen.ok()) return gen.error();
  if (!*gen) {
    return Verdict(NewInProgressStatus("NoGeneration",
                                       fmt::format("{} metadata.generation not found", obj.kind)));
  }
  auto observed = StrictInt(obj.value, "status", "observedGeneration");
  if (!observed.ok()) return observed.error();
  if (!*observed) {
    return Verdict(NewInProgressStatus(
        "NoObservedGeneration", fmt::format("{} status.observedGeneration not found", obj.kind)));
  }
  return Verdict();
}

CoreResult DaemonsetConditions(const Object& obj, const Clock&) {
  auto set = CheckGenerationSet(obj);
  if (!set.ok()) return set.error();
  if (*set) return **set;
  // The default -1 keeps an absent count apart from a real 0. With 0 desired pods, as when no node
  // matches, each comparison below holds and the set is Current.
  int64_t desired = GetIntField(obj.value, ".status.desiredNumberScheduled", -1);
  int64_t current = GetIntField(obj.value, ".status.currentNumberScheduled", 0);
  int64_t updated = GetIntField(obj.value, ".status.updatedNumberScheduled", 0);
  int64_t available = GetIntField(obj.value, ".status.numberAvailable", 0);
  int64_t ready = GetIntField(obj.value, ".status.numberReady", 0);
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

// Combines two flags taken from the conditions with the replica counters. The counters are checked
// first, so the flags matter only once the numbers add up.
CoreResult DeploymentConditions(const Object& obj, const Clock&) {
  constexpr int64_t kNoDeadline = 2147483647;
  // Without a deadline, either absent or set to this maximum, the rule does not wait for a
  // Progressing condition. With one, progressing stays false until the loop finds the reason
  // NewReplicaSetAvailable.
  bool progressing =
      GetIntField(obj.value, ".spec.progressDeadlineSeconds", kNoDeadline) == kNoDeadline;
  bool available = false;
  auto conds = GetObjectWithConditions(obj.value);
  if (!conds.ok()) return conds.error();
  for (const auto& c : *conds) {
    if (c.type == "Available" && c.status == "True") available = true;
    // The reason alone decides here; the status of the condition is not looked at. It also returns
    // before the counters are read, so a missed deadline is Failed whatever they say.
    if (c.type == "Progressing" && c.reason == "ProgressDeadlineExceeded") {
      return Result{
          kFailed,
          "Progress deadline exceeded",
          {{kConditionStalled, "True", "ProgressDeadlineExceeded", std::string(c.message)}}};
    }
    if (c.type == "Progressing" && c.status == "True" && c.reason == "NewReplicaSetAvailable") {
      progressing = true;
    }
  }
  int64_t spec = GetIntField(obj.value, ".spec.replicas", 1);
  int64_t status = GetIntField(obj.value, ".status.replicas", 0);
  int64_t updated = GetIntField(obj.value, ".status.updatedReplicas", 0);
  int64_t ready = GetIntField(obj.value, ".status.readyReplicas", 0);
  int64_t avail = GetIntField(obj.value, ".status.availableReplicas", 0);
  if (status < spec) {
    return NewInProgressStatus("LessReplicas", fmt::format("Replicas: {}/{}", status, spec));
  }
  // Must come before the check for extra pods to name the real cause during a rollout: with 3
  // replicas wanted, 4 existing and 2 updated, the result is "Updated: 2/3" and not one pod
  // pending termination.
  if (updated < spec) {
    return NewInProgressStatus("LessUpdated", fmt::format("Updated: {}/{}", updated, spec));
  }
  if (status > spec) {
    return NewInProgressStatus("ExtraPods", fmt::format("Pending termination: {}", status - spec));
  }
  // Compared with updated, not spec. At this point updated is at least spec, so fewer available
  // pods than wanted are caught here too.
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

CoreResult ReplicasetConditions(const Object& obj, const Clock&) {
  auto conds = GetObjectWithConditions(obj.value);
  if (!conds.ok()) return conds.error();
  for (const auto& c : *conds) {
    // Reported as InProgress and not Failed, and it takes priority over the counters, which would
    // only show that pods are lacking.
    if (c.type == "ReplicaFailure" && c.status == "True") {
      return NewInProgressStatus("ReplicaFailure", "Replica Failure condition. Check Pods");
    }
  }
  int64_t spec = GetIntField(obj.value, ".spec.replicas", 1);
  int64_t status = GetIntField(obj.value, ".status.replicas", 0);
  int64_t ready = GetIntField(obj.value, ".status.readyReplicas", 0);
  int64_t available = GetIntField(obj.value, ".status.availableReplicas", 0);
  int64_t labelled = GetIntField(obj.value, ".status.fullyLabeledReplicas", 0);
  if (labelled < spec) {
    return NewInProgressStatus("LessLabelled", fmt::format("Labelled: {}/{}", labelled, spec));
  }
  if (available < spec) {
    return NewInProgressStatus("LessAvailable", fmt::format("Available: {}/{}", available, spec));
  }
  if (ready < spec)
    return NewInProgressStatus("LessReady", fmt::format("Ready: {}/{}", ready, spec));
  // Checked last, so surplus pods are reported only when enough are labelled, available and ready.
  // Scaling down from 5 to 3 gives "Pending termination: 2" until the extra ones are gone.
  if (status > spec) {
    return NewInProgressStatus("ExtraPods", fmt::format("Pending termination: {}", status - spec));
  }
  return NewCurrentStatus(fmt::format("ReplicaSet is available. Replicas: {}", status));
}

// Reads nothing from the object itself. What can hold a budget back is left to the generic checks,
// such as a generation that has not been observed yet.
CoreResult PdbConditions(const Object&, const Clock&) {
  return NewCurrentStatus("AllowedDisruptions has been computed.");
}

CoreResult JobConditions(const Object& obj, const Clock&) {
  int64_t parallelism = GetIntField(obj.value, ".spec.parallelism", 1);
  // Falls back to parallelism, so a job with parallelism 3 and no completions shows its counts out
  // of 3. The number goes only into the messages and does not affect the status.
  int64_t completions = GetIntField(obj.value, ".spec.completions", parallelism);
  int64_t succeeded = GetIntField(obj.value, ".status.succeeded", 0);
  int64_t active = GetIntField(obj.value, ".status.active", 0);
  int64_t failed = GetIntField(obj.value, ".status.failed", 0);
  bool started = !StringAt(obj.value, ".status.startTime", "").empty();
  auto conds = GetObjectWithConditions(obj.value);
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
  // A job that has started is Current even though it is still running; callers that need it to
  // finish must look at the message or the conditions. Only a job without a startTime is
  // InProgress.
  if (started) {
    return NewCurrentStatus(fmt::format("Job in progress. success:{}, active: {}, failed: {}",
                                        succeeded, active, failed));
  }
  return NewInProgressStatus("JobNotStarted", "Job not started");
}

CoreResult CrdConditions(const Object& obj, const Clock&) {
  auto conds = GetObjectWithConditions(obj.value);
  if (!conds.ok()) return conds.error();
  for (const auto& c : *conds) {
    // "Installing" is the normal reason for Established being False at first, so it falls through
    // to InProgress; with any other reason the definition is Failed. The first deciding condition
    // in list order wins.
    if ((c.type == "NamesAccepted" && c.status == "False") ||
        (c.type == "Established" && c.status == "False" && c.reason != "Installing")) {
      return Result{kFailed,
                    std::string(c.message),
                    {{kConditionStalled, "True", std::string(c.reason), std::string(c.message)}}};
    }
    if (c.type == "Established" && c.status == "True") {
      return NewCurrentStatus("CRD is established");
    }
  }
  return NewInProgressStatus("Installing", "Install in progress");
}

// Keys are "group/Kind", or just the kind for the core group, and leave out the version, so one
// rule serves each version of a kind. Adding an entry also takes that kind out of the Ready
// condition fallback in Compute. The map is built once, on first use, so the returned reference
// stays valid.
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

// Status and condition must agree, so both are built here from the same message: InProgress always
// comes with a Reconciling condition set to "True".
Result NewInProgressStatus(const std::string& reason, const std::string& message) {
  return Result{kInProgress, message, {{kConditionReconciling, "True", reason, message}}};
}

// The counterpart for Failed, which is paired with a Stalled condition in the same way.
Result NewFailedStatus(const std::string& reason, const std::string& message) {
  return Result{kFailed, message, {{kConditionStalled, "True", reason, message}}};
}

Result NewCurrentStatus(const std::string& message) { return Result{kCurrent, message, {}}; }

// Gives nullptr for a kind without a rule, which callers must test before calling. "apps/v1" with
// "Deployment" looks up "apps/Deployment", while "v1" with "Pod" has no group and looks up "Pod".
GetConditionsFn GetLegacyConditionsFn(const Object& obj) {
  std::string group = platform::kube::SplitAPIVersion(obj.api_version).first;
  std::string key = group.empty() ? std::string(obj.kind) : fmt::format("{}/{}", group, obj.kind);
  auto it = LegacyTypes().find(key);
  return it == LegacyTypes().end() ? nullptr : it->second;
}

platform::core::Result<Result> Compute(const Object& obj, const Clock& now) {
  auto generic = CheckGenericProperties(obj);
  if (!generic.ok()) return generic.error();
  if (*generic) return **generic;
  // A rule's answer is final: for these kinds a Ready condition counts only where the rule itself
  // reads it, as the pod rule does.
  if (GetConditionsFn rule = GetLegacyConditionsFn(obj)) return rule(obj, now);
  auto ready = CheckReadyCondition(obj);
  if (!ready.ok()) return ready.error();
  if (*ready) return **ready;
  return NewCurrentStatus("Resource is current");
}

platform::core::Result<Result> Compute(const Json& obj, const Clock& now) {
  auto doc = platform::json::Document::FromJson(obj);
  // The Object holds a view into doc, so doc must stay alive until the rules have run.
  return Compute(ObjectOf(doc.root()), now);
}

}  // namespace pkg::kstatus::status
