/*
 * Imitates the Kubernetes controllers and node agent for a simulated cluster, without running any
 * containers. A background thread wakes on a write or a timeout and makes one pass, in which each
 * controller compares a snapshot of stored objects with the wanted state and writes the difference
 * back through the Cluster. Namespace, custom resource and garbage collection steps come first,
 * followed by the workload steps if they are enabled. Steps pass results to each other only
 * through stored objects, so a change may need several passes to settle. Status is written only
 * when it differs, which lets the loop come to rest. The parsed trees in trees_ are shared by the
 * steps of a pass and dropped at its end.
 */
#include "devcluster/controllers.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "devcluster/crd.h"
#include "platform/core/duration.h"
#include "platform/json/json.h"

namespace devcluster {
namespace {

constexpr const char* kManager = "kube-controller-manager";

// An unknown pair gives a shared empty ResourceInfo instead of an error, so callers must pass
// names that are in the built-in table.
const ResourceInfo& Builtin(const std::string& group, const std::string& resource) {
  for (const auto& r : BuiltinResources()) {
    if (r.group == group && r.resource == resource) return r;
  }
  static ResourceInfo none;
  return none;
}

// FNV-1a over the dumped JSON, then ten characters drawn from a 27-character alphabet. The result
// has to be the same for equal input, because Deployments() finds its current ReplicaSet again by
// the name built from it.
std::string ShortHash(const Json& v) {
  uint32_t h = 2166136261u;
  for (unsigned char c : platform::json::Dump(v)) {
    h ^= c;
    h *= 16777619u;
  }
  static const char* chars = "bcdfghjklmnpqrstvwxz2456789";
  std::string out;
  for (int i = 0; i < 10; ++i) {
    out += chars[h % 27];
    // Dividing by 27 alone would use up a 32-bit value in about seven steps, so shifted bits and a
    // step-dependent constant are mixed in to keep the later characters varied.
    h = h / 27 + (h << 5) + 0x9e3779b9u * (i + 1);
  }
  return out;
}

// Appends five random characters, one per byte. A byte of 255 gives 255 % 27 = 12, which picks
// 'q'. Nothing here checks for a name already in use.
std::string RandomName(const std::string& base) {
  static const char* chars = "bcdfghjklmnpqrstvwxz2456789";
  unsigned char b[5];
  RAND_bytes(b, 5);
  std::string s = base;
  for (unsigned char c : b) s += chars[c % 27];
  return s;
}

// The controller flag marks this owner as the managing one. OwnedBy() and the garbage collector
// look at the uid, not at the name.
Json OwnerRef(const Json& owner, const std::string& api_version, const std::string& kind) {
  return Json{
      {"apiVersion", api_version},       {"kind", kind},       {"name", MetaString(owner, "name")},
      {"uid", MetaString(owner, "uid")}, {"controller", true}, {"blockOwnerDeletion", true}};
}

// Compares uids only, so an object with the owner's name but another uid is not mistaken for the
// owner.
bool OwnedBy(const Json& obj, const std::string& uid) {
  const Json* refs = MetaField(obj, "ownerReferences");
  if (!refs || !refs->is_array()) return false;
  for (const auto& r : *refs) {
    if (r.value("uid", "") == uid) return true;
  }
  return false;
}

// A missing or non-numeric count means 1, the Kubernetes default, while an explicit 0 stays 0 and
// scales the workload down.
int64_t Replicas(const Json& obj) {
  if (!obj.contains("spec") || !obj["spec"].contains("replicas") ||
      !obj["spec"]["replicas"].is_number())
    return 1;
  return obj["spec"]["replicas"].get<int64_t>();
}

// Only the presence of the annotation counts here; its value matters to FailMode() alone.
bool Failing(const Json& template_or_pod) {
  const Json* ann = MetaField(template_or_pod, "annotations");
  return ann && ann->is_object() && ann->contains(kFailAnnotation);
}

// Gives an empty string when the annotation is absent, which Pods() reads as healthy. A value that
// is not a string falls back to the crash loop mode.
std::string FailMode(const Json& obj) {
  const Json* ann = MetaField(obj, "annotations");
  if (!ann || !ann->contains(kFailAnnotation)) return "";
  return (*ann)[kFailAnnotation].is_string() ? (*ann)[kFailAnnotation].get<std::string>()
                                             : "CrashLoopBackOff";
}

// Carries old timestamps over so that an unchanged condition comes out identical to the stored
// one. The transition time survives while the status is the same; the update time also needs the
// same reason and message. With fresh times on each pass, UpdateStatus() would see a difference
// and write again and again.
Json Condition(const std::string& type, const std::string& status, const std::string& reason,
               const std::string& message, const Json* previous) {
  std::string now = NowRFC3339();
  Json c = {{"type", type},          {"status", status},
            {"lastUpdateTime", now}, {"lastTransitionTime", now},
            {"reason", reason},      {"message", message}};
  if (previous && previous->is_object() && previous->value("status", "") == status) {
    c["lastTransitionTime"] = previous->value("lastTransitionTime", now);
    if (previous->value("reason", "") == reason && previous->value("message", "") == message) {
      c["lastUpdateTime"] = previous->value("lastUpdateTime", now);
    }
  }
  return c;
}

// The returned pointer refers into obj, so it is valid only while that tree lives and is not
// modified. Null means the condition is not there.
const Json* FindCond(const Json& obj, const std::string& type) {
  if (!obj.contains("status") || !obj["status"].contains("conditions")) return nullptr;
  for (const auto& c : obj["status"]["conditions"]) {
    if (c.value("type", "") == type) return &c;
  }
  return nullptr;
}

// Writes status only when it changed.
void UpdateStatus(Cluster& cluster, const ResourceInfo& info, const Json& obj, Json status) {
  // Skipping equal status is what stops the loop: a write would poke the controllers and start
  // another pass.
  if (obj.contains("status") && obj["status"] == status) return;
  Json next = obj;
  next["status"] = std::move(status);
  // Resources without a status subresource are updated as a whole object. A failed write is
  // ignored, since a later pass computes the status again from stored state.
  cluster.SystemUpdate(info, next, kManager, info.has_status ? "status" : "").ok();
}

// Starts from the template's metadata so that its labels and annotations, including the failure
// annotation read by FailMode(), reach the pod. Name, namespace and owner are set afterwards and
// replace anything the template holds for them.
Json PodFromTemplate(const Json& tmpl, const std::string& ns, const std::string& name,
                     const Json& owner_ref) {
  Json pod = Json::object();
  pod["apiVersion"] = "v1";
  pod["kind"] = "Pod";
  pod["metadata"] = tmpl.value("metadata", Json::object());
  pod["metadata"]["name"] = name;
  pod["metadata"]["namespace"] = ns;
  pod["metadata"]["ownerReferences"] = Json::array({owner_ref});
  pod["spec"] = tmpl.value("spec", Json::object());
  return pod;
}

}  // namespace

Controllers::Controllers(Cluster& cluster, ControllerOptions options)
    : cluster_(cluster), options_(options) {}

// The thread uses the mutex, the condition variable and the tree cache, so it has to be joined
// before members are destroyed.
Controllers::~Controllers() { Stop(); }

void Controllers::Start() {
  // The hook is installed before the thread starts, so a write made in between already leaves
  // poked_ set for the first wait.
  cluster_.SetWriteHook([this] { Poke(); });
  thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

// May be called more than once: after the join the thread is no longer joinable and further calls
// do nothing. A pass in progress is finished first, because Loop() checks for a stop only between
// passes.
void Controllers::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
}

// The flag is set under the lock that Loop() waits with, so a poke that arrives while a pass is
// running is remembered rather than lost.
void Controllers::Poke() {
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  cv_.notify_all();
}

void Controllers::Loop(std::stop_token st) {
  while (!st.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      // Wakes on a poke, a stop request or after five periods. The timeout is needed for changes
      // caused by time alone, such as a job reaching its duration. With a period of 200 ms, an
      // idle loop runs about once a second and settles for 50 ms before each pass.
      cv_.wait_for(lock, st, options_.period * 5, [&] { return poked_; });
      // Cleared before the pass, not after it, so writes made during the pass, including its own,
      // lead to another one.
      poked_ = false;
    }
    if (st.stop_requested()) break;
    // Let a burst of writes settle before a pass.
    std::this_thread::sleep_for(options_.period / 4);
    try {
      RunOnce();
    } catch (const std::exception& e) {
      // Stored objects come from clients; one with unexpected content must
      // not stop the controllers. The next pass tries again.
      std::fprintf(stderr, "devcluster: controller pass failed: %s\n", e.what());
      // GarbageCollect() may have taken the pending work mark before the exception, so it is set
      // again; otherwise the collection would be skipped next time.
      cluster_.NoteGarbageCollectionWork();
    }
  }
}

