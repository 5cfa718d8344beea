// Regular expressions in RE2 syntax with the matching rules users know from
// the language the templates come from: unanchored, leftmost-first, and
// "all" matches that skip an empty match right after a previous match.
#include <re2/re2.h>

#include <memory>

#include "platform/core/strings.h"
#include "platform/template/convert.h"

namespace platform::tmpl::internal {
namespace {

using core::Error;
using core::Result;

// Logging is off because a bad pattern is reported to the caller through the returned error. The
// pattern is compiled anew on each call.
Result<std::unique_ptr<RE2>> Compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) {
    return Error::New("error parsing regexp: " + re->error());
  }
  return re;
}

// Never returns 0, so loops that step by it advance even at the end of the text.
size_t RuneWidth(std::string_view s, size_t at) {
  return at < s.size() ? std::max<size_t>(1, core::DecodeRune(s, at).width) : 1;
}

// Every match (with groups) of `re` in `s`, at most n when n >= 0.
std::vector<std::vector<re2::StringPiece>> AllMatches(const RE2& re, std::string_view s,
                                                      int64_t n) {
  std::vector<std::vector<re2::StringPiece>> out;
  // Group 0 is the whole match, hence one more than the pattern's own groups.
  int groups = re.NumberOfCapturingGroups() + 1;
  re2::StringPiece text(s.data(), s.size());
  // Starts at -1 so that an empty match at position 0 is accepted.
  long prev_end = -1;
  for (size_t pos = 0; (n < 0 || static_cast<int64_t>(out.size()) < n) && pos <= s.size();) {
    std::vector<re2::StringPiece> m(groups);
    // Passing the whole text with a start offset lets "^" and "\b" take the characters before pos
    // into account.
    if (!re.Match(text, pos, s.size(), RE2::UNANCHORED, m.data(), groups)) break;
    size_t start = m[0].data() - s.data();
    size_t end = start + m[0].size();
    bool accept = true;
    // True only for an empty match at pos, which must step on by one character or the loop would
    // repeat it. With "a*" on "baaac" the matches are the empty one at 0, "aaa" at 1 to 4 and the
    // empty one at 5; the empty one at 4 touches "aaa" and is dropped.
    if (end == pos) {
      if (static_cast<long>(start) == prev_end) accept = false;
      pos += RuneWidth(s, pos);
    } else {
      pos = end;
    }
    prev_end = static_cast<long>(end);
    if (accept) out.push_back(std::move(m));
  }
  return out;
}

// Expands "$1", "${1}", "$name", "${name}" and "$$" in a replacement.
std::string Expand(std::string_view tmpl, const RE2& re, const std::vector<re2::StringPiece>& m) {
  std::string out;
  const auto& names = re.NamedCapturingGroups();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '$' || i + 1 >= tmpl.size()) {
      out += tmpl[i];
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    bool brace = tmpl[i + 1] == '{';
    size_t start = i + 1 + (brace ? 1 : 0);
    size_t end = start;
    // Takes the longest possible name, so "$1x" asks for a group called "1x"; "${1}x" is needed
    // for group 1 followed by "x".
    while (end < tmpl.size() &&
           (std::isalnum(static_cast<unsigned char>(tmpl[end])) || tmpl[end] == '_'))
      ++end;
    // Without a well-formed name the "$" is ordinary text, and the characters after it are handled
    // by the next rounds.
    if (end == start || (brace && (end >= tmpl.size() || tmpl[end] != '}'))) {
      out += '$';
      continue;
    }
    std::string name(tmpl.substr(start, end - start));
    // Left on the last character used, since the loop adds one.
    i = brace ? end : end - 1;
    int group = -1;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // The length limit keeps std::stoi from throwing on a number that does not fit an int.
      group = name.size() < 6 ? std::stoi(name) : -1;
    } else if (auto it = names.find(name); it != names.end()) {
      group = it->second;
    }
    // Unknown groups and groups that took no part in the match expand to nothing.
    if (group >= 0 && group < static_cast<int>(m.size()) && m[group].data() != nullptr) {
      out.append(m[group].data(), m[group].size());
    }
  }
  return out;
}

