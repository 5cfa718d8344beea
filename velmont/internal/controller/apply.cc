// The apply step: the built objects handed to the apply engine with this
// controller's apply policy, and what changed reported as one event.
#include <fmt/format.h>

#include "pkg/ssa/normalize/normalize.h"
#include "pkg/ssa/utils/utils.h"
#include "velmont/internal/controller/reconciler.h"
#include "velmont/internal/decryptor/decryptor.h"

namespace velmont::internal::controller {

namespace v1 = velmont::api::v1;

namespace {

std::string Key(const char* suffix) { return std::string(v1::kGroup) + "/" + suffix; }

// Takes force from the spec and the controller's own names from the caller. The selectors let a
// single object opt in to force, opt out of the apply, or be applied only when absent, through
// marks of its own.
pkg::ssa::ApplyOptions ApplyPolicy(const Kustomization& obj, const std::string& controller,
                                   const std::vector<std::string>& disallowed_managers) {
  pkg::ssa::ApplyOptions opts;
  opts.force = obj.spec.force;
  opts.force_selector = {{Key("force"), "enabled"}};
  opts.exclusion_selector = {{Key("reconcile"), "disabled"}, {Key("ssa"), "Ignore"}};
  opts.if_not_present_selector = {{Key("ssa"), "IfNotPresent"}};
  opts.wait_interval = std::chrono::seconds(2);
  opts.wait_timeout = std::chrono::seconds(60);
  opts.cleanup.annotations = {"kubectl.kubernetes.io/last-applied-configuration", Key("checksum"),
                              "quarvel/sync-checksum"};
  opts.cleanup.labels = {"quarvel/sync-gc-mark"};
  // Field ownership to clean up. kubectl appears twice because Kubernetes tracks a manager
  // separately per operation, Apply or Update; before-first-apply is the name the API server gives
  // to fields set before an object's first server-side apply.
  opts.cleanup.field_managers = {{"kubectl", false, "Apply"},
                                 {"kubectl", false, "Update"},
                                 {"before-first-apply", false, "Update"},
                                 {controller, false, "Update"}};
  for (const auto& name : disallowed_managers) {
    opts.cleanup.field_managers.push_back({name, false, "Apply"});
    opts.cleanup.field_managers.push_back({name, false, "Update"});
  }
  // An object marked ssa=Merge is left out of the cleanup above, so the fields of other managers
  // stay.
  opts.cleanup.exclusions = {{Key("ssa"), "Merge"}};
  return opts;
}

}  // namespace

// Runs in order: normalize, add common metadata, refuse encrypted Secrets, then apply in stages.
// The change set keeps each entry, while the change log and drift leave out unchanged and skipped
// ones. An empty list applies nothing and returns no drift.
Result<KustomizationReconciler::ApplyOutcome> KustomizationReconciler::apply(
    const Context& ctx, pkg::ssa::ResourceManager& manager, const Kustomization& obj,
    const std::string& revision, const std::string& origin_revision,
    std::vector<Json> objects) const {
  if (Error e = pkg::ssa::normalize::UnstructuredList(objects)) return e;
  if (obj.spec.common_metadata) {
    pkg::ssa::utils::SetCommonMetadata(objects, obj.spec.common_metadata->labels,
                                       obj.spec.common_metadata->annotations);
  }
  const pkg::ssa::ApplyOptions opts = ApplyPolicy(obj, ControllerName, DisallowedFieldManagers);
  // Scans the whole list first, so one encrypted Secret stops the pass before any object is sent
  // to the cluster.
  for (const Json& o : objects) {
    if (decryptor::IsEncryptedSecret(o)) {
      return Error::Format(
          "{} is SOPS encrypted, configuring decryption is required for this secret to be "
          "reconciled",
          pkg::ssa::utils::FmtUnstructured(o));
    }
  }

  ApplyOutcome out;
  std::string change_log;
  if (!objects.empty()) {
    auto staged = manager.ApplyAllStaged(ctx, objects, opts);
    for (const auto& entry : staged.change_set.entries) {
      out.change_set.Add(entry);
      if (entry.action != pkg::ssa::kUnchangedAction && entry.action != pkg::ssa::kSkippedAction) {
        change_log += entry.String() + "\n";
      }
    }
    // Entries are gathered before this test, so the error text also lists what had changed before
    // the failure; no event is sent on this path.
    if (staged.error) {
      return Error::Wrapping(fmt::format("{}\n{}", staged.error.text(), change_log), staged.error);
    }
    if (!out.change_set.entries.empty()) {
      Json output = Json::object();
      if (GroupChangeLog) {
        for (const auto& [action, subjects] : out.change_set.ToGroupedMap())
          output[action] = subjects;
      } else {
        for (const auto& [subject, action] : out.change_set.ToMap()) output[subject] = action;
      }
      Log.Info("server-side apply completed", {{"name", obj.GetName()},
                                               {"namespace", obj.GetNamespace()},
                                               {"revision", revision},
                                               {"output", output}});
    }
  }
  if (!change_log.empty()) change_log.pop_back();
  if (!change_log.empty()) {
    event(obj, revision, origin_revision, kSeverityInfo, nullptr, change_log);
  }
  // With two entries unchanged and one configured, the log has one line and drift is true;
  // checkHealth() uses it to decide on its event.
  out.drift = !change_log.empty();
  return out;
}

}  // namespace velmont::internal::controller