// Asks the cluster for its objects on each call but converts each document to JSON only once per
// pass. The trees are shared and const, so callers copy one before editing it.
std::vector<Controllers::Tree> Controllers::Snapshot(const ResourceInfo& info,
                                                     const std::string& ns) {
  std::vector<Tree> out;
  for (const ObjectPtr& doc : cluster_.Snapshot(info, ns)) {
    // The key is the document's address. The slot also holds the document itself, which keeps that
    // address from being reused by another document while the entry exists.
    auto& slot = trees_[doc.get()];
    if (!slot.second) slot = {doc, std::make_shared<const Json>(doc->ToJson())};
    out.push_back(slot.second);
  }
  return out;
}

// Deployments run before ReplicaSets and those before Pods, so one pass can take a new Deployment
// down to pods with a status. Status travels the other way and needs further passes: a Deployment
// reads what ReplicaSets() wrote earlier.
void Controllers::RunOnce() {
  // A pass that ended in an exception did not reach the clear at the end, so leftovers are removed
  // here.
  trees_.clear();
  Namespaces();
  CustomResourceCleanup();
  GarbageCollect();
  if (options_.workloads) {
    Deployments();
    ReplicaSets();
    Pods();
    StatefulSets();
    DaemonSets();
    Jobs();
  }
  trees_.clear();  // a pass's trees do not outlive it
}

