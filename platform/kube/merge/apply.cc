/*
 * Implements server-side apply and the field ownership recorded in metadata.managedFields.
 * ServerSideApply runs ApplyOnce, which merges the applied configuration into the live object,
 * removes what the applier gave up, and either reports conflicts with other managers or takes the
 * fields over; for kubectl it may run a second, forced time. TrackUpdate handles ordinary writes,
 * which take ownership of what they change and do not conflict. Both paths strip managedFields
 * from the objects before comparing them, work on decoded entries, and write the entries back at
 * the end.
 */
#include "platform/kube/merge/apply.h"

#include <fmt/format.h>

#include <map>
#include <memory>

#include "platform/json/json.h"
#include "platform/kube/merge/jsonutil.h"
#include "platform/kube/merge/typed.h"

namespace platform::kube::merge {

using platform::core::Error;
using platform::core::ErrorKind;
using platform::core::Result;

namespace {

constexpr char kBeforeFirstApply[] = "before-first-apply";
constexpr char kAncientChanges[] = "ancient-changes";
constexpr size_t kMaxUpdateManagers = 10;

// Fields no entry ever records.
const Set& StripSet() {
  static const Set s = [] {
    Set out;
    auto f = [](const char* n) { return PathElement::Field(n); };
    out.Insert({f("apiVersion")});
    out.Insert({f("kind")});
    out.Insert({f("metadata")});
    for (const char* n : {"name", "namespace", "creationTimestamp", "selfLink", "uid",
                          "clusterName", "generation", "managedFields", "resourceVersion"}) {
      out.Insert({f("metadata"), f(n)});
    }
    return out;
  }();
  return s;
}

// Works on a copy, so the caller's object keeps its entries. Comparisons run on stripped objects;
// otherwise the bookkeeping itself would show up as a change.
Json WithoutManagedFields(const Json& obj) {
  Json out = obj;
  if (out.is_object() && out.contains("metadata") && out["metadata"].is_object()) {
    out["metadata"].erase("managedFields");
  }
  return out;
}

// Paths whose changes a write may not make: `status` on the main resource of
// kinds with a status subresource; everything but status (and metadata) on
// /status.
Set IgnoredPaths(const schema::Type* type, const Json& a, const Json& b,
                 const std::string& subresource, bool status_subresource) {
  Set ignore;
  if (subresource == "status") {
    // Top-level names come from both objects as well as from the schema, since an untyped or
    // partly typed object can carry fields the schema does not list. A `spec` present in either
    // object is thus ignored on a /status write.
    auto add_tops = [&](const Json& obj) {
      if (!obj.is_object()) return;
      for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string& k = it.key();
        if (k != "status" && k != "metadata" && k != "apiVersion" && k != "kind") {
          ignore.Insert({PathElement::Field(k)});
        }
      }
    };
    add_tops(a);
    add_tops(b);
    if (type != nullptr) {
      for (const schema::Field& f : type->fields) {
        if (f.name != "status" && f.name != "metadata" && f.name != "apiVersion" &&
            f.name != "kind") {
          ignore.Insert({PathElement::Field(f.name)});
        }
      }
    }
    // These metadata fields are ignored on /status too, so a status write gains no ownership of
    // labels or finalizers.
    for (const char* m : {"labels", "annotations", "finalizers", "ownerReferences"}) {
      ignore.Insert({PathElement::Field("metadata"), PathElement::Field(m)});
    }
  } else if (status_subresource) {
    ignore.Insert({PathElement::Field("status")});
  }
  return ignore;
}

// The object a write is allowed to produce: ignored parts come from the old
// object (or are absent when it has none).
Json ResetIgnored(const Json& old_obj, Json new_obj, const std::string& subresource,
                  bool status_subresource) {
  if (!new_obj.is_object()) return new_obj;
  if (subresource == "status") {
    // A /status write starts from the old object and takes over just the status and the
    // managedFields, so an edited `spec` in the request has no effect. Leaving status out of the
    // new object removes it.
    Json out = old_obj.is_object() ? old_obj : Json::object();
    if (new_obj.contains("status")) {
      out["status"] = new_obj["status"];
    } else {
      out.erase("status");
    }
    if (new_obj.contains("metadata") && new_obj["metadata"].contains("managedFields")) {
      out["metadata"]["managedFields"] = new_obj["metadata"]["managedFields"];
    }
    return out;
  }
  // On the main resource it is the other way round: the new object stands, but its status is
  // replaced by the old one, or dropped if there was none.
  if (status_subresource) {
    if (old_obj.is_object() && old_obj.contains("status")) {
      new_obj["status"] = old_obj["status"];
    } else {
      new_obj.erase("status");
    }
  }
  return new_obj;
}

// Entries that cannot be decoded are treated like missing ones. An apply then starts over with a
// synthetic "before-first-apply" entry, while an update leaves the object untracked.
std::vector<ManagedFieldsEntry> LiveEntries(const Json* live) {
  if (live == nullptr || !live->contains("metadata")) return {};
  const Json& md = (*live)["metadata"];
  if (!md.is_object() || !md.contains("managedFields")) return {};
  auto decoded = DecodeManagedFields(md["managedFields"]);
  if (!decoded.ok()) return {};
  return std::move(*decoded);
}

// With no entries the key is removed instead of being written as an empty array.
void SetManagedFields(Json& obj, std::vector<ManagedFieldsEntry> entries) {
  if (!obj.is_object()) return;
  if (entries.empty()) {
    if (obj.contains("metadata") && obj["metadata"].is_object())
      obj["metadata"].erase("managedFields");
    return;
  }
  obj["metadata"]["managedFields"] = EncodeManagedFields(std::move(entries));
}

// A manager that has lost its last field disappears from the list altogether.
void DropEmpty(std::vector<ManagedFieldsEntry>& entries) {
  std::erase_if(entries, [](const ManagedFieldsEntry& e) { return e.fields.Empty(); });
}

// At most kMaxUpdateManagers Update entries: from the oldest on, entries of
// an apiVersion seen before are folded into that version's "ancient-changes".
void CapUpdateManagers(std::vector<ManagedFieldsEntry>& entries) {
  std::vector<size_t> updaters;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].operation == "Update") updaters.push_back(i);
  }
  if (updaters.size() <= kMaxUpdateManagers) return;
  // Oldest first; an entry without a time counts as older than those with one. The sort is stable,
  // so equal times keep their list order and the folding is deterministic.
  std::stable_sort(updaters.begin(), updaters.end(), [&](size_t a, size_t b) {
    return entries[a].time.value_or("") < entries[b].time.value_or("");
  });
  std::vector<bool> drop(entries.size(), false);
  std::map<std::string, size_t> first_of_version;
  std::map<std::string, size_t> bucket_of_version;
  size_t length = updaters.size();
  // The first entry of a version is just remembered; folding starts with the second. With 12
  // Update entries of one version, the oldest is remembered, the next two are folded into it and
  // the count reaches 10, leaving the bucket and the nine newest. Eleven entries of eleven
  // different versions have nothing to fold into and all stay.
  for (size_t n = 0; n < updaters.size() && length > kMaxUpdateManagers; ++n) {
    size_t i = updaters[n];
    const std::string version = entries[i].api_version;
    auto first = first_of_version.find(version);
    if (first == first_of_version.end()) {
      first_of_version[version] = i;
      continue;
    }
    auto bucket = bucket_of_version.find(version);
    if (bucket == bucket_of_version.end()) {
      // The oldest entry of the version becomes the bucket itself. Its subresource is cleared
      // because it may now hold fields from several.
      ManagedFieldsEntry& f = entries[first->second];
      f.manager = kAncientChanges;
      f.subresource.clear();
      bucket = bucket_of_version.emplace(version, first->second).first;
    }
    ManagedFieldsEntry& b = entries[bucket->second];
    b.fields = entries[i].fields.Union(b.fields);
    // Entries are visited in time order, so the bucket ends with the time of the newest one folded
    // into it.
    b.time = entries[i].time;
    drop[i] = true;
    --length;
  }
  std::vector<ManagedFieldsEntry> kept;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(entries[i]));
  }
  entries = std::move(kept);
}

