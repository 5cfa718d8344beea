/*
 * Reads semantic versions and orders them. ParseLenient scans the text left to right with one
 * shared index, first settling the shape and only then converting the numbers; ParseVersion puts a
 * dot count in front of it. Compare goes through the numbers first and falls back to
 * ComparePrerelease, which splits both texts at their dots and ranks them part by part.
 */
#include "platform/semver/version.h"


#include <charconv>
#include <vector>

namespace platform::semver {

using core::Error;
using core::Result;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Digits from `i` on; empty when there are none.
std::string_view ScanDigits(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return s.substr(start, i - start);
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-] from `i` on.
bool ScanIdentifiers(std::string_view s, size_t& i, std::string_view& out) {
  size_t start = i;
  while (true) {
    size_t ident = i;
    while (i < s.size() && IsIdentChar(s[i])) ++i;
    // Refuses an empty identifier wherever it stands: nothing after the "-", "rc..1", or a dot at
    // the end.
    if (i == ident) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    out = s.substr(start, i - start);
    return true;
  }
}

// True for an empty text too, so the caller checks the length itself.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The scanners pass in only non-empty runs of digits, so being too large for 64 bits is the one
// failure left to report.
Result<uint64_t> ParseSegment(std::string_view digits) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Error::Format("error parsing version segment: parsing \"{}\": value out of range",
                         digits);
  }
  return n;
}

// An empty text yields one empty part, not an empty list.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

std::string Version::String() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!prerelease.empty()) s += "-" + prerelease;
  if (!metadata.empty()) s += "+" + metadata;
  return s;
}

// Shape errors win over number errors, since nothing is converted until the whole text has been
// scanned.
Result<Version> ParseLenient(std::string_view text) {
  // v? major (.minor)? (.patch)? (-pre)? (+meta)?, scanned by hand: this
  // runs once per tag of every scanned repository.
  size_t i = 0;
  if (!text.empty() && text[0] == 'v') ++i;
  std::string_view m[3];
  m[0] = ScanDigits(text, i);
  if (m[0].empty()) return Error::New("invalid semantic version");
  for (int part = 1; part < 3 && i < text.size() && text[i] == '.'; ++part) {
    size_t dot = i++;
    if (ScanDigits(text, i).empty()) return Error::New("invalid semantic version");
    // Kept with its dot, so an empty view means the part was absent; the dot is dropped before
    // conversion.
    m[part] = text.substr(dot, i - dot);
  }
  std::string_view pre, meta;
  if (i < text.size() && text[i] == '-' && !ScanIdentifiers(text, ++i, pre)) {
    return Error::New("invalid semantic version");
  }
  if (i < text.size() && text[i] == '+' && !ScanIdentifiers(text, ++i, meta)) {
    return Error::New("invalid semantic version");
  }
  if (i != text.size()) return Error::New("invalid semantic version");
  Version v;
  v.original = std::string(text);
  v.prerelease = std::string(pre);
  v.metadata = std::string(meta);
  auto major = ParseSegment(m[0]);
  if (!major) return major.error();
  v.major = *major;
  if (!m[1].empty()) {
    auto minor = ParseSegment(m[1].substr(1));
    if (!minor) return minor.error();
    v.minor = *minor;
  }
  if (!m[2].empty()) {
    auto patch = ParseSegment(m[2].substr(1));
    if (!patch) return patch.error();
    v.patch = *patch;
  }
  for (std::string_view part : SplitDots(v.prerelease)) {
    // "0" alone and "0a" pass, "01" does not. Metadata is not held to this rule.
    if (!v.prerelease.empty() && AllDigits(part) && part.size() > 1 && part[0] == '0') {
      return Error::New("version segment starts with 0");
    }
  }
  return v;
}

// Dots count wherever they stand, even in metadata: "1+a.b.c" passes and reads as 1.0.0+a.b.c.
Result<Version> ParseVersion(std::string_view text) {
  size_t first = text.find('.');
  if (first == std::string_view::npos || text.find('.', first + 1) == std::string_view::npos) {
    return Error::New("invalid semantic version");
  }
  return ParseLenient(text);
}

namespace {

int Sign(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int ComparePart(std::string_view s, std::string_view o) {
  if (s == o) return 0;
  if (s.empty()) return -1;
  if (o.empty()) return 1;
  uint64_t si = 0, oi = 0;
  auto sr = std::from_chars(s.data(), s.data() + s.size(), si);
  auto orr = std::from_chars(o.data(), o.data() + o.size(), oi);
  // The whole part must be consumed: "3a" yields 3 but stops short of the end, so it ranks as
  // text.
  bool s_num = sr.ec == std::errc() && sr.ptr == s.data() + s.size();
  bool o_num = orr.ec == std::errc() && orr.ptr == o.data() + o.size();
  if (!s_num && !o_num) return s > o ? 1 : -1;
  if (!s_num) return 1;
  if (!o_num) return -1;
  return si > oi ? 1 : -1;
}

}  // namespace

int ComparePrerelease(std::string_view a, std::string_view b) {
  auto ap = SplitDots(a);
  auto bp = SplitDots(b);
  size_t n = std::max(ap.size(), bp.size());
  for (size_t i = 0; i < n; ++i) {
    // The shorter list is padded with empty parts, which ComparePart ranks lowest, so "alpha"
    // comes before "alpha.1".
    std::string_view x = i < ap.size() ? ap[i] : std::string_view();
    std::string_view y = i < bp.size() ? bp[i] : std::string_view();
    if (int d = ComparePart(x, y); d != 0) return d;
  }
  return 0;
}

int Compare(const Version& a, const Version& b) {
  if (int d = Sign(a.major, b.major)) return d;
  if (int d = Sign(a.minor, b.minor)) return d;
  if (int d = Sign(a.patch, b.patch)) return d;
  // Handled before ComparePrerelease, which ranks an empty text lowest, while here a release must
  // rank above its pre-releases.
  if (a.prerelease.empty() && b.prerelease.empty()) return 0;
  if (a.prerelease.empty()) return 1;
  if (b.prerelease.empty()) return -1;
  return ComparePrerelease(a.prerelease, b.prerelease);
}

}  // namespace platform::semver
