/*
 * Applies one named operator to a value and returns the new text. ApplyOperator picks the helper
 * by name; the helpers keep no state and mostly answer a missing argument or an unreadable number
 * with the value unchanged. Suffix trims are prefix trims on reversed text, so TrimPrefix holds
 * the only matching loop and the only check of the context. Offsets, lengths and searches count
 * bytes, while casing, reversing and inserting for an empty pattern go character by character.
 */
#include "pkg/envsubst/funcs.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "pkg/envsubst/parse/utf8.h"
#include "pkg/envsubst/path/path.h"

namespace pkg::envsubst {

using parse::AppendRune;
using parse::DecodeRune;

namespace {

using Args = std::vector<std::string>;

// These map one code point to one code point, so a letter whose upper case needs two, such as "ß",
// stays as it is.
char32_t Lower(char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); }
char32_t Upper(char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); }

// Maps every character; invalid bytes come out as U+FFFD.
std::string MapAll(const std::string& s, char32_t (*f)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    AppendRune(out, f(r.value));
    i += r.width;
  }
  return out;
}

// Decodes only the first character and copies the other bytes untouched, so invalid bytes further
// on survive, unlike in MapAll.
std::string MapFirst(const std::string& s, char32_t (*f)(char32_t)) {
  if (s.empty()) return s;
  auto r = DecodeRune(s, 0);
  std::string out;
  AppendRune(out, f(r.value));
  out.append(s, r.width, std::string::npos);
  return out;
}

// Reverses by characters; invalid bytes come out as U+FFFD.
std::string Reverse(const std::string& s) {
  // Reversing the bytes instead would tear multi-byte characters apart: "ü" is C3 BC, and BC C3 is
  // not valid.
  std::vector<char32_t> runes;
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    runes.push_back(r.value);
    i += r.width;
  }
  std::string out;
  out.reserve(s.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) AppendRune(out, *it);
  return out;
}

using platform::core::Context;
using platform::core::Result;

// Removes the shortest (or longest) non-empty prefix that matches the glob:
// every prefix from the whole value down to one byte is a candidate. A
// malformed pattern leaves the value unchanged.
Result<std::string> TrimPrefix(const Context& ctx, const std::string& s, const std::string& pattern,
                               bool longest) {
  // One matcher is built for the whole value and asked about each length, which lets it share work
  // between candidates.
  const path::PrefixMatcher matcher(pattern, s);
  size_t cut = 0;
  for (size_t len = s.size(); len > 0; --len) {
    if (len % 1024 == 0 && ctx.Done()) return ctx.Err();
    auto m = matcher.Match(len);
    // Drops any cut found so far.
    if (!m.ok()) return s;
    if (*m) {
      // For "hello" and "*l", length 4 ("hell") matches first. The longest trim stops there and
      // leaves "o"; the shortest goes on to length 3 ("hel") and leaves "lo".
      cut = len;
      if (longest) break;
    }
  }
  return s.substr(cut);
}

// "hello" with "l*" becomes "olleh" with "*l"; the shortest match "ol" goes, and "leh" reversed is
// "hel". The pattern is reversed character by character, classes included.
Result<std::string> TrimSuffix(const Context& ctx, const std::string& s, const std::string& pattern,
                               bool longest) {
  auto trimmed = TrimPrefix(ctx, Reverse(s), Reverse(pattern), longest);
  if (!trimmed.ok()) return trimmed;
  return Reverse(*trimmed);
}

// A signed decimal integer as a 64-bit value, optional sign included.
std::optional<int64_t> Atoi(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed by hand. A second sign is
  // refused, or "+-1" would read as -1.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "3a" is no number, and neither is a value outside 64 bits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Substr(const std::string& s, const Args& args) {
  if (args.empty()) return s;
  auto pos = Atoi(args[0]);
  if (!pos) return s;
  const auto len = static_cast<int64_t>(s.size());
  int64_t from = *pos;
  // Counts from the end: -2 on 5 bytes gives 3, while -99 stops at 0.
  if (from < 0) from = std::max<int64_t>(len + from, 0);
  if (args.size() == 1) return from < len ? s.substr(static_cast<size_t>(from)) : std::string();
  auto count = Atoi(args[1]);
  if (!count) return s;
  // A negative length has no meaning; the value stays as it is.
  if (*count < 0) return s;
  // substr throws for a start beyond the end, so this must come before the calls below. It comes
  // after the length is checked, so a bad length returns the whole value even for an offset past
  // the end.
  if (from >= len) return std::string();
  // Comparing with the remaining length avoids from + *count, which would overflow for
  // 9223372036854775807.
  if (*count < len - from) {
    return s.substr(static_cast<size_t>(from), static_cast<size_t>(*count));
  }
  return s.substr(static_cast<size_t>(from));
}

