/*
 * Turns version range text into alternatives of clauses and tests versions against them.
 * Constraints::Parse rewrites hyphen ranges, cuts the text at "||", checks each alternative as a
 * whole, then pulls out its clauses one by one for ParseClause. That function fills wildcard or
 * missing parts with 0 and records them in the dirty flags. Check later hands clauses to Holds,
 * whose operator functions read those flags to widen or narrow what a plain Compare would say.
 */
#include "platform/semver/constraint.h"

#include <re2/re2.h>

#include <string>

namespace platform::semver {

using core::Error;
using core::Result;

namespace {

// The grammar is written as patterns so that what counts as a clause, and how
// blanks and commas separate clauses, is exactly the dialect users know.
#define QV_SEMVER_OPS R"(=||!=|>|<|>=|=>|<=|=<|~|~>|\^)"
// Holds nine groups: major, minor and patch (the last two with their dot), three for the
// pre-release and three for the metadata. ParseClause and RewriteHyphenRanges index matches by
// this count, so a group added here shifts their numbers. The part class also admits "|", so Parse
// must cut at "||" before it matches clauses: uncut, "1||2" would match as one number.
#define QV_SEMVER_CV                                         \
  R"(v?([0-9|x|X|\*]+)(\.[0-9|x|X|\*]+)?(\.[0-9|x|X|\*]+)?)" \
  R"((-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)"               \
  R"((\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)"

const RE2& ClauseRegex() {
  static const RE2 re(R"(^\s*()" QV_SEMVER_OPS R"()\s*()" QV_SEMVER_CV R"()\s*$)");
  return re;
}
const RE2& RangeRegex() {
  static const RE2 re(R"(\s*()" QV_SEMVER_CV R"()\s+-\s+()" QV_SEMVER_CV R"()\s*)");
  return re;
}
const RE2& FindClauseRegex() {
  static const RE2 re(R"(()" QV_SEMVER_OPS R"()\s*()" QV_SEMVER_CV R"())");
  return re;
}
// Anchored at both ends because FindClauseRegex skips whatever lies between its matches: without
// this check the stray "!" in ">=1.0 !" would go unnoticed.
const RE2& ValidRegex() {
  static const RE2 re(R"(^(\s*()" QV_SEMVER_OPS R"()\s*()" QV_SEMVER_CV
                      R"()\s*)((?:\s+|,\s*)()" QV_SEMVER_OPS R"()\s*()" QV_SEMVER_CV R"()\s*)*$)");
  return re;
}

// An optional group that took no part in the match gives an empty view, which is how ParseClause
// sees a missing minor or patch.
std::string_view View(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// "a - b" becomes ">= a, <= b", in the text as written.
std::string RewriteHyphenRanges(std::string text) {
  const RE2& re = RangeRegex();
  // Collected first and applied to a copy, because the matches point into text, which must not
  // change during the scan.
  std::vector<std::pair<std::string, std::string>> replacements;
  re2::StringPiece input(text);
  re2::StringPiece m[21];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m, 21)) {
    // Group 1 is the lower version; group 11 is the upper, after the nine inner groups of the
    // first. "1.2 - 1.4.5" becomes ">= 1.2, <= 1.4.5".
    replacements.emplace_back(std::string(View(m[0])),
                              ">= " + std::string(View(m[1])) + ", <= " + std::string(View(m[11])));
    size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    pos = end > pos ? end : pos + 1;
  }
  std::string out = text;
  for (const auto& [from, to] : replacements) {
    size_t at = out.find(from);
    if (at != std::string::npos) out.replace(at, from.size(), to);
  }
  return out;
}

bool IsWildcard(std::string_view s) { return s == "x" || s == "X" || s == "*"; }

Result<Constraints::Clause> ParseClause(std::string_view text) {
  re2::StringPiece m[12];
  if (!ClauseRegex().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                           RE2::ANCHOR_BOTH, m, 12)) {
    return Error::Format("improper constraint: {}", text);
  }
  Constraints::Clause c;
  c.op = std::string(View(m[1]));
  std::string_view major = View(m[3]), minor = View(m[4]), patch = View(m[5]);
  std::string pre(View(m[6]));
  std::string ver(View(m[2]));
  if (IsWildcard(major) || major.empty()) {
    // Only dirty is set here, neither of the finer flags; Tilde relies on that to tell "*" from
    // "0".
    ver = "0.0.0" + pre;
    c.dirty = true;
  } else if (minor.empty() || IsWildcard(minor.substr(1))) {
    ver = std::string(major) + ".0.0" + pre;
    c.dirty = c.minor_dirty = true;
  } else if (patch.empty() || IsWildcard(patch.substr(1))) {
    ver = std::string(major) + std::string(minor) + ".0" + pre;
    c.dirty = c.patch_dirty = true;
  }
  auto con = ParseLenient(ver);
  // "1x" gets here as "1x.0.0": the grammar lets it through, but ParseLenient stops at the "x".
  if (!con) return Error::New("constraint Parser Error");
  c.con = std::move(*con);
  return c;
}

bool PrereleaseExcluded(const Version& v, const Constraints::Clause& c) {
  return !v.prerelease.empty() && c.con.prerelease.empty();
}

bool Tilde(const Version& v, const Constraints::Clause& c) {
  if (PrereleaseExcluded(v, c) || Compare(v, c.con) < 0) return false;
  // "~0", "~*" and the like accept everything from 0.0.0 on.
  if (c.con.major == 0 && c.con.minor == 0 && c.con.patch == 0 && !c.minor_dirty &&
      !c.patch_dirty) {
    // "*" lands here with no finer flag set, as does a full 0.0.0. "~0" carries minor_dirty and
    // goes on to the major check, so it takes 0.9.9 but not 1.0.0.
    return true;
  }
  if (v.major != c.con.major) return false;
  return v.minor == c.con.minor || c.minor_dirty;
}

