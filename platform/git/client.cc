/*
 * Drives the git command line to clone, check out, commit to and push a working tree at `path_`,
 * with a `Session` running each command. `Clone` validates the URL, then picks one strategy from
 * the config; the strategies share `RunClone` for the transfer, `SparseCheckout` for a delayed
 * checkout and `ReadCommit` for the result. `url_` and `has_repository_` carry state between
 * calls: `SwitchBranch`, `Commit` and `Push` refuse to work until a clone or `Init` has set
 * `has_repository_`, and `Push` picks its credentials by `url_`. An empty optional from a clone
 * means success without a commit, as with an empty remote.
 */
#include "platform/git/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/core/strings.h"
#include "platform/git/objects.h"
#include "platform/semver/constraint.h"
#include "platform/semver/version.h"

namespace platform::git::gitdriver {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kTags = "refs/tags/";
// Suffix with which `ls-remote` marks the object an annotated tag points to, as opposed to the tag
// object itself.
constexpr std::string_view kPeeled = "^{}";
// How deep submodules within submodules are followed.
constexpr int kMaxSubmoduleDepth = 10;

// User text that git would read as an option is refused.
Error CheckArg(std::string_view what, std::string_view value) {
  // An empty value passes, so callers that need a name must check for it themselves. For example
  // "main" is accepted and "-x" is refused.
  if (!value.empty() && value.front() == '-') {
    return Error::Format("invalid {} '{}': must not start with '-'", what, value);
  }
  return {};
}

// The URL given to git: credentials travel through the session instead.
std::string GitURL(const http::URL& u) {
  // Works on a copy so that the caller's URL keeps its credentials. The user name survives only
  // for SSH, where it is part of how the remote is addressed.
  http::URL plain = u;
  plain.password.clear();
  plain.has_password = false;
  if (u.scheme != kTransportSSH) {
    plain.username.clear();
    plain.has_user = false;
  }
  return plain.String();
}

std::string Trim(const std::string& s) { return std::string(core::TrimSpace(s)); }

// Commit hash text as the object id it names: reading stops at the first
// character that is not hex, and missing digits are zero, so an abbreviated
// hash is never expanded.
std::string FullHash(std::string_view text) {
  // Example: "ABC1-x" stops at '-', giving "abc1" followed by 36 zeros. With "abc" the odd third
  // digit is dropped, giving "ab" and 38 zeros. Text longer than 40 digits is cut at 40, and empty
  // text becomes all zeros.
  std::string out;
  for (char ch : text) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!std::isxdigit(static_cast<unsigned char>(c)) || out.size() == 40) break;
    out.push_back(c);
  }
  if (out.size() % 2 != 0) out.pop_back();  // half a byte is not read
  out.resize(40, '0');
  return out;
}

bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// Marker attached to the error from `RunClone` when the remote has no references. Callers look for
// it with `Find` instead of comparing messages: `CloneBranch` turns it into a fresh repository,
// the other strategies into a not-found error.
struct EmptyRemote : core::ErrorDetail {};

}  // namespace

// The path is resolved before the object is built, so a path that `SecurePath` refuses yields an
// error and no client.
Result<std::unique_ptr<Client>> Client::New(std::string_view path, std::optional<AuthOptions> auth,
                                            ClientOptions options) {
  auto abs = SecurePath(path);
  if (!abs.ok()) return Error::Wrapf(abs.error(), "invalid path {}", path);
  return std::unique_ptr<Client>(new Client(*abs, std::move(auth), std::move(options)));
}

// Holds the rules on which credentials may go with which URL. `Clone` and `Init` call it before
// they store the URL, so a refused one never replaces `url_`.
Error Client::ValidateURL(const std::string& url) const {
  auto u = http::ParseURL(url);
  if (!u.ok()) return Error::Wrap(u.error(), "cannot parse url");
  if (auth_ && (auth_->transport == kTransportHTTP || auth_->transport == kTransportHTTPS) &&
      !auth_->bearer_token.empty() && (!auth_->username.empty() || !auth_->password.empty())) {
    return Error::New("basic auth and bearer token cannot be set at the same time");
  }
  // A URL without a scheme is treated like plain HTTP. The checks look at the credentials whatever
  // transport the auth options name, so a password meant for another transport is refused here
  // too. Setting `insecure_credentials_over_http` skips this block but not the conflict check
  // above.
  if (!options_.insecure_credentials_over_http &&
      (u->scheme == kTransportHTTP || u->scheme.empty())) {
    if (u->has_user) return Error::New("URL cannot contain credentials when using HTTP");
    if (auth_ && (!auth_->username.empty() || !auth_->password.empty())) {
      return Error::New("basic auth cannot be sent over HTTP");
    }
    if (auth_ && !auth_->bearer_token.empty()) {
      return Error::New("bearer token cannot be sent over HTTP");
    }
  }
  return {};
}

Result<std::unique_ptr<Session>> Client::LocalSession() const { return Session::Open(); }

// The session type follows the transport in the auth options, not the scheme of the URL. Without
// auth options the `AddAuth` path is taken, which also receives the proxy settings.
Result<std::unique_ptr<Session>> Client::RemoteSession(const core::Context& ctx,
                                                       const std::string& url) const {
  auto s = Session::Open();
  if (!s.ok()) return s.error();
  auto u = http::ParseURL(url);
  if (!u.ok()) return Error::Wrap(u.error(), "cannot parse url");
  if (auth_ && auth_->transport == kTransportSSH) {
    if (Error e = (*s)->AddSSH(ctx, *auth_, *u)) return e;
    return s;
  }
  if (Error e = (*s)->AddAuth(auth_, options_.proxy, *u)) return e;
  return s;
}