// Positions where an empty pattern matches: the start and after each character.
std::string InsertEverywhere(const std::string& s, const std::string& with) {
  std::string out = with;
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    out.append(s, i, r.width);
    out += with;
    i += r.width;
  }
  return out;
}

std::string ReplaceFirst(const std::string& s, const Args& args) {
  if (args.empty()) return s;
  const std::string& pat = args[0];
  const std::string with = args.size() > 1 ? args[1] : std::string();
  // An empty pattern is found at 0, so the replacement goes in front of the value.
  size_t at = s.find(pat);
  if (at == std::string::npos) return s;
  std::string out = s;
  out.replace(at, pat.size(), with);
  return out;
}

std::string ReplaceAll(const std::string& s, const Args& args) {
  if (args.empty()) return s;
  const std::string& pat = args[0];
  const std::string with = args.size() > 1 ? args[1] : std::string();
  // Needed before the loop: an empty pattern is found at from again and again, and the loop would
  // never end.
  if (pat.empty()) return InsertEverywhere(s, with);
  std::string out;
  size_t from = 0;
  // The search goes on behind the match in s, so replacement text is never searched again.
  for (size_t at; (at = s.find(pat, from)) != std::string::npos; from = at + pat.size()) {
    out.append(s, from, at - from);
    out += with;
  }
  out.append(s, from, std::string::npos);
  return out;
}

std::string ReplacePrefix(const std::string& s, const Args& args) {
  // Both arguments are required: "${x/#he/}" has only the pattern and keeps the value, whereas
  // ReplaceFirst treats a missing replacement as empty.
  if (args.size() < 2 || s.compare(0, args[0].size(), args[0]) != 0) return s;
  return args[1] + s.substr(args[0].size());
}

std::string ReplaceSuffix(const std::string& s, const Args& args) {
  // The size check must come first, as the subtraction below would wrap around for a value shorter
  // than the pattern.
  if (args.size() < 2 || s.size() < args[0].size() ||
      s.compare(s.size() - args[0].size(), args[0].size(), args[0]) != 0) {
    return s;
  }
  return s.substr(0, s.size() - args[0].size()) + args[1];
}

std::string Default(const std::string& s, const Args& args) {
  if (!s.empty() || args.empty()) return s;
  std::string out;
  // The parser splits "a${x}b" into three arguments, joined here in order.
  for (const auto& a : args) out += a;
  return out;
}

}  // namespace

Result<std::string> ApplyOperator(const Context& ctx, std::string_view name,
                                  const std::string& value, const Args& args) {
  if (name.empty()) return value;
  if (name == ",") return MapFirst(value, Lower);
  if (name == ",,") return MapAll(value, Lower);
  if (name == "^") return MapFirst(value, Upper);
  if (name == "^^") return MapAll(value, Upper);
  if (name == "#") {
    // "${#x}" and "${x#p}" share this name; the length form is the one without arguments.
    if (args.empty()) return std::to_string(value.size());
    return TrimPrefix(ctx, value, args[0], false);
  }
  if (name == "##") return args.empty() ? value : TrimPrefix(ctx, value, args[0], true);
  if (name == "%") return args.empty() ? value : TrimSuffix(ctx, value, args[0], false);
  if (name == "%%") return args.empty() ? value : TrimSuffix(ctx, value, args[0], true);
  if (name == ":") return Substr(value, args);
  if (name == "/") return ReplaceFirst(value, args);
  if (name == "//") return ReplaceAll(value, args);
  if (name == "/#") return ReplacePrefix(value, args);
  if (name == "/%") return ReplaceSuffix(value, args);
  // Takes the names not handled above, such as ":-", ":=", "=", ":+" and ":?", and also mixed
  // casing like ",^".
  return Default(value, args);
}

}  // namespace pkg::envsubst