// Builds the error for a configuration that does not fit its schema and hands it back through
// `err`; the returned Json is an empty placeholder.
Json ApplyTypedError(const Json& applied, const std::string& text, Error* err) {
  std::string ns, name;
  const Json& md = applied.contains("metadata") ? applied["metadata"] : Json();
  if (md.is_object()) {
    ns = StringField(md, "namespace");
    name = StringField(md, "name");
  }
  auto gvk = schema::GroupVersionKind::FromAPIVersionKind(StringField(applied, "apiVersion"),
                                                          StringField(applied, "kind"));
  *err = Error::New(fmt::format("failed to create typed patch object ({}/{}; {}): {}", ns, name,
                                gvk.String(), text),
                    ErrorKind::kServerError);
  return Json();
}

// Counts conflicting paths, not managers: two managers owning the same changed path give 2
// conflicts. A lone conflict is put on the summary line, while several are listed under a heading
// for each manager. The same paths go into the 409 Status as causes. The entry pointers must stay
// valid during the call.
Error ConflictError(const std::vector<std::pair<const ManagedFieldsEntry*, Set>>& conflicts) {
  // Managers in ascending identity order; paths in set order.
  std::vector<std::pair<const ManagedFieldsEntry*, Set>> sorted = conflicts;
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first->Identity() < b.first->Identity(); });
  std::vector<StatusCause> causes;
  std::vector<std::string> lines;
  size_t count = 0;
  std::string single;
  for (const auto& [entry, set] : sorted) {
    std::string printed = entry->Printed();
    lines.push_back("conflicts with " + printed + ":");
    set.Iterate([&](const Path& p) {
      std::string ps = PathString(p);
      lines.push_back("- " + ps);
      causes.push_back({"FieldManagerConflict", "conflict with " + printed, ps});
      single = "conflict with " + printed + ": " + ps;
      ++count;
    });
  }
  std::string body = count == 1 ? single : fmt::format("{}", fmt::join(lines, "\n"));
  std::string msg =
      fmt::format("Apply failed with {} conflict{}: {}", count, count == 1 ? "" : "s", body);
  auto status = std::make_shared<Status>();
  status->code = 409;
  status->reason = "Conflict";
  status->message = msg;
  status->details = platform::kube::StatusDetails("", "", "", causes);
  return Error::WithDetail(msg, ErrorKind::kConflict, status);
}