// Gives an active namespace its service account, and empties a terminating one before releasing
// its finalizer.
void Controllers::Namespaces() {
  const ResourceInfo& ns_info = Builtin("", "namespaces");
  const ResourceInfo& sa_info = Builtin("", "serviceaccounts");
  for (const auto& ns : Snapshot(ns_info)) {
    if (!MetaField(*ns, "deletionTimestamp")) {
      // Every active namespace has its "default" service account.
      std::string name = MetaString(*ns, "name");
      // The uid is part of the key so that a namespace deleted and created again under the same
      // name is treated as new. Once recorded, a namespace is not given the account a second time.
      if (!known_namespaces_.count(name + "/" + MetaString(*ns, "uid"))) {
        Json sa = {{"apiVersion", "v1"},
                   {"kind", "ServiceAccount"},
                   {"metadata", {{"name", "default"}, {"namespace", name}}}};
        auto r = cluster_.SystemCreate(sa_info, sa, kManager);
        // An account that already exists counts as done. After another error the key is not
        // recorded, so the next pass tries again.
        if (r.ok() || r.error().Is(platform::core::ErrorKind::kAlreadyExists)) {
          known_namespaces_.insert(name + "/" + MetaString(*ns, "uid"));
        }
      }
      continue;
    }
    std::string name = MetaString(*ns, "name");
    bool remaining = false;
    for (const auto& info : cluster_.Resources()) {
      if (!info->namespaced) continue;
      for (const auto& obj : Snapshot(*info, name)) {
        // Set even for objects deleted just below. The namespace is finalized only by a pass whose
        // snapshots find nothing left in it, which gives objects with finalizers time to go.
        remaining = true;
        if (!MetaField(*obj, "deletionTimestamp")) {
          cluster_.SystemDelete(*info, name, MetaString(*obj, "name"), "Background").ok();
        }
      }
    }
    if (remaining) {
      Json next = *ns;
      Json status = next.value("status", Json::object());
      status["phase"] = "Terminating";
      Json conds = Json::array();
      conds.push_back({{"type", "NamespaceContentRemaining"},
                       {"status", "True"},
                       {"lastTransitionTime", NowRFC3339()},
                       {"reason", "SomeResourcesRemain"},
                       {"message", "Some resources are remaining"}});
      const Json* old = FindCond(*ns, "NamespaceContentRemaining");
      // Written only on the first pass that finds content. The condition carries the current time,
      // so writing it each pass would change the namespace each time.
      if (!old || old->value("status", "") != "True") {
        status["conditions"] = conds;
        UpdateStatus(cluster_, ns_info, *ns, status);
      }
      continue;
    }
    // Everything is gone: finalize.
    Json next = *ns;
    if (next.contains("spec") && next["spec"].contains("finalizers")) {
      Json fins = Json::array();
      for (const auto& f : next["spec"]["finalizers"]) {
        // Only the "kubernetes" entry is removed; finalizers set by others stay in the list.
        if (f != "kubernetes") fins.push_back(f);
      }
      next["spec"]["finalizers"] = fins;
      cluster_.SystemUpdate(ns_info, next, kManager, "finalize").ok();
    }
  }
}

// For a definition being deleted, removes its instances first, then its finalizer, and finally its
// storage. As with namespaces, instances found in this pass postpone the rest to a later one.
void Controllers::CustomResourceCleanup() {
  const ResourceInfo& crd_info = Builtin("apiextensions.k8s.io", "customresourcedefinitions");
  for (const auto& crd : Snapshot(crd_info)) {
    if (!MetaField(*crd, "deletionTimestamp")) continue;
    std::string group = (*crd)["spec"].value("group", "");
    std::string plural = (*crd)["spec"]["names"].value("plural", "");
    bool remaining = false;
    for (const auto& info : cluster_.Resources()) {
      if (!info->custom || info->group != group || info->resource != plural) continue;
      for (const auto& obj : Snapshot(*info)) {
        remaining = true;
        if (!MetaField(*obj, "deletionTimestamp")) {
          cluster_.SystemDelete(*info, MetaString(*obj, "namespace"), MetaString(*obj, "name"))
              .ok();
        }
      }
      // One match is enough, since storage is dropped by group and plural below, with no version
      // in the key.
      break;
    }
    if (remaining) continue;
    Json next = *crd;
    SetCondition(next, "Terminating", "False", "InstanceDeletionCompleted",
                 "removed all instances");
    Json fins = Json::array();
    for (const auto& f : next["metadata"].value("finalizers", Json::array())) {
      if (f != "customresourcecleanup.apiextensions.k8s.io") fins.push_back(f);
    }
    next["metadata"]["finalizers"] = fins;
    if (fins.empty()) next["metadata"].erase("finalizers");
    auto r = cluster_.SystemUpdate(crd_info, next, "apiextensions-apiserver");
    // The storage is dropped only once the finalizer update has succeeded. If it fails, the
    // definition stays and a later pass repeats the step.
    if (r.ok()) {
      std::lock_guard lock(cluster_.store().mu());
      cluster_.store().Drop(group + "/" + plural);
    }
  }
}