// When several selectors are set the first match wins: commit, ref name, tag, semver, then branch.
// With both a tag and a semver range, for instance, the range is ignored. `url_` is stored before
// the transfer, so it is set even if the clone then fails.
Result<std::optional<git::Commit>> Client::Clone(const core::Context& ctx, const std::string& url,
                                                 CloneConfig config) {
  if (Error e = ValidateURL(url)) return e;
  url_ = url;
  if (!config.commit.empty()) return CloneCommit(ctx, url, config);
  if (!config.ref_name.empty()) return CloneRefName(ctx, url, config);
  if (!config.tag.empty()) return CloneTag(ctx, url, config.tag, config);
  if (!config.semver.empty()) return CloneSemVer(ctx, url, config);
  std::string branch = config.branch.empty() ? "master" : config.branch;
  return CloneBranch(ctx, url, branch, config);
}

namespace {
const Error& NoAuthError() {
  static const Error e = Error::New("unable to checkout repo with an empty set of auth options");
  return e;
}
}  // namespace

// Runs one `git clone` and sorts its failures into empty remote, missing reference, missing
// repository and other. `args` are the strategy's own options; `ref` is used only in the error
// text and does not select what is fetched.
Error Client::RunClone(const core::Context& ctx, const Session& s, const std::string& url,
                       std::vector<std::string> args, const std::string& ref,
                       const CloneConfig& c) const {
  auto u = http::ParseURL(url);
  if (!u.ok()) return Error::Wrap(u.error(), "cannot parse url");
  // The empty template keeps files from the machine's template directory, such as hooks, out of
  // the new repository. The remote must be called origin because fetch, push and the tracking
  // references in the other methods use that name.
  std::vector<std::string> argv = {"clone", "--quiet", "--template=", "--origin", "origin"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Submodules can only be updated once `.gitmodules` is in the work tree. If the clone leaves the
  // tree unpopulated, this step is skipped and `SparseCheckout` does it later, after its own
  // checkout.
  bool checks_out = std::find(args.begin(), args.end(), "--no-checkout") == args.end() &&
                    c.sparse_checkout_directories.empty();
  if (!c.sparse_checkout_directories.empty())
    argv.insert(argv.end(), {"--no-checkout", "--sparse"});
  argv.insert(argv.end(), {"--", GitURL(*u), path_});
  std::error_code ec;
  // The error code is not examined: if the directory cannot be made, the clone below fails and
  // reports it.
  fs::create_directories(path_, ec);
  auto out = s.Exec(ctx, argv, s.dir());
  if (!out.ok()) return Error::Wrapf(out.error(), "unable to clone '{}'", http::RedactURL(url));
  if (out->Succeeded()) {
    if (!checks_out) return {};
    if (Error e = UpdateSubmodules(ctx, s, c)) {
      return Error::Wrapf(e, "unable to clone '{}'", http::RedactURL(url));
    }
    return {};
  }
  std::string msg = GitMessage(*out);
  // These cases are recognised by fragments of git's message. Wording that matches none of them
  // still ends as an error, through the generic return at the end, but loses its not-found kind.
  bool missing_ref = Contains(msg, "not found in upstream") ||
                     Contains(msg, "Could not find remote branch") ||
                     Contains(msg, "couldn't find remote ref");
  bool missing_repo = Contains(msg, "not found") && Contains(msg, "repository");
  if (missing_ref) {
    // A remote without any reference answers the same way: tell them apart.
    auto listed = s.Exec(ctx, {"ls-remote", "--", GitURL(*u)}, s.dir());
    // Only a listing that succeeds and prints nothing proves the remote empty. If the listing
    // itself fails, the error stays the missing reference.
    if (listed.ok() && listed->Succeeded() && Trim(listed->out).empty()) {
      return Error::WithDetail("remote repository is empty", core::ErrorKind::kNotFound,
                               std::make_shared<EmptyRemote>());
    }
    return NewRepositoryNotFound("unable to clone: couldn't find remote ref '" + ref + "'",
                                 http::RedactURL(url));
  }
  if (missing_repo) {
    return NewRepositoryNotFound("unable to clone: repository not found", http::RedactURL(url));
  }
  return Error::Format("unable to clone '{}': {}", http::RedactURL(url), msg);
}

// Populates the work tree after a clone made with `--no-checkout`. The directory set must be
// written before the checkout, or the checkout would fill in the whole tree. With no directories
// configured it is a plain full checkout.
Error Client::SparseCheckout(const core::Context& ctx, const Session& s, const CloneConfig& c,
                             const std::string& target) const {
  if (!c.sparse_checkout_directories.empty()) {
    std::vector<std::string> argv = {"sparse-checkout", "set", "--cone"};
    for (const std::string& d : c.sparse_checkout_directories) {
      if (Error e = CheckArg("sparse directory", d)) return e;
      argv.push_back(d);
    }
    if (auto r = s.Run(ctx, argv, path_); !r.ok()) return r.error();
  }
  // The trailing "--" makes git read the target as a revision even if a file of the same name
  // exists. `--force` overwrites differing files in the work tree.
  if (auto r = s.Run(ctx, {"checkout", "--quiet", "--force", target, "--"}, path_); !r.ok()) {
    return r.error();
  }
  return UpdateSubmodules(ctx, s, c);
}

Error Client::UpdateSubmodules(const core::Context& ctx, const Session& s,
                               const CloneConfig& c) const {
  if (!c.recurse_submodules) return {};
  // One level of nesting per round, so that a chain of submodules ends at
  // the limit instead of being followed without end.
  std::vector<fs::path> level = {fs::path(path_)};
  // The first round handles the submodules of the main tree, the second those inside them, and so
  // on. It ends early once a round finds no further paths; nesting beyond the limit is left
  // uninitialised without an error.
  for (int depth = 1; depth <= kMaxSubmoduleDepth && !level.empty(); ++depth) {
    std::vector<fs::path> next;
    for (const fs::path& dir : level) {
      if (!fs::exists(dir / ".gitmodules")) continue;
      if (auto r = s.Run(ctx, {"submodule", "--quiet", "update", "--init"}, dir); !r.ok()) {
        return r.error();
      }
      // `Exec` is used because `git config` exits with a failure status when no key matches. Such
      // a file then yields no paths instead of failing the whole update.
      auto paths = s.Exec(
          ctx,
          {"config", "--file", ".gitmodules", "--null", "--get-regexp", "^submodule\\..*\\.path$"},
          dir);
      if (!paths.ok()) return paths.error();
      for (const std::string& entry : core::Split(paths->out, std::string_view("\0", 1))) {
        // With `--null`, each entry is the key, a line break, then the value:
        // "submodule.lib.path\nthird/lib" adds `dir/third/lib`. The empty piece after the last NUL
        // has no line break and is skipped.
        size_t nl = entry.find('\n');
        if (nl != std::string::npos) next.push_back(dir / entry.substr(nl + 1));
      }
    }
    level = std::move(next);
  }
  return {};
}

// Resolves `rev` to a commit id and parses the raw object. The "^{commit}" suffix follows a tag to
// its commit and fails for anything that does not lead to one. `reference` is recorded as given,
// not checked against the commit.
Result<git::Commit> Client::ReadCommit(const core::Context& ctx, const Session& s,
                                       const std::string& rev, const std::string& reference) const {
  auto hash = s.Run(ctx, {"rev-parse", "--verify", "--end-of-options", rev + "^{commit}"}, path_);
  if (!hash.ok()) return Error::Wrapf(hash.error(), "unable to resolve HEAD of '{}'", rev);
  std::string hex = Trim(hash->out);
  auto raw = s.Run(ctx, {"cat-file", "commit", hex}, path_);
  if (!raw.ok()) {
    return Error::Wrapf(raw.error(), "unable to resolve commit object for HEAD '{}'", hex);
  }
  auto c = ParseCommitObject(raw->out);
  if (!c.ok()) return Error::Wrapf(c.error(), "unable to encode commit '{}'", hex);
  c->hash = Hash{hex};
  c->reference = reference;
  return c;
}

Result<std::optional<Tag>> Client::ReadTag(const core::Context& ctx, const Session& s,
                                           const std::string& tag) const {
  std::string ref = std::string(kTags) + tag;
  auto type = s.Run(ctx, {"cat-file", "-t", ref}, path_);
  if (!type.ok()) return Error::Wrapf(type.error(), "unable to find reference for tag '{}'", tag);
  // A lightweight tag is just a reference to the commit, so there is no object to parse and only
  // the name is returned. An annotated tag has type "tag" and goes on to be read in full.
  if (Trim(type->out) != "tag") return std::optional<Tag>(Tag{.name = tag});
  // Without "^{commit}" this gives the id of the tag object itself, which is what the tag's hash
  // must hold; the commit's id comes from `ReadCommit`.
  auto hash = s.Run(ctx, {"rev-parse", "--verify", "--end-of-options", ref}, path_);
  auto raw = s.Run(ctx, {"cat-file", "tag", ref}, path_);
  if (!hash.ok() || !raw.ok()) {
    Error cause = hash.ok() ? raw.error() : hash.error();
    return Error::Wrapf(cause, "unable to resolve tag object for tag '{}'", tag);
  }
  auto t = ParseTagObject(raw->out);
  if (!t.ok()) return Error::Wrapf(t.error(), "unable to encode tag '{}'", tag);
  t->hash = Hash{Trim(hash->out)};
  return std::optional<Tag>(std::move(*t));
}

// Expects the tag to be checked out already, since the commit is read from HEAD and not from the
// tag. `has_repository_` is set last, so a failure to read either object leaves it unchanged.
Result<std::optional<git::Commit>> Client::CheckedOutTag(const core::Context& ctx, const Session& s,
                                                         const std::string& tag) {
  auto commit = ReadCommit(ctx, s, "HEAD", std::string(kTags) + tag);
  if (!commit.ok()) return commit.error();
  auto t = ReadTag(ctx, s, tag);
  if (!t.ok()) return t.error();
  commit->referencing_tag = std::move(*t);
  has_repository_ = true;
  return std::optional<git::Commit>(std::move(*commit));
}

// Tells whether the remote still stands at the revision seen last time. An empty optional means a
// clone is needed; a commit holding only hash and reference means nothing changed, and the caller
// returns it without touching the disk. `ref` must begin with the heads or tags prefix, because
// one of the two is cut off.
Result<std::optional<git::Commit>> Client::ShortCut(const core::Context& ctx,
                                                    const std::string& url, const std::string& ref,
                                                    const CloneConfig& c) {
  std::string last = TransformRevision(c.last_observed_commit);
  if (last.empty()) return std::optional<git::Commit>();
  auto listed = RemoteHead(ctx, url, ref);
  if (!listed.ok()) return listed.error();
  // A reference missing on the remote is not an error here; the clone that follows reports it.
  if (listed->empty()) return std::optional<git::Commit>();
  Hash hash = ExtractHashFromRevision(*listed);
  // For "refs/heads/main" the name is "main", so the last revision must equal "main@" followed by
  // the digest of the remote hash.
  std::string name = ref.substr(ref.starts_with(kHeads) ? kHeads.size() : kTags.size());
  if (last != name + "@" + hash.Digest()) return std::optional<git::Commit>();
  return std::optional<git::Commit>(git::Commit{.hash = hash, .reference = ref});
}

Result<std::optional<git::Commit>> Client::CloneBranch(const core::Context& ctx,
                                                       const std::string& url,
                                                       const std::string& branch,
                                                       const CloneConfig& c) {
  if (!auth_) return NoAuthError();
  if (Error e = CheckArg("branch", branch)) return e;
  std::string ref = std::string(kHeads) + branch;
  auto cut = ShortCut(ctx, url, ref, c);
  // Returns on a failure as well as on an unchanged remote, both before the transfer starts.
  if (!cut.ok() || cut->has_value()) return cut;

  auto s = RemoteSession(ctx, url);
  if (!s.ok()) return Error::Wrap(s.error(), "unable to construct auth method with options");
  std::vector<std::string> args = {
      "--no-tags", "--branch", branch,
      options_.single_branch ? "--single-branch" : "--no-single-branch"};
  if (c.shallow_clone) args.insert(args.end(), {"--depth", "1"});
  if (Error e = RunClone(ctx, **s, url, args, ref, c)) {
    // An empty remote is a normal start for a new project: the directory is cleared and set up by
    // `Init` with the branch unborn. Callers must therefore expect success without a commit.
    if (e.Find<EmptyRemote>() == nullptr) return e;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (Error ie = Init(ctx, url, branch)) return Error::Wrapf(ie, "unable to clone '{}'", url);
    return std::optional<git::Commit>();
  }
  if (!c.sparse_checkout_directories.empty()) {
    if (Error e = SparseCheckout(ctx, **s, c, branch)) {
      return Error::Wrapf(e, "unable to sparse checkout branch '{}'", branch);
    }
  }
  auto commit = ReadCommit(ctx, **s, "HEAD", ref);
  if (!commit.ok()) return commit.error();
  has_repository_ = true;
  return std::optional<git::Commit>(std::move(*commit));
}

// Git accepts a tag for `--branch` and detaches HEAD there, which lets `CheckedOutTag` read the
// result from HEAD. Unlike a branch clone, an empty remote is an error, since the tag cannot exist
// in it.
Result<std::optional<git::Commit>> Client::CloneTag(const core::Context& ctx,
                                                    const std::string& url, const std::string& tag,
                                                    const CloneConfig& c) {
  if (!auth_) return NoAuthError();
  if (Error e = CheckArg("tag", tag)) return e;
  std::string ref = std::string(kTags) + tag;
  auto cut = ShortCut(ctx, url, ref, c);
  if (!cut.ok() || cut->has_value()) return cut;

  auto s = RemoteSession(ctx, url);
  if (!s.ok()) return Error::Wrap(s.error(), "unable to construct auth method with options");
  std::vector<std::string> args = {
      "--branch", tag, options_.single_branch ? "--single-branch" : "--no-single-branch"};
  if (c.shallow_clone) args.insert(args.end(), {"--depth", "1"});
  if (Error e = RunClone(ctx, **s, url, args, ref, c)) {
    if (e.Find<EmptyRemote>() != nullptr) {
      return NewRepositoryNotFound("unable to clone: remote repository is empty",
                                   http::RedactURL(url));
    }
    return e;
  }
  if (!c.sparse_checkout_directories.empty()) {
    // The "^{commit}" suffix checks out the commit itself, so HEAD ends detached as it does after
    // an ordinary tag clone.
    if (Error e = SparseCheckout(ctx, **s, c, ref + "^{commit}")) {
      return Error::Wrapf(e, "unable to sparse checkout tag '{}'", tag);
    }
  }
  return CheckedOutTag(ctx, **s, tag);
}

Result<std::optional<git::Commit>> Client::CloneCommit(const core::Context& ctx,
                                                       const std::string& url,
                                                       const CloneConfig& c) {
  auto s = RemoteSession(ctx, url);
  if (!s.ok()) return Error::Wrap(s.error(), "unable to construct auth method with options");
  std::vector<std::string> args = {"--no-checkout"};
  if (!c.branch.empty()) {
    if (Error e = CheckArg("branch", c.branch)) return e;
    args.insert(args.end(), {"--branch", c.branch,
                             options_.single_branch ? "--single-branch" : "--no-single-branch"});
  } else {
    args.push_back("--no-single-branch");
  }
  // Reached with a tag reference when the config names both a commit and that reference. Tags are
  // then fetched along with the history; in other cases they are left out.
  bool follow_tags = c.ref_name.starts_with(kTags) && !c.ref_name.ends_with(kPeeled);
  if (!follow_tags) args.push_back("--no-tags");
  // A commit may lie anywhere in the history: never shallow.
  CloneConfig full = c;
  full.shallow_clone = false;
  // Clearing the directories keeps `RunClone` from adding its own sparse options. The original `c`
  // still has them and is what `SparseCheckout` gets below.
  full.sparse_checkout_directories.clear();
  std::string ref = c.branch.empty() ? "HEAD" : std::string(kHeads) + c.branch;
  if (Error e = RunClone(ctx, **s, url, args, ref, full)) {
    if (e.Find<EmptyRemote>() != nullptr) {
      return NewRepositoryNotFound("unable to clone: remote repository is empty",
                                   http::RedactURL(url));
    }
    return e;
  }
  std::string hex = FullHash(c.commit);
  // Checks that the object arrived and is a commit before the tree is touched. An abbreviated hash
  // normally fails here, because its zero-padded form names no object.
  auto type = (*s)->Run(ctx, {"cat-file", "-t", hex}, path_);
  if (!type.ok() || Trim(type->out) != "commit") {
    Error cause = type.ok() ? Error::New("object is not a commit") : type.error();
    return Error::Wrapf(cause, "unable to resolve commit object for '{}'", c.commit);
  }
  if (Error e = SparseCheckout(ctx, **s, c, hex)) {
    return Error::Wrapf(e, "unable to checkout commit '{}'", c.commit);
  }
  std::string reference = c.ref_name;
  if (reference.empty() && !c.branch.empty()) reference = std::string(kHeads) + c.branch;
  auto commit = ReadCommit(ctx, **s, hex, reference);
  if (!commit.ok()) return commit.error();
  has_repository_ = true;
  return std::optional<git::Commit>(std::move(*commit));
}

// Picks the highest tag inside the range. The clone brings the branches without a checkout, a
// fetch then brings all tags, and only after the choice is the tree populated. The range is parsed
// first, so a malformed one costs no network access.
Result<std::optional<git::Commit>> Client::CloneSemVer(const core::Context& ctx,
                                                       const std::string& url,
                                                       const CloneConfig& c) {
  auto constraint = semver::Constraints::Parse(c.semver);
  if (!constraint.ok()) return Error::Wrap(constraint.error(), "semver parse error");
  auto s = RemoteSession(ctx, url);
  if (!s.ok()) return Error::Wrap(s.error(), "unable to construct auth method with options");
  std::vector<std::string> args = {"--no-checkout", "--no-single-branch"};
  if (c.shallow_clone) args.insert(args.end(), {"--depth", "1"});
  CloneConfig plain = c;
  plain.sparse_checkout_directories.clear();
  // "HEAD" serves only as the name in error messages, since no single reference is requested.
  if (Error e = RunClone(ctx, **s, url, args, "HEAD", plain)) {
    if (e.Find<EmptyRemote>() != nullptr) {
      return NewRepositoryNotFound("unable to clone: remote repository is empty",
                                   http::RedactURL(url));
    }
    return e;
  }
  std::vector<std::string> fetch = {"fetch", "--quiet", "--tags", "--no-recurse-submodules"};
  if (c.shallow_clone) fetch.insert(fetch.end(), {"--depth", "1"});
  fetch.push_back("origin");
  if (auto r = (*s)->Run(ctx, fetch, path_); !r.ok()) {
    return Error::Wrapf(r.error(), "unable to clone '{}'", http::RedactURL(url));
  }
  // One listing gives every tag with its commit and committer time.
  auto refs = (*s)->Run(ctx,
                        {"for-each-ref",
                         "--format=%(refname:strip=2)%00%(objectname)%00%(committerdate:unix)"
                         "%00%(*objectname)%00%(*committerdate:unix)%00%(*objecttype)",
                         "refs/tags"},
                        path_);
  if (!refs.ok()) return Error::Wrap(refs.error(), "unable to list tags");
  // One tag that satisfies the range; `time` is the commit time in Unix seconds and decides
  // between equal versions.
  struct Candidate {
    semver::Version version;
    std::string tag;
    long long time = 0;
  };
  std::vector<Candidate> kept;
  for (const std::string& line : core::Split(refs->out, "\n")) {
    if (line.empty()) continue;
    std::vector<std::string> f = core::Split(line, std::string_view("\0", 1));
    if (f.size() < 6) continue;
    // The starred fields describe the object a tag points to and are empty for a lightweight tag.
    // The fields are, from index 0: name, object id, commit time, then target id, target commit
    // time and target type. An annotated tag's own object has no committer, so its time comes from
    // index 4, a lightweight one's from index 2.
    bool annotated = !f[3].empty();
    // This check comes before the version is parsed, so one annotated tag on a tree or blob fails
    // the call even if its name is no version.
    if (annotated && f[5] != "commit") {
      return Error::Format("unable to resolve commit of a tag revision: tag '{}' is not a commit",
                           f[0]);
    }
    auto v = semver::ParseVersion(f[0]);
    if (!v.ok() || !constraint->Check(*v)) continue;
    kept.push_back({*v, f[0], std::atoll((annotated ? f[4] : f[2]).c_str())});
  }
  if (kept.empty()) return Error::Format("no match found for semver: {}", c.semver);
  // Ascending order, so the choice is the last element. If two tags compare equal as versions with
  // times 100 and 200, the one at 200 wins; with equal times the stable sort keeps git's listing
  // order and the later one wins.
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    int cmp = semver::Compare(a.version, b.version);
    return cmp != 0 ? cmp < 0 : a.time < b.time;
  });
  const std::string& tag = kept.back().tag;
  std::string ref = std::string(kTags) + tag;
  if (Error e = SparseCheckout(ctx, **s, c, ref + "^{commit}")) {
    return Error::Wrapf(e, "unable to checkout tag '{}'", tag);
  }
  return CheckedOutTag(ctx, **s, tag);
}