// Callers may pass a null type for kinds without a schema; the untyped schema stands in, so the
// walks below need no null check.
const schema::Type* RootType(const schema::Type* t) { return t ? t : schema::UntypedType(); }

}  // namespace

// Schema mismatches are gathered during the walk and returned together as one kInvalid error.
Result<Set> FieldSetOf(const schema::Type* type, const Json& value) {
  typed::Errors errs;
  Set out;
  Path path;
  typed::ToFieldSet(RootType(type), value, path, out, errs);
  if (!errs.empty()) return Error::New(errs.Text(), ErrorKind::kInvalid);
  return out;
}

Result<Comparison> CompareObjects(const schema::Type* type, const Json& old_obj,
                                  const Json& new_obj) {
  Comparison c;
  Path path;
  typed::CompareValues(RootType(type), &old_obj, &new_obj, path, c.added, c.modified, c.removed);
  return c;
}

Result<Json> MergeObjects(const schema::Type* type, const Json& live, const Json& applied) {
  return typed::MergeValues(RootType(type), &live, &applied);
}

Json RemoveItems(const schema::Type* type, const Json& value, const Set& items) {
  return typed::Remove(RootType(type), value, items);
}

// Builds what an all-zero object of the type encodes to, as the baseline for deciding which fields
// somebody set. A required integer present as 0 equals the baseline and gets no owner, while 3
// differs and does. Types that are not structs give an empty object.
Json ZeroObject(const schema::Type* type) {
  Json out = Json::object();
  if (type == nullptr || type->kind != schema::NodeKind::kStruct) return out;
  for (const schema::Field& f : type->fields) {
    if (f.NeverEmpty()) {
      out[f.name] = ZeroObject(f.type);
      continue;
    }
    if (f.type->kind == schema::NodeKind::kScalar && !f.nillable) {
      // The named kinds below are written even when marked omitempty; plain numbers, booleans and
      // strings are left out in that case.
      switch (f.type->scalar) {
        case schema::ScalarKind::kTime:
        case schema::ScalarKind::kMicroTime:
        case schema::ScalarKind::kRaw:
          out[f.name] = nullptr;  // zero times and raw values encode as null
          break;
        case schema::ScalarKind::kQuantity:
          out[f.name] = "0";
          break;
        case schema::ScalarKind::kDuration:
          out[f.name] = "0s";
          break;
        case schema::ScalarKind::kIntOrString:
          out[f.name] = 0;
          break;
        default:
          if (!f.omitempty) {
            switch (f.type->scalar) {
              case schema::ScalarKind::kInteger:
              case schema::ScalarKind::kNumber:
                out[f.name] = 0;
                break;
              case schema::ScalarKind::kBoolean:
                out[f.name] = false;
                break;
              default:
                out[f.name] = "";
            }
          }
      }
      continue;
    }
    // Lists, maps and nillable fields encode as null when empty, unless omitempty drops them.
    if (!f.omitempty) out[f.name] = nullptr;
  }
  return out;
}

