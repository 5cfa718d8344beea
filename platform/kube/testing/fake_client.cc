/*
 * Answers the Client calls from one map of JSON objects keyed by resource, namespace and name.
 * Public methods take the mutex once and then work through the Locked helpers, which expect it to
 * be held; the mutex is not recursive, so a helper must not call back into a public method. An
 * update, patch or apply turns the object into a Target through its registered kind, compares
 * resource versions and ends in StoreLocked, which settles kept fields, generation, version and
 * removal. Seed, creation and Delete change the map themselves.
 */
#include "platform/kube/testing/fake_client.h"

#include <fmt/format.h>

#include "platform/core/duration.h"
#include "platform/json/json.h"
#include "platform/kube/errors.h"
#include "platform/kube/labels.h"

namespace platform::kube::testing {

using core::Error;
using core::Result;

namespace {

// The reason given for a stale resourceVersion by both UpdateLocked and PatchLocked; the tests
// compare the full text.
constexpr char kModified[] =
    "the object has been modified; please apply your changes to the latest version and try again";

// The object without the parts the server owns or that do not count as a
// change of the object's content.
Json Content(Json obj) {
  // The argument is a copy, so the erasures do not reach the stored object. StoreLocked compares
  // status separately because it is dropped here.
  obj.erase("status");
  if (auto md = obj.find("metadata"); md != obj.end() && md->is_object()) {
    md->erase("resourceVersion");
    md->erase("generation");
    md->erase("managedFields");
  }
  return obj;
}

// Everything except metadata and status counts, not just the "spec" key, so a changed "data" in a
// ConfigMap raises the generation as well.
Json Spec(Json obj) {
  obj.erase("status");
  obj.erase("metadata");
  return obj;
}

// A missing, non-array or empty list means nothing holds the object: Delete may drop it at once
// and StoreLocked may finish a pending deletion.
bool HasFinalizers(const Json& obj) {
  auto md = obj.find("metadata");
  if (md == obj.end() || !md->is_object()) return false;
  auto f = md->find("finalizers");
  return f != md->end() && f->is_array() && !f->empty();
}

// A null deletionTimestamp counts as not deleting, the same as a missing one.
bool Deleting(const Json& obj) {
  auto md = obj.find("metadata");
  return md != obj.end() && md->is_object() && md->contains("deletionTimestamp") &&
         !(*md)["deletionTimestamp"].is_null();
}

}  // namespace

FakeClient::FakeClient(const std::vector<RESTMapping>& kinds) {
  for (const RESTMapping& m : kinds) AddKind(m);
}

void FakeClient::AddKind(const RESTMapping& mapping) {
  std::lock_guard lock(mu_);
  kinds_[mapping.kind] = mapping;
}

// One counter serves all objects and the first version is "1". Versions are compared only for
// equality here, so their text form does not matter.
std::string FakeClient::NextVersionLocked() { return std::to_string(++version_); }

Result<RESTMapping> FakeClient::MappingLocked(const GroupVersionKind& gvk) const {
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) return NoKindMatchError(gvk);
  return it->second;
}

Result<RESTMapping> FakeClient::Mapping(const core::Context&, const GroupVersionKind& gvk) {
  std::lock_guard lock(mu_);
  return MappingLocked(gvk);
}

// Failures come in a fixed order: no apiVersion or kind, a kind that is not registered, then a bad
// name or namespace. The last argument of Locate demands a name; List passes false because it has
// none. Use the location in the Target rather than the object's own namespace, which may be set on
// a cluster-scoped object.
Result<FakeClient::Target> FakeClient::TargetLocked(const Json& obj) const {
  auto gvk = KindOfObject(obj);
  if (!gvk.ok()) return gvk.error();
  auto mapping = MappingLocked(*gvk);
  if (!mapping.ok()) return mapping.error();
  auto at = Locate(*mapping, NamespaceOf(obj), NameOf(obj), true);
  if (!at.ok()) return at.error();
  return Target{*mapping, *at};
}

Error FakeClient::Seed(const Json& obj) {
  std::lock_guard lock(mu_);
  auto t = TargetLocked(obj);
  if (!t.ok()) return t.error();
  Json stored = obj;
  Json& md = stored["metadata"];
  if (!t->mapping.namespaced) md.erase("namespace");
  if (md.value("resourceVersion", "").empty()) md["resourceVersion"] = NextVersionLocked();
  if (md.value("uid", "").empty()) md["uid"] = fmt::format("uid-{}", ++uids_);
  // Replaces an object already stored under this key. Unlike Create, nothing is refused or reset,
  // so a seeded status, generation or deletionTimestamp survives.
  objects_[t->key()] = std::move(stored);
  return {};
}

