// Text functions of the library. The piped value comes last, so the text
// being worked on is the last argument.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/core/strings.h"
#include "platform/template/convert.h"
#include "platform/template/format.h"

namespace platform::tmpl::internal {
namespace {

using core::Error;
using core::Result;

// Functions that multiply text refuse results beyond this size, so that a
// template cannot make the program allocate without bound.
constexpr size_t kMaxResult = 16 << 20;

// These character helpers look at single ASCII bytes and ignore the locale, so the bytes of
// multi-byte characters pass through the case functions unchanged.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Upper and lower case are 32 apart in ASCII: "a" is 97 and "A" is 65.
char Up(char c) { return IsLower(c) ? c - 32 : c; }
char Down(char c) { return IsUpper(c) ? c + 32 : c; }

// The cutset is a set of bytes, not a prefix or suffix: trimming "yx" from "xyaxy" leaves "a".
// Text made up only of cutset bytes, and empty text, gives "".
std::string Trim(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(cutset);
  return std::string(s.substr(b, e - b + 1));
}

// Go's strings.Split: an empty separator splits into characters.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int64_t n) {
  std::vector<std::string> out;
  // The limit n means no parts for 0, no limit when negative, and otherwise at most n parts with
  // the unsplit rest in the last one.
  if (n == 0) return out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      // For "abc" with n = 2 the first part is "a", and the rest, "bc", becomes the second.
      if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      // At least one byte, so that the loop ends whatever width the decoder reports.
      size_t w = std::max<size_t>(1, core::DecodeRune(s, i).width);
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t start = 0;
  // With n = 1 the loop does not run and the whole text is the single part.
  while (n < 0 || static_cast<int64_t>(out.size()) < n - 1) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // Added even when empty, so "a," gives "a" and "", and empty text gives one empty part.
  out.emplace_back(s.substr(start));
  return out;
}

// Names the parts "_0", "_1" and so on, so that a template can reach them as fields.
Value IndexedMap(const std::vector<std::string>& parts) {
  Value::Map m;
  for (size_t i = 0; i < parts.size(); ++i) {
    m.emplace(Value::String(fmt::format("_{}", i)), Value::String(parts[i]));
  }
  return Value::FromMap(std::move(m));
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty search text matches before each character and at the end: "ab" with "-" becomes
  // "-a-b-".
  if (from.empty()) {
    out.append(to);
    for (size_t i = 0; i < s.size();) {
      size_t w = std::max<size_t>(1, core::DecodeRune(s, i).width);
      out.append(s.substr(i, w));
      out.append(to);
      i += w;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    // The search goes on behind the match in the source text, so inserted text is never searched
    // again and the loop ends even if to contains from.
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// Words for the case conversions: runs of letters and digits, split where a
// lower-case letter or digit meets an upper-case one and before the last
// capital of an acronym ("HTTPServer" is "HTTP", "Server").
std::vector<std::string> CaseWords(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Only ASCII characters separate words; bytes from 0x80 up stay in the current word, which
    // keeps multi-byte characters whole.
    if (!std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before it is used again.
      cur.clear();
      continue;
    }
    if (!cur.empty() && IsUpper(c)) {
      char prev = cur.back();
      // In "HTTPServer" the "S" follows a capital and precedes the lower-case "e", so the cut
      // falls before "S". The inner capitals of "HTTP" have no lower-case letter after them and
      // stay together.
      bool next_lower = i + 1 < s.size() && IsLower(s[i + 1]);
      if (IsLower(prev) || IsDigit(prev) || (IsUpper(prev) && next_lower)) {
        words.push_back(std::move(cur));
        cur.clear();
      }
    }
    cur += c;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Lower-cases the words of CaseWords and joins them: "HTTPServer" with "_" gives "http_server".
// Words are never empty, so a non-empty result means a separator is due.
std::string JoinCase(std::string_view s, char sep) {
  std::string out;
  for (const auto& w : CaseWords(s)) {
    if (!out.empty()) out += sep;
    for (char c : w) out += Down(c);
  }
  return out;
}

// Title-cases the first letter after each separator (anything but letters,
// digits and "_").
std::string Title(std::string_view s) {
  std::string out(s);
  bool at_start = true;
  for (char& c : out) {
    bool word = std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
                static_cast<unsigned char>(c) >= 0x80;
    // Changes ASCII letters only, but a digit, "_" or non-ASCII byte at the start still uses up
    // the word's first place: "1st" stays as it is.
    if (word && at_start) c = Up(c);
    at_start = !word;
  }
  return out;
}

// Breaks lines at spaces so that they hold at most width bytes. Existing line breaks start a new
// count, and a word longer than width is kept whole on its own line.
std::string Wrap(std::string_view s, int64_t width) {
  if (width < 1) width = 1;
  std::string out;
  for (const auto& line : SplitN(s, "\n", -1)) {
    if (!out.empty()) out += '\n';
    size_t col = 0;
    bool first = true;
    for (const auto& word : SplitN(line, " ", -1)) {
      // Empty words come from repeated spaces, which therefore shrink to one.
      if (word.empty()) continue;
      // The extra 1 is the space before the word. With width 5, "ab cd ef" fits "ab cd" (2 + 1 + 2
      // = 5), while "ef" would need 8 and goes to the next line.
      if (!first && col + 1 + word.size() > static_cast<size_t>(width)) {
        out += '\n';
        col = 0;
      } else if (!first) {
        out += ' ';
        ++col;
      }
      out += word;
      col += word.size();
      first = false;
    }
  }
  return out;
}

// Puts n spaces before each line, including empty ones. A negative n counts as 0.
Result<std::string> Indent(int64_t n, std::string_view s) {
  if (n < 0) n = 0;
  size_t lines = std::count(s.begin(), s.end(), '\n') + 1;
  // Checks n by itself first, so that the product after it stays small enough not to overflow.
  // "a\nb" with n = 2 needs 2 * 2 + 3 = 7 bytes.
  if (static_cast<size_t>(n) > kMaxResult || lines * n + s.size() > kMaxResult) {
    return Error::New("result too large");
  }
  std::string pad(n, ' ');
  return pad + ReplaceAll(s, "\n", "\n" + pad);
}

Value Text(std::string s) { return Value::String(std::move(s)); }

}  // namespace

void AddStringFunctions(FuncMap& m) {
  m["trim"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    return Text(std::string(core::TrimSpace(Str(a[0]))));
  });
  m["trimAll"] =
      Fn(2, 2, [](const Args& a) -> Result<Value> { return Text(Trim(Str(a[1]), Str(a[0]))); });
  m["trimPrefix"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    std::string s = Str(a[1]), p = Str(a[0]);
    // Searching backwards from position 0 can only match at the very start. The prefix is removed
    // once, even if it repeats.
    return Text(s.rfind(p, 0) == 0 ? s.substr(p.size()) : s);
  });
  m["trimSuffix"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    std::string s = Str(a[1]), p = Str(a[0]);
    // The size test must come first, as the unsigned subtraction would wrap for a suffix longer
    // than the text.
    bool has = s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
    return Text(has ? s.substr(0, s.size() - p.size()) : s);
  });
  m["upper"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    std::string s = Str(a[0]);
    for (char& c : s) c = Up(c);
    return Text(s);
  });
  m["lower"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    std::string s = Str(a[0]);
    for (char& c : s) c = Down(c);
    return Text(s);
  });
  m["title"] = Fn(1, 1, [](const Args& a) -> Result<Value> { return Text(Title(Str(a[0]))); });
  m["untitle"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    std::string s = Str(a[0]);
    bool at_start = true;
    for (char& c : s) {
      // Lower-cases the first character of each word, where only white space separates words.
      if (at_start && !IsSpace(c)) c = Down(c);
      at_start = IsSpace(c);
    }
    return Text(s);
  });
  m["repeat"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    int64_t n = ToInt(a[0]);
    std::string s = Str(a[1]);
    if (n < 0) return Error::New("negative repeat count");
    // Dividing the limit avoids an overflow in n * size. The test for empty text guards against
    // division by zero, and the cast relies on n not being negative.
    if (!s.empty() && static_cast<uint64_t>(n) > kMaxResult / s.size()) {
      return Error::New("result too large");
    }
    std::string out;
    out.reserve(s.size() * n);
    for (int64_t i = 0; i < n; ++i) out += s;
    return Text(out);
  });
  m["substr"] = Fn(3, 3, [](const Args& a) -> Result<Value> {
    int64_t start = ToInt(a[0]), end = ToInt(a[1]);
    std::string s = Str(a[2]);
    int64_t len = s.size();
    // A negative start takes the text from its beginning up to end. Offsets here count bytes.
    if (start < 0) return Text(s.substr(0, std::clamp<int64_t>(end, 0, len)));
    // std::string::substr throws when the start lies beyond the size.
    if (start > len) start = len;
    // A negative or too large end means the rest of the text; otherwise end is exclusive, so 1 and
    // 3 on "hello" give "el".
    if (end < 0 || end > len) return Text(s.substr(start));
    if (end < start) return Text("");
    return Text(s.substr(start, end - start));
  });
  m["nospace"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    std::string s = Str(a[0]);
    s.erase(std::remove_if(s.begin(), s.end(), IsSpace), s.end());
    return Text(s);
  });
  m["trunc"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    int64_t c = ToInt(a[0]);
    std::string s = Str(a[1]);
    int64_t len = s.size();
    // A negative count keeps the end of the text: -3 on "hello" starts at 5 - 3 = 2 and gives
    // "llo". If the text has no more bytes than that, it is returned whole.
    if (c < 0 && len + c > 0) return Text(s.substr(len + c));
    if (c >= 0 && len > c) return Text(s.substr(0, c));
    return Text(s);
  });
  m["abbrev"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    int64_t w = ToInt(a[0]);
    std::string s = Str(a[1]);
    // The three dots count towards the width, so 4 is the smallest that leaves any text. Width 8
    // turns "hello world" into "hello...".
    if (w < 4 || static_cast<int64_t>(s.size()) <= w) return Text(s);
    return Text(s.substr(0, w - 3) + "...");
  });
  m["initials"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    std::string s = Str(a[0]), out;
    bool at_start = true;
    for (char c : s) {
      // Takes the first byte of each word separated by white space, with its case unchanged: "foo
      // Bar" gives "fB".
      if (at_start && !IsSpace(c)) out += c;
      at_start = IsSpace(c);
    }
    return Text(out);
  });
  m["wrap"] =
      Fn(2, 2, [](const Args& a) -> Result<Value> { return Text(Wrap(Str(a[1]), ToInt(a[0]))); });
  m["contains"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    return Value::Bool(Str(a[1]).find(Str(a[0])) != std::string::npos);
  });
  m["hasPrefix"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    return Value::Bool(Str(a[1]).rfind(Str(a[0]), 0) == 0);
  });
  m["hasSuffix"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    std::string s = Str(a[1]), p = Str(a[0]);
    return Value::Bool(s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0);
  });
  m["quote"] = Fn(0, -1, [](const Args& a) -> Result<Value> {
    std::vector<std::string> out;
    for (const Value& v : a) {
      // Nil arguments are left out before joining, so they add no stray space. squote and cat do
      // the same.
      if (!v.is(Value::Kind::kNil)) out.push_back(core::Quote(Str(v)));
    }
    return Text(core::Join(out, " "));
  });
  m["squote"] = Fn(0, -1, [](const Args& a) -> Result<Value> {
    std::vector<std::string> out;
    for (const Value& v : a) {
      if (!v.is(Value::Kind::kNil)) out.push_back("'" + Str(v) + "'");
    }
    return Text(core::Join(out, " "));
  });
  m["cat"] = Fn(0, -1, [](const Args& a) -> Result<Value> {
    std::vector<std::string> out;
    for (const Value& v : a) {
      if (!v.is(Value::Kind::kNil)) out.push_back(Str(v));
    }
    return Text(core::Join(out, " "));
  });
  m["indent"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    auto r = Indent(ToInt(a[0]), Str(a[1]));
    if (!r.ok()) return r.error();
    return Text(*r);
  });
  m["nindent"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    auto r = Indent(ToInt(a[0]), Str(a[1]));
    if (!r.ok()) return r.error();
    // The line break goes in front of the finished indentation, so the first line is indented too.
    return Text("\n" + *r);
  });
  m["replace"] = Fn(3, 3, [](const Args& a) -> Result<Value> {
    return Text(ReplaceAll(Str(a[2]), Str(a[0]), Str(a[1])));
  });
  m["plural"] = Fn(3, 3, [](const Args& a) -> Result<Value> {
    // Only a count of exactly 1 selects the first form; 0 and negative counts use the second.
    return Text(ToInt(a[2]) == 1 ? Str(a[0]) : Str(a[1]));
  });
  m["snakecase"] =
      Fn(1, 1, [](const Args& a) -> Result<Value> { return Text(JoinCase(Str(a[0]), '_')); });
  m["kebabcase"] =
      Fn(1, 1, [](const Args& a) -> Result<Value> { return Text(JoinCase(Str(a[0]), '-')); });
  // Splits at "_" only and leaves the rest of each part as it is: "foo_bar" and "foo__bar" both
  // give "FooBar".
  m["camelcase"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    std::string out;
    for (const auto& part : SplitN(Str(a[0]), "_", -1)) {
      if (part.empty()) continue;
      out += Up(part[0]);
      out += part.substr(1);
    }
    return Text(out);
  });
  m["swapcase"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    std::string s = Str(a[0]);
    for (char& c : s) c = IsUpper(c) ? Down(c) : IsLower(c) ? Up(c) : c;
    return Text(s);
  });
  // Returns a map with keys from IndexedMap, whereas splitList returns the same parts as a list.
  m["split"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    return IndexedMap(SplitN(Str(a[1]), Str(a[0]), -1));
  });
  m["splitn"] = Fn(3, 3, [](const Args& a) -> Result<Value> {
    return IndexedMap(SplitN(Str(a[2]), Str(a[0]), ToInt(a[1])));
  });
  m["splitList"] = Fn(2, 2, [](const Args& a) -> Result<Value> {
    return StringList(SplitN(Str(a[1]), Str(a[0]), -1));
  });
  m["join"] = Fn(
      2, 2, [](const Args& a) -> Result<Value> { return Text(core::Join(Strs(a[1]), Str(a[0]))); });
  m["sortAlpha"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    auto s = Strs(a[0]);
    // Compares bytes, so capitals sort before lower-case letters: "B" comes before "a".
    std::sort(s.begin(), s.end());
    return StringList(s);
  });
  m["toString"] = Fn(1, 1, [](const Args& a) -> Result<Value> { return Text(Str(a[0])); });
  m["toStrings"] = Fn(1, 1, [](const Args& a) -> Result<Value> { return StringList(Strs(a[0])); });
}

}  // namespace platform::tmpl::internal