// Works in three steps on one snapshot: find owners that wait on a GC finalizer, go through the
// dependents to delete or orphan them, then release the owners that are done. The cluster's work
// mark is taken first, so passes with nothing to collect skip the full scan.
void Controllers::GarbageCollect() {
  if (!cluster_.TakeGarbageCollectionWork()) return;
  struct Entry {
    ResourcePtr info;
    Tree obj;
  };
  std::map<std::string, Entry> by_uid;
  std::vector<Entry> all;
  std::set<std::string> seen_storage;
  for (const auto& info : cluster_.Resources()) {
    // Several resource entries can share one storage key. Reading it twice would list its objects
    // twice and count dependents double.
    if (!seen_storage.insert(info->StorageKey()).second) continue;
    for (const auto& obj : Snapshot(*info)) {
      Entry e{info, obj};
      by_uid[MetaString(*obj, "uid")] = e;
      all.push_back(e);
    }
  }
  // Owners being deleted in the foreground or with orphaning.
  std::map<std::string, std::string> special;  // uid -> "foregroundDeletion" | "orphan"
  for (const auto& e : all) {
    if (!MetaField(*e.obj, "deletionTimestamp")) continue;
    const Json* fins = MetaField(*e.obj, "finalizers");
    if (!fins) continue;
    for (const auto& f : *fins) {
      if (f == "foregroundDeletion" || f == "orphan")
        special[MetaString(*e.obj, "uid")] = f.get<std::string>();
    }
  }
  std::map<std::string, int> dependents;  // owner uid -> remaining dependents
  for (const auto& e : all) {
    const Json* refs = MetaField(*e.obj, "ownerReferences");
    if (!refs || !refs->is_array() || refs->empty()) continue;
    std::string ns = MetaString(*e.obj, "namespace");
    bool any_alive = false;
    bool orphan_edit = false;
    Json kept = Json::array();
    for (const auto& ref : *refs) {
      std::string uid = ref.value("uid", "");
      auto it = by_uid.find(uid);
      // An owner in a namespace counts only for dependents in the same namespace, while a
      // cluster-wide owner counts everywhere. An object in "b" that names an owner in "a" is
      // treated as if that owner were gone.
      bool alive = it != by_uid.end() &&
                   (!it->second.info->namespaced || MetaString(*it->second.obj, "namespace") == ns);
      auto sp = special.find(uid);
      if (alive && sp != special.end() && sp->second == "orphan") {
        orphan_edit = true;
        continue;  // drop the reference to the orphaning owner
      }
      kept.push_back(ref);
      if (alive) {
        any_alive = true;
        ++dependents[uid];
        // Deleting the dependent in the foreground as well makes it wait for its own dependents,
        // so a tree is removed from the leaves up.
        if (sp != special.end() && sp->second == "foregroundDeletion" &&
            !MetaField(*e.obj, "deletionTimestamp")) {
          cluster_.SystemDelete(*e.info, ns, MetaString(*e.obj, "name"), "Foreground").ok();
        }
      }
    }
    // Leaves the loop before the deletion check below. An object that has just lost its last owner
    // would otherwise count as having none alive and be deleted instead of orphaned.
    if (orphan_edit) {
      Json next = *e.obj;
      if (kept.empty()) {
        next["metadata"].erase("ownerReferences");
      } else {
        next["metadata"]["ownerReferences"] = kept;
      }
      cluster_.SystemUpdate(*e.info, next, "garbage-collector").ok();
      continue;
    }
    // A single living owner is enough to keep the object. Objects that never had owner references
    // were skipped at the top of the loop.
    if (!any_alive && !MetaField(*e.obj, "deletionTimestamp")) {
      cluster_.SystemDelete(*e.info, ns, MetaString(*e.obj, "name"), "Background").ok();
    }
  }
  // Owners whose dependents are handled lose their GC finalizer.
  for (const auto& [uid, fin] : special) {
    // A foreground owner is held while this snapshot still shows dependents, even ones just
    // deleted, and is released by a later pass that finds none. An orphaning owner can go now, as
    // the references to it were dropped above.
    if (dependents.count(uid) && fin == "foregroundDeletion") continue;
    const Entry& e = by_uid[uid];
    Json next = *e.obj;
    Json fins = Json::array();
    for (const auto& f : next["metadata"]["finalizers"]) {
      if (f != fin) fins.push_back(f);
    }
    next["metadata"]["finalizers"] = fins;
    if (fins.empty()) next["metadata"].erase("finalizers");
    cluster_.SystemUpdate(*e.info, next, "garbage-collector").ok();
  }
}

