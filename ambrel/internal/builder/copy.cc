// The copy operations of an output artifact: sources "@alias/pattern",
// destinations "@artifact/path", excludes and the YAML merge strategy, all
// through roots that refuse paths leaving the source or staging directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ambrel/internal/builder/builder.h"
#include "ambrel/internal/builder/match.h"
#include "pkg/fsroot/root.h"
#include "platform/core/os_error.h"
#include "platform/yaml/yaml.h"

namespace ambrel::builder {

namespace fsr = pkg::fsroot;
using api::v1beta1::CopyOperation;
using platform::core::OsErrno;
using platform::json::Json;

namespace {

// Passes one operation's state through the copy functions. It holds references, so it must not
// outlive the roots, the operation and the context in ApplyOne.
struct Roots {
  const fsr::Root& src;
  const fsr::Root& dst;
  const CopyOperation& op;
  const Context& ctx;
};

Result<bool> Excluded(const std::vector<std::string>& excludes, const std::string& path) {
  for (const auto& ex : excludes) {
    auto m = PathMatch(ex, path);
    if (!m.ok()) return m.error();
    if (*m) return true;
  }
  return false;
}

// Tries the directory itself first and climbs only if that fails. For "a/b/c" with just a present,
// c fails, b is made, then c is tried again.
Error CreateDirRecursive(const fsr::Root& root, const std::string& path) {
  if (path.empty() || path == ".") return Error();
  Error e = root.Mkdir(path, 0755);
  if (!e || OsErrno(e) == EEXIST) return Error();
  const std::string parent = fsr::Dir(path);
  if (parent == path) return e;
  if (Error pe = CreateDirRecursive(root, parent)) return pe;
  e = root.Mkdir(path, 0755);
  return OsErrno(e) == EEXIST ? Error() : e;
}

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::core::OsError("write", name, errno);
    off += static_cast<size_t>(n);
  }
  return Error();
}

Error CopyRegularFile(const Roots& r, const std::string& src, const std::string& dst) {
  if (r.ctx.Done()) return r.ctx.Err();
  const std::string parent = fsr::Dir(dst);
  if (parent != "." && !parent.empty()) {
    if (Error e = CreateDirRecursive(r.dst, parent)) {
      return Error::Wrap(e, "failed to create destination directory");
    }
  }
  auto in = r.src.OpenFile(src, O_RDONLY);
  if (!in.ok()) return in.error();
  fsr::FdCloser close_in(*in);
  struct stat st;
  // Asked of the open descriptor, so the mode belongs to the file being read even if the path is
  // replaced.
  if (::fstat(*in, &st) != 0) return platform::core::OsError("stat", src, errno);
  auto out = r.dst.OpenFile(dst, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out.ok()) return out.error();
  fsr::FdCloser close_out(*out);
  if (Error e = fsr::CopyFd(*in, *out, src, dst)) return e;
  // The mode given at open is cut by the umask and ignored for an existing file, so the source's
  // permission bits are set here; 0777 drops setuid, setgid and sticky.
  if (::fchmod(*out, st.st_mode & 0777) != 0) return platform::core::OsError("chmod", dst, errno);
  return Error();
}

