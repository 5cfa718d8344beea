/*
 * Feeds small JSON objects to Compute and compares the verdicts with hand-written ones. The tables
 * of expected verdicts go through RunCases, which checks status, message and, where a row names
 * one, the reason of the first condition; inputs that must be rejected have a table and loop of
 * their own. Both paths use the same fixed clock, so the Pod rows that depend on age give the same
 * answer on every run. The last test leaves Compute aside and reads fields straight through the
 * path accessors.
 */
#include "pkg/kstatus/status/status.h"

#include <gtest/gtest.h>

namespace pkg::kstatus::status {
namespace {

// Rows are brace-initialised by position, so the order of the fields is part of each table: a new
// field belongs at the end with a default, or existing rows shift. That is also how most rows can
// leave out want_reason.
struct Case {
  std::string name;
  std::string object;  // JSON
  Status want_status;
  std::string want_message;
  std::string want_reason = "";  // reason of the first condition, when any
};

// Stands in for the real clock at one minute past midnight. The creation times in the Pod rows are
// chosen against this instant and kScheduleWindow, so moving it changes what those rows mean.
platform::core::Time FixedNow() { return *platform::core::ParseRFC3339("2024-01-01T00:01:00Z"); }

// Runs the rows in order, with the row's name in each message, since a failure is reported from
// this shared loop and not from the table that holds the row.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = Compute(Json::parse(c.object), FixedNow);
    // ASSERT returns from RunCases at once, because got holds no value to read after an error. The
    // remaining rows of that table then do not run, whereas a failed EXPECT below lets the loop go
    // on.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->status, c.want_status) << c.name;
    EXPECT_EQ(got->message, c.want_message) << c.name;
    // An empty want_reason means the reason is not compared, not that it must be empty. The
    // emptiness check has to come first, as conditions[0] needs at least one element.
    if (!c.want_reason.empty()) {
      ASSERT_FALSE(got->conditions.empty()) << c.name;
      EXPECT_EQ(got->conditions[0].reason, c.want_reason) << c.name;
    }
    // A rule applied to each row without being written in it: conditions explain what is still
    // wrong or pending, so a Current or Terminating verdict must come without them.
    if (got->status == kCurrent || got->status == kTerminating) {
      EXPECT_TRUE(got->conditions.empty()) << c.name;
    }
  }
}

// Widget has no rule of its own, so these rows exercise the generic part. The first object also
// has an unobserved generation and a Stalled condition, so it passes only if deletion is looked at
// before both. Generations are compared for inequality: observed 3 against generation 2 is in
// progress just like observed 1. Of Stalled and Reconciling, both True, the one listed first
// decides. The Secret row shows that a kind with its own rule ignores a Ready condition.
TEST(StatusTest, GenericRules) {
  RunCases({
      {"deleting wins over everything",
       R"({"kind":"Widget","metadata":{"deletionTimestamp":"2024-01-01T00:00:00Z","generation":2},
           "status":{"observedGeneration":1,"conditions":[{"type":"Stalled","status":"True"}]}})",
       kTerminating, "Resource scheduled for deletion"},
      {"generation not observed",
       R"({"kind":"Widget","metadata":{"generation":2},"status":{"observedGeneration":1}})",
       kInProgress, "Widget generation is 2, but latest observed generation is 1",
       "LatestGenerationNotObserved"},
      {"observed ahead of generation",
       R"({"kind":"Widget","metadata":{"generation":2},"status":{"observedGeneration":3}})",
       kInProgress, "Widget generation is 2, but latest observed generation is 3"},
      {"stalled before reconciling: list order decides",
       R"({"kind":"Widget","status":{"conditions":[
           {"type":"Stalled","status":"True","reason":"Broken","message":"bad"},
           {"type":"Reconciling","status":"True","reason":"Working","message":"busy"}]}})",
       kFailed, "bad", "Broken"},
      {"ready false carries its reason",
       R"({"kind":"Widget","status":{"conditions":[
           {"type":"Ready","status":"False","reason":"Waiting","message":"not yet"}]}})",
       kInProgress, "not yet", "Waiting"},
      {"ready true",
       R"({"kind":"Widget","status":{"conditions":[{"type":"Ready","status":"True"}]}})", kCurrent,
       "Resource is Ready"},
      {"no conditions", R"({"kind":"Widget","metadata":{"generation":1}})", kCurrent,
       "Resource is current"},
      {"ready on a rule kind is not read",
       R"({"apiVersion":"v1","kind":"Secret","status":{"conditions":[{"type":"Ready","status":"False"}]}})",
       kCurrent, "Resource is always ready"},
  });
}