// Keeps one ReplicaSet per pod template: the one matching the current template gets the full
// count, the others are scaled to zero at once, without a gradual rollout.
void Controllers::Deployments() {
  const ResourceInfo& dinfo = Builtin("apps", "deployments");
  const ResourceInfo& rsinfo = Builtin("apps", "replicasets");
  for (const auto& d : Snapshot(dinfo)) {
    if (MetaField(*d, "deletionTimestamp")) continue;
    const std::string ns = MetaString(*d, "namespace"), name = MetaString(*d, "name");
    const std::string uid = MetaString(*d, "uid");
    Json tmpl = (*d)["spec"].value("template", Json::object());
    std::string hash = ShortHash(tmpl);
    // The name depends on the template alone. Changing the replica count keeps the same
    // ReplicaSet, a changed template leads to a new one, and going back to an earlier template
    // finds the old set if it is still kept.
    std::string rs_name = name + "-" + hash;
    int64_t want = Replicas(*d);
    Json current_rs;
    // Old ReplicaSets are scaled to zero and kept up to revisionHistoryLimit.
    std::vector<Tree> old_sets;
    for (const auto& rs : Snapshot(rsinfo, ns)) {
      if (!OwnedBy(*rs, uid)) continue;
      if (MetaString(*rs, "name") == rs_name) {
        current_rs = *rs;
      } else if (!MetaField(*rs, "deletionTimestamp")) {
        old_sets.push_back(rs);
        if (Replicas(*rs) != 0) {
          Json next = *rs;
          next["spec"]["replicas"] = 0;
          cluster_.SystemUpdate(rsinfo, next, kManager).ok();
        }
      }
    }
    int64_t history = (*d)["spec"].value("revisionHistoryLimit", 10);
    // Versions are compared as numbers, because as text "10" would sort before "9". The order is
    // that of the last write, so the sets untouched for longest come first.
    std::sort(old_sets.begin(), old_sets.end(), [](const Tree& a, const Tree& b) {
      return std::stoull(MetaString(*a, "resourceVersion")) <
             std::stoull(MetaString(*b, "resourceVersion"));
    });
    // Deletes from the front until the limit is met. With 12 old sets and a limit of 10, i takes
    // the values 0 and 1, so two are removed.
    for (int64_t i = 0; i + history < static_cast<int64_t>(old_sets.size()); ++i) {
      cluster_.SystemDelete(rsinfo, ns, MetaString(*old_sets[i], "name"), "Background").ok();
    }
    if (current_rs.is_null()) {
      Json rs = Json::object();
      rs["apiVersion"] = "apps/v1";
      rs["kind"] = "ReplicaSet";
      rs["metadata"] = {{"name", rs_name},
                        {"namespace", ns},
                        {"labels", tmpl["metadata"].value("labels", Json::object())},
                        {"ownerReferences", Json::array({OwnerRef(*d, "apps/v1", "Deployment")})}};
      // The hash goes into the set's labels, the pod template and the selector alike, so the
      // selector matches the pods made from this template and not those of a sibling set. It was
      // computed before this label was added and so does not depend on itself.
      rs["metadata"]["labels"]["pod-template-hash"] = hash;
      Json rs_tmpl = tmpl;
      rs_tmpl["metadata"]["labels"]["pod-template-hash"] = hash;
      Json selector = (*d)["spec"].value("selector", Json::object());
      selector["matchLabels"]["pod-template-hash"] = hash;
      rs["spec"] = {{"replicas", want}, {"selector", selector}, {"template", rs_tmpl}};
      auto created = cluster_.SystemCreate(rsinfo, rs, kManager);
      if (created.ok()) current_rs = *created;
    } else if (Replicas(current_rs) != want) {
      Json next = current_rs;
      next["spec"]["replicas"] = want;
      auto r = cluster_.SystemUpdate(rsinfo, next, kManager);
      if (r.ok()) current_rs = *r;
    }
    // These counts were stored by ReplicaSets() in an earlier pass. A set created just now has no
    // status yet and counts as zero, as does one whose creation failed.
    Json rs_status =
        current_rs.is_object() ? current_rs.value("status", Json::object()) : Json::object();
    int64_t ready = rs_status.value("readyReplicas", 0);
    int64_t available = rs_status.value("availableReplicas", 0);
    int64_t replicas = rs_status.value("replicas", 0);
    Json status = Json::object();
    status["observedGeneration"] = (*d)["metadata"].value("generation", 1);
    // Only the current set is counted, so the total and the updated count are equal. Zero counts
    // are left out of the status.
    if (replicas > 0) status["replicas"] = replicas;
    if (replicas > 0) status["updatedReplicas"] = replicas;
    if (ready > 0) status["readyReplicas"] = ready;
    if (available > 0) status["availableReplicas"] = available;
    if (replicas - available > 0) status["unavailableReplicas"] = replicas - available;
    // maxUnavailable defaults to 25% (rounded down).
    int64_t max_unavailable = want / 4;
    bool min_available = available >= want - max_unavailable;
    Json conds = Json::array();
    conds.push_back(
        Condition("Available", min_available ? "True" : "False",
                  min_available ? "MinimumReplicasAvailable" : "MinimumReplicasUnavailable",
                  min_available ? "Deployment has minimum availability."
                                : "Deployment does not have minimum availability.",
                  FindCond(*d, "Available")));
    bool complete = available >= want && replicas == want;
    conds.push_back(
        Condition("Progressing", "True", complete ? "NewReplicaSetAvailable" : "ReplicaSetUpdated",
                  complete ? "ReplicaSet \"" + rs_name + "\" has successfully progressed."
                           : "ReplicaSet \"" + rs_name + "\" is progressing.",
                  FindCond(*d, "Progressing")));
    status["conditions"] = conds;
    UpdateStatus(cluster_, dinfo, *d, status);
  }
}

