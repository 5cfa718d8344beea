// Ignore patterns in gitignore syntax, scoped to the directory ("domain")
// that declared them, plus the fixed version-control and default lists and
// the loading of ".sourceignore" files from a tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace pkg::sourceignore {

inline constexpr std::string_view kIgnoreFile = ".sourceignore";

// A path or domain as components: "/a/b" splits into "", "a", "b".
using PathComponents = std::vector<std::string>;

PathComponents SplitPath(std::string_view path);

enum class MatchResult { kNoMatch, kExclude, kInclude };

// One gitignore line parsed within its domain.
class Pattern {
 public:
  static Pattern Parse(std::string_view line, const PathComponents& domain);

  // Applies only to paths strictly below the domain; the rest of the path is
  // matched as gitignore matches a path relative to its ignore file.
  MatchResult Match(const PathComponents& path, bool is_dir) const;

 private:
  bool MatchName(const PathComponents& rest, bool is_dir) const;
  bool MatchAnchored(const PathComponents& rest, bool is_dir) const;

  PathComponents domain_;
  std::vector<std::string> parts_;
  bool include_ = false;
  bool dir_only_ = false;
  bool anchored_ = false;  // the pattern holds a "/"
};

// An ordered list of patterns; the last one that matches decides.
class Matcher {
 public:
  explicit Matcher(std::vector<Pattern> patterns) : patterns_(std::move(patterns)) {}
  bool Match(const PathComponents& path, bool is_dir) const;

 private:
  std::vector<Pattern> patterns_;
};

// ".git/", ".gitignore", ".gitmodules", ".gitattributes".
std::vector<Pattern> VCSPatterns(const PathComponents& domain);
// Images and archives, continuous-integration files and tool files.
std::vector<Pattern> DefaultPatterns(const PathComponents& domain);
// VCSPatterns, then DefaultPatterns, then the given patterns.
Matcher NewDefaultMatcher(const std::vector<Pattern>& patterns, const PathComponents& domain);

// The patterns of a text, one per line; comments and blank lines skipped.
// A line longer than 64 KiB ends the reading silently.
std::vector<Pattern> ReadPatterns(std::string_view text, const PathComponents& domain);
// The patterns of one file; a missing file gives none.
platform::core::Result<std::vector<Pattern>> ReadIgnoreFile(const std::string& path,
                                                            const PathComponents& domain);
// The patterns of every ".sourceignore" below dir: the directory's own first,
// then its sub-directories depth first in name order. ".git" directories and
// symbolic links are not entered.
platform::core::Result<std::vector<Pattern>> LoadIgnorePatterns(const std::string& dir,
                                                                const PathComponents& domain);

}  // namespace pkg::sourceignore
