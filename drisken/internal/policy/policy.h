// Tag selection: the rules that pick the latest tag of a list (semantic
// versions within a range, byte order, numbers) and the regular-expression
// filter that selects tags and rewrites them into what a rule compares.
#pragma once

#include <re2/re2.h>

#include <deque>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drisken/api/v1/types.h"
#include "platform/core/result.h"
#include "platform/semver/constraint.h"

namespace drisken::policy {

using platform::core::Error;
using platform::core::Result;

inline constexpr const char* kOrderAsc = "ASC";
inline constexpr const char* kOrderDesc = "DESC";

class Policer {
 public:
  virtual ~Policer() = default;
  virtual Result<std::string> Latest(const std::vector<std::string>& tags) const = 0;
};

// Every tag of a list read as a version (none: not one), in list order.
using ParsedVersions = std::vector<std::optional<platform::semver::Version>>;
ParsedVersions ParseVersions(const std::vector<std::string>& tags);

// The highest version within the range; of equal versions the first listed.
class SemVer : public Policer {
 public:
  static Result<std::unique_ptr<SemVer>> New(const std::string& range);
  Result<std::string> Latest(const std::vector<std::string>& tags) const override;
  // The same, with `versions` read from `tags` beforehand.
  Result<std::string> Latest(const std::vector<std::string>& tags,
                             const ParsedVersions& versions) const;

 private:
  explicit SemVer(platform::semver::Constraints c) : constraints_(std::move(c)) {}
  platform::semver::Constraints constraints_;
};

// "ASC": the greatest tag in byte order; "DESC": the smallest.
class Alphabetical : public Policer {
 public:
  static Result<std::unique_ptr<Alphabetical>> New(std::string order);
  Result<std::string> Latest(const std::vector<std::string>& tags) const override;

 private:
  explicit Alphabetical(std::string order) : order_(std::move(order)) {}
  std::string order_;
};

// "ASC": the greatest number; "DESC": the smallest; of equal values the last
// listed. Every tag must read as a number.
class Numerical : public Policer {
 public:
  static Result<std::unique_ptr<Numerical>> New(std::string order);
  Result<std::string> Latest(const std::vector<std::string>& tags) const override;

 private:
  explicit Numerical(std::string order) : order_(std::move(order)) {}
  std::string order_;
};

// The rule of the first member set, in the order semver, alphabetical,
// numerical.
Result<std::unique_ptr<Policer>> PolicerFromSpec(const api::v1::ImagePolicyChoice& choice);

// A number as written in a tag: decimal or hexadecimal floating point with
// optional sign and exponent, or NaN, Inf and Infinity in any case. Values
// beyond the double range are refused.
Result<double> ParseNumber(std::string_view text);

class RegexFilter {
 public:
  static Result<std::unique_ptr<RegexFilter>> New(const std::string& pattern,
                                                  const std::string& replace);
  // Keeps the tags the pattern finds a match in, each under its key: the tag,
  // or the expansion of the extract template. A later tag with the same key
  // replaces the earlier one. The filter refers into `tags`, which must
  // outlive its use.
  void Apply(const std::vector<std::string>& tags);
  // The keys, in the list order of the tags filed under them, so that ties
  // between equal keys resolve the same way on every pass.
  std::vector<std::string> Items() const;
  const std::string& GetOriginalTag(const std::string& key) const;

 private:
  RegexFilter(std::unique_ptr<re2::RE2> re, std::string replace)
      : re_(std::move(re)), replace_(std::move(replace)) {}
  std::string Expand(const std::vector<re2::StringPiece>& groups) const;

  std::unique_ptr<re2::RE2> re_;
  std::string replace_;
  struct Entry {
    std::string_view key;
    const std::string* tag = nullptr;
    bool replaced = false;
  };
  // In list order; a later tag with the same key replaces an entry.
  std::vector<Entry> entries_;
  // The keys made by the template, at stable addresses.
  std::deque<std::string> expanded_;
  // Entry by key, made anew by every Apply that can meet a key twice; its
  // nodes come from one arena instead of one allocation per tag.
  struct Index {
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::unordered_map<std::string_view, size_t> by_key{&arena};
  };
  std::unique_ptr<Index> index_;
};

// Compiles a user-written pattern (RE2 syntax; "(?<name>" is read as
// "(?P<name>"); the error names the cause only.
Result<std::unique_ptr<re2::RE2>> CompilePattern(const std::string& pattern);

}  // namespace drisken::policy