// Brings the number of live owned pods to the wanted count. Pods already being deleted are not
// counted, so their replacements are created without waiting for them to disappear.
void Controllers::ReplicaSets() {
  const ResourceInfo& rsinfo = Builtin("apps", "replicasets");
  const ResourceInfo& pinfo = Builtin("", "pods");
  for (const auto& rs : Snapshot(rsinfo)) {
    if (MetaField(*rs, "deletionTimestamp")) continue;
    const std::string ns = MetaString(*rs, "namespace"), name = MetaString(*rs, "name");
    const std::string uid = MetaString(*rs, "uid");
    int64_t want = Replicas(*rs);
    std::vector<Tree> pods;
    for (const auto& p : Snapshot(pinfo, ns)) {
      if (OwnedBy(*p, uid) && !MetaField(*p, "deletionTimestamp")) pods.push_back(p);
    }
    // Starts at the present count: with 1 pod and 3 wanted it creates two. When there are too many
    // pods this loop does not run and the next one deletes from the end of the list.
    for (int64_t i = static_cast<int64_t>(pods.size()); i < want; ++i) {
      Json tmpl = (*rs)["spec"].value("template", Json::object());
      cluster_
          .SystemCreate(pinfo,
                        PodFromTemplate(tmpl, ns, RandomName(name + "-"),
                                        OwnerRef(*rs, "apps/v1", "ReplicaSet")),
                        kManager)
          .ok();
    }
    for (int64_t i = want; i < static_cast<int64_t>(pods.size()); ++i) {
      cluster_.SystemDelete(pinfo, ns, MetaString(*pods[i], "name")).ok();
    }
    int64_t ready = 0;
    for (const auto& p : pods) {
      const Json* c = FindCond(*p, "Ready");
      if (c && c->value("status", "") == "True") ++ready;
    }
    // Describes the snapshot taken before the changes above, capped at the wanted count. With 5
    // pods and 3 wanted it reports 3; with 1 pod and 3 wanted it reports 1 until the next pass.
    int64_t count = std::min<int64_t>(pods.size(), want);
    ready = std::min(ready, want);
    Json status = Json::object();
    status["replicas"] = count;
    if (count > 0) status["fullyLabeledReplicas"] = count;
    if (ready > 0) status["readyReplicas"] = ready;
    if (ready > 0) status["availableReplicas"] = ready;
    status["observedGeneration"] = (*rs)["metadata"].value("generation", 1);
    UpdateStatus(cluster_, rsinfo, *rs, status);
  }
}