// The first two rows share the same status and differ only in progressDeadlineSeconds: with 600
// set, an Available condition alone no longer suffices. The text "3" for spec.replicas is not
// converted but counts as the default 1, which is why one replica in the status completes that
// row. With 1 wanted and 2 present and updated, 2 - 1 = 1 Pod is pending termination.
TEST(StatusTest, Deployment) {
  // A fragment, not a whole object: it has no outer braces, so each use must end its own part with
  // a comma and append the closing brace.
  const std::string avail = R"("status":{"replicas":3,"updatedReplicas":3,"readyReplicas":3,
                                "availableReplicas":3,"conditions":[{"type":"Available","status":"True"}]})";
  RunCases({
      {"no deadline, available",
       R"({"apiVersion":"apps/v1","kind":"Deployment","spec":{"replicas":3},)" + avail + "}",
       kCurrent, "Deployment is available. Replicas: 3"},
      {"finite deadline needs NewReplicaSetAvailable",
       R"({"apiVersion":"apps/v1","kind":"Deployment","spec":{"replicas":3,"progressDeadlineSeconds":600},)" +
           avail + "}",
       kInProgress, "ReplicaSet not Available", "ReplicaSetNotAvailable"},
      {"deadline exceeded even with status False",
       R"({"apiVersion":"apps/v1","kind":"Deployment","spec":{"replicas":1},"status":{"conditions":[
           {"type":"Progressing","status":"False","reason":"ProgressDeadlineExceeded","message":"too slow"}]}})",
       kFailed, "Progress deadline exceeded", "ProgressDeadlineExceeded"},
      {"fewer replicas",
       R"({"apiVersion":"apps/v1","kind":"Deployment","spec":{"replicas":3},"status":{"replicas":1}})",
       kInProgress, "Replicas: 1/3", "LessReplicas"},
      {"text replicas count as the default of 1",
       R"({"apiVersion":"apps/v1","kind":"Deployment","spec":{"replicas":"3"},"status":{"replicas":1,
           "updatedReplicas":1,"readyReplicas":1,"availableReplicas":1,
           "conditions":[{"type":"Available","status":"True"}]}})",
       kCurrent, "Deployment is available. Replicas: 1"},
      {"extra pods",
       R"({"apiVersion":"apps/v1","kind":"Deployment","spec":{"replicas":1},"status":{"replicas":2,"updatedReplicas":2}})",
       kInProgress, "Pending termination: 1", "ExtraPods"},
  });
}

