/*
 * Picks one tag of a list by a rule, with a regex pass that can first turn tags into keys.
 * PolicerFromSpec checks and builds the rule, whose Latest scans the list; SemVer reads the tags
 * as versions first, or takes versions read beforehand. RegexFilter is used in the order New,
 * Apply, Items, GetOriginalTag: Apply fills the entries and, where keys may repeat, an index, and
 * the last two only read them. Bad input comes back as an error result.
 */
#include "drisken/internal/policy/policy.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>

namespace drisken::policy {

namespace {

constexpr const char* kEmptyList = "version list argument cannot be empty";

Error InvalidOrder(const std::string& order) {
  return Error::Format("invalid order argument provided: '{}', must be one of: {}, {}", order,
                       kOrderAsc, kOrderDesc);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether `s` is a decimal or hexadecimal floating-point literal without sign.
bool IsFloatLiteral(std::string_view s) {
  auto digits = [](std::string_view t, size_t& i, bool hex) {
    size_t start = i;
    while (i < t.size() && (hex ? std::isxdigit(static_cast<unsigned char>(t[i]))
                                : std::isdigit(static_cast<unsigned char>(t[i])))) {
      ++i;
    }
    return i - start;
  };
  // A bare "0x" is too short to count as hexadecimal; it is read as the decimal 0 and then refused
  // for the leftover x.
  bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  size_t i = hex ? 2 : 0;
  size_t mantissa = digits(s, i, hex);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits(s, i, hex);
  }
  // Digits on one side of the point are enough: "1." and ".5" pass, while "." and "e1" stop here.
  if (mantissa == 0) return false;
  const char exp = hex ? 'p' : 'e';
  if (i < s.size() && std::tolower(static_cast<unsigned char>(s[i])) == exp) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Exponent digits are decimal in both forms, so "0x1p4" reads as 1 times 2 to the 4th, 16.
    if (digits(s, i, false) == 0) return false;
  } else if (hex) {
    return false;  // a hexadecimal float needs its binary exponent
  }
  return i == s.size();
}

}  // namespace

// The sign is taken off first and multiplied back in at the end. A signed "nan" matches none of
// the word forms, reaches the literal check and is refused.
Result<double> ParseNumber(std::string_view text) {
  std::string_view body = text;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
    if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity")) return sign * INFINITY;
  } else if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity")) {
    return INFINITY;
  } else if (EqualsIgnoreCase(body, "nan")) {
    return NAN;
  }
  // strtod alone would skip leading spaces and stop silently at the first stray character, so the
  // whole text must pass the grammar first.
  if (!IsFloatLiteral(body)) return Error::New("invalid syntax");
  std::string copy(body);
  errno = 0;
  double v = std::strtod(copy.c_str(), nullptr);
  // ERANGE can also mean underflow, whose finite result is kept; "1e400" overflows to infinity and
  // is refused.
  if (errno == ERANGE && std::isinf(v)) return Error::New("value out of range");
  return sign * v;
}

Result<std::unique_ptr<SemVer>> SemVer::New(const std::string& range) {
  auto c = platform::semver::Constraints::Parse(range);
  if (!c.ok()) return c.error();
  return std::unique_ptr<SemVer>(new SemVer(std::move(*c)));
}

ParsedVersions ParseVersions(const std::vector<std::string>& tags) {
  ParsedVersions versions;
  versions.reserve(tags.size());
  for (const auto& tag : tags) {
    auto v = platform::semver::ParseVersion(tag);
    if (v.ok()) {
      versions.emplace_back(std::move(*v));
    } else {
      // The empty slot keeps versions[i] paired with tags[i], which Latest relies on to return the
      // right tag.
      versions.emplace_back();
    }
  }
  return versions;
}

Result<std::string> SemVer::Latest(const std::vector<std::string>& tags) const {
  return Latest(tags, ParseVersions(tags));
}

Result<std::string> SemVer::Latest(const std::vector<std::string>& tags,
                                   const ParsedVersions& versions) const {
  if (tags.empty()) return Error::New(kEmptyList);
  const platform::semver::Version* best = nullptr;
  size_t best_index = 0;
  for (size_t i = 0; i < tags.size() && i < versions.size(); ++i) {
    const auto& v = versions[i];
    if (!v || !constraints_.Check(*v)) continue;
    // Only a strictly higher version takes over, so in "v1.0.0", "1.0.0" the first one stays.
    if (best == nullptr || platform::semver::Compare(*v, *best) > 0) {
      best = &*v;
      best_index = i;
    }
  }
  if (best == nullptr) return Error::New("unable to determine latest version from provided list");
  // The tag is returned as it was listed, not as the version would print, so a leading "v"
  // survives.
  return tags[best_index];
}

