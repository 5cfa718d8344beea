// Semantic versions as users write them in tags and ranges: a lenient reader
// (optional "v", one to three numbers, pre-release and build metadata) and
// Semantic Versioning 2.0.0 precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::semver {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string prerelease;  // without the "-"
  std::string metadata;    // without the "+"
  std::string original;    // the text it was read from

  // "1.2.3-rc.1+build" (no "v", missing parts filled in).
  std::string String() const;
};

// Reads "v1", "1.2", "01.2.3-rc.1+meta" and the like. Errors: "invalid semantic
// version", "version segment starts with 0" (numeric pre-release part),
// "error parsing version segment: ..." (number out of range).
core::Result<Version> ParseLenient(std::string_view text);

// A tag read as a version only when it holds at least two dots; "1.2" and "1"
// fail with "invalid semantic version" before the lenient reader sees them.
core::Result<Version> ParseVersion(std::string_view text);

// Precedence: -1, 0 or 1. Build metadata does not count; a release ranks above
// its pre-releases; numeric pre-release parts compare as numbers and rank
// below alphanumeric ones; a shorter list of equal parts ranks lower.
int Compare(const Version& a, const Version& b);

// Compares pre-release texts only (empty ranks lowest here, per part).
int ComparePrerelease(std::string_view a, std::string_view b);

}  // namespace platform::semver
