/*
 * Matches a whole text against a shell-style pattern with "*", "?", classes and backslash escapes.
 * GlobMatch walks both strings and returns to the latest star on a mismatch, while MatchClass
 * handles one bracket at a time.
 */
#include <string_view>

#include "platform/oci/keychain.h"

namespace platform::oci {

namespace {

// Matches one character class starting after "["; sets `end` past the "]".
// Returns false through `ok` when the class is malformed.
bool MatchClass(std::string_view p, size_t& i, char c, bool& ok) {
  bool negate = i < p.size() && p[i] == '^';
  if (negate) ++i;
  bool matched = false;
  bool first = true;
  while (true) {
    if (i >= p.size()) {
      ok = false;
      return false;
    }
    // A "]" in first place is an ordinary member, so "[]a]" matches "]" or "a".
    if (p[i] == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    char lo = p[i];
    if (lo == '\\') {
      if (++i >= p.size()) {
        ok = false;
        return false;
      }
      lo = p[i];
    }
    ++i;
    char hi = lo;
    // A "-" right before the closing bracket is literal: "[a-]" matches "a" or "-".
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      hi = p[i + 1];
      if (hi == '\\') {
        if (i + 2 >= p.size()) {
          ok = false;
          return false;
        }
        hi = p[i + 2];
        ++i;
      }
      i += 2;
    }
    if (lo <= c && c <= hi) matched = true;
  }
  return matched != negate;
}

}  // namespace

bool GlobMatch(std::string_view p, std::string_view t) {
  // Backtracking over the last "*" keeps this linear in practice.
  size_t pi = 0, ti = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_t = ti;
      continue;
    }
    if (pi < p.size()) {
      bool ok = true;
      bool step = false;
      size_t next = pi + 1;
      if (p[pi] == '?') {
        step = true;
      } else if (p[pi] == '[') {
        next = pi + 1;
        step = MatchClass(p, next, t[ti], ok);
        if (!ok) return false;
      } else if (p[pi] == '\\') {
        if (pi + 1 >= p.size()) return false;
        step = p[pi + 1] == t[ti];
        next = pi + 2;
      } else {
        step = p[pi] == t[ti];
      }
      if (step) {
        pi = next;
        ++ti;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    // Lets the star take one more character and retries. For "a*bc" on "abxbc", the star first
    // takes nothing and "c" fails on "x"; after taking "b" and then "x", the rest matches.
    pi = star_p;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace platform::oci
