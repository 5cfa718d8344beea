/*
 * Matches slash-separated names against patterns at two levels. MatchFrom walks one pattern over
 * one name, with stars that stop at a slash; Glob applies it through Match to directory entries,
 * one element at a time, while PathMatch expands braces and hands the split elements to
 * MatchParts, which handles "**". Matching stops at the first mismatch and may not reach a
 * malformed tail, so the entry points run WellFormed before they match, and a bad flag carries a
 * syntax error out of the recursion.
 */
#include "ambrel/internal/builder/match.h"

#include <sys/stat.h>

#include <algorithm>

namespace ambrel::builder {

const Error& ErrBadPattern() {
  static const Error e = Error::New("syntax error in pattern");
  return e;
}

namespace {

// Matches one class "[...]" at p against c; advances p past it. Returns
// false with *bad set for a malformed class.
bool MatchClass(std::string_view& p, char c, bool* bad) {
  p.remove_prefix(1);  // '['
  bool negate = false;
  if (!p.empty() && p[0] == '^') {
    negate = true;
    p.remove_prefix(1);
  }
  bool matched = false;
  // An empty class is malformed: while first is set, a ']' does not close the class, and take then
  // refuses it, so "[]" and "[^]" both set *bad.
  bool first = true;
  for (;;) {
    if (p.empty()) {
      *bad = true;
      return false;
    }
    if (p[0] == ']' && !first) {
      p.remove_prefix(1);
      break;
    }
    first = false;
    // Reads one end of a range and drops its escape. A bare '-' or ']' is refused, so a class has
    // to escape them with a backslash.
    auto take = [&](char* out) {
      if (p.empty() || p[0] == '-' || p[0] == ']') return false;
      if (p[0] == '\\') {
        p.remove_prefix(1);
        if (p.empty()) return false;
      }
      *out = p[0];
      p.remove_prefix(1);
      return true;
    };
    char lo = 0, hi = 0;
    if (!take(&lo)) {
      *bad = true;
      return false;
    }
    hi = lo;
    if (!p.empty() && p[0] == '-') {
      p.remove_prefix(1);
      if (!take(&hi)) {
        *bad = true;
        return false;
      }
    }
    // The loop goes on after a hit, because p has to end up past the ']' and a malformed remainder
    // has to be found.
    if (lo <= c && c <= hi) matched = true;
  }
  return matched != negate;
}

// Checks the rest of a pattern for well-formedness.
bool WellFormed(std::string_view p) {
  while (!p.empty()) {
    if (p[0] == '\\') {
      if (p.size() < 2) return false;
      p.remove_prefix(2);
    } else if (p[0] == '[') {
      bool bad = false;
      // The character is arbitrary: only bad and the advance of p count here.
      MatchClass(p, 'a', &bad);
      if (bad) return false;
    } else {
      p.remove_prefix(1);
    }
  }
  return true;
}

bool MatchFrom(std::string_view p, std::string_view n, bool* bad) {
  while (!p.empty()) {
    if (p[0] == '*') {
      while (!p.empty() && p[0] == '*') p.remove_prefix(1);
      if (p.empty()) return n.find('/') == std::string_view::npos;
      // Tries each length for the star, from nothing up to the next slash. For "*.yaml" on
      // "a.yaml", i = 0 fails on '.' against 'a' and i = 1 matches.
      for (size_t i = 0; i <= n.size(); ++i) {
        if (MatchFrom(p, n.substr(i), bad)) return true;
        if (*bad) return false;
        // The break comes after the attempt at i, so the star may end just before a slash but
        // cannot take it in.
        if (i < n.size() && n[i] == '/') break;
      }
      return false;
    }
    if (n.empty()) return false;
    if (p[0] == '?') {
      if (n[0] == '/') return false;
      p.remove_prefix(1);
    } else if (p[0] == '[') {
      if (n[0] == '/') return false;
      if (!MatchClass(p, n[0], bad)) return false;
    } else {
      if (p[0] == '\\') {
        p.remove_prefix(1);
        if (p.empty()) {
          *bad = true;
          return false;
        }
      }
      if (p[0] != n[0]) return false;
      p.remove_prefix(1);
    }
    n.remove_prefix(1);
  }
  return n.empty();
}

std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // The test is <= so that a trailing slash yields a last empty element: "a/" gives "a" and "",
  // and an empty string gives one empty element.
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Expands the first "{a,b}" group; a pattern without one is itself.
Result<std::vector<std::string>> ExpandBraces(const std::string& p) {
  size_t open = std::string::npos;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) return std::vector<std::string>{p};
  int depth = 0;
  std::vector<std::string> alts;
  size_t start = open + 1;
  // Starts at the brace itself, which brings depth to 1. Only commas at that depth split, so
  // "{a,{b,c}}x" first yields "a" and "{b,c}", and the recursion turns them into "ax", "bx" and
  // "cx".
  for (size_t i = open; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '{') ++depth;
    if (p[i] == '}' && --depth == 0) {
      alts.push_back(p.substr(start, i - start));
      std::vector<std::string> out;
      for (const auto& a : alts) {
        auto more = ExpandBraces(p.substr(0, open) + a + p.substr(i + 1));
        if (!more.ok()) return more.error();
        out.insert(out.end(), more->begin(), more->end());
      }
      return out;
    }
    if (p[i] == ',' && depth == 1) {
      alts.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return ErrBadPattern();
}

bool MatchParts(const std::vector<std::string>& pat, size_t pi,
                const std::vector<std::string>& path, size_t ni, bool* bad) {
  if (pi == pat.size()) return ni == path.size();
  if (pat[pi] == "**") {
    for (size_t k = ni; k <= path.size(); ++k) {
      if (MatchParts(pat, pi + 1, path, k, bad)) return true;
    }
    return false;
  }
  if (ni == path.size()) return false;
  if (!MatchFrom(pat[pi], path[ni], bad)) return false;
  return MatchParts(pat, pi + 1, path, ni + 1, bad);
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  if (!WellFormed(pattern)) return ErrBadPattern();
  bool bad = false;
  bool ok = MatchFrom(pattern, name, &bad);
  if (bad) return ErrBadPattern();
  return ok;
}

bool HasMeta(std::string_view pattern) {
  return pattern.find_first_of("*?[]") != std::string_view::npos;
}

Result<std::vector<std::string>> Glob(const pkg::fsroot::Root& root, const std::string& pattern) {
  if (!WellFormed(pattern)) return ErrBadPattern();
  std::vector<std::string> current = {""};
  for (const std::string& elem : Split(pattern)) {
    std::vector<std::string> next;
    for (const std::string& dir : current) {
      const std::string join = dir.empty() ? elem : dir + "/" + elem;
      // A plain element is added without a look at the file system; the Lstat at the end drops the
      // paths that do not exist.
      if (!HasMeta(elem)) {
        next.push_back(join);
        continue;
      }
      auto st = root.Stat(dir.empty() ? "." : dir);
      if (!st.ok() || !S_ISDIR(st->st_mode)) continue;
      auto names = root.ReadDir(dir.empty() ? "." : dir);
      if (!names.ok()) continue;
      for (const std::string& n : *names) {
        auto m = Match(elem, n);
        if (!m.ok()) return m.error();
        if (*m) next.push_back(dir.empty() ? n : dir + "/" + n);
      }
    }
    current = std::move(next);
  }
  std::vector<std::string> out;
  for (const auto& c : current) {
    if (root.Lstat(c).ok()) out.push_back(c);
  }
  return out;
}

Result<bool> PathMatch(std::string_view pattern, std::string_view path) {
  auto alternatives = ExpandBraces(std::string(pattern));
  if (!alternatives.ok()) return alternatives.error();
  const std::vector<std::string> parts = Split(path);
  for (const std::string& alt : *alternatives) {
    if (!WellFormed(alt)) return ErrBadPattern();
    bool bad = false;
    if (MatchParts(Split(alt), 0, parts, 0, &bad)) return true;
    // A class with a slash in it, such as "[a/b]", is well formed as a whole, but Split cuts it
    // into "[a" and "b]", so the error can still turn up during matching.
    if (bad) return ErrBadPattern();
  }
  return false;
}

}  // namespace ambrel::builder