Result<Json> FakeClient::Get(const core::Context&, const GroupVersionKind& gvk,
                             const std::string& ns, const std::string& name) {
  std::lock_guard lock(mu_);
  auto mapping = MappingLocked(gvk);
  if (!mapping.ok()) return mapping.error();
  auto at = Locate(*mapping, ns, name, true);
  if (!at.ok()) return at.error();
  auto it = objects_.find({at->resource, at->ns, at->name});
  if (it == objects_.end()) return NewNotFound(at->resource, at->name);
  return it->second;
}

Result<Json> FakeClient::List(const core::Context&, const GroupVersionKind& gvk,
                              const std::string& ns, const ListOptions& opts) {
  std::lock_guard lock(mu_);
  auto mapping = MappingLocked(gvk);
  if (!mapping.ok()) return mapping.error();
  auto at = Locate(*mapping, ns, "", false);
  if (!at.ok()) return at.error();
  // Refused rather than ignored: an unfiltered list could let a test pass on items the selector
  // should have excluded.
  if (!opts.field_selector.empty()) {
    return Error::New("the fake client does not serve field selectors",
                      core::ErrorKind::kBadRequest);
  }
  auto selector = ParseSelector(opts.label_selector);
  if (!selector.ok()) return Error::Wrap(selector.error(), "failed to parse the label selector");
  Json items = Json::array();
  // The map is ordered by resource, namespace and name, so items come out in a stable order that
  // tests can compare. An empty at->ns matches every namespace; it is also what a cluster-scoped
  // kind gets.
  for (const auto& [key, obj] : objects_) {
    const auto& [resource, obj_ns, name] = key;
    if (resource != at->resource || (!at->ns.empty() && obj_ns != at->ns)) continue;
    if (selector->MatchesObject(obj)) items.push_back(obj);
  }
  // The list carries the store's version counter, not the highest version among its items.
  return Json{{"apiVersion", gvk.APIVersion()},
              {"kind", gvk.kind + "List"},
              {"metadata", {{"resourceVersion", std::to_string(version_)}}},
              {"items", std::move(items)}};
}

Result<Json> FakeClient::CreateLocked(const Target& target, Json obj, bool dry_run) {
  Target t = target;
  Json& md = obj["metadata"];
  // Checked before a counter moves, so a refused create uses up no uid or version.
  if (objects_.count(t.key())) return NewAlreadyExists(t.at.resource, t.at.name);
  if (t.mapping.namespaced) {
    md["namespace"] = t.at.ns;
  } else {
    md.erase("namespace");
  }
  md["name"] = t.at.name;
  // From here the server-owned fields overwrite what the caller sent. Dropping deletionTimestamp
  // keeps a new object from starting out as deleting.
  md["uid"] = fmt::format("uid-{}", ++uids_);
  md["creationTimestamp"] = core::FormatRFC3339(core::Now());
  md["generation"] = 1;
  md.erase("deletionTimestamp");
  // A dry run stops before a version is drawn and before the store changes, though the uid counter
  // has already moved.
  if (dry_run) return obj;
  md["resourceVersion"] = NextVersionLocked();
  objects_[t.key()] = obj;
  return obj;
}

Result<Json> FakeClient::Create(const core::Context&, const Json& obj, const WriteOptions& opts) {
  std::lock_guard lock(mu_);
  Json named = obj;
  // generateName counts only when no name is given. With prefix "web-" and uids_ at 0 the name
  // becomes "web-00001", and CreateLocked then assigns "uid-1", so both share the number. With
  // neither a name nor a prefix, TargetLocked fails on the empty name.
  if (NameOf(obj).empty() && named.contains("metadata") && named["metadata"].is_object()) {
    std::string prefix = named["metadata"].value("generateName", "");
    if (!prefix.empty()) named["metadata"]["name"] = fmt::format("{}{:05d}", prefix, uids_ + 1);
  }
  auto t = TargetLocked(named);
  if (!t.ok()) return t.error();
  return CreateLocked(*t, std::move(named), opts.dry_run);
}