// Resolves a full reference name on the remote, then hands over to the branch, tag or commit
// strategy. The config is taken by value because the fields that steer those strategies are
// rewritten here.
Result<std::optional<git::Commit>> Client::CloneRefName(const core::Context& ctx,
                                                        const std::string& url, CloneConfig c) {
  if (!auth_) return NoAuthError();
  auto listed = RemoteHead(ctx, url, c.ref_name);
  if (!listed.ok()) return listed.error();
  if (listed->empty()) {
    return Error::Format("unable to resolve ref '{}' to a specific commit", c.ref_name);
  }
  Hash hash = ExtractHashFromRevision(*listed);
  std::string last = TransformRevision(c.last_observed_commit);
  if (!last.empty() && last == *listed) {
    return std::optional<git::Commit>(git::Commit{.hash = hash, .reference = c.ref_name});
  }
  if (c.ref_name.starts_with(kHeads)) {
    // The comparison with the last revision has just been made; clearing it keeps `ShortCut` from
    // listing the remote a second time.
    c.last_observed_commit.clear();
    return CloneBranch(ctx, url, c.ref_name.substr(kHeads.size()), c);
  }
  if (c.ref_name.starts_with(kTags)) {
    c.last_observed_commit.clear();
    std::string tag = c.ref_name.substr(kTags.size());
    // "refs/tags/v1^{}" is cloned as tag "v1", since the suffix is notation and not part of the
    // name. The requested spelling is put back into the result afterwards.
    if (tag.ends_with(kPeeled)) tag.resize(tag.size() - kPeeled.size());
    auto commit = CloneTag(ctx, url, tag, c);
    if (commit.ok() && commit->has_value()) (*commit)->reference = c.ref_name;
    return commit;
  }
  c.commit = hash.hex;
  return CloneCommit(ctx, url, c);
}