// Derives the whole status from the spec and the failure annotation, so a healthy pod is running
// and ready as soon as it is seen. Timestamps are taken from the stored status where possible, to
// keep repeated passes from producing a new one.
void Controllers::Pods() {
  const ResourceInfo& pinfo = Builtin("", "pods");
  for (const auto& p : Snapshot(pinfo)) {
    if (MetaField(*p, "deletionTimestamp")) continue;
    Json status = p->value("status", Json::object());
    std::string mode = FailMode(*p);
    std::string now = NowRFC3339();
    Json containers = Json::array();
    bool failing = !mode.empty();
    for (const auto& c : (*p)["spec"].value("containers", Json::array())) {
      Json cs = {{"name", c.value("name", "")},
                 {"image", c.value("image", "")},
                 {"imageID", "docker.io/" + c.value("image", "") + "@sha256:0000"},
                 {"ready", !failing},
                 {"restartCount", failing ? 1 : 0},
                 {"started", !failing}};
      // The value "Failed" shows containers that ended with exit code 1. Other non-empty values
      // show a crash loop, whatever their text.
      if (failing && mode != "Failed") {
        cs["state"] = {{"waiting",
                        {{"reason", "CrashLoopBackOff"},
                         {"message", "back-off restarting failed container"}}}};
      } else if (failing) {
        cs["state"] = {{"terminated", {{"exitCode", 1}, {"reason", "Error"}}}};
      } else {
        cs["state"] = {{"running", {{"startedAt", status.value("startTime", now)}}}};
      }
      containers.push_back(cs);
    }
    Json next = Json::object();
    // A crash-looping pod keeps the phase Running, as in Kubernetes, and shows its trouble through
    // its conditions and container states.
    next["phase"] = failing && mode == "Failed" ? "Failed" : "Running";
    next["qosClass"] = "BestEffort";
    next["hostIP"] = "10.0.0.1";
    // The last part lies between 2 and 251: a hash of 1003 gives 1003 % 250 + 2 = 5. The address
    // is stable for a name while the program runs, but two pods can get the same one.
    next["podIP"] =
        "10.244.0." + std::to_string(std::hash<std::string>{}(MetaString(*p, "name")) % 250 + 2);
    next["startTime"] = status.value("startTime", now);
    // Keeps the old transition time while the status is unchanged, for the same reason as
    // Condition(), but builds the pod form with a probe time and no message.
    auto cond = [&](const char* type, bool ok) {
      const Json* prev = FindCond(*p, type);
      std::string st = ok ? "True" : "False";
      Json c = {
          {"type", type},
          {"status", st},
          {"lastTransitionTime",
           prev && prev->value("status", "") == st ? prev->value("lastTransitionTime", now) : now},
          {"lastProbeTime", nullptr}};
      if (!ok) c["reason"] = "ContainersNotReady";
      return c;
    };
    next["conditions"] =
        Json::array({cond("Initialized", true), cond("Ready", !failing),
                     cond("ContainersReady", !failing), cond("PodScheduled", true)});
    next["containerStatuses"] = containers;
    if (status == next) continue;
    UpdateStatus(cluster_, pinfo, *p, next);
  }
}

// Manages pods with fixed names, from name-0 up to name-(want - 1). Deleting the surplus is done
// in one pass, creating the missing ones takes one pass each.
void Controllers::StatefulSets() {
  const ResourceInfo& info = Builtin("apps", "statefulsets");
  const ResourceInfo& pinfo = Builtin("", "pods");
  for (const auto& s : Snapshot(info)) {
    if (MetaField(*s, "deletionTimestamp")) continue;
    const std::string ns = MetaString(*s, "namespace"), name = MetaString(*s, "name");
    int64_t want = Replicas(*s);
    std::string revision = name + "-" + ShortHash((*s)["spec"].value("template", Json::object()));
    std::set<std::string> have;
    int64_t ready = 0;
    for (const auto& p : Snapshot(pinfo, ns)) {
      if (!OwnedBy(*p, MetaString(*s, "uid"))) continue;
      // Pods being deleted are included on purpose: their name is still taken, so a replacement
      // has to wait until they are gone.
      have.insert(MetaString(*p, "name"));
      const Json* c = FindCond(*p, "Ready");
      if (c && c->value("status", "") == "True") ++ready;
    }
    for (int64_t i = 0; i < want; ++i) {
      std::string pod_name = name + "-" + std::to_string(i);
      if (have.count(pod_name)) continue;
      Json pod = PodFromTemplate((*s)["spec"].value("template", Json::object()), ns, pod_name,
                                 OwnerRef(*s, "apps/v1", "StatefulSet"));
      pod["metadata"]["labels"]["statefulset.kubernetes.io/pod-name"] = pod_name;
      pod["metadata"]["labels"]["controller-revision-hash"] = revision;
      cluster_.SystemCreate(pinfo, pod, kManager).ok();
      break;  // ordered start: one at a time
    }
    for (const auto& pod_name : have) {
      auto dash = pod_name.rfind('-');
      // The ordinal is the number after the last dash, so names that contain dashes themselves
      // work. With 2 wanted, "web-2" gives 2 and is deleted, while "web-0" and "web-1" stay.
      int64_t ordinal = dash == std::string::npos ? 0 : std::atoll(pod_name.c_str() + dash + 1);
      if (ordinal >= want) cluster_.SystemDelete(pinfo, ns, pod_name).ok();
    }
    int64_t count = std::min<int64_t>(have.size(), want);
    ready = std::min(ready, want);
    Json status = {{"observedGeneration", (*s)["metadata"].value("generation", 1)},
                   {"replicas", count},
                   {"currentRevision", revision},
                   {"updateRevision", revision},
                   {"collisionCount", 0}};
    if (ready > 0) {
      status["readyReplicas"] = ready;
      status["availableReplicas"] = ready;
    }
    if (count > 0) {
      status["currentReplicas"] = count;
      status["updatedReplicas"] = count;
    }
    UpdateStatus(cluster_, info, *s, status);
  }
}

