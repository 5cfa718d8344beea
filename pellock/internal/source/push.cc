// Commit and push: the message rendered from the automation's template, one
// commit of every change in the work tree, a push of the current branch and,
// when a refspec is configured, a second push with it, both within the
// source's one time limit.
#include <fmt/format.h>

#include "pellock/internal/source/message.h"
#include "pellock/internal/source/source.h"
#include "platform/core/strings.h"

namespace pellock::internal::source {

// The result describes a push that already took place, and creation_time_ is the moment of this
// call. For branch "main" the reference becomes "refs/heads/main".
Result<PushResult> PushResult::New(const std::string& branch, const std::string& revision,
                                   const std::string& message, std::vector<std::string> refspecs,
                                   bool switch_branch) {
  if (revision.empty()) return Error::New("empty push commit revision");
  PushResult r;
  r.refspecs_ = std::move(refspecs);
  r.switch_branch_ = switch_branch;
  r.commit_.hash = platform::git::ExtractHashFromRevision(revision);
  r.commit_.reference = "refs/heads/" + branch;
  r.commit_.message = message;
  r.branch_ = branch;
  r.creation_time_ = platform::kube::types::NowSeconds();
  return r;
}

std::string PushResult::Summary() const {
  // The hash is cut to seven characters. With branch "main" and refspec "a:b" the first line
  // reads: pushed commit '1a2b3c4' to branch 'main' and refspecs 'a:b'.
  std::string hash = commit_.hash.String().substr(0, 7);
  std::string s = fmt::format("pushed commit '{}' to branch '{}'", hash, branch_);
  if (!refspecs_.empty()) {
    s += fmt::format(" and refspecs '{}'", fmt::join(refspecs_, "', '"));
  }
  if (!commit_.message.empty()) s += "\n" + commit_.message;
  return s;
}

Result<std::optional<PushResult>> SourceManager::CommitAndPush(
    const Context& ctx, const ImageUpdateAutomation& automation, const policy::ApplyResult& changes,
    const std::vector<PushConfigOption>& options) {
  // An empty optional means that there was nothing to push, and is not an error.
  if (changes.file_changes.empty()) return std::optional<PushResult>();
  // Dereferenced without a check, so the automation must have spec.git; NewSourceManager refuses
  // one that does not.
  const auto& git_spec = *automation.spec.git;
  TemplateData data{automation.metadata.namespace_, automation.metadata.name, &changes,
                    git_spec.commit.message_template_values};
  // Rendered before the commit, so a faulty template leaves no commit behind.
  auto message = TemplateMsg(git_spec.commit.message_template, data);
  if (!message.ok()) return message.error();
  // git_ is set by CheckoutSource, which must run first.
  if (!git_) return platform::git::ErrNoGitRepository();

  platform::git::Commit info;
  info.author.name = git_spec.commit.author.name;
  info.author.email = git_spec.commit.author.email;
  info.author.when = std::chrono::system_clock::now();
  info.message = *message;
  auto committed = git_->Commit(ctx, info, {.files = {}, .signer = cfg_.signer});
  if (committed.error) {
    // Reported changes need not leave a difference for git to commit. This case ends like an empty
    // change set, with no push.
    if (committed.error.Is(platform::git::ErrNoStagedFiles())) {
      log_.Info("no changes made in the source; no commit");
      return std::optional<PushResult>();
    }
    return committed.error;
  }

  // One limit for both pushes.
  auto limited = Context::WithTimeout(ctx, cfg_.timeout);
  // Calls the cancel function on every return path, so the time limit is released as soon as the
  // pushes end or fail.
  struct Cancel {
    platform::core::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel{limited.cancel};
  platform::git::PushConfig push;
  for (const auto& o : options) o(push);
  if (Error e = git_->Push(limited.ctx, push)) return e;
  log_.V(1).Info("pushed commit to push branch",
                 {{"revision", committed.hash}, {"branch", cfg_.push_branch}});
  if (git_spec.HasRefspec()) {
    // The same PushConfig is reused, so force and push options given by the caller apply here too.
    // The first push is already done at this point, and an error from this one does not undo it.
    push.refspecs.push_back(git_spec.push->refspec);
    if (Error e = git_->Push(limited.ctx, push)) return e;
    log_.V(1).Info("pushed commit to refspec",
                   {{"revision", committed.hash},
                    {"refspecs", fmt::format("{}", fmt::join(push.refspecs, ","))}});
  }
  auto result = PushResult::New(cfg_.push_branch, committed.hash, *message, push.refspecs,
                                cfg_.switch_branch);
  if (!result.ok()) return result.error();
  return std::optional<PushResult>(std::move(*result));
}

}  // namespace pellock::internal::source