Result<std::string> ReadAll(const fsr::Root& root, const std::string& path) {
  auto fd = root.OpenFile(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  fsr::FdCloser closer(*fd);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::core::OsError("read", path, errno);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

// Maps merge key by key; anything else replaces.
Json MergeMap(const Json& base, const Json& overlay) {
  Json out = base;
  for (auto it = overlay.begin(); it != overlay.end(); ++it) {
    auto cur = out.find(it.key());
    // Recursion needs a map on both sides. {a: {x: 1, y: 2}} with overlay {a: {y: 3}} gives {a:
    // {x: 1, y: 3}}; with {a: null} it gives {a: null}, so null sets the key and does not remove
    // it.
    if (it->is_object() && cur != out.end() && cur->is_object()) {
      *cur = MergeMap(*cur, *it);
    } else {
      out[it.key()] = *it;
    }
  }
  return out;
}

// The documents of a YAML file folded into one map, later ones winning.
Result<Json> LoadYAML(const fsr::Root& root, const std::string& path) {
  auto text = ReadAll(root, path);
  if (!text.ok()) return text.error();
  auto docs = platform::yaml::ParseDocuments(*text);
  if (!docs.ok()) return Error::Wrap(docs.error(), "error reading YAML document");
  // Starting from an empty map lets a file without documents count as {}.
  Json merged = Json::object();
  for (const Json& doc : *docs) {
    if (!doc.is_object()) {
      return Error::Wrap(Error::Format("expected a mapping, got {}", doc.type_name()),
                         "cannot unmarshal YAML document");
    }
    merged = MergeMap(merged, doc);
  }
  return merged;
}

Error MergeFile(const Roots& r, const std::string& src, const std::string& dst) {
  if (r.ctx.Done()) return r.ctx.Err();
  auto overlay = LoadYAML(r.src, src);
  if (!overlay.ok()) return overlay.error();
  // Both files are read and merged before the destination is opened with O_TRUNC, which would
  // empty the base.
  auto base = LoadYAML(r.dst, dst);
  if (!base.ok()) return base.error();
  const std::string text = platform::yaml::Emit(MergeMap(*base, *overlay));
  auto out = r.dst.OpenFile(dst, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out.ok()) return out.error();
  fsr::FdCloser closer(*out);
  if (Error e = WriteAll(*out, text, dst)) return e;
  // A merged file gets 0644 whatever modes the two inputs had.
  if (::fchmod(*out, 0644) != 0) return platform::core::OsError("chmod", dst, errno);
  return Error();
}

// src and dst stay fixed while rel grows with the depth, so excludes see paths below the copied
// directory. Copying deploy with exclude "sub" tests "sub" itself, and the whole subtree is
// skipped before CopyDir enters it.
Error CopyDir(const Roots& r, const std::string& src, const std::string& dst,
              const std::string& rel = ".") {
  if (r.ctx.Done()) return r.ctx.Err();
  const std::string from = rel == "." ? src : fsr::JoinClean(src, rel);
  const std::string to = rel == "." ? dst : fsr::JoinClean(dst, rel);
  // Made before the listing, so empty directories are staged as well.
  if (Error e = CreateDirRecursive(r.dst, to)) return e;
  auto names = r.src.ReadDir(from);
  if (!names.ok()) return names.error();
  for (const std::string& n : *names) {
    if (r.ctx.Done()) return r.ctx.Err();
    const std::string child = rel == "." ? n : rel + "/" + n;
    auto ex = Excluded(r.op.exclude, child);
    if (!ex.ok()) return ex.error();
    if (*ex) continue;
    // Lstat reports a link as a link, so a linked directory is not walked.
    auto st = r.src.Lstat(fsr::JoinClean(src, child));
    if (!st.ok()) return st.error();
    if (S_ISDIR(st->st_mode)) {
      if (Error e = CopyDir(r, src, dst, child)) return e;
    } else if (Error e =
                   CopyRegularFile(r, fsr::JoinClean(src, child), fsr::JoinClean(dst, child))) {
      return e;
    }
  }
  return Error();
}

Error CopyWithRoots(const Roots& r, const std::string& src, const std::string& dst) {
  auto st = r.src.Stat(src);
  if (!st.ok()) return st.error();
  if (S_ISDIR(st->st_mode)) return CopyDir(r, src, dst);
  // Merging needs something to merge into: without a destination that Stat can read, the file is
  // copied. Directories have already left through CopyDir, which does not look at the strategy.
  if (r.op.strategy == api::v1beta1::kMergeStrategy && r.dst.Stat(dst).ok()) {
    if (Error e = MergeFile(r, src, dst)) return Error::Wrap(e, "failed to merged YAML");
    return Error();
  }
  return CopyRegularFile(r, src, dst);
}

// Where a glob match lands: "P/**" drops "P/", anything else keeps the
// match's whole path below the destination.
std::string GlobDestination(const std::string& pattern, const std::string& match,
                            const std::string& dest) {
  if (pattern.size() >= 3 && pattern.ends_with("/**")) {
    const std::string prefix = pattern.substr(0, pattern.size() - 3) + "/";
    if (match.starts_with(prefix)) return fsr::JoinClean(dest, match.substr(prefix.size()));
  }
  return fsr::JoinClean(dest, match);
}

// Checks the operation's text, alias and excludes before opening a root, then takes one of two
// routes: a pattern without wildcards names one file or directory, anything else goes through Glob
// and is copied match by match. A failure midway leaves the matches copied so far in staging.
Error ApplyOne(const Context& ctx, const CopyOperation& op,
               const std::map<std::string, std::string>& sources, const std::string& staging) {
  if (!op.from.starts_with("@")) {
    return Error::Wrapf(Error::New("source must start with '@'"), "invalid copy source '{}'",
                        op.from);
  }
  const size_t slash = op.from.find('/');
  if (slash == std::string::npos) {
    return Error::Wrapf(Error::New("source format must be '@alias/pattern'"),
                        "invalid copy source '{}'", op.from);
  }
  // "@git/deploy/x" has its slash at 4: alias is the 3 characters "git", pattern is "deploy/x".
  const std::string alias = op.from.substr(1, slash - 1);
  const std::string pattern = op.from.substr(slash + 1);
  if (!op.to.starts_with("@artifact/")) {
    return Error::Wrapf(Error::New("destination must start with '@artifact/'"),
                        "invalid copy destination '{}'", op.to);
  }
  const std::string dest_rel = op.to.substr(std::string_view("@artifact/").size());
  auto dir = sources.find(alias);
  if (dir == sources.end()) return Error::Format("source alias '{}' not found", alias);
  for (const auto& ex : op.exclude) {
    // The match result against "." is unimportant; the call finds malformed patterns before a file
    // is written, even if no path would have been tested.
    if (!PathMatch(ex, ".").ok()) return Error::Format("invalid exclude pattern '{}'", ex);
  }
  auto src = fsr::Root::Open(dir->second);
  if (!src.ok()) return Error::Wrapf(src.error(), "failed to open source root '{}'", dir->second);
  auto dst = fsr::Root::Open(staging);
  if (!dst.ok()) return Error::Wrapf(dst.error(), "failed to open staging root '{}'", staging);
  Roots r{*src, *dst, op, ctx};

  if (!HasMeta(pattern)) {
    const std::string path = fsr::CleanPath(pattern);
    auto st = r.src.Stat(path);
    if (!st.ok()) {
      if (OsErrno(st.error()) == ENOENT) return Error::Format("source '{}' does not exist", path);
      return Error::Wrapf(st.error(), "failed to stat source '{}'", path);
    }
    std::string dest;
    if (S_ISDIR(st->st_mode)) {
      // "@git/" cleans to ".", which has no name of its own, so its contents go straight to the
      // destination; "@git/config" to "etc/" gives etc/config.
      dest = path == "." ? fsr::CleanPath(dest_rel) : fsr::JoinClean(dest_rel, fsr::Base(path));
    } else {
      auto ex = Excluded(op.exclude, path);
      if (!ex.ok()) return ex.error();
      // Leaving out a file named directly is a success that copies nothing, unlike a glob whose
      // matches are all excluded.
      if (*ex) return Error();
      auto existing = r.dst.Stat(fsr::CleanPath(dest_rel));
      // The slash is looked for in op.to because dest_rel is empty for "@artifact/".
      if (op.to.ends_with("/") || (existing.ok() && S_ISDIR(existing->st_mode))) {
        dest = fsr::JoinClean(dest_rel, fsr::Base(path));
      } else {
        dest = fsr::CleanPath(dest_rel);
      }
    }
    return CopyWithRoots(r, path, dest);
  }

  auto matches = Glob(r.src, pattern);
  if (!matches.ok()) return Error::Wrapf(matches.error(), "invalid glob pattern '{}'", pattern);
  if (matches->empty()) {
    return Error::Format("no files match pattern '{}' in source '{}'", pattern, alias);
  }
  std::vector<std::string> kept;
  for (const auto& m : *matches) {
    // Here excludes see the match's path from the source root; a matched directory is then
    // filtered again in CopyDir by paths below it.
    auto ex = Excluded(op.exclude, m);
    if (!ex.ok()) return ex.error();
    if (!*ex) kept.push_back(m);
  }
  if (kept.empty()) {
    return Error::Format("all files matching pattern '{}' in source '{}' were excluded", pattern,
                         alias);
  }
  for (const auto& m : kept) {
    if (ctx.Done()) return ctx.Err();
    const std::string dest = GlobDestination(pattern, m, dest_rel);
    if (Error e = CopyWithRoots(r, m, dest)) {
      return Error::Wrapf(e, "failed to copy file '{}' to '{}'", m, dest);
    }
  }
  return Error();
}

}  // namespace

// Order matters: later operations see what earlier ones staged, as a merge or a copy into a staged
// directory needs. The first failure ends the run and leaves the earlier results in staging.
Error ApplyCopyOperations(const Context& ctx, const std::vector<CopyOperation>& ops,
                          const std::map<std::string, std::string>& sources,
                          const std::string& staging) {
  for (const auto& op : ops) {
    if (ctx.Done()) return ctx.Err();
    if (Error e = ApplyOne(ctx, op, sources, staging)) {
      return Error::Wrapf(e, "failed to apply copy operation from '{}' to '{}'", op.from, op.to);
    }
  }
  return Error();
}

}  // namespace ambrel::builder