Result<std::unique_ptr<Alphabetical>> Alphabetical::New(std::string order) {
  // An unset order means ascending; anything else must match a constant exactly, including its
  // case.
  if (order.empty()) order = kOrderAsc;
  if (order != kOrderAsc && order != kOrderDesc) return InvalidOrder(order);
  return std::unique_ptr<Alphabetical>(new Alphabetical(std::move(order)));
}

Result<std::string> Alphabetical::Latest(const std::vector<std::string>& tags) const {
  if (tags.empty()) return Error::New(kEmptyList);
  // The order describes a sorted list whose last member is taken: the smallest string ends a
  // descending list, the greatest an ascending one.
  if (order_ == kOrderDesc) return *std::min_element(tags.begin(), tags.end());
  return *std::max_element(tags.begin(), tags.end());
}

Result<std::unique_ptr<Numerical>> Numerical::New(std::string order) {
  if (order.empty()) order = kOrderAsc;
  if (order != kOrderAsc && order != kOrderDesc) return InvalidOrder(order);
  return std::unique_ptr<Numerical>(new Numerical(std::move(order)));
}

Result<std::string> Numerical::Latest(const std::vector<std::string>& tags) const {
  if (tags.empty()) return Error::New(kEmptyList);
  const bool asc = order_ == kOrderAsc;
  size_t best = 0;
  // A placeholder: the i > 0 test below keeps this zero from being compared with the first tag.
  double best_value = 0;
  for (size_t i = 0; i < tags.size(); ++i) {
    auto v = ParseNumber(tags[i]);
    if (!v.ok()) return Error::Format("failed to parse invalid numeric value '{}'", tags[i]);
    // A later tag wins unless the best so far is strictly better; every
    // comparison with NaN is false, so NaN never stays best.
    bool keep = i > 0 && (asc ? best_value > *v : best_value < *v);
    // Ascending over "9", "10", "1e1": 9 > 10 is false, so "10" takes over; 10 > 10 is false too,
    // so "1e1" ends as the best.
    if (!keep) {
      best = i;
      best_value = *v;
    }
  }
  return tags[best];
}

Result<std::unique_ptr<Policer>> PolicerFromSpec(const api::v1::ImagePolicyChoice& choice) {
  if (choice.semver) {
    auto p = SemVer::New(choice.semver->range);
    if (!p.ok()) return p.error();
    return std::unique_ptr<Policer>(std::move(*p));
  }
  if (choice.alphabetical) {
    // New compares the order exactly, so folding to upper case here is what lets "Desc" through.
    // An error therefore quotes the folded text.
    auto p = Alphabetical::New(Upper(choice.alphabetical->order));
    if (!p.ok()) return p.error();
    return std::unique_ptr<Policer>(std::move(*p));
  }
  if (choice.numerical) {
    auto p = Numerical::New(Upper(choice.numerical->order));
    if (!p.ok()) return p.error();
    return std::unique_ptr<Policer>(std::move(*p));
  }
  return Error::New("given ImagePolicyChoice object is invalid");
}

Result<std::unique_ptr<re2::RE2>> CompilePattern(const std::string& pattern) {
  std::string rewritten = pattern;
  for (size_t at = rewritten.find("(?<"); at != std::string::npos;
       at = rewritten.find("(?<", at + 4)) {
    // The replacement is four characters long, and the search resumes just after it.
    rewritten.replace(at, 3, "(?P<");
  }
  re2::RE2::Options options;
  // A bad pattern is reported through the returned error, so RE2 need not log it as well.
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(rewritten, options);
  if (!re->ok()) return Error::New(re->error());
  return re;
}

Result<std::unique_ptr<RegexFilter>> RegexFilter::New(const std::string& pattern,
                                                      const std::string& replace) {
  auto re = CompilePattern(pattern);
  if (!re.ok()) {
    return Error::Wrapf(re.error(), "invalid regular expression pattern '{}'", pattern);
  }
  return std::unique_ptr<RegexFilter>(new RegexFilter(std::move(*re), replace));
}