// Two objects that differ just in when their entries were written compare equal. The lambda takes
// its argument by value, so the inputs are not modified.
bool EqualIgnoringManagedFieldsTimes(const Json& a, const Json& b) {
  auto strip = [](Json v) {
    if (v.is_object() && v.contains("metadata") && v["metadata"].is_object() &&
        v["metadata"].contains("managedFields") && v["metadata"]["managedFields"].is_array()) {
      for (Json& e : v["metadata"]["managedFields"]) {
        if (e.is_object()) e.erase("time");
      }
    }
    return v;
  };
  return strip(a) == strip(b);
}

namespace {

// One apply. On conflicts (and no force) returns the conflict error and, in
// `conflicts_out`, the conflicting paths of all managers together.
Result<ApplyResult> ApplyOnce(const schema::Type* type, const Json* live, const Json& applied,
                              const ApplyOptions& opts,
                              std::vector<std::pair<ManagedFieldsEntry, Set>>* conflicts_out) {
  const schema::Type* root = RootType(type);
  if (!applied.is_object()) {
    return Error::New("error decoding YAML: the applied configuration must be an object",
                      ErrorKind::kBadRequest);
  }
  // An explicit null is accepted; any other value, even an empty list, is refused because
  // ownership is computed here and not supplied by the applier.
  if (applied.contains("metadata") && applied["metadata"].is_object() &&
      applied["metadata"].contains("managedFields") &&
      !applied["metadata"]["managedFields"].is_null()) {
    return Error::New("metadata.managedFields must be nil", ErrorKind::kBadRequest);
  }
  Json config = WithoutManagedFields(applied);
  auto config_set = FieldSetOf(root, config);
  if (!config_set.ok()) {
    Error err;
    ApplyTypedError(applied, config_set.error().text(), &err);
    return err;
  }

  ApplyResult result;
  result.created = live == nullptr;
  Json live_obj = live != nullptr ? WithoutManagedFields(*live) : Json::object();
  std::vector<ManagedFieldsEntry> entries = LiveEntries(live);

  // Comparing with the zero object gives the synthetic entry all fields that were really set. If
  // such an object holds `a: "1"` and the first apply sends `a: "2"`, the apply conflicts with
  // "before-first-apply" instead of overwriting silently.
  if (live != nullptr && entries.empty()) {
    // Everything already in the object belongs to a synthetic updater.
    auto c = CompareObjects(root, ZeroObject(root), live_obj);
    ManagedFieldsEntry before;
    before.manager = kBeforeFirstApply;
    before.operation = "Update";
    before.api_version = opts.api_version;
    before.time = opts.now;
    before.fields = c->added.Union(c->modified).Difference(StripSet());
    if (!before.fields.Empty()) entries.push_back(std::move(before));
  }

  Set ignore = IgnoredPaths(root, live_obj, config, opts.subresource, opts.status_subresource);
  Set new_set = config_set->RecursiveDifference(ignore);

  // The applier's previous Apply entry (any apiVersion).
  ManagedFieldsEntry self;
  self.manager = opts.manager;
  self.operation = "Apply";
  self.api_version = opts.api_version;
  self.subresource = opts.subresource;
  std::string self_id = self.Identity();
  Set last;
  std::optional<std::string> last_time;
  bool had_entry = false;
  // The applier's own entry is taken out of the list, so it can neither conflict with itself nor
  // keep alive a field it has dropped. The erase invalidates the iterator, hence the break.
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->Identity() == self_id) {
      last = it->fields.RecursiveDifference(ignore);
      last_time = it->time;
      had_entry = true;
      entries.erase(it);
      break;
    }
  }

  // The merge goes into a copy, because `live_obj` is still needed as the old side of the
  // comparison and for the ignored parts.
  Json merged = live_obj;
  typed::MergeInto(root, merged, config);

  // Fields the applier stopped applying go, unless someone else owns them.
  if (!last.Empty()) {
    Set owned = new_set;
    for (const ManagedFieldsEntry& e : entries) owned = owned.Union(e.fields);
    Set remove = typed::EnsureNamedFieldsAreMembers(root, last)
                     .Difference(typed::EnsureNamedFieldsAreMembers(root, owned));
    typed::RemoveInPlace(root, merged, remove);
  }

  Comparison cmp;
  {
    Path path;
    typed::CompareValues(root, &live_obj, &merged, path, cmp.added, cmp.modified, cmp.removed);
  }
  Set changed_paths = cmp.modified.Union(cmp.added).RecursiveDifference(ignore);
  Set removed_paths = cmp.removed.RecursiveDifference(ignore);

  std::vector<std::pair<const ManagedFieldsEntry*, Set>> conflicts;
  // Only paths whose value really changes can conflict. Applying the value another manager already
  // set is no conflict, and both then own the field.
  for (const ManagedFieldsEntry& e : entries) {
    Set c = e.fields.Intersection(changed_paths);
    if (!c.Empty()) conflicts.emplace_back(&e, std::move(c));
  }
  if (!conflicts.empty() && !opts.force) {
    // Copies of the entries are handed out, since the pointers in `conflicts` refer to the local
    // list, which is gone after the return.
    if (conflicts_out != nullptr) {
      for (const auto& [entry, set] : conflicts) conflicts_out->emplace_back(*entry, set);
    }
    return ConflictError(conflicts);
  }
  // With force, the contested paths leave their former owners. The pointers are still good because
  // nothing is added to or erased from `entries` between collecting the conflicts and this loop.
  for (auto& [entry, set] : conflicts) {
    auto* e = const_cast<ManagedFieldsEntry*>(entry);
    e->fields = e->fields.Difference(set);
  }
  for (ManagedFieldsEntry& e : entries) e.fields = e.fields.Difference(removed_paths);

  Json out = ResetIgnored(live_obj, std::move(merged), opts.subresource, opts.status_subresource);
  bool content_changed = live == nullptr || out != live_obj;
  // Defaulting runs just for a real change, so a repeated apply is not turned into a write by new
  // defaults. The ignored parts are reset again afterwards because the defaulter may have filled
  // them.
  if (content_changed && opts.defaulter) {
    opts.defaulter(out);
    out = ResetIgnored(live_obj, std::move(out), opts.subresource, opts.status_subresource);
  }
  if (!content_changed) out = live_obj;

  // The applier's entry is replaced by the present set, not added to, which is how fields it stops
  // sending are noticed next time.
  self.fields = new_set.Difference(StripSet());
  // The time moves only with the content. Stamping it on each apply would make the object differ
  // from the live one even when nothing else did.
  if (content_changed) {
    self.time = opts.now;
  } else if (had_entry) {
    self.time = last_time;
  }
  entries.push_back(std::move(self));
  DropEmpty(entries);
  SetManagedFields(out, std::move(entries));

  // Compared with managedFields included, so a change of ownership alone counts as a change. When
  // nothing differs, the live object is returned as it was.
  result.changed = live == nullptr || out != *live;
  result.object = result.changed ? std::move(out) : *live;
  return result;
}

