/*
 * Parses gitignore-style lines into patterns tied to a directory and decides whether a path is
 * excluded. ReadIgnoreFile and LoadIgnorePatterns bring in the text, ReadPatterns splits it into
 * lines and Pattern::Parse turns each kept line into flags and components. Matcher::Match then
 * asks the patterns from last to first, so the order in which lists are joined is the order of
 * precedence. Domains and paths must be split the same way, because they are compared component by
 * component.
 */
#include "pkg/sourceignore/sourceignore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/envsubst/path/path.h"
#include "platform/core/os_error.h"
#include "platform/core/strings.h"

namespace pkg::sourceignore {

using platform::core::Error;
using platform::core::OsError;
using platform::core::Result;

namespace {

// Counts the line feed: 65535 bytes plus a line feed still fit, 65536 bytes do not.
constexpr size_t kMaxLine = 64 * 1024;

// One path component against one glob; a malformed glob never matches.
// Components hold no "/", so the glob's handling of "/" does not matter.
bool Glob(const std::string& pattern, const std::string& name) {
  auto m = envsubst::path::Match(pattern, name);
  return m.ok() && *m;
}

}  // namespace

PathComponents SplitPath(std::string_view path) { return platform::core::Split(path, "/"); }

// The order of the steps matters. Trailing spaces go before the final "/" is looked for, and that
// "/" goes before the search for an inner one; otherwise "build/" would count as anchored.
// "!docs/x/  " becomes an including, directory-only, anchored pattern with the parts "docs" and
// "x".
Pattern Pattern::Parse(std::string_view line, const PathComponents& domain) {
  Pattern p;
  p.domain_ = domain;
  std::string s(line);
  if (!s.empty() && s[0] == '!') {
    p.include_ = true;
    s.erase(0, 1);
  }
  // A line ending in backslash and space keeps both, and the glob reads the pair as a literal
  // space.
  const bool escaped_space = s.size() >= 2 && s.compare(s.size() - 2, 2, "\\ ") == 0;
  if (!escaped_space) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
  }
  if (!s.empty() && s.back() == '/') {
    p.dir_only_ = true;
    s.pop_back();
  }
  p.anchored_ = s.find('/') != std::string::npos;
  p.parts_ = platform::core::Split(s, "/");
  return p;
}

MatchResult Pattern::Match(const PathComponents& path, bool is_dir) const {
  // Equality is refused too, so a domain never matches itself. The check also keeps std::equal
  // within `path` and leaves at least one component in `rest`.
  if (path.size() <= domain_.size()) return MatchResult::kNoMatch;
  if (!std::equal(domain_.begin(), domain_.end(), path.begin())) return MatchResult::kNoMatch;
  PathComponents rest(path.begin() + static_cast<long>(domain_.size()), path.end());
  const bool hit = anchored_ ? MatchAnchored(rest, is_dir) : MatchName(rest, is_dir);
  if (!hit) return MatchResult::kNoMatch;
  return include_ ? MatchResult::kInclude : MatchResult::kExclude;
}

// A pattern without "/" matches any component; a directory-only one refuses
// only when the matching component is the last and not a directory.
bool Pattern::MatchName(const PathComponents& rest, bool is_dir) const {
  for (size_t i = 0; i < rest.size(); ++i) {
    if (!Glob(parts_[0], rest[i])) continue;
    // The first matching component can decide alone: a refusal needs the last index, after which
    // nothing is left to try. "build/" refuses the file build but accepts build/out.yaml, where
    // build is a parent and so a directory.
    return !(dir_only_ && !is_dir && i == rest.size() - 1);
  }
  return false;
}

// A pattern with "/" is anchored at the domain and matches as a prefix of the
// path; "**" skips zero or more components.
bool Pattern::MatchAnchored(const PathComponents& rest, bool is_dir) const {
  size_t at = 0;
  bool matched = false;
  bool traverse = false;
  for (size_t i = 0; i < parts_.size(); ++i) {
    const std::string& part = parts_[i];
    // A leading "/" leaves an empty first part. It uses up no component, so "/a.yaml" still has to
    // match the first one below the domain.
    if (part.empty()) {
      traverse = false;
      continue;
    }
    if (part == "**") {
      // A final "**" adds no test of its own; the result rests on the parts before it.
      if (i == parts_.size() - 1) break;
      traverse = true;
      continue;
    }
    if (part.find("**") != std::string::npos) return false;
    // The path ended before the pattern did: "docs/x" does not match docs alone.
    if (at >= rest.size()) return false;
    if (traverse) {
      traverse = false;
      matched = false;
      while (at < rest.size()) {
        // `at` moves past components that fail as well, which is how "**" skips directories.
        if (Glob(part, rest[at++])) {
          matched = true;
          break;
        }
      }
      if (!matched) return false;
    } else {
      if (!Glob(part, rest[at])) return false;
      matched = true;
      ++at;
    }
  }
  // Only when the match used up the whole path can it have ended on a file. If components remain,
  // the matched one is a parent directory.
  if (matched && dir_only_ && !is_dir && at == rest.size()) return false;
  return matched;
}

