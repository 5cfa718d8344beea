#include "pkg/envsubst/path/path.h"

#include "pkg/envsubst/parse/utf8.h"

namespace pkg::envsubst::path {

using parse::DecodeRune;
using parse::kRuneError;
using platform::core::Error;

const Error& ErrBadPattern() {
  static const Error e = Error::New("syntax error in pattern");
  return e;
}

namespace {

struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off a run of stars and the text after it up to the next star
// outside a character class.
Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One member character of a class, with its escape.
bool GetEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  auto dr = DecodeRune(chunk, 0);
  r = dr.value;
  if (dr.value == kRuneError && dr.width == 1) return false;
  chunk.remove_prefix(dr.width);
  return !chunk.empty();
}

enum class ChunkResult { kMatch, kNoMatch, kBad };

// Matches chunk at the start of s; on a match `rest` is what is left of s.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  while (!chunk.empty()) {
    if (s.empty()) return ChunkResult::kNoMatch;
    switch (chunk[0]) {
      case '[': {
        auto dr = DecodeRune(s, 0);
        s.remove_prefix(dr.width);
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          if (!GetEsc(chunk, lo)) return ChunkResult::kBad;
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) return ChunkResult::kBad;
          }
          if (lo <= dr.value && dr.value <= hi) match = true;
          ++nrange;
        }
        if (match == negated) return ChunkResult::kNoMatch;
        break;
      }
      case '?': {
        auto dr = DecodeRune(s, 0);
        s.remove_prefix(dr.width);
        chunk.remove_prefix(1);
        break;
      }
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBad;
        [[fallthrough]];
      default:
        if (chunk[0] != s[0]) return ChunkResult::kNoMatch;
        s.remove_prefix(1);
        chunk.remove_prefix(1);
        break;
    }
  }
  rest = s;
  return ChunkResult::kMatch;
}

}  // namespace

platform::core::Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return true;  // trailing stars match anything
    std::string_view t;
    ChunkResult r = MatchChunk(c.chunk, name, t);
    if (r == ChunkResult::kMatch && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (r == ChunkResult::kBad) return ErrBadPattern();
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size(); ++i) {
        r = MatchChunk(c.chunk, name.substr(i + 1), t);
        if (r == ChunkResult::kMatch) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (r == ChunkResult::kBad) return ErrBadPattern();
      }
    }
    if (!advanced) return false;
  }
  return name.empty();
}

}  // namespace pkg::envsubst::path