// Annotation in which kubectl's client-side apply keeps the configuration it last sent, as JSON
// text.
constexpr char kLastApplied[] = "kubectl.kubernetes.io/last-applied-configuration";
constexpr char kKubectlManager[] = "kubectl";

// A missing, malformed or non-string annotation gives the empty string, which callers read as "not
// managed by client-side apply".
std::string LastAppliedOf(const Json& obj) {
  const Json* md = obj.is_object() && obj.contains("metadata") ? &obj["metadata"] : nullptr;
  if (md == nullptr || !md->is_object() || !md->contains("annotations")) return "";
  const Json& a = (*md)["annotations"];
  if (!a.is_object() || !a.contains(kLastApplied) || !a[kLastApplied].is_string()) return "";
  return a[kLastApplied].get<std::string>();
}

// Fields whose live values still equal the client-side apply annotation:
// kubectl may take them over without a conflict.
Set AllowedFromLastApplied(const schema::Type* root, const Json& live) {
  std::string text = LastAppliedOf(live);
  if (text.empty()) return Set();
  // An annotation that does not parse or does not fit the schema allows nothing, so the original
  // conflicts stand.
  Json last;
  try {
    last = Json::parse(text);
  } catch (const std::exception&) {
    return Set();
  }
  auto set = FieldSetOf(root, last);
  if (!set.ok()) return Set();
  Comparison c;
  Path path;
  Json live_obj = WithoutManagedFields(live);
  typed::CompareValues(root, &last, &live_obj, path, c.added, c.modified, c.removed);
  // If the annotation says 3 replicas and the object still has 3, the field may be taken over; if
  // someone has scaled it to 5, it is in `modified` and still conflicts.
  return set->Difference(c.modified);
}

}  // namespace

