// The revision pipeline: one source revision from artifact to cluster. Each
// phase is announced in the status before it starts; each failing step
// writes its Ready reason before the error goes back to the entry.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "pkg/auth/utils/utils.h"
#include "pkg/http/fetch/fetch.h"
#include "pkg/kustomize/generator.h"
#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/statusreaders/job.h"
#include "pkg/ssa/utils/utils.h"
#include "pkg/tar/tar.h"
#include "pkg/workdir/workdir.h"
#include "platform/digest/digest.h"
#include "velmont/internal/controller/pass.h"
#include "velmont/internal/inventory/inventory.h"

namespace velmont::internal::controller {

namespace conditions = pkg::runtime::conditions;
namespace v1 = velmont::api::v1;
using pkg::workdir::MkdirTempAbs;
using pkg::workdir::SecureJoin;
using pkg::workdir::TempDir;
using platform::core::FormatDuration;

namespace {

// Records one outcome of a pass that got as far as the apply step.
void RecordHistory(Kustomization& obj, const std::string& digest, Duration took,
                   const std::string& outcome, const std::map<std::string, std::string>& meta) {
  // Created with the first outcome only; later ones go into the existing history.
  if (!obj.status.history) obj.status.history.emplace();
  obj.status.history->Upsert(digest, platform::core::Now(), took, outcome, meta);
}

}  // namespace

// Gathers the account, kubeconfig and polling options that the spec and the controller settings
// ask for. A polling value of nullopt means no poller is wanted; an empty list adds the option
// only when ClusterReader is set. finalize() uses the result to test the account, targetCluster()
// to get the client.
pkg::runtime::client::Impersonator KustomizationReconciler::impersonator(
    const Kustomization& obj, std::optional<std::vector<StatusReaderConstructor>> polling) const {
  using pkg::runtime::client::Impersonator;
  std::vector<Impersonator::Option> opts;
  const std::string& ns = obj.GetNamespace();
  if (!DefaultServiceAccount.empty() || !obj.spec.service_account_name.empty()) {
    opts.push_back(
        Impersonator::WithServiceAccount(DefaultServiceAccount, obj.spec.service_account_name, ns));
  }
  if (obj.spec.kube_config) {
    pkg::runtime::client::ProviderRESTConfigFetcher fetcher;
    // Only a cluster described by a ConfigMap is reached through cloud identity.
    if (obj.spec.kube_config->config_map_ref && !obj.spec.kube_config->secret_ref) {
      // With a token cache, the entry is keyed by kind, name, namespace and operation, so two
      // objects do not share one.
      pkg::auth::OptionList auth_opts;
      if (TokenCache != nullptr) {
        auth_opts.push_back(pkg::auth::WithCache(
            *TokenCache, {v1::kKustomizationKind, obj.GetName(), ns, "fetch_kubeconfig"}));
      }
      fetcher = pkg::auth::utils::GetRESTConfigFetcher(std::move(auth_opts));
    }
    opts.push_back(
        Impersonator::WithKubeConfig(*obj.spec.kube_config, KubeConfigOpts, ns, fetcher));
  }
  if (polling && (ClusterReader || !polling->empty())) {
    opts.push_back(Impersonator::WithPolling(ClusterReader, *polling));
  }
  Impersonator imp(KubeClient, std::move(opts));
  if (LoadConfig) imp.load_config = LoadConfig;
  return imp;
}

// Picks the cluster to work on: through the impersonator when an account or kubeconfig is named,
// else with the controller's own client and mapper. The poller is null unless with_poller is set.
Result<TargetCluster> KustomizationReconciler::targetCluster(
    const Context& ctx, const Kustomization& obj,
    const std::vector<StatusReaderConstructor>& readers, bool with_poller) const {
  bool impersonate = !DefaultServiceAccount.empty() || !obj.spec.service_account_name.empty() ||
                     obj.spec.kube_config.has_value();
  if (impersonate) {
    auto imp = impersonator(obj, with_poller ? std::optional(readers) : std::nullopt);
    auto got = imp.GetClient(ctx);
    if (!got.ok()) return got.error();
    return TargetCluster{got->client, got->mapper, with_poller ? got->poller : nullptr};
  }
  TargetCluster target{KubeClient, Mapper, nullptr};
  if (with_poller) {
    // The Job reader first, then the custom readers.
    auto api = pkg::kstatus::polling::engine::NewAPIReader(KubeClient, Mapper);
    pkg::kstatus::polling::Options opts;
    opts.custom_status_readers.push_back(
        pkg::runtime::statusreaders::NewCustomJobStatusReader(api.mapper));
    for (const auto& make : readers) opts.custom_status_readers.push_back(make(api.mapper));
    opts.cluster_reader_factory = ClusterReader;
    target.poller = std::make_shared<pkg::kstatus::polling::StatusPoller>(api, std::move(opts));
  }
  return target;
}

// Needs a source whose artifact is not null, as it is dereferenced at once. Steps run in a fixed
// order: fetch, build, apply, prune, health check; the first failure ends the pass. The last
// applied revision moves only at the end, so a failed pass leaves the earlier one in place.
Error KustomizationReconciler::reconcile(const Context& ctx, Pass& pass,
                                         const tovrin::api::v1::Source& source,
                                         const std::vector<StatusReaderConstructor>& readers) {
  Kustomization& obj = pass.obj;
  const auto start = std::chrono::steady_clock::now();
  const pkg::apis::meta::Artifact& artifact = *source.GetArtifact();
  const std::string revision = artifact.revision;
  auto origin_it = artifact.metadata.find(pkg::apis::meta::kOriginRevisionKey);
  const std::string origin_revision = origin_it == artifact.metadata.end() ? "" : origin_it->second;
  const std::string timeout = FormatDuration(obj.GetTimeout());
  // Sets Ready to False in memory and hands back the same error, so a step can mark and return in
  // one statement; the status is not written here.
  auto fail = [&obj](const char* reason, const Error& err) {
    conditions::MarkFalse(&obj, conditions::kReady, reason, "{}", err.text());
    return err;
  };
  // Unlike fail, this writes to the API, along with the status changes made since the last patch.
  auto phase = [&](const char* what) -> Error {
    conditions::MarkReconciling(&obj, conditions::kProgressingReason,
                                "{} for revision {} with a timeout of {}", what, revision, timeout);
    if (Error e = patch(ctx, pass)) return Error::Wrap(e, "failed to update status");
    return {};
  };

  conditions::MarkUnknown(&obj, conditions::kReady, conditions::kProgressingReason,
                          "Reconciliation in progress");
  if (Error e = phase("Fetching manifests")) return e;
  // A copy, because the status inventory is replaced after the apply and the search for stale
  // objects still needs the old list.
  const v1::ResourceInventory old_inventory =
      obj.status.inventory.value_or(v1::ResourceInventory{});

  auto tmp = MkdirTempAbs("", "kustomization-");
  if (!tmp.ok())
    return fail(v1::kDirectoryCreationFailedReason, Error::Wrap(tmp.error(), "tmp dir error"));
  // Owns the directory from here; a removal failure is logged and does not alter the result of the
  // pass.
  TempDir tmp_dir(*tmp, [this](const std::string& path, const std::string& cause) {
    Log.Error(Error::New(cause), "failed to remove tmp dir", {{"path", path}});
  });

  {
    namespace fetch = pkg::http::fetch;
    const char* host = std::getenv("TOVRIN_LOCALHOST");
    auto fetcher = fetch::ArchiveFetcher::New(
        {fetch::WithLogger(Log), fetch::WithRetries(ArtifactFetchRetries),
         fetch::WithMaxDownloadSize(-1), fetch::WithUntar({pkg::tar::WithMaxUntarSize(-1)}),
         fetch::WithHostnameOverwrite(host != nullptr ? host : "")});
    // Each attempt is bounded by the fetcher; the pass's context ends the
    // download too, so a stopping program does not wait for the retries.
    if (Error e = fetcher->FetchWithContext(ctx, artifact.url, artifact.digest, tmp_dir.path())) {
      return fail(v1::kArtifactFailedReason, e);
    }
  }

  auto build_dir = SecureJoin(tmp_dir.path(), obj.spec.path);
  if (!build_dir.ok()) return fail(v1::kArtifactFailedReason, build_dir.error());
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be checked gives false and is
  // reported as not found.
  if (!std::filesystem::exists(*build_dir, ec)) {
    std::string shown = obj.spec.path.empty() ? "." : obj.spec.path;
    return fail(
        v1::kArtifactFailedReason,
        Error::Format("kustomization path not found: stat {}: no such file or directory", shown));
  }

  // Set before the next phase call so that its patch stores it. A pass that fails at the download
  // leaves the earlier value.
  obj.status.last_attempted_revision = revision;
  if (Error e = phase("Building manifests")) return e;

  auto target = targetCluster(ctx, obj, readers, true);
  if (!target.ok()) {
    // Records the failure in the status; the caller gets the wrapped error below.
    (void)fail(v1::kReconciliationFailedReason, target.error());
    return Error::Wrap(target.error(), "failed to build kube client");
  }

  const Json object_map = obj.ToJson();
  auto generator = pkg::kustomize::Generator::NewGenerator(tmp_dir.path(), object_map);
  // Writes the kustomization file into the build directory, so it must come before build() reads
  // that directory.
  if (auto [action, err] = generator.WriteFile(*build_dir); err) {
    return fail(v1::kBuildFailedReason, err);
  }
  auto yaml = build(ctx, obj, tmp_dir.path(), *build_dir);
  if (!yaml.ok()) return fail(v1::kBuildFailedReason, yaml.error());

  // Taken over the rendered YAML, not the source revision: two revisions that build to the same
  // text share a digest.
  const std::string digest = "sha256:" + platform::digest::Sha256(*yaml);
  std::map<std::string, std::string> history_meta = {{"revision", revision}};
  if (!origin_revision.empty()) history_meta["originRevision"] = origin_revision;

  auto read = pkg::ssa::utils::ReadObjects(*yaml);
  if (read.error) return fail(v1::kBuildFailedReason, read.error);

  pkg::ssa::ResourceManager manager(
      std::make_shared<platform::kube::ServerClient>(target->client, target->mapper),
      target->poller, {ControllerName, kOwnerGroup});
  // Labels go on before the apply because deletion later selects by them; an object applied
  // without them would be left alone by prune() and finalize().
  manager.SetOwnerLabels(read.objects, obj.GetName(), obj.GetNamespace());
  manager.SetConcurrency(ConcurrentSSA);

  if (Error e = phase("Detecting drift")) return e;
  // The outcome text is both the history entry and the Ready reason. Only failures from the apply
  // onwards go through here; earlier ones leave no history.
  auto failed = [&](const char* outcome, const Error& err) {
    RecordHistory(obj, digest, Since(start), outcome, history_meta);
    return fail(outcome, err);
  };

  auto applied = apply(ctx, manager, obj, revision, origin_revision, std::move(read.objects));
  if (!applied.ok()) return failed(v1::kReconciliationFailedReason, applied.error());

  // Skipped objects stay out of the new inventory but are passed to Diff, which keeps them from
  // counting as stale. With A, B and C in the old inventory, A applied, B skipped and C no longer
  // built, the new inventory holds A and only C is stale.
  pkg::object::ObjMetadataSet skipped;
  pkg::ssa::ChangeSet applied_set;
  for (const auto& entry : applied->change_set.entries) {
    if (entry.action == pkg::ssa::kSkippedAction) {
      skipped.push_back(entry.obj_metadata);
    } else {
      applied_set.Add(entry);
    }
  }
  v1::ResourceInventory new_inventory;
  inventory::AddChangeSet(new_inventory, applied_set);
  // Takes effect before pruning, so the status lists the applied objects even when a later step
  // fails.
  obj.status.inventory = new_inventory;

  auto stale = inventory::Diff(old_inventory, new_inventory, skipped);
  if (!stale.ok()) return failed(v1::kReconciliationFailedReason, stale.error());
  if (auto pruned = prune(ctx, manager, obj, revision, origin_revision, std::move(*stale));
      !pruned.ok()) {
    return failed(v1::kPruneFailedReason, pruned.error());
  }

  // Must be computed before last_applied_revision is updated below; afterwards it would compare
  // the revision with itself.
  bool new_revision =
      !pkg::apis::meta::HasRevision(source.GetArtifact(), obj.status.last_applied_revision);
  if (Error e = checkHealth(ctx, pass, manager, revision, origin_revision, new_revision,
                            applied->drift, applied_set.ToObjMetadataSet())) {
    return failed(v1::kHealthCheckFailedReason, e);
  }

  // Reached only when the objects were applied, pruning raised no error and the health check
  // passed or was not asked for. Ready is set in memory; writing this last change is left to the
  // caller.
  obj.status.last_applied_revision = revision;
  obj.status.last_applied_origin_revision = origin_revision;
  conditions::MarkTrue(&obj, conditions::kReady, v1::kReconciliationSucceededReason,
                       "Applied revision: {}", revision);
  RecordHistory(obj, digest, Since(start), v1::kReconciliationSucceededReason, history_meta);
  return {};
}

}  // namespace velmont::internal::controller