// For a partitioned StatefulSet the goal is replicas minus partition, here 5 - 2 = 3: three
// updated Pods complete the rollout and two give "2/3". Strategy names are matched by case, so
// "ondelete" falls through to the replica count and reports 0/5. The DaemonSet rows show that a
// missing generation or desired number is reported as in progress rather than as an error, and the
// ReplicaSet row that a ReplicaFailure condition does not make the verdict Failed.
TEST(StatusTest, StatefulSetDaemonSetReplicaSet) {
  RunCases({
      {"sts on delete",
       R"({"apiVersion":"apps/v1","kind":"StatefulSet","spec":{"replicas":5,"updateStrategy":{"type":"OnDelete"}}})",
       kCurrent, "StatefulSet is using the ondelete update strategy"},
      {"sts lower-case ondelete is not recognised",
       R"({"apiVersion":"apps/v1","kind":"StatefulSet","spec":{"replicas":5,"updateStrategy":{"type":"ondelete"}}})",
       kInProgress, "Replicas: 0/5", "LessReplicas"},
      {"sts partition complete",
       R"({"apiVersion":"apps/v1","kind":"StatefulSet","spec":{"replicas":5,"updateStrategy":{"rollingUpdate":{"partition":2}}},
           "status":{"replicas":5,"readyReplicas":5,"updatedReplicas":3}})",
       kCurrent, "Partition rollout complete. updated: 3"},
      {"sts partition rolling",
       R"({"apiVersion":"apps/v1","kind":"StatefulSet","spec":{"replicas":5,"updateStrategy":{"rollingUpdate":{"partition":2}}},
           "status":{"replicas":5,"readyReplicas":5,"updatedReplicas":2}})",
       kInProgress, "updated: 2/3", "PartitionRollout"},
      {"sts revision mismatch",
       R"({"apiVersion":"apps/v1","kind":"StatefulSet","spec":{"replicas":1},
           "status":{"replicas":1,"readyReplicas":1,"currentReplicas":1,"currentRevision":"a","updateRevision":"b"}})",
       kInProgress, "Waiting for updated revision to match current", "RevisionMismatch"},
      {"ds without desired number",
       R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"generation":1},"status":{"observedGeneration":1}})",
       kInProgress, "Missing .status.desiredNumberScheduled", "NoDesiredNumber"},
      {"ds without generation",
       R"({"apiVersion":"apps/v1","kind":"DaemonSet","status":{"observedGeneration":1}})",
       kInProgress, "DaemonSet metadata.generation not found", "NoGeneration"},
      {"ds ready",
       R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"generation":1},"status":{"observedGeneration":1,
           "desiredNumberScheduled":2,"currentNumberScheduled":2,"updatedNumberScheduled":2,"numberAvailable":2,"numberReady":2}})",
       kCurrent, "All replicas scheduled as expected. Replicas: 2"},
      {"rs failure",
       R"({"apiVersion":"apps/v1","kind":"ReplicaSet","status":{"conditions":[{"type":"ReplicaFailure","status":"True"}]}})",
       kInProgress, "Replica Failure condition. Check Pods", "ReplicaFailure"},
      {"rs ready",
       R"({"apiVersion":"apps/v1","kind":"ReplicaSet","spec":{"replicas":2},"status":{"replicas":2,
           "readyReplicas":2,"availableReplicas":2,"fullyLabeledReplicas":2}})",
       kCurrent, "ReplicaSet is available. Replicas: 2"},
  });
}

// Against the fixed clock the young Pod is 60 - 50 = 10 seconds old, inside the 15 second window,
// and the old one 60 - 40 = 20 seconds, outside it; without a creation time there is no waiting
// period. The crash loop row mixes in a running container and the bare number 7, which are both
// skipped, and joins the names in list order. The failed Job gets the 3 in "2/3" from parallelism,
// as it gives no completions.
TEST(StatusTest, PodsServicesJobsAndOthers) {
  RunCases({
      {"pod failed is current", R"({"apiVersion":"v1","kind":"Pod","status":{"phase":"Failed"}})",
       kCurrent, "Pod has completed, but not successfully"},
      {"pod unschedulable young",
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"creationTimestamp":"2024-01-01T00:00:50Z"},
           "status":{"phase":"Pending","conditions":[{"type":"PodScheduled","status":"False","reason":"Unschedulable"}]}})",
       kInProgress, "Pod has not been scheduled", "PodNotScheduled"},
      {"pod unschedulable old",
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"creationTimestamp":"2024-01-01T00:00:40Z"},
           "status":{"phase":"Pending","conditions":[{"type":"PodScheduled","status":"False","reason":"Unschedulable"}]}})",
       kFailed, "Pod could not be scheduled", "PodUnschedulable"},
      {"pod unschedulable without creation time",
       R"({"apiVersion":"v1","kind":"Pod","status":{"phase":"Pending","conditions":[
           {"type":"PodScheduled","status":"False","reason":"Unschedulable"}]}})",
       kFailed, "Pod could not be scheduled"},
      {"pod crash looping",
       R"({"apiVersion":"v1","kind":"Pod","status":{"phase":"Running","containerStatuses":[
           {"name":"a","state":{"waiting":{"reason":"CrashLoopBackOff"}}},
           {"name":"x","state":{"running":{}}}, 7,
           {"name":"b","state":{"waiting":{"reason":"CrashLoopBackOff"}}}]}})",
       kFailed, "Containers in CrashLoop state: a,b", "ContainerCrashLooping"},
      {"pod no phase", R"({"apiVersion":"v1","kind":"Pod"})", kInProgress,
       "Pod phase not available", "PodNotObserved"},
      {"nodeport service without ip",
       R"({"apiVersion":"v1","kind":"Service","spec":{"type":"NodePort"}})", kCurrent,
       "Service is ready"},
      {"load balancer without ip",
       R"({"apiVersion":"v1","kind":"Service","spec":{"type":"LoadBalancer"}})", kInProgress,
       "ClusterIP not set. Service type: LoadBalancer", "NoIPAssigned"},
      {"pvc pending",
       R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","status":{"phase":"Pending"}})",
       kInProgress, "PVC is not Bound. phase: Pending", "NotBound"},
      {"job started is current under this rule",
       R"({"apiVersion":"batch/v1","kind":"Job","spec":{"completions":2},"status":{"startTime":"2024-01-01T00:00:00Z","active":1}})",
       kCurrent, "Job in progress. success:0, active: 1, failed: 0"},
      {"job failed",
       R"({"apiVersion":"batch/v1","kind":"Job","spec":{"parallelism":3},"status":{"failed":2,
           "conditions":[{"type":"Failed","status":"True"}]}})",
       kFailed, "Job Failed. failed: 2/3", "JobFailed"},
      {"job not started", R"({"apiVersion":"batch/v1","kind":"Job"})", kInProgress,
       "Job not started", "JobNotStarted"},
      {"crd installing",
       R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","status":{"conditions":[
           {"type":"Established","status":"False","reason":"Installing"}]}})",
       kInProgress, "Install in progress", "Installing"},
      {"crd names refused",
       R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","status":{"conditions":[
           {"type":"NamesAccepted","status":"False","reason":"Conflict","message":"taken"}]}})",
       kFailed, "taken", "Conflict"},
      {"pdb", R"({"apiVersion":"policy/v1","kind":"PodDisruptionBudget"})", kCurrent,
       "AllowedDisruptions has been computed."},
  });
}