static Result<ApplyResult> ServerSideApplyUnchecked(const schema::Type* type, const Json* live,
                                                    const Json& applied, const ApplyOptions& opts) {
  std::vector<std::pair<ManagedFieldsEntry, Set>> conflicts;
  auto r = ApplyOnce(type, live, applied, opts, &conflicts);
  if (opts.manager != kKubectlManager) return r;
  if (!r.ok() && live != nullptr && r.error().Is(ErrorKind::kConflict)) {
    // An object managed by client-side apply moves to server-side apply
    // without conflicts on fields it last applied.
    Set allowed = AllowedFromLastApplied(RootType(type), *live);
    if (allowed.Empty()) return r;
    // The pointers refer to elements of `conflicts`, which is not altered while they are in use.
    std::vector<std::pair<const ManagedFieldsEntry*, Set>> remaining;
    for (const auto& [entry, set] : conflicts) {
      Set rest = set.Difference(allowed);
      if (!rest.Empty()) remaining.emplace_back(&entry, std::move(rest));
    }
    // One path outside the allowed set is enough to fail the apply, and the error then names just
    // the remaining paths. Forcing is acceptable below because every conflict found was on an
    // allowed field.
    if (!remaining.empty()) return ConflictError(remaining);
    ApplyOptions forced = opts;
    forced.force = true;
    r = ApplyOnce(type, live, applied, forced, nullptr);
  }
  if (!r.ok()) return r;
  // An object without the annotation does not get one here. This runs after ownership has been
  // settled, so rewriting the text leaves the managedFields entries as they are.
  if (!LastAppliedOf(r->object).empty()) {
    // Keep the client-side annotation in step with what kubectl applied.
    Json config = WithoutManagedFields(applied);
    if (config.contains("metadata") && config["metadata"].contains("annotations") &&
        config["metadata"]["annotations"].is_object()) {
      // The annotation is taken out of the configuration before dumping; otherwise each stored
      // text would contain the previous one.
      config["metadata"]["annotations"].erase(kLastApplied);
    }
    std::string text = platform::json::Dump(config) + "\n";
    if (LastAppliedOf(r->object) != text) {
      r->object["metadata"]["annotations"][kLastApplied] = text;
      // `changed` was computed before the annotation was rewritten, so it has to be worked out
      // again.
      r->changed = live == nullptr || r->object != *live;
    }
  }
  return r;
}