// Returns "ref@digest", or an empty string when the remote has no such reference, which callers
// treat separately from an error. Only names as the remote lists them match, so "refs/heads/main"
// is found but plain "main" is not.
Result<std::string> Client::RemoteHead(const core::Context& ctx, const std::string& url,
                                       const std::string& ref) {
  if (ref.starts_with('/') || ref.ends_with('/')) {
    return Error::Format("ref {} is invalid; Git refs cannot begin or end with a slash '/'", ref);
  }
  if (Error e = CheckArg("reference", ref)) return e;
  auto u = http::ParseURL(url);
  if (!u.ok()) return Error::Wrap(u.error(), "cannot parse url");
  auto s = RemoteSession(ctx, url);
  if (!s.ok()) return Error::Wrap(s.error(), "unable to construct auth method with options");
  std::string peeled_name = ref + std::string(kPeeled);
  auto out = (*s)->Run(ctx, {"ls-remote", "--", GitURL(*u), ref, peeled_name}, (*s)->dir());
  if (!out.ok()) {
    return Error::Wrapf(out.error(), "unable to list remote for '{}'", http::RedactURL(url));
  }
  // ls-remote patterns match name tails: keep exact names only. The peeled
  // commit of an annotated tag wins over the tag object.
  std::optional<std::string> tag_entry;
  for (const std::string& line : core::Split(out->out, "\n")) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string hex = line.substr(0, tab);
    std::string name = line.substr(tab + 1);
    // A branch, or a name already asked for in peeled form, is final at its first exact match. A
    // plain tag name must wait, because a peeled line may still follow.
    if (name == ref && (!name.starts_with(kTags) || name.ends_with(kPeeled))) {
      return ref + "@" + Hash{hex}.Digest();
    }
    // Example: "refs/tags/v1" is remembered here, and if "refs/tags/v1^{}" follows, its commit is
    // returned instead. A lightweight tag has no second line, so the remembered hash is used after
    // the loop.
    if (name == ref) tag_entry = hex;
    if (name == peeled_name) return ref + "@" + Hash{hex}.Digest();
  }
  if (tag_entry) return ref + "@" + Hash{*tag_entry}.Digest();
  return std::string();
}