// Builds the new state in out and leaves live alone until the end. Both callers pass a reference
// to the entry in objects_, so live must not be read once that entry is assigned or erased at the
// bottom.
Result<Json> FakeClient::StoreLocked(const Target& t, const Json& live, Json next, Part part,
                                     bool dry_run) {
  Json out = live;
  if (part == Part::kStatus) {
    // A status write starts from the live object and takes only status from next, so changes to
    // spec or labels are dropped without an error. If next has no status, the live one is removed.
    if (next.contains("status")) {
      out["status"] = next["status"];
    } else {
      out.erase("status");
    }
  } else {
    out = std::move(next);
    Json& md = out["metadata"];
    const Json& live_md = live["metadata"];
    // A field the live object lacks is erased from the new one, so an update can neither set nor
    // clear deletionTimestamp.
    for (const char* kept : {"uid", "creationTimestamp", "deletionTimestamp", "generation"}) {
      if (live_md.contains(kept)) {
        md[kept] = live_md[kept];
      } else {
        md.erase(kept);
      }
    }
    md["name"] = t.at.name;
    if (t.mapping.namespaced) md["namespace"] = t.at.ns;
    if (live.contains("status")) {
      out["status"] = live["status"];
    } else {
      out.erase("status");
    }
    // Going from 1 to 3 replicas at generation 1 gives 2. A seeded object without a generation
    // counts from 0 and gets 1.
    if (Spec(out) != Spec(live)) md["generation"] = live_md.value("generation", int64_t{0}) + 1;
  }
  // Put back to the live version first, so the two early returns below, for no change and for a
  // dry run, report the version that is still stored.
  out["metadata"]["resourceVersion"] = live["metadata"].value("resourceVersion", "");
  // A write that changes nothing keeps the resource version, as a server does.
  if (Content(out) == Content(live) && out.value("status", Json()) == live.value("status", Json()))
    return out;
  if (dry_run) return out;
  out["metadata"]["resourceVersion"] = NextVersionLocked();
  // Clearing the last finalizer of an object marked for deletion finishes the deletion here. The
  // caller still receives the final state with a new version, though Get no longer finds the
  // object.
  if (Deleting(out) && !HasFinalizers(out)) {
    objects_.erase(t.key());
  } else {
    objects_[t.key()] = out;
  }
  return out;
}

Result<Json> FakeClient::UpdateLocked(const Json& obj, Part part, bool dry_run) {
  auto t = TargetLocked(obj);
  if (!t.ok()) return t.error();
  auto it = objects_.find(t->key());
  if (it == objects_.end()) return NewNotFound(t->at.resource, t->at.name);
  std::string rv = ResourceVersionOf(obj);
  // An empty resourceVersion makes the write unconditional. The check comes before StoreLocked, so
  // a stale write conflicts even if it would change nothing.
  if (!rv.empty() && rv != ResourceVersionOf(it->second)) {
    return NewConflict(t->at.resource, t->at.name, kModified);
  }
  return StoreLocked(*t, it->second, obj, part, dry_run);
}

Result<Json> FakeClient::Update(const core::Context&, const Json& obj, const WriteOptions& opts) {
  std::lock_guard lock(mu_);
  return UpdateLocked(obj, Part::kObject, opts.dry_run);
}

Result<Json> FakeClient::UpdateStatus(const core::Context&, const Json& obj,
                                      const WriteOptions& opts) {
  std::lock_guard lock(mu_);
  return UpdateLocked(obj, Part::kStatus, opts.dry_run);
}