bool Equal(const Version& v, const Constraints::Clause& c) {
  if (PrereleaseExcluded(v, c)) return false;
  if (c.dirty) return Tilde(v, c);
  return Compare(v, c.con) == 0;
}

bool NotEqual(const Version& v, const Constraints::Clause& c) {
  if (c.dirty) {
    if (PrereleaseExcluded(v, c)) return false;
    if (c.con.major != v.major) return true;
    if (c.con.minor != v.minor && !c.minor_dirty) return true;
    if (c.minor_dirty) return false;
    if (c.con.patch != v.patch && !c.patch_dirty) return true;
    if (c.patch_dirty) {
      if (!v.prerelease.empty() || !c.con.prerelease.empty()) {
        // Within the same minor the pre-release alone decides: "!=1.2.x-rc.1" refuses 1.2.5-rc.1
        // and takes 1.2.5-rc.2.
        return ComparePrerelease(v.prerelease, c.con.prerelease) != 0;
      }
      return false;
    }
  }
  // The pre-release test sits in the dirty branch, so a full "!=1.2.3" holds for 1.2.4-rc.1.
  return Compare(v, c.con) != 0;
}

bool Greater(const Version& v, const Constraints::Clause& c) {
  if (PrereleaseExcluded(v, c)) return false;
  if (!c.dirty) return Compare(v, c.con) > 0;
  if (v.major > c.con.major) return true;
  if (v.major < c.con.major) return false;
  // ">11" needs 12 or more; ">11.1" needs 11.2 or more.
  if (c.minor_dirty) return false;
  if (c.patch_dirty) return v.minor > c.con.minor;
  return Compare(v, c.con) > 0;
}

bool Less(const Version& v, const Constraints::Clause& c) {
  if (PrereleaseExcluded(v, c)) return false;
  // No flags are needed, as the zeros filled in already give the bound: "<1.2" stops below 1.2.0.
  return Compare(v, c.con) < 0;
}

bool GreaterEqual(const Version& v, const Constraints::Clause& c) {
  if (PrereleaseExcluded(v, c)) return false;
  return Compare(v, c.con) >= 0;
}

bool LessEqual(const Version& v, const Constraints::Clause& c) {
  if (PrereleaseExcluded(v, c)) return false;
  if (!c.dirty) return Compare(v, c.con) <= 0;
  // "<=1.2" takes every 1.2.x; "<=1" every 1.x.
  if (v.major > c.con.major) return false;
  if (v.major == c.con.major && v.minor > c.con.minor && !c.minor_dirty) return false;
  return true;
}

bool Caret(const Version& v, const Constraints::Clause& c) {
  if (PrereleaseExcluded(v, c) || Compare(v, c.con) < 0) return false;
  // ^1.2.3 stays within major 1; ^0.2.3 within 0.2; ^0.0.3 is 0.0.3 only.
  if (c.con.major > 0 || c.minor_dirty) return v.major == c.con.major;
  if (v.major > 0) return false;
  // The flag lets "^0.0" take every 0.0.x; without it the patch check below would hold it to
  // 0.0.0.
  if (c.con.minor > 0 || c.patch_dirty) return v.minor == c.con.minor;
  if (v.minor > 0) return false;
  return v.patch == c.con.patch;
}

bool Holds(const Version& v, const Constraints::Clause& c) {
  const std::string& op = c.op;
  if (op.empty() || op == "=") return Equal(v, c);
  if (op == "!=") return NotEqual(v, c);
  if (op == ">") return Greater(v, c);
  if (op == "<") return Less(v, c);
  if (op == ">=" || op == "=>") return GreaterEqual(v, c);
  if (op == "<=" || op == "=<") return LessEqual(v, c);
  if (op == "~" || op == "~>") return Tilde(v, c);
  // An operator added to QV_SEMVER_OPS needs its own branch above, or it would be treated as a
  // caret.
  return Caret(v, c);  // "^"
}

}  // namespace

Result<Constraints> Constraints::Parse(std::string_view text) {
  Constraints out;
  out.text_ = std::string(text);
  std::string rewritten = RewriteHyphenRanges(std::string(text));
  size_t start = 0;
  while (true) {
    size_t bar = rewritten.find("||", start);
    std::string_view alt = std::string_view(rewritten).substr(
        start, bar == std::string::npos ? std::string::npos : bar - start);
    if (!RE2::FullMatch(re2::StringPiece(alt.data(), alt.size()), ValidRegex())) {
      return Error::Format("improper constraint: {}", alt);
    }
    std::vector<Clause> clauses;
    re2::StringPiece input(alt.data(), alt.size());
    re2::StringPiece m[1];
    size_t pos = 0;
    while (pos < alt.size() &&
           FindClauseRegex().Match(input, pos, alt.size(), RE2::UNANCHORED, m, 1)) {
      auto clause = ParseClause(View(m[0]));
      if (!clause) return clause.error();
      clauses.push_back(std::move(*clause));
      pos = static_cast<size_t>(m[0].data() - alt.data()) + m[0].size();
    }
    out.alternatives_.push_back(std::move(clauses));
    if (bar == std::string::npos) break;
    start = bar + 2;
  }
  return out;
}

bool Constraints::Check(const Version& v) const {
  for (const auto& clauses : alternatives_) {
    // An alternative cannot pass for being empty, since ValidRegex demands at least one clause in
    // each.
    bool all = true;
    for (const Clause& c : clauses) {
      if (!Holds(v, c)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

}  // namespace platform::semver