bool Matcher::Match(const PathComponents& path, bool is_dir) const {
  // The first answer from the end wins: after "*.txt" and "!keep.txt", keep.txt gets kInclude and
  // is not excluded.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    MatchResult r = it->Match(path, is_dir);
    if (r != MatchResult::kNoMatch) return r == MatchResult::kExclude;
  }
  return false;
}

std::vector<Pattern> VCSPatterns(const PathComponents& domain) {
  std::vector<Pattern> out;
  for (const char* p : {".git/", ".gitignore", ".gitmodules", ".gitattributes"}) {
    out.push_back(Pattern::Parse(p, domain));
  }
  return out;
}

std::vector<Pattern> DefaultPatterns(const PathComponents& domain) {
  static const char* const kDefaults[] = {
      // images and archives
      "*.jpg", "*.jpeg", "*.gif", "*.png", "*.wmv", "*.flv", "*.tar.gz", "*.zip",
      // continuous-integration files
      ".github/", ".circleci/", ".travis.yml", ".gitlab-ci.yml", "appveyor.yml", ".drone.yml",
      "cloudbuild.yaml", "codeship-services.yml", "codeship-steps.yml",
      // tool files
      "**/.goreleaser.yml", "**/.sops.yaml", "**/.orvane.yaml"};
  std::vector<Pattern> out;
  for (const char* p : kDefaults) out.push_back(Pattern::Parse(p, domain));
  return out;
}

Matcher NewDefaultMatcher(const std::vector<Pattern>& patterns, const PathComponents& domain) {
  std::vector<Pattern> all = VCSPatterns(domain);
  for (auto& p : DefaultPatterns(domain)) all.push_back(std::move(p));
  // Last in the list means first asked, so a given "!*.png" overrides the default "*.png".
  all.insert(all.end(), patterns.begin(), patterns.end());
  return Matcher(std::move(all));
}

std::vector<Pattern> ReadPatterns(std::string_view text, const PathComponents& domain) {
  std::vector<Pattern> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    const bool has_nl = nl != std::string_view::npos;
    std::string_view line = has_nl ? text.substr(0, nl) : text;
    // The line and its line feed must fit in the reading buffer.
    if (line.size() + (has_nl ? 1 : 0) > kMaxLine || line.size() >= kMaxLine) break;
    // Must advance before the tests below, since their `continue` would otherwise meet the same
    // line again forever.
    text = has_nl ? text.substr(nl + 1) : std::string_view();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '#') continue;
    // Trimmed for this test only. Leading spaces stay part of the pattern, so " #x" is a pattern
    // and not a comment.
    if (platform::core::TrimSpace(line).empty()) continue;
    out.push_back(Pattern::Parse(line, domain));
  }
  return out;
}

Result<std::vector<Pattern>> ReadIgnoreFile(const std::string& path, const PathComponents& domain) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist counts as empty; a file that may not be opened, for
    // instance, is an error.
    if (errno == ENOENT) return std::vector<Pattern>{};
    return OsError("open", path, errno);
  }
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read failure ends the text like its end
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadPatterns(content, domain);
}

// Patterns of deeper directories follow those of their parents and so override them in a Matcher.
Result<std::vector<Pattern>> LoadIgnorePatterns(const std::string& dir,
                                                const PathComponents& domain) {
  auto own = ReadIgnoreFile(dir + "/" + std::string(kIgnoreFile), domain);
  if (!own.ok()) return own.error();
  std::vector<Pattern> out = std::move(*own);

  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return OsError("open", dir, errno);
  std::vector<std::string> subdirs;
  // readdir returns null both at the end and on failure; only errno tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == ".git") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type. lstat does not follow links, so a link to a
    // directory is not entered here either.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) subdirs.push_back(std::move(name));
  }
  // Saved first because closedir may change errno.
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return OsError("readdirent", dir, read_err);
  // readdir gives no fixed order; sorting makes the pattern order repeatable. The recursion starts
  // after closedir, so deep trees do not pile up open directories.
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& name : subdirs) {
    PathComponents sub_domain = domain;
    sub_domain.push_back(name);
    auto sub = LoadIgnorePatterns(dir + "/" + name, sub_domain);
    if (!sub.ok()) return sub.error();
    for (auto& p : *sub) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace pkg::sourceignore
