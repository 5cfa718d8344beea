/*
 * Turns label selectors from text or from a JSON record into a sorted list of requirements, and
 * tests labels against it. Text passes through Lex, then Parser, which checks keys and values as
 * it goes; records are checked member by member in LabelSelectorAsSelector. Both paths end in
 * Selector::FromRequirements, which fixes the order that String() prints. Matching asks every
 * requirement in turn, and Requirement::MatchesValue holds the rules per operator, whether the
 * labels come from a map or are read in place from JSON.
 */
#include "platform/kube/labels.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace platform::kube {
namespace {

using core::Error;
using core::Result;
using Json = platform::json::Json;

// The cast matters: std::isalnum is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// [A-Za-z0-9]([-A-Za-z0-9_.]*[A-Za-z0-9])? of at most 63 characters.
bool IsQualifiedNamePart(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  // The emptiness test above makes front() and back() valid here.
  if (!IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// A lower-case DNS subdomain of at most 253 characters.
bool IsDNSSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (std::string_view label : core::Split(s, ".")) {
    // An empty label comes from a leading, trailing or doubled dot, so "a..b" is refused. The
    // 63-character limit is per label, the 253 above for the whole name.
    if (label.empty() || label.size() > 63) return false;
    auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    if (!std::all_of(label.begin(), label.end(), ok)) return false;
    if (label.front() == '-' || label.back() == '-') return false;
  }
  return true;
}

// Names an operator for the error in ParseToLabelSelector; Requirement::String() writes the
// selector syntax itself.
std::string_view OpText(SelectorOp op) {
  switch (op) {
    case SelectorOp::kEquals:
      return "=";
    case SelectorOp::kNotEquals:
      return "!=";
    case SelectorOp::kIn:
      return "in";
    case SelectorOp::kNotIn:
      return "notin";
    case SelectorOp::kExists:
      return "exists";
    case SelectorOp::kDoesNotExist:
      return "!";
    case SelectorOp::kGreaterThan:
      return "gt";
    case SelectorOp::kLessThan:
      return "lt";
  }
  return "";
}

// Tokens of the selector syntax.
enum class Tok {
  // Lex appends exactly one of these, last. Parser relies on it to stop and to stay inside the
  // vector.
  kEnd,
  kIdent,
  kComma,
  kOpenParen,
  kCloseParen,
  kNot,
  kEq,
  kDoubleEq,
  kNotEq,
  kGt,
  kLt,
  kIn,
  kNotIn
};

// `text` keeps the token as written, for keys, values and error messages; it is empty for kEnd.
struct Token {
  Tok tok;
  std::string text;
};

// These characters end a word even without spaces around them, so "a=b" gives three tokens.
bool IsSpecial(char c) {
  return c == '=' || c == '!' || c == '(' || c == ')' || c == ',' || c == '>' || c == '<';
}

// Splits the text into tokens and drops white space. For example "env in (a)" becomes kIdent, kIn,
// kOpenParen, kIdent, kCloseParen, kEnd. Keys and values are not validated here; the parser does
// that.
Result<std::vector<Token>> Lex(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (IsSpecial(c)) {
      // Two-character operators are tried first, otherwise "==" would come out as two kEq tokens.
      // compare() clamps its length at the end of the text, so a special character in last place
      // is fine.
      if (s.compare(i, 2, "==") == 0) {
        out.push_back({Tok::kDoubleEq, "=="});
        i += 2;
      } else if (s.compare(i, 2, "!=") == 0) {
        out.push_back({Tok::kNotEq, "!="});
        i += 2;
      } else {
        static const std::pair<char, Tok> kSingle[] = {
            {'=', Tok::kEq},    {'!', Tok::kNot}, {'(', Tok::kOpenParen}, {')', Tok::kCloseParen},
            {',', Tok::kComma}, {'>', Tok::kGt},  {'<', Tok::kLt}};
        for (const auto& [ch, t] : kSingle) {
          if (ch == c) out.push_back({t, std::string(1, c)});
        }
        ++i;
      }
      continue;
    }
    // The character here is neither white space nor special, so the word has at least one
    // character and the outer loop moves on.
    size_t start = i;
    while (i < s.size() && !IsSpecial(s[i]) && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::string word(s.substr(start, i - start));
    // Keywords are recognised as whole words in lower case only: "inner" and "IN" stay
    // identifiers, while "in" cannot serve as a key.
    if (word == "in") {
      out.push_back({Tok::kIn, word});
    } else if (word == "notin") {
      out.push_back({Tok::kNotIn, word});
    } else {
      out.push_back({Tok::kIdent, word});
    }
  }
  out.push_back({Tok::kEnd, ""});
  return out;
}

// Recursive-descent parser over the tokens of Lex. The vector must end in kEnd. It is not changed
// while parsing, so the references that Peek, Prev and Next return stay valid.
class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

  // Reads requirements separated by commas until kEnd. An empty or blank text has only kEnd and
  // gives an empty list, which later matches everything.
  Result<std::vector<Requirement>> Parse() {
    std::vector<Requirement> reqs;
    if (Peek().tok == Tok::kEnd) return reqs;
    while (true) {
      auto req = ParseRequirement();
      if (!req.ok()) return req.error();
      reqs.push_back(std::move(*req));
      Tok t = Next().tok;
      if (t == Tok::kEnd) break;
      if (t != Tok::kComma)
        return Error::New("found '" + Prev().text + "', expected: ',' or 'end of string'");
      // A comma must be followed by another requirement, so "a," is refused here with a message
      // that names the comma.
      if (Peek().tok == Tok::kEnd) return Error::New("found '', expected: identifier after ','");
    }
    return reqs;
  }

 private:
  const Token& Peek() const { return toks_[pos_]; }
  // Call this only after Next() has moved forward, since at position 0 the index would wrap
  // around.
  const Token& Prev() const { return toks_[pos_ - 1]; }
  // Returns the current token and moves past it, except at kEnd, where the position stays.
  // Repeated calls at the end therefore keep returning kEnd, and Peek() cannot run off the vector.
  const Token& Next() {
    const Token& t = toks_[pos_];
    if (t.tok != Tok::kEnd) ++pos_;
    return t;
  }

  // Parses one requirement and leaves the comma or the end after it for Parse() to consume. The
  // token after the key decides the form: none for a bare key, an operator with one value, or a
  // keyword with a list.
  Result<Requirement> ParseRequirement() {
    Requirement r;
    if (Peek().tok == Tok::kNot) {
      Next();
      const Token& key = Next();
      if (key.tok != Tok::kIdent)
        return Error::New(fmt::format("found '{}', expected: identifier", key.text));
      if (Error e = ValidateLabelKey(key.text)) return e;
      r.key = key.text;
      r.op = SelectorOp::kDoesNotExist;
      return r;
    }
    const Token& key = Next();
    if (key.tok != Tok::kIdent)
      return Error::New(
          fmt::format("found '{}', expected: !, identifier, or 'end of string'", key.text));
    if (Error e = ValidateLabelKey(key.text)) return e;
    r.key = key.text;
    // Only peeked at, because for a bare key such as "app" this token is the separator that
    // Parse() still needs to see.
    Tok t = Peek().tok;
    if (t == Tok::kComma || t == Tok::kEnd) {
      r.op = SelectorOp::kExists;
      return r;
    }
    Next();
    switch (t) {
      case Tok::kEq:
      case Tok::kDoubleEq:
      case Tok::kNotEq:
      case Tok::kGt:
      case Tok::kLt: {
        r.op = t == Tok::kNotEq ? SelectorOp::kNotEquals
               : t == Tok::kGt  ? SelectorOp::kGreaterThan
               : t == Tok::kLt  ? SelectorOp::kLessThan
                                : SelectorOp::kEquals;
        std::string value;
        // The value may be left out: "a=" gives the empty string, which is a valid label value.
        if (Peek().tok == Tok::kIdent) value = Next().text;
        if (r.op == SelectorOp::kGreaterThan || r.op == SelectorOp::kLessThan) {
          long long n = 0;
          auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
          // The whole value must be a number that fits a long long, so "5x", an empty value and an
          // overflow are refused. The label value rule is not applied here, which lets "n>-3"
          // through although a label value may not start with '-'.
          if (ec != std::errc() || p != value.data() + value.size()) {
            return Error::New(fmt::format(
                "for 'Gt', 'Lt' operators, the value must be an integer: {}", core::Quote(value)));
          }
        } else if (Error e = ValidateLabelValue(value)) {
          return e;
        }
        r.values = {value};
        return r;
      }
      case Tok::kIn:
      case Tok::kNotIn: {
        r.op = t == Tok::kIn ? SelectorOp::kIn : SelectorOp::kNotIn;
        if (Next().tok != Tok::kOpenParen)
          return Error::New(fmt::format("found '{}', expected: '('", Prev().text));
        while (true) {
          std::string value;
          // A missing item counts as the empty string: "a in ()" yields one empty value, and "a in
          // (b,)" yields "" and "b".
          if (Peek().tok == Tok::kIdent) value = Next().text;
          if (Error e = ValidateLabelValue(value)) return e;
          r.values.push_back(value);
          Tok sep = Next().tok;
          if (sep == Tok::kCloseParen) break;
          if (sep != Tok::kComma)
            return Error::New(fmt::format("found '{}', expected: ',', or ')'", Prev().text));
        }
        // Sorting and dropping duplicates gives equal sets one form: "(b,a,b)" and "(a,b)" both
        // store a, b and print alike.
        std::sort(r.values.begin(), r.values.end());
        r.values.erase(std::unique(r.values.begin(), r.values.end()), r.values.end());
        return r;
      }
      // Reached when something other than an operator follows the key, as in "a b". Next() has
      // moved past that token, so Prev() is the one to report.
      default:
        return Error::New(fmt::format("found '{}', expected: =, !=, ==, in, notin", Prev().text));
    }
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
};

}  // namespace

// Splits at the first '/', so a second one lands in the name part and is refused there: "a/b/c"
// leaves "b/c". An empty prefix ("/a") and an empty name ("x/") fail as well. Returns an empty
// Error when the key is valid.
Error ValidateLabelKey(std::string_view key) {
  std::string_view name = key;
  size_t slash = key.find('/');
  if (slash != std::string_view::npos) {
    std::string_view prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
    if (!IsDNSSubdomain(prefix)) {
      return Error::New(
          fmt::format("invalid label key {}: prefix part must be a lowercase RFC 1123 subdomain",
                      core::Quote(key)));
    }
  }
  if (!IsQualifiedNamePart(name)) {
    return Error::New(fmt::format(
        "invalid label key {}: name part must consist of alphanumeric characters, '-', '_' or '.', "
        "and must start and end with an alphanumeric character",
        core::Quote(key)));
  }
  return {};
}

Error ValidateLabelValue(std::string_view value) {
  // The empty value is allowed, but IsQualifiedNamePart refuses empty text, so it has to be let
  // through first.
  if (value.empty()) return {};
  if (!IsQualifiedNamePart(value)) {
    return Error::New(fmt::format(
        "invalid label value: {}: a valid label must be an empty string or consist of alphanumeric "
        "characters, '-', '_' or '.', and must start and end with an alphanumeric character",
        core::Quote(value)));
  }
  return {};
}

// Keeps an absent label (nullopt) apart from one with an empty value, which kExists and
// kDoesNotExist depend on. The view points into `labels` and is used only during the call.
bool Requirement::Matches(const Labels& labels) const {
  auto it = labels.find(key);
  return MatchesValue(it == labels.end() ? std::nullopt
                                         : std::optional<std::string_view>(it->second));
}

bool Requirement::MatchesValue(std::optional<std::string_view> value) const {
  bool has = value.has_value();
  // False for an absent label. Its negation is thus true, so "app!=web" and "env notin (prod)"
  // also match objects that lack the label.
  auto in_values = [&] {
    return has && std::find(values.begin(), values.end(), *value) != values.end();
  };
  switch (op) {
    case SelectorOp::kEquals:
    case SelectorOp::kIn:
      return in_values();
    case SelectorOp::kNotEquals:
    case SelectorOp::kNotIn:
      return !in_values();
    case SelectorOp::kExists:
      return has;
    case SelectorOp::kDoesNotExist:
      return !has;
    case SelectorOp::kGreaterThan:
    case SelectorOp::kLessThan: {
      // An ordered comparison needs the label and exactly one value to compare with; otherwise it
      // does not match.
      if (!has || values.size() != 1) return false;
      long long have = 0, want = 0;
      std::string_view h = *value;
      auto r1 = std::from_chars(h.data(), h.data() + h.size(), have);
      auto r2 = std::from_chars(values[0].data(), values[0].data() + values[0].size(), want);
      // A label whose text is not an integer as a whole matches neither operator: with "n<5", the
      // value "x" gives false, not an error.
      if (r1.ec != std::errc() || r1.ptr != h.data() + h.size() || r2.ec != std::errc())
        return false;
      return op == SelectorOp::kGreaterThan ? have > want : have < want;
    }
  }
  return false;
}

// Writes the requirement in the text syntax that ParseSelector reads. The operators with a single
// value use at(0), which throws if `values` is empty; the parser stores one value for each of
// them.
std::string Requirement::String() const {
  switch (op) {
    case SelectorOp::kEquals:
      return key + "=" + values.at(0);
    case SelectorOp::kNotEquals:
      return key + "!=" + values.at(0);
    case SelectorOp::kIn:
      return key + " in (" + core::Join(values, ",") + ")";
    case SelectorOp::kNotIn:
      return key + " notin (" + core::Join(values, ",") + ")";
    case SelectorOp::kExists:
      return key;
    case SelectorOp::kDoesNotExist:
      return "!" + key;
    case SelectorOp::kGreaterThan:
      return key + ">" + values.at(0);
    case SelectorOp::kLessThan:
      return key + "<" + values.at(0);
  }
  return key;
}

// Needs its own flag, because an empty requirement list means the opposite. String() ignores the
// flag and returns empty text here as well, so do not use the text to tell this from Everything().
Selector Selector::Nothing() {
  Selector s;
  s.nothing_ = true;
  return s;
}

Selector Selector::FromRequirements(std::vector<Requirement> reqs) {
  // Sorting by key makes the canonical text independent of the input order: "b=1, a=2" prints as
  // "a=2,b=1". The sort is stable, so requirements on the same key keep their given order.
  std::stable_sort(reqs.begin(), reqs.end(),
                   [](const Requirement& a, const Requirement& b) { return a.key < b.key; });
  Selector s;
  s.reqs_ = std::move(reqs);
  return s;
}

bool Selector::Matches(const Labels& labels) const {
  if (nothing_) return false;
  // all_of is true for an empty list, which is how an empty selector matches everything; nothing_
  // must be tested before it.
  return std::all_of(reqs_.begin(), reqs_.end(),
                     [&](const Requirement& r) { return r.Matches(labels); });
}

// Gives the same verdict as Matches() without first building a Labels map. A member that is
// missing or not a string is passed on as absent.
bool Selector::MatchesLabels(platform::json::View labels) const {
  if (nothing_) return false;
  return std::all_of(reqs_.begin(), reqs_.end(), [&](const Requirement& r) {
    platform::json::View v = labels.find(r.key);
    return r.MatchesValue(v.is_string() ? std::optional<std::string_view>(v.str()) : std::nullopt);
  });
}

bool Selector::MatchesObject(const Json& obj) const {
  // Saves collecting the labels when no requirement would look at them. Empty() is false for
  // Nothing(), which goes on to Matches() and is refused there.
  if (Empty()) return true;
  return Matches(ObjectLabels(obj));
}

std::string Selector::String() const {
  std::vector<std::string> parts;
  parts.reserve(reqs_.size());
  for (const auto& r : reqs_) parts.push_back(r.String());
  return core::Join(parts, ",");
}

Result<Selector> ParseSelector(std::string_view text) {
  auto toks = Lex(text);
  if (!toks.ok()) return toks.error();
  auto reqs = Parser(std::move(*toks)).Parse();
  if (!reqs.ok()) return Error::Wrapf(reqs.error(), "unable to parse requirement");
  return Selector::FromRequirements(std::move(*reqs));
}

// Goes through ParseSelector, so the text is validated and the expressions come out in key order.
// An empty text gives an empty object, which LabelSelectorAsSelector reads as everything.
Result<Json> ParseToLabelSelector(std::string_view text) {
  auto sel = ParseSelector(text);
  if (!sel.ok()) return sel.error();
  Json record = Json::object();
  for (const auto& r : sel->requirements()) {
    Json expr;
    switch (r.op) {
      case SelectorOp::kEquals:
        record["matchLabels"][r.key] = r.values.at(0);
        // Continues the for loop, not just the switch: an equality goes to matchLabels and must
        // skip the push to matchExpressions below.
        continue;
      case SelectorOp::kIn:
        expr = {{"key", r.key}, {"operator", "In"}, {"values", r.values}};
        break;
      case SelectorOp::kNotIn:
      // The record has no "not equals" operator, so "e!=2" is written as NotIn with the single
      // value "2".
      case SelectorOp::kNotEquals:
        expr = {{"key", r.key}, {"operator", "NotIn"}, {"values", r.values}};
        break;
      case SelectorOp::kExists:
        expr = {{"key", r.key}, {"operator", "Exists"}};
        break;
      case SelectorOp::kDoesNotExist:
        expr = {{"key", r.key}, {"operator", "DoesNotExist"}};
        break;
      // Only kGreaterThan and kLessThan get here; they have no form in the record, so "a>1" is an
      // error.
      default:
        return Error::New(fmt::format("invalid selector operator: {}", OpText(r.op)));
    }
    record["matchExpressions"].push_back(std::move(expr));
  }
  return record;
}

// Turns both parts of the record into one list in which all requirements must hold. The first
// invalid key, value or operator ends the conversion with an error.
Result<Selector> LabelSelectorAsSelector(const Json& record) {
  if (record.is_null()) return Selector::Nothing();
  if (!record.is_object()) return Error::New("label selector must be an object");
  std::vector<Requirement> reqs;
  if (auto it = record.find("matchLabels"); it != record.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string())
        return Error::New(fmt::format("matchLabels value of {} is not a string", core::Quote(k)));
      if (Error e = ValidateLabelKey(k)) return e;
      if (Error e = ValidateLabelValue(v.get<std::string>())) return e;
      // Each matchLabels entry becomes an equality, the reverse of what ParseToLabelSelector does.
      reqs.push_back({k, SelectorOp::kEquals, {v.get<std::string>()}});
    }
  }
  if (auto it = record.find("matchExpressions"); it != record.end() && it->is_array()) {
    for (const auto& expr : *it) {
      Requirement r;
      r.key = json::StringField(expr, "key");
      if (Error e = ValidateLabelKey(r.key)) return e;
      std::string op = json::StringField(expr, "operator");
      std::vector<std::string> values;
      if (auto v = expr.find("values"); v != expr.end() && v->is_array()) {
        for (const auto& s : *v) {
          if (!s.is_string()) return Error::New("matchExpressions values must be strings");
          values.push_back(s.get<std::string>());
        }
      }
      // The operator decides whether values are required: In and NotIn need at least one, Exists
      // and DoesNotExist must have none. Operator names are case sensitive.
      if (op == "In" || op == "NotIn") {
        if (values.empty())
          return Error::New(fmt::format(
              "values: Invalid value: {}: for 'in', 'notin' operators, values set can't be empty",
              "[]"));
        for (const auto& v : values) {
          if (Error e = ValidateLabelValue(v)) return e;
        }
        r.op = op == "In" ? SelectorOp::kIn : SelectorOp::kNotIn;
      } else if (op == "Exists" || op == "DoesNotExist") {
        if (!values.empty())
          return Error::New(
              "values: Invalid value: for 'exists', 'doesnotexist' operators, values set must be "
              "empty");
        r.op = op == "Exists" ? SelectorOp::kExists : SelectorOp::kDoesNotExist;
      } else {
        return Error::New(
            fmt::format("{} is not a valid label selector operator", core::Quote(op)));
      }
      // Same normal form as in the parser, so a record and a text with the same set print alike.
      std::sort(values.begin(), values.end());
      values.erase(std::unique(values.begin(), values.end()), values.end());
      r.values = std::move(values);
      reqs.push_back(std::move(r));
    }
  }
  return Selector::FromRequirements(std::move(reqs));
}

// Collects the string members of metadata.labels. Missing or non-object metadata or labels give an
// empty map, and members of other types are left out, in line with MatchesLabels.
Labels ObjectLabels(const Json& obj) {
  Labels out;
  auto md = obj.find("metadata");
  if (md == obj.end() || !md->is_object()) return out;
  auto labels = md->find("labels");
  if (labels == md->end() || !labels->is_object()) return out;
  for (const auto& [k, v] : labels->items()) {
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  }
  return out;
}

}  // namespace platform::kube
