/*
 * Drives one generator from its spec to published archives and keeps its status in step. Reconcile
 * loads the object, lets ReconcileGenerator work on it in memory and patches the outcome at the
 * end. ReconcileGenerator validates the spec, observes the sources and asks DetectDrift whether
 * there is work; if so it fetches, builds and publishes each output, then removes orphans and old
 * archives. The new inventory and sources digest enter the status only after all outputs are
 * published, so a pass that fails halfway leaves the record of the last complete one.
 */
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "ambrel/internal/builder/builder.h"
#include "ambrel/internal/controller/reconciler.h"
#include "pkg/http/fetch/fetch.h"
#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/jitter/jitter.h"
#include "platform/kube/errors.h"
#include "tovrin/api/v1/kinds.h"

namespace ambrel::controller {

namespace conditions = pkg::runtime::conditions;
namespace events = pkg::runtime::events;
namespace v1beta1 = api::v1beta1;
using platform::core::ErrorKind;
using platform::kube::types::Json;

namespace {

const platform::kube::GroupVersionKind kGeneratorKind = ArtifactGenerator::KindOf();

// A name the API server accepts for an object: a DNS-1123 subdomain.
bool IsDNS1123Subdomain(const std::string& s) {
  // Dot-separated labels of lower-case letters, digits and dashes, each starting and ending with a
  // letter or digit: "my-app.v1" passes, "-app" and "My" do not. The length is tested first, so
  // the expression runs on at most 253 characters.
  static const std::regex re("[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*");
  return !s.empty() && s.size() <= 253 && std::regex_match(s, re);
}

// An alias names a directory of the workspace: one plain path element.
bool IsSafeAlias(const std::string& s) {
  // The explicit length 3 keeps the NUL in the set of refused characters; without it the string
  // would end before the NUL.
  return !s.empty() && s != "." && s != ".." &&
         s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Drops one leading "@", so "@app" and "app" both name the alias "app".
std::string StripAt(const std::string& s) { return s.starts_with("@") ? s.substr(1) : s; }

}  // namespace

// Runs one pass and writes its outcome whether it succeeded or failed. ReconcileGenerator sets
// conditions on obj, the steps after it bring the Reconciling condition in line with them, and a
// single patch then stores the lot. New return paths in ReconcileGenerator therefore need not
// patch for themselves.
Result<ReconcileResult> ArtifactGeneratorReconciler::Reconcile(const Context& ctx,
                                                               const Request& req) {
  auto json = Client->Get(ctx, kGeneratorKind, req.namespace_, req.name);
  if (!json.ok()) {
    // The object was deleted between the request and this read, so there is nothing left to do and
    // no reason to retry.
    if (platform::kube::IsNotFound(json.error())) return ReconcileResult{};
    return json.error();
  }
  ArtifactGenerator obj;
  if (Error e = obj.FromJson(*json)) return e;
  pkg::runtime::patch::SerialPatcher patcher(obj, *StatusWriter);
  Result<ReconcileResult> result = ReconcileGenerator(ctx, obj, patcher);
  if (obj.metadata.deletion_timestamp && !result.ok()) return result;

  // What every way out writes.
  if (auto it = obj.metadata.annotations.find(pkg::apis::meta::kReconcileRequestAnnotation);
      it != obj.metadata.annotations.end()) {
    obj.SetLastHandledReconcileAt(it->second);
  }
  // Ready false next to Reconciling means a pass that failed on the way, for example on a fetch
  // after the work was announced. The reason then tells that it will be tried again.
  if (conditions::IsFalse(&obj, conditions::kReady) &&
      conditions::Has(&obj, conditions::kReconciling)) {
    auto rc = *conditions::Get(&obj, conditions::kReconciling);
    rc.reason = v1beta1::kProgressingWithRetryReason;
    conditions::Set(&obj, rc);
  }
  // Both states are final, so the object must not look busy. This runs after the retry step: a
  // stalled object that still had Reconciling loses it here instead of showing a retry.
  if (conditions::IsTrue(&obj, conditions::kReady) ||
      conditions::IsTrue(&obj, conditions::kStalled)) {
    conditions::Delete(&obj, conditions::kReconciling);
  }
  if (Error e = PatchStatus(ctx, obj, patcher)) {
    Log.Error(e, "failed to update status");
    // Both errors go back, so a failed status write does not hide why the pass itself failed.
    return Error::Aggregate({result.error(), e});
  }
  return result;
}

Error ArtifactGeneratorReconciler::PatchStatus(const Context& ctx, ArtifactGenerator& obj,
                                               pkg::runtime::patch::SerialPatcher& patcher) {
  namespace patch = pkg::runtime::patch;
  Error e =
      patcher.Patch(ctx, obj,
                    {patch::WithOwnedConditions(
                         {conditions::kReady, conditions::kReconciling, conditions::kStalled}),
                     patch::WithForceOverwriteConditions(), patch::WithFieldOwner(ControllerName)});
  // Once the patch or an earlier one has dropped the last finalizer, the API server may already
  // have removed the object; during deletion that is the wanted end and not an error.
  if (e && obj.metadata.deletion_timestamp && platform::kube::IsNotFound(e)) return Error();
  return e;
}

// Does the work of one pass and reports through conditions, events and its result. Trouble with
// the sources returns a plain result with a requeue interval, as the sources may become ready
// later; a failed validation, build or publication returns an error. The steps depend on each
// other: the digest needs the observed sources, the drift check needs the digest, and the cleanup
// needs the list of what was published.
Result<ReconcileResult> ArtifactGeneratorReconciler::ReconcileGenerator(
    const Context& ctx, ArtifactGenerator& obj, pkg::runtime::patch::SerialPatcher& patcher) {
  auto log =
      Log.WithValues({{"artifactgenerator", obj.metadata.namespace_ + "/" + obj.metadata.name}});
  // Comes before the other tests, so that a disabled or invalid generator can still be deleted and
  // one in deletion does not get its finalizer back.
  if (obj.metadata.deletion_timestamp) return Finalize(ctx, obj);

  if (!obj.metadata.HasFinalizer(v1beta1::kFinalizer)) {
    log.Info("Adding finalizer", {{"finalizer", v1beta1::kFinalizer}});
    obj.metadata.AddFinalizer(v1beta1::kFinalizer);
    if (obj.IsDisabled()) {
      conditions::MarkTrue(&obj, conditions::kReady, v1beta1::kReconciliationDisabledReason,
                           "Initialized with reconciliation suspended");
    } else {
      conditions::MarkUnknown(&obj, conditions::kReady, v1beta1::kProgressingReason,
                              "Reconciliation in progress");
      conditions::MarkReconciling(&obj, v1beta1::kProgressingReason, "Reconciliation in progress");
    }
    // Ends the pass at once so that Reconcile stores the finalizer before anything is published.
    // Outputs made without it could outlive a generator that is deleted early.
    return ReconcileResult{.requeue_after = std::chrono::milliseconds(1)};
  }

  if (obj.IsDisabled()) {
    log.Error(Error::New("Reconciliation is disabled"), "can't reconcile");
    EventRecorder->Event(obj, events::kEventTypeWarning, v1beta1::kReconciliationDisabledReason,
                         "Reconciliation is disabled");
    return ReconcileResult{};
  }
  // Has to precede the work below: aliases become directories in the workspace, and artifact names
  // become object names and storage paths.
  if (Error e = ValidateSpec(obj)) return e;

  // The workspace: sources and staged outputs, removed on every way out.
  auto workspace = builder::MkdirTempAbs("", "ag-");
  if (!workspace.ok()) return Error::Wrap(workspace.error(), "failed to create tmp dir");
  struct RemoveWorkspace {
    std::string dir;
    platform::log::Logger log;
    ~RemoveWorkspace() {
      // The error_code overload reports a failure instead of throwing; an exception leaving a
      // destructor would end the process.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (ec) log.Error(Error::New(ec.message()), "failed to remove tmp dir", {{"dir", dir}});
    }
  } remove_workspace{*workspace, log};

  // Turns a source error into Ready false, an event and a delayed retry. The message is passed as
  // an argument to "{}", so braces in the error text are not read as a format.
  auto fail_sources = [&](const char* format, const Error& e, const char* what) {
    const std::string m = fmt::format(fmt::runtime(format), e.text());
    conditions::MarkFalse(&obj, conditions::kReady, v1beta1::kSourceFetchFailedReason, "{}", m);
    EventRecorder->Event(obj, events::kEventTypeWarning, v1beta1::kSourceFetchFailedReason, m);
    log.Error(e, what);
    return ReconcileResult{.requeue_after = DependencyRequeueInterval};
  };
  auto observed = ObserveSources(ctx, obj);
  if (!observed.ok()) {
    return fail_sources("get sources failed: {}", observed.error(),
                        "failed to get sources, retrying");
  }
  const std::string sources_digest = v1beta1::HashObservedSources(*observed);

  auto [drifted, reason] = DetectDrift(ctx, obj, sources_digest);
  if (!drifted) {
    const std::string m =
        fmt::format("No drift detected, {} artifact(s) up to date", obj.status.inventory.size());
    log.Info(m);
    EventRecorder->Event(obj, events::kEventTypeNormal, "Ready", m);
    return ReconcileResult{.requeue_after = std::chrono::hours(1)};
  }
  // Set only after DetectDrift, which reads the Ready condition left by the previous pass; set
  // earlier, a recorded failure would no longer count as drift.
  conditions::MarkReconciling(&obj, v1beta1::kProgressingReason, "Reconciliation in progress");
  conditions::MarkUnknown(&obj, conditions::kReady, v1beta1::kProgressingReason,
                          "Reconciliation in progress");
  log.Info("Reconciliation in progress", {{"reason", reason}});
  // Written now and not with the final patch, so that the progress is visible while sources are
  // fetched and outputs are built.
  if (Error e = PatchStatus(ctx, obj, patcher)) return Error::Wrap(e, "failed to update status");

  auto dirs = FetchSources(ctx, *observed, *workspace);
  if (!dirs.ok()) {
    return fail_sources("fetch sources failed: {}", dirs.error(),
                        "failed to fetch sources, retrying");
  }

  builder::ArtifactBuilder artifacts(Storage);
  std::vector<ExternalArtifactReference> inventory;
  // Records a failed publication like fail_sources does, but gives the error back for the caller
  // to return.
  auto publish_failed = [&](const std::string& name, const Error& e) {
    const std::string m = fmt::format("{} reconcile failed: {}", name, e.text());
    conditions::MarkFalse(&obj, conditions::kReady, v1beta1::kReconciliationFailedReason, "{}", m);
    EventRecorder->Event(obj, events::kEventTypeWarning, v1beta1::kReconciliationFailedReason, m);
    return e;
  };
  // The first failure ends the pass. Outputs published before it stay in the cluster under the
  // generator's label, and the status keeps its old inventory, so a later pass can still find
  // them.
  for (const auto& out : obj.spec.artifacts) {
    if (Error e = CheckOwnership(ctx, obj, out.name)) return publish_failed(out.name, e);
    auto built = artifacts.Build(ctx, out, *dirs, obj.metadata.namespace_, *workspace);
    if (!built.ok()) {
      const std::string m = fmt::format("{} build failed: {}", out.name, built.error().text());
      conditions::MarkFalse(&obj, conditions::kReady, v1beta1::kBuildFailedReason, "{}", m);
      EventRecorder->Event(obj, events::kEventTypeWarning, v1beta1::kBuildFailedReason, m);
      return built.error();
    }
    // The revisions the output takes from its sources.
    if (!out.revision.empty()) {
      // The alias "@app" is looked up as "app". ValidateSpec has already refused a revision whose
      // alias is not among the sources.
      if (auto it = observed->find(StripAt(out.revision)); it != observed->end()) {
        built->revision = it->second.revision;
      }
    }
    if (!out.origin_revision.empty()) {
      if (auto it = observed->find(StripAt(out.origin_revision)); it != observed->end()) {
        // Prefers the revision the source itself took from its origin: with origin "v1" and
        // revision "r7" the key gets "v1", and with an empty origin it gets "r7".
        built->metadata[pkg::apis::meta::kOriginRevisionKey] =
            it->second.origin_revision.empty() ? it->second.revision : it->second.origin_revision;
      }
    }
    auto ref = ReconcileExternalArtifact(ctx, obj, out.name, *built);
    if (!ref.ok()) return publish_failed(out.name, ref.error());
    inventory.push_back(*ref);
  }

  // Orphans: what the old inventory or the generator's label names that
  // this pass did not publish.
  std::set<std::string> published;
  for (const auto& r : inventory) published.insert(r.ns + "/" + r.name);
  std::vector<ExternalArtifactReference> orphans;
  std::set<std::string> seen;
  // Keeps a reference only if this pass did not publish it and it was not added before. With an
  // old inventory of a and b, a new one of a, and both a and b found by label, b is added once.
  auto add_orphan = [&](const ExternalArtifactReference& r) {
    const std::string key = r.ns + "/" + r.name;
    if (!published.contains(key) && seen.insert(key).second) orphans.push_back(r);
  };
  // Reads the inventory of the last complete pass, so it has to run before the status is
  // overwritten below.
  for (const auto& r : obj.status.inventory) add_orphan(r);
  platform::kube::ListOptions lo;
  lo.label_selector = std::string(v1beta1::kGeneratorLabel) + "=" + obj.metadata.uid;
  auto labelled =
      Client->List(ctx, tovrin::api::v1::ExternalArtifact::KindOf(), obj.metadata.namespace_, lo);
  // The label also finds objects the inventory does not name, such as those of a pass that failed
  // before it could store one.
  if (labelled.ok()) {
    for (const Json& item : (*labelled)["items"]) {
      add_orphan({item["metadata"].value("name", ""), obj.metadata.namespace_, "", ""});
    }
  }
  // Runs only after all outputs are published, so a failed build or publication leaves the old
  // objects in place.
  if (!orphans.empty()) FinalizeExternalArtifacts(ctx, obj, orphans);

  // A failure here is only logged: the outputs are already published, and old archives left behind
  // do not make them wrong.
  for (const auto& r : inventory) {
    storage::Artifact a;
    a.path = storage::ArtifactPath("ExternalArtifact", r.ns, r.name, r.filename);
    auto deleted = Storage->GarbageCollect(ctx, a, std::chrono::minutes(5));
    if (!deleted.ok()) {
      log.Error(deleted.error(), "failed to garbage collect artifacts", {{"path", a.path}});
    } else if (!deleted->empty()) {
      std::string list;
      for (const auto& d : *deleted) list += (list.empty() ? "" : ",") + d;
      log.Info(fmt::format("garbage collected {} old artifact(s)", deleted->size()),
               {{"artifacts", list}});
    }
  }

  // Inventory and digest are set together and last. DetectDrift compares against both, so storing
  // the digest before the outputs exist could make an unfinished pass look complete.
  obj.status.inventory = inventory;
  obj.status.observed_sources_digest = sources_digest;
  const std::string m =
      fmt::format("reconciliation succeeded, generated {} artifact(s)", inventory.size());
  conditions::MarkTrue(&obj, conditions::kReady, v1beta1::kSucceededReason, "{}", m);
  EventRecorder->Event(obj, events::kEventTypeNormal, "Ready", m);
  return ReconcileResult{.requeue_after =
                             pkg::runtime::jitter::JitteredIntervalDuration(obj.GetRequeueAfter())};
}

// Checks the spec without reading the cluster and stops at the first violation. Sources go first,
// because the revision test on the artifacts needs the complete set of aliases.
Error ArtifactGeneratorReconciler::ValidateSpec(ArtifactGenerator& obj) {
  // Marks the object stalled as well as not ready, and the error is of the terminal kind, since
  // only a change to the spec or the settings can cure it.
  auto terminal = [&](const char* reason, const std::string& m) {
    conditions::MarkFalse(&obj, conditions::kReady, reason, "{}", m);
    conditions::MarkStalled(&obj, reason, "{}", m);
    EventRecorder->Event(obj, events::kEventTypeWarning, reason, m);
    return Error::New(m, ErrorKind::kTerminal);
  };
  std::set<std::string> aliases;
  for (const auto& s : obj.spec.sources) {
    if (aliases.contains(s.alias)) {
      return terminal(v1beta1::kValidationFailedReason,
                      fmt::format("duplicate source alias '{}' found", s.alias));
    }
    // FetchSources appends the alias to the workspace path, where ".." or a slash would lead out
    // of the source's own directory.
    if (!IsSafeAlias(s.alias)) {
      return terminal(v1beta1::kValidationFailedReason,
                      fmt::format("invalid source alias '{}'", s.alias));
    }
    aliases.insert(s.alias);
    // An empty namespace means the generator's own and passes; so does that same namespace written
    // out.
    if (NoCrossNamespaceRefs && !s.ns.empty() && s.ns != obj.metadata.namespace_) {
      return terminal(v1beta1::kAccessDeniedReason,
                      fmt::format("cross-namespace reference to source {}/{}/{} is not allowed",
                                  s.kind, s.ns, s.name));
    }
  }
  std::set<std::string> names;
  for (const auto& a : obj.spec.artifacts) {
    if (names.contains(a.name)) {
      return terminal(v1beta1::kValidationFailedReason,
                      fmt::format("duplicate artifact name '{}' found", a.name));
    }
    if (!IsDNS1123Subdomain(a.name)) {
      return terminal(v1beta1::kValidationFailedReason,
                      fmt::format("invalid artifact name '{}': not a DNS-1123 subdomain", a.name));
    }
    if (!a.revision.empty() && !aliases.contains(StripAt(a.revision))) {
      return terminal(v1beta1::kValidationFailedReason,
                      fmt::format("artifact {} revision source alias '{}' not found", a.name,
                                  StripAt(a.revision)));
    }
    names.insert(a.name);
  }
  return Error();
}

// Reads what each source currently offers from its status and downloads nothing, so an unchanged
// generator costs only these reads and the drift checks. The result is keyed by alias and a map
// keeps its keys sorted, so reordering the sources in the spec does not change its order.
Result<std::map<std::string, ObservedSource>> ArtifactGeneratorReconciler::ObserveSources(
    const Context& ctx, const ArtifactGenerator& obj) {
  std::map<std::string, ObservedSource> observed;
  for (const auto& s : obj.spec.sources) {
    const std::string ns = s.ns.empty() ? obj.metadata.namespace_ : s.ns;
    if (s.kind != "Bucket" && s.kind != "GitRepository" && s.kind != "OCIRepository") {
      return Error::Format("source `{}` kind '{}' not supported", s.name, s.kind);
    }
    auto src =
        Client->Get(ctx, {tovrin::api::v1::kGroup, tovrin::api::v1::kVersion, s.kind}, ns, s.name);
    if (!src.ok()) {
      // Not found goes back as it is, while other errors get the namespace and name of the source
      // added.
      if (platform::kube::IsNotFound(src.error())) return src.error();
      return Error::Wrapf(src.error(), "unable to get source '{}/{}'", ns, s.name);
    }
    // Points into the object held by src, so it may be used only within this turn of the loop. It
    // stays null when the status or its artifact is absent or not an object, and the source then
    // counts as not ready.
    const Json* artifact = nullptr;
    if (auto st = src->find("status"); st != src->end() && st->is_object()) {
      if (auto a = st->find("artifact"); a != st->end() && a->is_object()) artifact = &*a;
    }
    if (artifact == nullptr) {
      return Error::Format("source '{}/{}/{}' is not ready", s.kind, ns, s.name);
    }
    ObservedSource o;
    o.digest = artifact->value("digest", "");
    o.revision = artifact->value("revision", "");
    o.url = artifact->value("url", "");
    if (auto md = artifact->find("metadata"); md != artifact->end() && md->is_object()) {
      o.origin_revision = md->value(pkg::apis::meta::kOriginRevisionKey, "");
    }
    observed[s.alias] = o;
  }
  return observed;
}

// Unpacks each observed source into a directory of its own and returns the directories by alias,
// the form in which Build takes them.
Result<std::map<std::string, std::string>> ArtifactGeneratorReconciler::FetchSources(
    const Context& ctx, const std::map<std::string, ObservedSource>& observed,
    const std::string& workspace) {
  std::map<std::string, std::string> dirs;
  for (const auto& [alias, src] : observed) {
    // Sources live apart from the staged outputs.
    const std::string dir = workspace + "/sources/" + alias;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::Format("failed to create source dir: mkdir {}: {}", dir, ec.message());
    const char* host = std::getenv("TOVRIN_LOCALHOST");
    namespace fetch = pkg::http::fetch;
    auto fetcher = fetch::ArchiveFetcher::New(
        {fetch::WithRetries(ArtifactFetchRetries), fetch::WithMaxDownloadSize(-1),
         fetch::WithUntar({pkg::tar::WithMaxUntarSize(-1), pkg::tar::WithSkipSymlinks()}),
         fetch::WithHostnameOverwrite(host ? host : ""), fetch::WithLogger(Log),
         fetch::WithSHA1Digests()});
    // Uses the URL and digest that ObserveSources read, the same ones the sources digest was
    // computed from. The first failure ends the loop; what was unpacked so far goes with the
    // workspace.
    if (Error e = fetcher->FetchWithContext(ctx, src.url, src.digest, dir)) return e;
    dirs[alias] = dir;
  }
  return dirs;
}

}  // namespace ambrel::controller
