/*
 * Works out what a reconcile changed on an object and sends it in up to three steps. Helper
 * snapshots the object when constructed; Patch diffs the caller's object against that snapshot to
 * choose the steps: conditions, then metadata with spec, then status. Condition and finalizer
 * changes go through LockedWrite, which reads the live object, builds the patch from it and
 * retries on conflict, while other changes are sent in one request without a read. SerialPatcher
 * builds a fresh Helper for each call and moves its baseline forward only after a success.
 */
#include "pkg/runtime/patch/patch.h"

#include <random>
#include <thread>

#include "pkg/runtime/conditions/patch.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace pkg::runtime::patch {
namespace {

using platform::core::ErrorKind;
using platform::core::Quote;

// Counts whole read, build and write rounds, so five conflicts in a row end in the timeout error
// after four pauses.
constexpr int kConflictAttempts = 5;

// 100 ms plus up to 100 ms more; the pause does not grow between attempts.
void DefaultConflictPause(const Context& ctx) {
  // One generator per thread, since concurrent use of a shared one would be a data race.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> extra(0, 100);
  ctx.WaitFor(std::chrono::milliseconds(100 + extra(rng)));
}

// A copy that keeps only "kind", "apiVersion", "metadata" and the focus.
Json Focus(const Json& obj, const std::string& focus, bool drop_conditions) {
  Json out = Json::object();
  for (const char* key : {"kind", "apiVersion", "metadata"}) {
    if (obj.contains(key)) out[key] = obj[key];
  }
  if (obj.contains(focus)) {
    out[focus] = obj[focus];
    // PatchConditions writes the conditions under a lock, so they must not slip into the unlocked
    // status patch.
    if (drop_conditions && out[focus].is_object()) out[focus].erase("conditions");
  }
  return out;
}

// A missing or non-array list reads as empty, and entries that are not strings are skipped.
std::vector<std::string> Finalizers(const Json& obj) {
  std::vector<std::string> out;
  const Json* list = nullptr;
  if (obj.contains("metadata") && obj["metadata"].contains("finalizers")) {
    list = &obj["metadata"]["finalizers"];
  }
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& f : *list) {
    if (f.is_string()) out.push_back(f.get<std::string>());
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The latest finalizer list with this reconcile's additions and removals.
std::vector<std::string> ReplayFinalizers(const std::vector<std::string>& before,
                                          const std::vector<std::string>& after,
                                          const std::vector<std::string>& latest) {
  // With before [a, b], after [b, c] and latest [a, b, d], a is dropped as removed here, b and d
  // stay in their live order, and c is appended, giving [b, d, c].
  std::vector<std::string> out;
  for (const std::string& f : latest) {
    if (Contains(before, f) && !Contains(after, f)) continue;
    out.push_back(f);
  }
  for (const std::string& f : after) {
    if (!Contains(before, f) && !Contains(out, f)) out.push_back(f);
  }
  return out;
}

Error TimedOut() { return Error::New("timed out waiting for the condition", ErrorKind::kTimeout); }

}  // namespace

Option WithOwnedConditions(std::vector<std::string> conditions) {
  return [c = std::move(conditions)](HelperOptions& o) { o.owned_conditions = c; };
}
Option WithForceOverwriteConditions() {
  return [](HelperOptions& o) { o.force_overwrite_conditions = true; };
}
Option WithFieldOwner(std::string owner) {
  return [owner = std::move(owner)](HelperOptions& o) { o.field_owner = owner; };
}
Option WithStatusObservedGeneration() {
  return [](HelperOptions& o) { o.include_status_observed_generation = true; };
}

// Keeps the snapshot twice: as an object for the typed condition diff and as JSON for merge
// patches. Patch never refreshes either, so a second Patch on the same Helper diffs against the
// construction state again.
Helper::Helper(const Object& obj, Client& client)
    : conflict_pause(DefaultConflictPause),
      client_(client),
      gvk_(obj.GetGroupVersionKind()),
      before_object_(obj.DeepCopyObject()),
      before_(obj.ToJson()),
      is_conditions_setter_(dynamic_cast<const conditions::Setter*>(&obj) != nullptr) {}

Error Helper::Patch(const Context& ctx, Object& obj, const std::vector<Option>& options) {
  GroupVersionKind gvk = obj.GetGroupVersionKind();
  if (!(gvk == gvk_)) {
    return Error::Format("unmatched GroupVersionKind, expected {} got {}", Quote(gvk_.String()),
                         Quote(gvk.String()));
  }
  HelperOptions opts;
  for (const Option& o : options) o(opts);

  Json after = obj.ToJson();
  // The generation is stamped only on an object that already has a status, and is written back
  // into the caller's object so that it matches what is sent.
  if (after.contains("status") && opts.include_status_observed_generation) {
    if (!after["status"].is_object()) after["status"] = Json::object();
    after["status"]["observedGeneration"] = obj.GetGeneration();
    if (Error e = obj.FromJson(after)) return e;
  }

  // This full diff only decides which steps run; each step computes its own patch.
  Json diff = platform::json::CreateMergePatch(before_, after);
  if (!diff.is_object()) {
    return Error::New("failed to unmarshal patch data into a map: the patch is not an object");
  }
  auto changed = [&](const char* key) { return diff.contains(key); };

  // Errors are collected rather than returned at once, so a failed condition write does not hold
  // back the spec or status.
  std::vector<Error> errs;
  errs.push_back(PatchConditions(ctx, obj, opts));
  if (changed("metadata") || changed("spec"))
    errs.push_back(PatchFocused(ctx, after, "spec", opts));
  if (changed("status")) errs.push_back(PatchFocused(ctx, after, "status", opts));
  return Error::Aggregate(errs);
}

Error Helper::PatchConditions(const Context& ctx, const Object& obj, const HelperOptions& opts) {
  if (!is_conditions_setter_) return Error();
  auto* before = dynamic_cast<const conditions::Getter*>(before_object_.get());
  auto* current = dynamic_cast<const conditions::Getter*>(&obj);
  if (before == nullptr || current == nullptr) {
    return Error::Format("object {} doesn't satisfy conditions.Getter, cannot patch",
                         gvk_.String());
  }
  conditions::Patch diff = conditions::Patch::New(*before, *current);
  // Without a condition change the live object is not even read.
  if (diff.IsZero()) return Error();

  const std::string& ns = obj.GetNamespace();
  const std::string& name = obj.GetName();
  return LockedWrite(ctx, ns, name, opts, /*status=*/true, [&](const Json& live) -> Result<Json> {
    // Decode into a fresh object so nothing stale survives from before.
    std::unique_ptr<Object> latest = before_object_->DeepCopyObject();
    if (Error e = latest->FromJson(live)) return e;
    auto* setter = dynamic_cast<conditions::Setter*>(latest.get());
    if (setter == nullptr) {
      return Error::Format("object {} doesn't satisfy conditions.Setter, cannot patch",
                           gvk_.String());
    }
    // Must be taken before Apply changes `latest`; otherwise the merge patch below would come out
    // empty.
    Json base = latest->ToJson();
    if (Error e =
            diff.Apply(*setter, {conditions::WithForceOverwrite(opts.force_overwrite_conditions),
                                 conditions::WithOwnedConditions(opts.owned_conditions)})) {
      return e;
    }
    Json patch = platform::json::CreateMergePatch(base, latest->ToJson());
    if (!patch.is_object()) patch = Json::object();
    // Ties the write to the version just read, so the server answers with a conflict if the object
    // has changed since.
    patch["metadata"]["resourceVersion"] = latest->GetObjectMeta().resource_version;
    return patch;
  });
}

Error Helper::PatchFocused(const Context& ctx, const Json& after, const std::string& focus,
                           const HelperOptions& opts) {
  const bool status = focus == "status";
  // Kind and apiVersion are equal on both sides and drop out of the diff, leaving metadata and the
  // focus. A status whose only change was in its conditions gives an empty patch here.
  Json patch =
      platform::json::CreateMergePatch(Focus(before_, focus, status && is_conditions_setter_),
                                       Focus(after, focus, status && is_conditions_setter_));
  if (!patch.is_object()) patch = Json::object();
  const std::string ns = after["metadata"].value("namespace", "");
  const std::string name = after["metadata"].value("name", "");

  auto before_finalizers = Finalizers(before_);
  auto after_finalizers = Finalizers(after);
  if (status || before_finalizers == after_finalizers) {
    auto sent = client_.MergePatch(ctx, gvk_, ns, name, patch, opts.field_owner, status);
    return sent.ok() ? Error() : sent.error();
  }

  // A changed finalizer list is written with optimistic locking, replaying
  // this reconcile's additions and removals on the newest list, so a
  // concurrent writer's finalizer is never lost.
  return LockedWrite(ctx, ns, name, opts, /*status=*/false, [&](const Json& live) -> Result<Json> {
    Json locked = patch;
    // A merge patch replaces arrays whole, so the list has to be rebuilt from the live one on each
    // attempt.
    locked["metadata"]["finalizers"] =
        ReplayFinalizers(before_finalizers, after_finalizers, Finalizers(live));
    locked["metadata"]["resourceVersion"] = live["metadata"].value("resourceVersion", "");
    return locked;
  });
}

Error Helper::LockedWrite(const Context& ctx, const std::string& ns, const std::string& name,
                          const HelperOptions& opts, bool status,
                          const std::function<Result<Json>(const Json& live)>& make_patch) {
  for (int attempt = 0; attempt < kConflictAttempts; ++attempt) {
    if (attempt > 0) {
      conflict_pause(ctx);
      // The pause reports nothing back, so a cancelled or expired context is caught here before
      // another request goes out.
      if (Error e = ctx.Err()) return e;
    }
    auto live = client_.Get(ctx, gvk_, ns, name);
    if (!live.ok()) return live.error();
    auto patch = make_patch(*live);
    if (!patch.ok()) return patch.error();
    auto sent = client_.MergePatch(ctx, gvk_, ns, name, *patch, opts.field_owner, status);
    if (sent.ok()) return Error();
    // Only a conflict is worth a new read; other failures go straight to the caller.
    if (!sent.error().Is(ErrorKind::kConflict)) return sent.error();
  }
  return TimedOut();
}

Error SerialPatcher::Patch(const Context& ctx, Object& obj, const std::vector<Option>& options) {
  Helper helper(*before_object_, client_);
  if (conflict_pause) helper.conflict_pause = conflict_pause;
  if (Error e = helper.Patch(ctx, obj, options)) return e;
  // Reached only on success. After a failure the old baseline stays, so the next call sends the
  // unsent changes again together with any new ones.
  before_object_ = obj.DeepCopyObject();
  return Error();
}

}  // namespace pkg::runtime::patch