Error Client::Init(const core::Context& ctx, const std::string& url, const std::string& branch) {
  if (Error e = ValidateURL(url)) return e;
  // Once a repository is known, further calls change nothing, not even the stored URL or the
  // branch.
  if (has_repository_) return {};
  if (Error e = CheckArg("branch", branch)) return e;
  url_ = url;
  auto u = http::ParseURL(url);
  if (!u.ok()) return Error::Wrap(u.error(), "cannot parse url");
  auto s = LocalSession();
  if (!s.ok()) return s.error();
  std::error_code ec;
  fs::create_directories(path_, ec);
  if (ec) return Error::Format("failed to create {}: {}", path_, ec.message());
  std::vector<std::vector<std::string>> steps = {
      {"init", "--quiet", "--template=", "--initial-branch=master"},
      {"config", "remote.origin.url", GitURL(*u)},
      {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"},
      {"config", "branch." + branch + ".remote", "origin"},
      {"config", "branch." + branch + ".merge", std::string(kHeads) + branch},
      {"symbolic-ref", "HEAD", std::string(kHeads) + branch},
  };
  // The steps run in order, as the later ones need the repository that the first creates. HEAD may
  // point to a branch without commits; the first commit creates it. `has_repository_` is set only
  // after every step has succeeded.
  for (const auto& step : steps) {
    if (auto r = (*s)->Run(ctx, step, path_); !r.ok()) return r.error();
  }
  has_repository_ = true;
  return {};
}

Error Client::SwitchBranch(const core::Context& ctx, const std::string& branch) {
  if (!has_repository_) return ErrNoGitRepository();
  if (Error e = CheckArg("branch", branch)) return e;
  auto s = LocalSession();
  if (!s.ok()) return s.error();
  // Gives the commit id of a reference, or an empty string if it does not exist. Quiet `rev-parse`
  // signals a missing reference by exit code 1 with no message; any other failure is a real error
  // and must not be taken for absence.
  auto lookup = [&](const std::string& ref) -> Result<std::string> {
    auto out = (*s)->Exec(
        ctx, {"rev-parse", "--verify", "--quiet", "--end-of-options", ref + "^{commit}"}, path_);
    if (!out.ok()) return out.error();
    if (out->exit_code == 1 && out->err.empty()) return std::string();  // not found
    if (!out->Succeeded()) return Error::New(GitMessage(*out));
    return Trim(out->out);
  };
  auto remote = lookup("refs/remotes/origin/" + branch);
  if (!remote.ok()) {
    return Error::Wrapf(remote.error(), "could not fetch remote reference '{}'", branch);
  }
  auto local = lookup(std::string(kHeads) + branch);
  if (!local.ok()) {
    return Error::Wrapf(local.error(), "could not fetch local reference '{}'", branch);
  }
  // A branch known only on the remote gets a local one at the same commit, so that the checkout
  // starts from the remote's work. If it exists locally, that reference is left where it is, even
  // when the two differ.
  if (!remote->empty() && local->empty()) {
    auto r = (*s)->Run(ctx, {"update-ref", std::string(kHeads) + branch, *remote}, path_);
    if (!r.ok()) {
      return Error::Wrapf(r.error(), "could not create reference to remote HEAD '{}'", *remote);
    }
  }
  std::vector<std::string> argv = {"checkout", "--quiet"};
  // Known on neither side, the branch is created from the current HEAD.
  if (remote->empty() && local->empty()) argv.push_back("-b");
  argv.push_back(branch);
  argv.push_back("--");
  if (auto r = (*s)->Run(ctx, argv, path_); !r.ok()) {
    return Error::Wrapf(r.error(), "could not checkout to branch '{}'", branch);
  }
  return {};
}

namespace {

// Writes content to path under root, refusing paths that leave it and
// symbolic links in the last component.
Error WriteWorkTreeFile(const std::string& root, const std::string& rel,
                        const std::string& content) {
  // Normalising first exposes hidden climbs: "a/../b" becomes "b" and is accepted, while
  // "a/../../x" becomes "../x" and is refused. Absolute paths must be refused because joining one
  // to `root` would discard `root`.
  fs::path p = fs::path(rel).lexically_normal();
  if (p.is_absolute() || p.empty() || *p.begin() == "..") {
    return Error::Format("invalid path '{}': outside the work tree", rel);
  }
  fs::path full = fs::path(root) / p;
  std::error_code ec;
  fs::create_directories(full.parent_path(), ec);
  if (ec) return Error::Format("failed to create {}: {}", rel, ec.message());
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Error::Format("failed to open {}: {}", rel, std::strerror(errno));
  return WriteAndClose(fd, content, rel);
}

}  // namespace

// Writes the given files, stages the tree and commits. All changes in the work tree are included,
// not just `options.files`. If a later file fails, those already written stay on disk.
CommitResult Client::Commit(const core::Context& ctx, const git::Commit& info,
                            const CommitOptions& options) {
  if (!has_repository_) return {"", ErrNoGitRepository()};
  for (const auto& [rel, content] : options.files) {
    if (Error e = WriteWorkTreeFile(path_, rel, content)) return {"", e};
  }
  auto s = LocalSession();
  if (!s.ok()) return {"", s.error()};
  // Staging every change at once: a path that cannot be staged fails the
  // commit rather than leaving it out.
  if (auto r = (*s)->Run(ctx, {"add", "--all"}, path_); !r.ok()) return {"", r.error()};
  auto status = (*s)->Run(ctx, {"status", "--porcelain", "-z", "--untracked-files=all"}, path_);
  if (!status.ok()) return {"", status.error()};
  // Nothing to commit is reported as an error together with the current HEAD hash, so callers can
  // still learn the revision. In a repository without commits there is no HEAD to read, and that
  // error is returned instead.
  if (status->out.empty()) {
    auto head = (*s)->Run(ctx, {"rev-parse", "--verify", "HEAD"}, path_);
    if (!head.ok()) return {"", head.error()};
    return {Trim(head->out), ErrNoStagedFiles()};
  }
  if (options.signer) {
    auto hash = SignedCommit(ctx, **s, info, *options.signer);
    if (!hash.ok()) return {"", hash.error()};
    return {*hash, Error()};
  }
  // The author also serves as committer, and passing both through the environment makes the commit
  // independent of any configured identity. The message goes in on standard input and is kept
  // verbatim.
  std::vector<std::string> who = {
      "GIT_AUTHOR_NAME=" + info.author.name, "GIT_AUTHOR_EMAIL=" + info.author.email,
      "GIT_COMMITTER_NAME=" + info.author.name, "GIT_COMMITTER_EMAIL=" + info.author.email};
  auto r = (*s)->Run(ctx,
                     {"-c", "commit.gpgSign=false", "commit", "--quiet", "--no-verify",
                      "--allow-empty-message", "--cleanup=verbatim", "--file=-"},
                     path_, info.message, who);
  if (!r.ok()) return {"", r.error()};
  auto head = (*s)->Run(ctx, {"rev-parse", "--verify", "HEAD"}, path_);
  if (!head.ok()) return {"", head.error()};
  return {Trim(head->out), Error()};
}

// Builds the commit object by hand so that `signer` can sign its exact bytes. The tree comes from
// the index, so `Commit` must have staged the changes first.
Result<std::string> Client::SignedCommit(const core::Context& ctx, const Session& s,
                                         const git::Commit& info,
                                         const OpenPGPSigner& signer) const {
  // Names go into header lines of the object: characters that would end or
  // break the line or the e-mail's brackets are refused.
  for (const std::string& field : {info.author.name, info.author.email}) {
    if (field.find_first_of("<>\n") != std::string::npos) {
      return Error::Format("invalid author '{}': must not hold '<', '>' or a line break", field);
    }
  }
  auto tree = s.Run(ctx, {"write-tree"}, path_);
  if (!tree.ok()) return tree.error();
  auto head = s.Exec(ctx, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, path_);
  if (!head.ok()) return head.error();
  // A HEAD that does not resolve is taken as a repository without commits, and the new commit gets
  // no parent line.
  std::string parent = head->Succeeded() ? Trim(head->out) : "";
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string who =
      info.author.name + " <" + info.author.email + "> " + std::to_string(now) + " +0000";
  std::string headers = "tree " + Trim(tree->out) + "\n";
  if (!parent.empty()) headers += "parent " + parent + "\n";
  headers += "author " + who + "\ncommitter " + who + "\n";
  // The signed bytes are the object without its signature header, which is what git rebuilds when
  // verifying. Headers and message must therefore reappear unchanged in the stored object, so the
  // time is read just once.
  auto signature = signer.Sign(headers + "\n" + info.message);
  if (!signature.ok()) return Error::Wrap(signature.error(), "failed to sign commit");
  // The signature header's continuation lines start with a space.
  std::string sig(core::TrimSpace(*signature));
  std::string folded;
  for (char c : sig) {
    folded.push_back(c);
    // Example: "A\nB" becomes "A\n B". Without the space git would read the second line as a new
    // header. Trimming beforehand keeps a trailing line break from adding an extra, blank
    // continuation line.
    if (c == '\n') folded.push_back(' ');
  }
  std::string object = headers + "gpgsig " + folded + "\n\n" + info.message;
  auto hash = s.Run(ctx, {"hash-object", "-t", "commit", "-w", "--stdin"}, path_, object);
  if (!hash.ok()) return hash.error();
  std::string hex = Trim(hash->out);
  // Passing the old value makes the update conditional: if HEAD moved since the parent was read,
  // git refuses it. Forty zeros demand that the reference does not exist yet, which fits a first
  // commit.
  std::string old = parent.empty() ? std::string(40, '0') : parent;
  if (auto r = s.Run(ctx, {"update-ref", "HEAD", hex, old}, path_); !r.ok()) return r.error();
  return hex;
}

Error Client::Push(const core::Context& ctx, const PushConfig& config) {
  if (!has_repository_) return ErrNoGitRepository();
  auto s = RemoteSession(ctx, url_);
  if (!s.ok()) return Error::Wrap(s.error(), "failed to construct auth method with options");
  std::vector<std::string> refspecs = config.refspecs;
  if (refspecs.empty()) {
    // Without refspecs the current branch is pushed to the same name, as in
    // "refs/heads/main:refs/heads/main". With a detached HEAD there is no such name and the call
    // fails.
    auto head = (*s)->Run(ctx, {"symbolic-ref", "HEAD"}, path_);
    if (!head.ok()) return head.error();
    std::string ref = Trim(head->out);
    refspecs.push_back(ref + ":" + ref);
  }
  std::vector<std::string> argv = {"push", "--porcelain", "--no-follow-tags"};
  if (config.force) argv.push_back("--force");
  for (const auto& [key, value] : config.options)
    argv.push_back("--push-option=" + key + "=" + value);
  argv.push_back("origin");
  for (const std::string& spec : refspecs) {
    if (Error e = CheckArg("refspec", spec)) return Error::Wrap(e, "failed to push to remote");
    argv.push_back(spec);
  }
  auto out = (*s)->Run(ctx, argv, path_);
  if (!out.ok()) return Error::Wrap(out.error(), "failed to push to remote");
  // git reports a push that changed nothing as success; callers want to know.
  bool any_ref = false;
  bool all_up_to_date = true;
  for (const std::string& line : core::Split(out->out, "\n")) {
    // Porcelain status lines start with a one-character flag and a tab; others, such as the "To"
    // header, are skipped. The flag '=' means already up to date.
    if (line.size() < 2 || line[1] != '\t') continue;
    any_ref = true;
    if (line[0] != '=') all_up_to_date = false;
  }
  // A mix of changed and unchanged references counts as success; the error needs at least one
  // status line and no changed one.
  if (any_ref && all_up_to_date) return Error::New("failed to push to remote: already up-to-date");
  return {};
}

}  // namespace platform::git::gitdriver
