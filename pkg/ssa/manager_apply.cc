// ApplyAll: the live objects (one list per kind and namespace where there
// are several), a dry-run per object (several at once), the metadata
// clean-up and the drift test, then the real applies of what drifted, one
// by one in apply order.
#include <atomic>
#include <mutex>
#include <thread>

#include "pkg/ssa/errors/errors.h"
#include "pkg/ssa/live_index.h"
#include "pkg/ssa/manager.h"
#include "pkg/ssa/order.h"
#include "pkg/ssa/utils/utils.h"
#include "platform/json/json.h"
#include "platform/kube/errors.h"

namespace pkg::ssa {

using json = platform::json::Json;
using platform::kube::IsNotFound;

// The outcome of Prepare for the object at the same index. The worker that claimed the index is
// the only one to write the slot, and it is read after the workers have been joined, so it needs
// no lock.
struct ResourceManager::Slot {
  ChangeSetEntry entry;
  bool to_apply = false;
};

namespace {

// An empty object of the desired kind, filled by a read of the live object.
json ReadLive(platform::kube::Client& client, const Context& ctx, const json& desired,
              Error& read_err) {
  json live = {{"apiVersion", platform::json::StringField(desired, "apiVersion")},
               {"kind", platform::json::StringField(desired, "kind")}};
  auto got = platform::kube::GetObject(client, ctx, desired);
  if (got.ok()) {
    live = std::move(*got);
  } else {
    // The failure is handed back beside the bare object instead of ending the apply; Prepare still
    // tries the dry-run.
    read_err = got.error();
  }
  return live;
}

// The server assigns the uid on creation, so the bare objects that stand for a missing one have
// none.
bool Exists(const json& live) {
  auto meta = live.find("metadata");
  return meta != live.end() && !platform::json::StringField(*meta, "uid").empty();
}

platform::core::Duration PollInterval(const ApplyOptions& opts) {
  // A zero interval would spin against the API server.
  return opts.wait_interval > std::chrono::milliseconds(10) ? opts.wait_interval
                                                            : std::chrono::milliseconds(10);
}

}  // namespace

// Collects the removals and field-manager changes into one JSON patch and sends it as a single
// request. The result is true only if a patch was sent, which makes Prepare schedule a real apply.
// This is a real write, although it runs in the dry-run phase, before the first real apply.
Result<bool> ResourceManager::CleanupMetadata(const Context& ctx, const json& desired,
                                              const json& live, const ApplyCleanupOptions& opts) {
  if (utils::AnyInMetadata(desired, opts.exclusions) ||
      utils::AnyInMetadata(live, opts.exclusions)) {
    return false;
  }
  std::vector<JSONPatch> patches;
  if (!opts.annotations.empty()) {
    auto p = PatchRemoveAnnotations(live, opts.annotations);
    patches.insert(patches.end(), p.begin(), p.end());
  }
  if (!opts.labels.empty()) {
    auto p = PatchRemoveLabels(live, opts.labels);
    patches.insert(patches.end(), p.begin(), p.end());
  }
  if (!opts.field_managers.empty()) {
    auto p = PatchReplaceFieldsManagers(live, opts.field_managers, owner_.field);
    if (!p.ok()) return p.error();
    patches.insert(patches.end(), p->begin(), p->end());
  }
  if (patches.empty()) return false;
  auto r = client_->Patch(ctx, live, platform::kube::PatchType::kJson, PatchesToJson(patches),
                          WithFieldManager(owner_.field));
  if (!r.ok()) return r.error();
  return true;
}

// Deletes the object and polls until a read answers NotFound. It does not create anything: the new
// object comes from the real apply in ApplyAll.
Error ResourceManager::ForceRecreate(const Context& ctx, const json& desired,
                                     const ApplyOptions& opts) {
  const std::string subject = utils::FmtUnstructured(desired);
  // NotFound is accepted, since an object that is already gone is the state wanted here.
  if (Error e = client_->Delete(ctx, desired, Propagation("Background")); e && !IsNotFound(e)) {
    return Error::Wrapf(e, "{} immutable field detected, failed to delete object", subject);
  }
  // Deletion may be delayed, for example by finalizers, so the object can still be read for a
  // while. The loop ends on NotFound, on another read error or when the context ends.
  for (;;) {
    auto got = platform::kube::GetObject(*client_, ctx, desired);
    if (!got.ok() && IsNotFound(got.error())) return {};
    Error e = got.ok() ? Error() : got.error();
    if (!e && ctx.WaitFor(PollInterval(opts))) e = ctx.Err();
    if (e) {
      return Error::Wrapf(e, "{} immutable field detected, failed to wait for object to be deleted",
                          subject);
    }
  }
}

// Works out what to do with one object and records it in `slot`; the real apply is left to
// ApplyAll. The order matters: selectors can skip the object before any apply request, and the
// clean-up and drift test need the dry-run to have succeeded.
Error ResourceManager::Prepare(const Context& ctx, json& desired, const ApplyOptions& opts,
                               const LiveIndex& live_index, Slot& slot) {
  // Changes `desired` in place, so the dry-run and the later real apply send the same content.
  utils::RemoveCABundleFromCRD(desired);
  Error read_err;
  json live;
  switch (live_index.Lookup(desired, &live)) {
    case LiveIndex::Known::kPresent:
      break;
    case LiveIndex::Known::kAbsent:
      live = json{{"apiVersion", platform::json::StringField(desired, "apiVersion")},
                  {"kind", platform::json::StringField(desired, "kind")}};
      // As a read would have said; only the force test looks at it.
      read_err =
          Error::New("not found in the list of its kind", platform::core::ErrorKind::kNotFound);
      break;
    case LiveIndex::Known::kUnknown:
      live = ReadLive(*client_, ctx, desired, read_err);
      break;
  }

  // The exclusion selector counts on either side, while if_not_present_selector is read from the
  // desired object and matters only once a live one exists. A skipped object keeps to_apply false,
  // so no apply is sent for it.
  if (utils::AnyInMetadata(desired, opts.exclusion_selector) ||
      utils::AnyInMetadata(live, opts.exclusion_selector) ||
      (Exists(live) && utils::AnyInMetadata(desired, opts.if_not_present_selector))) {
    slot.entry = MakeChangeSetEntry(desired, kSkippedAction);
    return {};
  }

  auto dry_run = client_->Apply(ctx, desired, ForcedApply(owner_.field, /*dry_run=*/true));
  if (!dry_run.ok()) {
    Error failure = dry_run.error();
    // If the read said NotFound there is nothing to delete, so even opts.force does not lead to a
    // re-creation. Other read errors do not prevent it.
    const bool forced = !(read_err && IsNotFound(read_err)) && errors::IsImmutableError(failure) &&
                        (opts.force || utils::AnyInMetadata(desired, opts.force_selector) ||
                         utils::AnyInMetadata(live, opts.force_selector));
    if (forced) {
      if (Error e = ForceRecreate(ctx, desired, opts)) return e;
      // The live object is gone: nothing to clean up, and the result is a
      // creation.
      live = json{{"apiVersion", platform::json::StringField(desired, "apiVersion")},
                  {"kind", platform::json::StringField(desired, "kind")}};
      // The first answer was a failure, so the dry-run is repeated against the now free name. Its
      // success clears `failure`, and the code goes on as for a new object.
      dry_run = client_->Apply(ctx, desired, ForcedApply(owner_.field, /*dry_run=*/true));
      failure = dry_run.ok() ? Error() : dry_run.error();
    }
    if (failure) return errors::NewDryRunErr(failure, &desired);
  }
  // Bound only here, because the re-creation may have replaced dry_run.
  const json& answer = *dry_run;

  auto patched = CleanupMetadata(ctx, desired, live, opts.cleanup);
  if (!patched.ok()) {
    return Error::Wrapf(patched.error(), "{} metadata.managedFields cleanup failed",
                        utils::FmtUnstructured(live));
  }
  // A clean-up patch forces an apply even when the content matches. An answer without a resource
  // version means that the object does not exist yet, hence "created" rather than "configured".
  if (*patched || HasDrifted(live, answer)) {
    slot.to_apply = true;
    slot.entry = MakeChangeSetEntry(answer, platform::kube::ResourceVersionOf(answer).empty()
                                                ? kCreatedAction
                                                : kConfiguredAction);
  } else {
    slot.entry = MakeChangeSetEntry(answer, kUnchangedAction);
  }
  return {};
}

Result<ChangeSet> ResourceManager::ApplyAll(const Context& ctx, std::vector<json>& objects,
                                            const ApplyOptions& opts) {
  // Sorting comes first, because slots[i] belongs to objects[i] from here on.
  SortByApplyOrder(objects);
  std::vector<Slot> slots(objects.size());
  // A list costs about as much as a few reads; a namespace full of other
  // objects of the kind is not read to its end.
  const LiveIndex live_index =
      LiveIndex::Build(*client_, ctx, objects, /*min_group=*/4, /*max_listed=*/2000);

  // A child context lets one failure stop the other workers without cancelling the caller's
  // context, which is still used for the real applies.
  auto tasks = Context::WithCancel(ctx);
  std::atomic<size_t> next{0};
  std::mutex mu;
  Error first_failure;
  auto work = [&] {
    // The atomic increment gives each index to one worker, so no object is prepared twice.
    for (size_t i = next++; i < objects.size(); i = next++) {
      if (tasks.ctx.Done()) return;
      Error e = Prepare(tasks.ctx, objects[i], opts, live_index, slots[i]);
      if (e) {
        std::lock_guard lock(mu);
        // Later failures may be mere cancellations caused by this one, so the first is kept.
        if (!first_failure) first_failure = e;
        tasks.cancel();
        return;
      }
    }
  };
  {
    // The calling thread is one of the workers: concurrency 4 with 10 objects starts 3 threads,
    // with 2 objects 1 thread, and with none it does no work. The jthreads join at the end of this
    // block, before the slots are read.
    const size_t workers = std::min<size_t>(concurrency_, objects.size());
    std::vector<std::jthread> pool;
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    if (workers > 0) work();
  }
  tasks.cancel();
  if (first_failure) return first_failure;
  // A worker that finds the context done returns without an error and may leave slots unfilled;
  // this check keeps them out of the change set.
  if (Error e = ctx.Err()) return e;

  ChangeSet change_set;
  // Reached only when every object was prepared, so a failed dry-run prevents all real applies.
  // Unchanged and skipped objects send nothing but are still reported.
  for (size_t i = 0; i < objects.size(); ++i) {
    if (slots[i].to_apply) {
      auto r = client_->Apply(ctx, objects[i], ForcedApply(owner_.field, /*dry_run=*/false));
      if (!r.ok()) {
        // Objects applied before this one stay applied, although the change set that lists them is
        // not returned.
        return Error::Wrapf(r.error(), "{} apply failed", utils::FmtUnstructured(objects[i]));
      }
    }
    change_set.Add(slots[i].entry);
  }
  return change_set;
}

}  // namespace pkg::ssa