// Copies the text between matches and puts the replacement in place of each match. Replacing "a*"
// by "-" in "baac" gives "-b-c-".
std::string ReplaceAll(const RE2& re, std::string_view s, std::string_view repl, bool literal) {
  std::string out;
  int groups = re.NumberOfCapturingGroups() + 1;
  re2::StringPiece text(s.data(), s.size());
  size_t last_end = 0;
  for (size_t pos = 0; pos <= s.size();) {
    std::vector<re2::StringPiece> m(groups);
    if (!re.Match(text, pos, s.size(), RE2::UNANCHORED, m.data(), groups)) break;
    size_t start = m[0].data() - s.data();
    size_t end = start + m[0].size();
    out.append(s.substr(last_end, start - last_end));
    // An empty match right at the end of the previous match gets no replacement. The test on start
    // admits an empty match at the very beginning, where last_end is also 0.
    if (end > last_end || start == 0) out += literal ? std::string(repl) : Expand(repl, re, m);
    last_end = end;
    size_t width = pos < s.size() ? RuneWidth(s, pos) : 0;
    if (pos + width > end) {
      pos += width;
    } else if (pos + 1 > end) {
      // Reached only at the end of the text, where width is 0; the step takes pos past the end and
      // stops the loop.
      ++pos;
    } else {
      pos = end;
    }
  }
  out.append(s.substr(std::min(last_end, s.size())));
  return out;
}

template <typename F>
Function Regex(int args, F f) {
  // Wraps f so that it runs only with a pattern that compiled. The pattern is the first argument,
  // and the compiled object lives only until f returns.
  return Fn(args, args, [f](const Args& a) -> Result<Value> {
    auto re = Compile(Str(a[0]));
    if (!re.ok()) return re.error();
    return f(**re, a);
  });
}

}  // namespace

void AddRegexFunctions(FuncMap& m) {
  m["regexMatch"] = Regex(2, [](const RE2& re, const Args& a) -> Result<Value> {
    std::string s = Str(a[1]);
    return Value::Bool(RE2::PartialMatch(s, re));
  });
  m["regexFind"] = Regex(2, [](const RE2& re, const Args& a) -> Result<Value> {
    // Kept in a variable because the pieces from AllMatches point into this text.
    std::string s = Str(a[1]);
    auto all = AllMatches(re, s, 1);
    return Value::String(all.empty() ? "" : std::string(all[0][0].data(), all[0][0].size()));
  });
  m["regexFindAll"] = Regex(3, [](const RE2& re, const Args& a) -> Result<Value> {
    std::string s = Str(a[1]);
    std::vector<std::string> out;
    // A negative count returns all matches, and 0 gives an empty list.
    for (const auto& mm : AllMatches(re, s, ToInt(a[2])))
      out.emplace_back(mm[0].data(), mm[0].size());
    return StringList(out);
  });
  m["regexReplaceAll"] = Regex(3, [](const RE2& re, const Args& a) -> Result<Value> {
    return Value::String(ReplaceAll(re, Str(a[1]), Str(a[2]), false));
  });
  m["regexReplaceAllLiteral"] = Regex(3, [](const RE2& re, const Args& a) -> Result<Value> {
    return Value::String(ReplaceAll(re, Str(a[1]), Str(a[2]), true));
  });
  m["regexSplit"] = Regex(3, [](const RE2& re, const Args& a) -> Result<Value> {
    std::string s = Str(a[1]);
    int64_t n = ToInt(a[2]);
    std::vector<std::string> out;
    if (n == 0) return StringList(out);
    if (!re.pattern().empty() && s.empty()) return StringList({""});
    size_t beg = 0, end = 0;
    for (const auto& mm : AllMatches(re, s, n)) {
      // Leaves the last allowed piece for the unsplit rest: "a,b,c" split at "," with n = 2 gives
      // "a" and "b,c".
      if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) break;
      end = mm[0].data() - s.data();
      size_t mend = end + mm[0].size();
      // An empty match at the start of the text would otherwise add an empty first piece.
      if (mend != 0) out.push_back(s.substr(beg, end - beg));
      beg = mend;
    }
    // Here end is the start of the last match used. It equals the text size when an empty match
    // sits at the very end, and then no empty piece is added; "a," still gives "a" and "".
    if (end != s.size()) out.push_back(s.substr(beg));
    return StringList(out);
  });
}

}  // namespace platform::tmpl::internal