Result<ApplyResult> ServerSideApply(const schema::Type* type, const Json* live, const Json& applied,
                                    const ApplyOptions& opts) {
  // Json exceptions from content of an unexpected shape become an error result; other exceptions
  // pass through.
  try {
    return ServerSideApplyUnchecked(type, live, applied, opts);
  } catch (const platform::json::Json::exception& e) {
    return Error::New(fmt::format("failed to apply: {}", e.what()), ErrorKind::kServerError);
  }
}

namespace {

Json TrackUpdateUnchecked(const schema::Type* type, const Json* live, const Json& updated,
                          const UpdateOptions& opts) {
  const schema::Type* root = RootType(type);
  Json new_obj = WithoutManagedFields(updated);
  std::vector<ManagedFieldsEntry> entries;
  const Json* requested = nullptr;
  if (updated.contains("metadata") && updated["metadata"].is_object() &&
      updated["metadata"].contains("managedFields")) {
    requested = &updated["metadata"]["managedFields"];
  }
  bool use_live = true;
  // Entries sent by the writer are honoured on the main resource alone, and just when they decode
  // to a non-empty list. In the other cases the live object's entries are the starting point.
  if (opts.subresource.empty() && requested != nullptr && !requested->is_null()) {
    if (IsResetManagedFields(*requested)) {
      // An existing object stops being tracked; a create ignores the reset.
      if (live != nullptr) return new_obj;
    } else if (auto decoded = DecodeManagedFields(*requested); decoded.ok() && !decoded->empty()) {
      entries = std::move(*decoded);
      use_live = false;
    }
  }
  if (use_live) entries = LiveEntries(live);
  if (live != nullptr && entries.empty()) return new_obj;  // untracked until the next apply

  // A create is compared with the zero object, so fields merely encoded with their zero value get
  // no owner.
  Json old_obj = live != nullptr ? WithoutManagedFields(*live) : ZeroObject(root);
  Set ignore = IgnoredPaths(root, old_obj, new_obj, opts.subresource, opts.status_subresource);
  Comparison cmp;
  {
    Path path;
    typed::CompareValues(root, &old_obj, &new_obj, path, cmp.added, cmp.modified, cmp.removed);
  }
  Set changed = cmp.modified.Union(cmp.added).RecursiveDifference(ignore);
  Set removed = cmp.removed.RecursiveDifference(ignore);
  // An update takes what it changed or removed away from all managers, appliers included, which is
  // why a later apply of a different value can conflict with the updater.
  for (ManagedFieldsEntry& e : entries) {
    e.fields = e.fields.Difference(changed).Difference(removed);
  }
  Set own = changed.Difference(StripSet());
  // A write that changes nothing, or just stripped fields such as resourceVersion, adds no entry
  // and leaves existing times alone.
  if (!own.Empty()) {
    ManagedFieldsEntry self;
    self.manager = opts.manager;
    self.operation = "Update";
    self.api_version = opts.api_version;
    self.subresource = opts.subresource;
    std::string id = self.Identity();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const ManagedFieldsEntry& e) { return e.Identity() == id; });
    if (it != entries.end()) {
      // Updates accumulate, unlike applies: the manager keeps the fields from its earlier writes.
      // The union also restores the changed paths that the loop above took from this same entry.
      it->fields = it->fields.Union(own);
      it->time = opts.now;
    } else {
      self.fields = std::move(own);
      self.time = opts.now;
      entries.push_back(std::move(self));
    }
  }
  // Empty entries go first, so they do not count towards the cap and cause needless folding.
  DropEmpty(entries);
  CapUpdateManagers(entries);
  SetManagedFields(new_obj, std::move(entries));
  return new_obj;
}

}  // namespace

Json TrackUpdate(const schema::Type* type, const Json* live, const Json& updated,
                 const UpdateOptions& opts) {
  try {
    return TrackUpdateUnchecked(type, live, updated, opts);
  } catch (const platform::json::Json::exception&) {
    // Content the schema walk cannot read: record nothing rather than fail the write.
    return WithoutManagedFields(updated);
  }
}

}  // namespace platform::kube::merge
