#include "pkg/envsubst/path/path.h"

#include <algorithm>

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

// One chunk of the pattern, with what matching the whole text learnt about
// it. Matching a prefix of the text tries the same positions as matching the
// whole text, and gets the same answers at every position from which an
// attempt reads only bytes inside the prefix; only the last `reach` positions
// before the prefix's end need an attempt of their own.
struct PrefixMatcher::Step {
  bool star = false;
  std::string_view chunk;
  size_t reach = 0;  // more than the bytes one attempt may read
  // On the whole text the search for this chunk starts at `start`; `hit` is
  // the first position from there where it matches or is malformed (for the
  // last chunk: is malformed), npos for none. `on_chain` is false when the
  // whole text never gets here.
  bool on_chain = false;
  size_t start = 0;
  size_t hit = std::string_view::npos;
  ChunkResult hit_result = ChunkResult::kNoMatch;
  size_t hit_end = 0;
};

struct PrefixMatcher::Found {
  ChunkResult result = ChunkResult::kNoMatch;
  size_t end = 0;
};

PrefixMatcher::PrefixMatcher(std::string_view pattern, std::string_view text) : text_(text) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    Step step;
    step.star = c.star;
    step.chunk = c.chunk;
    step.reach = 4 * c.chunk.size() + 8;  // one rune per chunk byte at most
    steps_.push_back(step);
  }
  // The searches on the whole text, in order, as far as they get.
  size_t pos = 0;
  for (size_t i = 0; i < steps_.size(); ++i) {
    Step& step = steps_[i];
    if (step.star && step.chunk.empty()) break;
    step.on_chain = true;
    step.start = pos;
    const bool last = i + 1 == steps_.size();
    const size_t end = step.star ? text_.size() : pos;
    for (size_t q = pos; q <= end; ++q) {
      std::string_view rest;
      const ChunkResult r = MatchChunk(step.chunk, text_.substr(q), rest);
      if (r == ChunkResult::kBad || (r == ChunkResult::kMatch && !last)) {
        step.hit = q;
        step.hit_result = r;
        step.hit_end = text_.size() - rest.size();
        break;
      }
    }
    if (last || step.hit == std::string_view::npos || step.hit_result != ChunkResult::kMatch) {
      break;
    }
    pos = step.hit_end;
  }
}

PrefixMatcher::~PrefixMatcher() = default;

// The first position from `from` at which the chunk matches (for the last
// chunk: up to len) or is malformed, in the prefix of length len.
PrefixMatcher::Found PrefixMatcher::Find(const Step& step, size_t from, size_t len,
                                         bool last) const {
  const std::string_view prefix = text_.substr(0, len);
  auto attempt = [&](size_t q) {
    std::string_view rest;
    Found f{MatchChunk(step.chunk, prefix.substr(q), rest), 0};
    f.end = len - rest.size();
    return f;
  };
  auto accepted = [&](const Found& f) {
    return f.result == ChunkResult::kBad ||
           (f.result == ChunkResult::kMatch && (!last || f.end == len));
  };
  if (!step.star) {
    Found f = attempt(from);
    return accepted(f) ? f : Found{};
  }
  size_t q = from;
  if (step.on_chain && from == step.start && len >= step.reach) {
    // Attempts up to here read inside the prefix: the whole text's answers
    // hold. A match that ends at len cannot start this early.
    const size_t safe = len - step.reach;
    if (from <= safe) {
      if (step.hit <= safe) return {step.hit_result, step.hit_end};
      q = safe + 1;
    }
  }
  for (; q <= len; ++q) {
    Found f = attempt(q);
    if (accepted(f)) return f;
  }
  return {};
}

platform::core::Result<bool> PrefixMatcher::Match(size_t len) const {
  len = std::min(len, text_.size());
  size_t pos = 0;
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    if (step.star && step.chunk.empty()) return true;  // trailing stars match anything
    const Found f = Find(step, pos, len, i + 1 == steps_.size());
    if (f.result == ChunkResult::kBad) return ErrBadPattern();
    if (f.result == ChunkResult::kNoMatch) return false;
    pos = f.end;
  }
  return pos == len;
}

}  // namespace pkg::envsubst::path
