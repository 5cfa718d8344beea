// The repository client of one reconcile: clones a remote into a working
// directory by branch, tag, semantic-version range, reference name or
// commit, and commits, pushes and switches branches there. It drives the
// git program with argument vectors; credentials travel as described in
// session.h.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/context.h"
#include "platform/git/session.h"
#include "platform/git/signing.h"
#include "platform/git/types.h"

namespace platform::git::gitdriver {

struct ClientOptions {
  bool single_branch = true;
  ProxyOptions proxy;
  bool insecure_credentials_over_http = false;
};

struct CommitOptions {
  // Path in the work tree to its new content.
  std::map<std::string, std::string> files;
  // Signs the commit when set.
  std::shared_ptr<const OpenPGPSigner> signer;
};

// A commit's hash and, when nothing was staged, ErrNoStagedFiles.
struct CommitResult {
  std::string hash;
  Error error;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(std::string_view path, std::optional<AuthOptions> auth,
                                             ClientOptions options = {});

  // Clones url into the working directory. No commit and no error means an
  // empty remote was initialised for the branch.
  Result<std::optional<git::Commit>> Clone(const core::Context& ctx, const std::string& url,
                                           CloneConfig config);
  Error Init(const core::Context& ctx, const std::string& url, const std::string& branch);
  Error SwitchBranch(const core::Context& ctx, const std::string& branch);
  CommitResult Commit(const core::Context& ctx, const git::Commit& info,
                      const CommitOptions& options = {});
  Error Push(const core::Context& ctx, const PushConfig& config);

  const std::string& path() const { return path_; }
  bool has_repository() const { return has_repository_; }

  // The remote reference `ref` as "<ref>@sha1:<hex>", preferring a peeled
  // tag's commit; empty when the remote does not list it.
  Result<std::string> RemoteHead(const core::Context& ctx, const std::string& url,
                                 const std::string& ref);

 private:
  Client(std::string path, std::optional<AuthOptions> auth, ClientOptions options)
      : path_(std::move(path)), auth_(std::move(auth)), options_(std::move(options)) {}

  Error ValidateURL(const std::string& url) const;
  Result<std::unique_ptr<Session>> RemoteSession(const core::Context& ctx,
                                                 const std::string& url) const;
  Result<std::unique_ptr<Session>> LocalSession() const;

  Result<std::optional<git::Commit>> CloneBranch(const core::Context& ctx, const std::string& url,
                                                 const std::string& branch, const CloneConfig& c);
  Result<std::optional<git::Commit>> CloneTag(const core::Context& ctx, const std::string& url,
                                              const std::string& tag, const CloneConfig& c);
  Result<std::optional<git::Commit>> CloneCommit(const core::Context& ctx, const std::string& url,
                                                 const CloneConfig& c);
  Result<std::optional<git::Commit>> CloneSemVer(const core::Context& ctx, const std::string& url,
                                                 const CloneConfig& c);
  Result<std::optional<git::Commit>> CloneRefName(const core::Context& ctx, const std::string& url,
                                                  CloneConfig c);
  // Runs "git clone" with the shared settings; maps not-found failures.
  Error RunClone(const core::Context& ctx, const Session& s, const std::string& url,
                 std::vector<std::string> args, const std::string& ref, const CloneConfig& c) const;
  Error SparseCheckout(const core::Context& ctx, const Session& s, const CloneConfig& c,
                       const std::string& target) const;
  // Checks out the submodules, nested ones too, to a limited depth.
  Error UpdateSubmodules(const core::Context& ctx, const Session& s, const CloneConfig& c) const;
  Result<git::Commit> ReadCommit(const core::Context& ctx, const Session& s, const std::string& rev,
                                 const std::string& reference) const;
  Result<std::optional<Tag>> ReadTag(const core::Context& ctx, const Session& s,
                                     const std::string& tag) const;
  // The commit checked out at HEAD from tag, carrying the tag it came from.
  Result<std::optional<git::Commit>> CheckedOutTag(const core::Context& ctx, const Session& s,
                                                   const std::string& tag);
  // Writes the commit object itself, with an OpenPGP signature, and moves
  // HEAD to it.
  Result<std::string> SignedCommit(const core::Context& ctx, const Session& s,
                                   const git::Commit& info, const OpenPGPSigner& signer) const;
  Result<std::optional<git::Commit>> ShortCut(const core::Context& ctx, const std::string& url,
                                              const std::string& ref, const CloneConfig& c);

  std::string path_;
  std::optional<AuthOptions> auth_;
  ClientOptions options_;
  bool has_repository_ = false;
  std::string url_;  // the remote of the repository held
};

}  // namespace platform::git::gitdriver