// These inputs must make Compute return an error instead of a verdict: a field of the wrong type,
// or a Pod phase the rule does not know. A missing field is a different matter and gives a verdict
// in the tables above.
TEST(StatusTest, Errors) {
  struct ErrCase {
    std::string name, object, want;
  };
  const std::vector<ErrCase> cases = {
      {"generation as text", R"({"kind":"W","metadata":{"generation":"2"}})",
       "looking up metadata.generation from resource"},
      {"deletion time as number", R"({"kind":"W","metadata":{"deletionTimestamp":5}})",
       "looking up metadata.deletionTimestamp from resource"},
      {"conditions not a list", R"({"kind":"W","status":{"conditions":{"type":"Ready"}}})",
       "status.conditions"},
      {"unknown pod phase", R"({"apiVersion":"v1","kind":"Pod","status":{"phase":"Lost"}})",
       "unknown phase Lost"},
  };
  for (const auto& c : cases) {
    auto got = Compute(Json::parse(c.object), FixedNow);
    ASSERT_FALSE(got.ok()) << c.name;
    // Looks for a part of the text only, so wording added around it, such as the cause of the
    // error, does not break the row.
    EXPECT_NE(got.error().text().find(c.want), std::string::npos)
        << c.name << ": " << got.error().text();
  }
}

// The default stands for a missing path and for a value of another type alike, without conversion:
// the number 3 does not become text, nor the text "3" a number.
TEST(StatusTest, FieldAccessors) {
  Json obj = Json::parse(R"({"spec":{"type":"X","n":3,"f":1.5,"s":"3"},"list":[1]})");
  EXPECT_EQ(GetStringField(obj, ".spec.type", "d"), "X");
  EXPECT_EQ(GetStringField(obj, ".spec.n", "d"), "d");
  // The path goes through an array, which has no named members, so the walk ends there and the
  // default is returned.
  EXPECT_EQ(GetStringField(obj, ".list.x", "d"), "d");
  EXPECT_EQ(GetIntField(obj, ".spec.n", 1), 3);
  EXPECT_EQ(GetIntField(obj, ".spec.f", 1), 1);
  EXPECT_EQ(GetIntField(obj, ".spec.s", 1), 1);
  EXPECT_EQ(GetIntField(obj, ".missing.n", -1), -1);
}

}  // namespace
}  // namespace pkg::kstatus::status