// Copies the template and puts group texts in place of $name, ${name} and their numbered forms. An
// unbraced name runs as far as letters, digits and underscores go, so "$1x" asks for a group "1x"
// and not for group 1. With group 1 as "a" and group 2 unmatched, "$1x|${1}x|$$|$2|$" becomes
// "|ax|$||$".
std::string RegexFilter::Expand(const std::vector<re2::StringPiece>& groups) const {
  auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  const std::string& t = replace_;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '$' || i + 1 >= t.size()) {
      out += t[i];
      continue;
    }
    if (t[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string name;
    size_t end;
    if (t[i + 1] == '{') {
      size_t close = t.find('}', i + 2);
      name = close == std::string::npos ? "" : t.substr(i + 2, close - i - 2);
      // For an unclosed, empty or odd brace only the dollar is consumed; the loop then copies the
      // brace and what follows, so "${}" stays "${}".
      if (name.empty() || !std::all_of(name.begin(), name.end(), is_name)) {
        out += '$';
        continue;
      }
      end = close + 1;
    } else {
      size_t j = i + 1;
      while (j < t.size() && is_name(t[j])) ++j;
      name = t.substr(i + 1, j - i - 1);
      if (name.empty()) {
        out += '$';
        continue;
      }
      end = j;
    }
    int index = -1;
    if (std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c); })) {
      // Nine digits fit an int, so stoi cannot throw; a longer number counts as an unknown group
      // and expands to nothing.
      index = name.size() > 9 ? -1 : std::stoi(name);
    } else if (auto it = re_->NamedCapturingGroups().find(name);
               it != re_->NamedCapturingGroups().end()) {
      index = it->second;
    }
    // A group that took no part in the match has null data and adds nothing, as does an unknown
    // name or number.
    if (index >= 0 && static_cast<size_t>(index) < groups.size() && groups[index].data()) {
      out.append(groups[index].data(), groups[index].size());
    }
    // end is one past the reference, and the loop's own increment makes up the difference.
    i = end - 1;
  }
  return out;
}

void RegexFilter::Apply(const std::vector<std::string>& tags) {
  // Entries and index hold views into the expanded keys and the previous list, so all three are
  // emptied together.
  entries_.clear();
  expanded_.clear();
  index_.reset();
  // Without a template every key is its tag, and a list in strictly
  // descending order (as scans store it) names no tag twice: no key can
  // replace another, so no index is needed.
  const bool distinct = replace_.empty() && std::adjacent_find(tags.begin(), tags.end(),
                                                               std::less_equal<>()) == tags.end();
  // "v3", "v2", "v1" goes without an index; "v2", "v2", "v1" gets one, because less_equal also
  // stops at an equal pair.
  if (!distinct) {
    index_ = std::make_unique<Index>();
    index_->by_key.reserve(tags.size());
  }
  // Slot 0 holds the whole match, so "$0" works in a template.
  std::vector<re2::StringPiece> groups(1 + re_->NumberOfCapturingGroups());
  // Without a template no submatch is needed, and RE2 answers a plain match
  // much faster.
  const int wanted = replace_.empty() ? 0 : static_cast<int>(groups.size());
  entries_.reserve(tags.size());
  for (const std::string& tag : tags) {
    if (!re_->Match(tag, 0, tag.size(), re2::RE2::UNANCHORED, groups.data(), wanted)) {
      continue;
    }
    std::string_view key = tag;
    // The deque does not move its strings as it grows; in a vector, a reallocation would leave
    // earlier keys dangling.
    if (!replace_.empty()) key = expanded_.emplace_back(Expand(groups));
    if (index_) {
      auto [it, fresh] = index_->by_key.try_emplace(key, entries_.size());
      // "main-5-a" and "main-5-b" under the key "5": the first is marked replaced, and the index
      // moves to the position the push below is about to fill.
      if (!fresh) {
        entries_[it->second].replaced = true;
        it->second = entries_.size();
      }
    }
    entries_.push_back({key, &tag});
  }
}

std::vector<std::string> RegexFilter::Items() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) {
    // Replaced entries are skipped here rather than erased in Apply, since erasing would shift the
    // positions the index holds.
    if (!e.replaced) keys.emplace_back(e.key);
  }
  return keys;
}

// The result refers into the applied list, or to a shared empty string when the key is unknown.
// Without an index the search is linear, and the first hit is the only one, as Apply found the
// keys distinct.
const std::string& RegexFilter::GetOriginalTag(const std::string& key) const {
  static const std::string kNone;
  if (!index_) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.key == key; });
    return it == entries_.end() ? kNone : *it->tag;
  }
  auto it = index_->by_key.find(key);
  return it == index_->by_key.end() ? kNone : *entries_[it->second].tag;
}

}  // namespace drisken::policy