Result<Json> FakeClient::PatchLocked(const core::Context&, const Json& obj, PatchType type,
                                     const Json& patch, bool dry_run, Part part) {
  auto t = TargetLocked(obj);
  if (!t.ok()) return t.error();
  auto it = objects_.find(t->key());
  if (it == objects_.end()) {
    // Apply is the one patch that may create, and only through the object writer: a status apply
    // to a missing object is answered with not found.
    if (type == PatchType::kApply && part == Part::kObject) return CreateLocked(*t, obj, dry_run);
    return NewNotFound(t->at.resource, t->at.name);
  }
  const Json& live = it->second;
  Json next;
  switch (type) {
    case PatchType::kMerge:
    case PatchType::kApply:
      // Keys that the patch or applied configuration omits stay as they are in the live object.
      next = json::ApplyMergePatch(live, patch);
      break;
    case PatchType::kJson: {
      auto patched = json::ApplyJsonPatch(live, patch);
      if (!patched.ok()) {
        return Error::WrapKind(patched.error(), "failed to apply the JSON patch",
                               core::ErrorKind::kInvalid);
      }
      next = std::move(*patched);
      break;
    }
  }
  std::string rv = ResourceVersionOf(next);
  // Checked on the patched result, not on obj. A patch that leaves resourceVersion alone keeps the
  // live value and passes; with "3" stored, a merge patch carrying "2" conflicts.
  if (!rv.empty() && rv != ResourceVersionOf(live)) {
    return NewConflict(t->at.resource, t->at.name, kModified);
  }
  return StoreLocked(*t, live, std::move(next), part, dry_run);
}

Result<Json> FakeClient::Patch(const core::Context& ctx, const Json& obj, PatchType type,
                               const Json& patch, const WriteOptions& opts) {
  std::lock_guard lock(mu_);
  return PatchLocked(ctx, obj, type, patch, opts.dry_run, Part::kObject);
}

Result<Json> FakeClient::PatchStatus(const core::Context& ctx, const Json& obj, PatchType type,
                                     const Json& patch, const WriteOptions& opts) {
  std::lock_guard lock(mu_);
  return PatchLocked(ctx, obj, type, patch, opts.dry_run, Part::kStatus);
}

Result<Json> FakeClient::Apply(const core::Context& ctx, const Json& obj,
                               const ApplyOptions& opts) {
  std::lock_guard lock(mu_);
  // obj serves twice: it names the target and it is the patch, or the whole new object when none
  // exists.
  return PatchLocked(ctx, obj, PatchType::kApply, obj, opts.dry_run, Part::kObject);
}

Result<Json> FakeClient::ApplyStatus(const core::Context& ctx, const Json& obj,
                                     const ApplyOptions& opts) {
  std::lock_guard lock(mu_);
  return PatchLocked(ctx, obj, PatchType::kApply, obj, opts.dry_run, Part::kStatus);
}

Result<Json> FakeClient::CreateSubresource(const core::Context&, const Json& obj,
                                           const std::string& subresource, const Json&,
                                           const WriteOptions&) {
  std::lock_guard lock(mu_);
  auto t = TargetLocked(obj);
  if (!t.ok()) return t.error();
  if (!objects_.count(t->key())) return NewNotFound(t->at.resource, t->at.name);
  return Error::New(fmt::format("the fake client serves no subresource \"{}\"", subresource),
                    core::ErrorKind::kMethodNotAllowed);
}

Error FakeClient::Delete(const core::Context&, const Json& obj, const DeleteOptions& opts) {
  std::lock_guard lock(mu_);
  auto t = TargetLocked(obj);
  if (!t.ok()) return t.error();
  auto it = objects_.find(t->key());
  if (it == objects_.end()) return NewNotFound(t->at.resource, t->at.name);
  const Json& md = it->second["metadata"];
  // Only the options are compared; a resourceVersion inside obj plays no part. Both preconditions
  // come before the dry-run return, so a dry run reports the same conflicts.
  if (!opts.precondition_uid.empty() && opts.precondition_uid != md.value("uid", "")) {
    return NewConflict(t->at.resource, t->at.name,
                       fmt::format("Precondition failed: UID in precondition: {}, UID in object "
                                   "meta: {}",
                                   opts.precondition_uid, md.value("uid", "")));
  }
  if (!opts.precondition_resource_version.empty() &&
      opts.precondition_resource_version != md.value("resourceVersion", "")) {
    return NewConflict(
        t->at.resource, t->at.name,
        fmt::format("Precondition failed: ResourceVersion in precondition: {}, "
                    "ResourceVersion in object meta: {}",
                    opts.precondition_resource_version, md.value("resourceVersion", "")));
  }
  if (opts.dry_run) return {};
  if (!HasFinalizers(it->second)) {
    objects_.erase(it);
    return {};
  }
  // Finalizers keep the object until their owners remove them.
  if (!Deleting(it->second)) {
    it->second["metadata"]["deletionTimestamp"] = core::FormatRFC3339(core::Now());
    it->second["metadata"]["resourceVersion"] = NextVersionLocked();
  }
  return {};
}

}  // namespace platform::kube::testing