// Creates no pods. The status alone stands for a single node, whose daemon is ready unless the
// template carries the failure annotation.
void Controllers::DaemonSets() {
  const ResourceInfo& info = Builtin("apps", "daemonsets");
  for (const auto& d : Snapshot(info)) {
    if (MetaField(*d, "deletionTimestamp")) continue;
    bool failing = Failing((*d)["spec"].value("template", Json::object()));
    // One simulated node.
    Json status = {{"currentNumberScheduled", 1},
                   {"desiredNumberScheduled", 1},
                   {"numberMisscheduled", 0},
                   {"numberReady", failing ? 0 : 1},
                   {"observedGeneration", (*d)["metadata"].value("generation", 1)},
                   {"updatedNumberScheduled", 1}};
    if (failing) {
      status["numberUnavailable"] = 1;
    } else {
      status["numberAvailable"] = 1;
    }
    UpdateStatus(cluster_, info, *d, status);
  }
}

// Moves a job through its life by time alone, without pods: the first pass records the start,
// later ones wait for job_duration, and then one write sets the final result.
void Controllers::Jobs() {
  const ResourceInfo& info = Builtin("batch", "jobs");
  for (const auto& j : Snapshot(info)) {
    if (MetaField(*j, "deletionTimestamp")) continue;
    Json status = j->value("status", Json::object());
    // A finished job is left alone, which keeps its completion time and counts from being
    // rewritten.
    if (FindCond(*j, "Complete") || FindCond(*j, "Failed")) continue;
    // A suspended job is not started, and one that had already started does not finish while it is
    // suspended.
    if ((*j)["spec"].value("suspend", false)) continue;
    std::string now = NowRFC3339();
    if (!status.contains("startTime")) {
      status["startTime"] = now;
      status["active"] = 1;
      status["ready"] = 0;
      status["terminating"] = 0;
      UpdateStatus(cluster_, info, *j, status);
      // The stored start time is the only record of progress, so the duration is measured from it
      // in later passes.
      continue;
    }
    auto start = platform::core::ParseRFC3339(status["startTime"].get<std::string>());
    // Nothing is written while waiting, so it is the timed wake-up in Loop() that brings the job
    // back here. A start time that cannot be parsed does not hold the job back.
    if (start.ok() && platform::core::Now() - *start < options_.job_duration) continue;
    bool failing = Failing((*j)["spec"].value("template", Json::object()));
    Json next = status;
    next.erase("active");
    next["ready"] = 0;
    Json conds = Json::array();
    if (failing) {
      // The first attempt plus the allowed retries: the default limit of 6 gives 7 failed pods.
      next["failed"] = (*j)["spec"].value("backoffLimit", 6) + 1;
      conds.push_back({{"type", "FailureTarget"},
                       {"status", "True"},
                       {"lastProbeTime", now},
                       {"lastTransitionTime", now},
                       {"reason", "BackoffLimitExceeded"},
                       {"message", "Job has reached the specified backoff limit"}});
      // Kubernetes sets the target condition before the final one; here both are written together,
      // since there are no pods to wind down in between.
      conds.push_back({{"type", "Failed"},
                       {"status", "True"},
                       {"lastProbeTime", now},
                       {"lastTransitionTime", now},
                       {"reason", "BackoffLimitExceeded"},
                       {"message", "Job has reached the specified backoff limit"}});
    } else {
      // Reports the requested number of completions as reached, or 1 when the spec gives none.
      next["succeeded"] = (*j)["spec"].value("completions", 1);
      next["completionTime"] = now;
      conds.push_back({{"type", "SuccessCriteriaMet"},
                       {"status", "True"},
                       {"lastProbeTime", now},
                       {"lastTransitionTime", now},
                       {"reason", "CompletionsReached"},
                       {"message", "Reached expected number of succeeded pods"}});
      conds.push_back({{"type", "Complete"},
                       {"status", "True"},
                       {"lastProbeTime", now},
                       {"lastTransitionTime", now},
                       {"reason", "CompletionsReached"},
                       {"message", "Reached expected number of succeeded pods"}});
    }
    next["conditions"] = conds;
    UpdateStatus(cluster_, info, *j, next);
  }
}

}  // namespace devcluster
