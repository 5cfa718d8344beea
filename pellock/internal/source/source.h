// The git source of one automation run: where to clone from, which reference
// to check out, which branch to push to and how to authenticate, resolved
// from the ImageUpdateAutomation and the GitRepository it names; then the
// checkout into a private working directory, and the commit and push of
// what the policies changed there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellock/api/v1/image_update_automation.h"
#include "pellock/internal/policy/policy.h"
#include "pkg/auth/kube.h"
#include "pkg/cache/token_cache.h"
#include "platform/git/client.h"
#include "platform/git/signing.h"
#include "platform/kube/client.h"
#include "platform/log/logger.h"

namespace pellock::internal::source {

using pellock::api::v1::ImageUpdateAutomation;
using platform::core::Context;
using platform::core::Duration;
using platform::core::Error;
using platform::core::Result;

// Configuration errors: the reconciler stalls on errors that wrap them.
const Error& ErrInvalidSourceConfiguration();  // "invalid source configuration"
const Error& ErrFeatureGateNotEnabled();       // "required feature gate not enabled"

struct SourceOptions {
  bool no_cross_namespace_ref = false;
  bool git_all_branch_references = false;
  pkg::cache::TokenCache* token_cache = nullptr;
  std::string obj_name;
  std::string obj_namespace;
};
using SourceOption = std::function<void(SourceOptions&)>;
SourceOption WithSourceOptionNoCrossNamespaceRef();
SourceOption WithSourceOptionGitAllBranchReferences();
SourceOption WithSourceOptionTokenCache(pkg::cache::TokenCache* cache);
SourceOption WithSourceOptionInvolvedObject(std::string name, std::string namespace_);

using CheckoutOption = std::function<void(platform::git::CloneConfig&)>;
CheckoutOption WithCheckoutOptionShallowClone();
// The path cleaned lexically; "." adds no restriction.
CheckoutOption WithCheckoutOptionSparseCheckoutDirectories(const std::string& path);
CheckoutOption WithCheckoutOptionLastObserved(std::string revision);

using PushConfigOption = std::function<void(platform::git::PushConfig&)>;
PushConfigOption WithPushConfigForce();
PushConfigOption WithPushConfigOptions(std::map<std::string, std::string> options);

// The resolved source.
struct GitSourceConfig {
  std::string src_namespace;
  std::string src_name;
  std::string url;
  std::string push_branch;
  bool switch_branch = false;
  Duration timeout{};
  std::optional<tovrin::api::v1::GitRepositoryRef> checkout_ref;
  platform::git::AuthOptions auth_opts;
  platform::git::gitdriver::ClientOptions client_opts;
  // The OpenPGP key that signs commits; none for unsigned commits.
  std::shared_ptr<const platform::git::OpenPGPSigner> signer;
};

// What one commit and push produced.
class PushResult {
 public:
  // "empty push commit revision" for an empty revision.
  static Result<PushResult> New(const std::string& branch, const std::string& revision,
                                const std::string& message, std::vector<std::string> refspecs,
                                bool switch_branch);

  // "pushed commit '<short hash>' to branch '<branch>'", the refspecs and
  // the message.
  std::string Summary() const;
  bool SwitchBranch() const { return switch_branch_; }
  platform::core::Time Time() const { return creation_time_; }
  const platform::git::Commit& Commit() const { return commit_; }

 private:
  platform::git::Commit commit_;
  bool switch_branch_ = false;
  std::string branch_;
  std::vector<std::string> refspecs_;
  platform::core::Time creation_time_{};
};

class SourceManager {
 public:
  SourceManager(GitSourceConfig config, std::string automation_namespace,
                std::string automation_name, std::string working_dir, platform::log::Logger log)
      : cfg_(std::move(config)),
        automation_ns_(std::move(automation_namespace)),
        automation_name_(std::move(automation_name)),
        working_dir_(std::move(working_dir)),
        log_(std::move(log)) {}

  // Clones the source into the working directory and, when the push branch
  // differs, switches to it. The commit may be partial (only a hash: the
  // remote still points at the last observed commit) or absent (an empty
  // remote was initialised).
  Result<std::optional<platform::git::Commit>> CheckoutSource(
      const Context& ctx, const std::vector<CheckoutOption>& options);

  // Commits every change of the work tree with the templated message and
  // pushes it; none when nothing changed.
  Result<std::optional<PushResult>> CommitAndPush(const Context& ctx,
                                                  const ImageUpdateAutomation& automation,
                                                  const policy::ApplyResult& changes,
                                                  const std::vector<PushConfigOption>& options);

  bool SwitchBranch() const { return cfg_.switch_branch; }
  const std::string& WorkDirectory() const { return working_dir_; }
  const GitSourceConfig& Config() const { return cfg_; }
  // Removes the working directory with everything under it.
  Error Cleanup();

 private:
  GitSourceConfig cfg_;
  std::string automation_ns_;
  std::string automation_name_;
  std::string working_dir_;
  platform::log::Logger log_;
  std::unique_ptr<platform::git::gitdriver::Client> git_;
};

// Readers of the source: GitRepository objects come from `sources`, Secrets
// from `secrets` (the API server unless Secrets are cached).
struct SourceReaders {
  platform::kube::Reader* sources = nullptr;
  platform::kube::Reader* secrets = nullptr;
  // What the cloud identity acts through (provider "azure"); none refuses it.
  std::shared_ptr<pkg::auth::KubeClient> identity;
};

Result<std::unique_ptr<SourceManager>> NewSourceManager(const Context& ctx,
                                                        const SourceReaders& readers,
                                                        const ImageUpdateAutomation& automation,
                                                        platform::log::Logger log,
                                                        const std::vector<SourceOption>& options);

}  // namespace pellock::internal::source
