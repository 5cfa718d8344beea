/*
 * Turns Kubernetes label and field selectors into lists of requirements and tests objects against
 * them, and checks names and label values against the Kubernetes syntax rules. Label text runs
 * through a small lexer into one requirement at a time, which is validated before it joins the
 * list; the JSON form fills the same list directly. Field text is split into terms at commas and
 * then at the operator. Matching is a logical AND over the list, so a selector with no
 * requirements matches everything. The validators return a list of messages, and an empty list
 * means the input is valid.
 */
#include "devcluster/selectors.h"

#include <cctype>

#include "platform/core/strings.h"

namespace devcluster {
namespace {

using platform::core::Error;
using platform::core::Result;

bool IsSelectorSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that end a key or value token.
bool IsDelim(char c) {
  // The operator characters end a word, so "a!=b" needs no spaces. "in" and "notin" are ordinary
  // words and need a space after the key, though "in(a)" works because the parenthesis ends the
  // word.
  return IsSelectorSpace(c) || c == ',' || c == '=' || c == '!' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}

// A cursor over the selector text. Its reading methods skip whitespace first, so spacing between
// tokens has no effect. It keeps a reference, so the string must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}
  void SkipSpace() {
    while (pos_ < s_.size() && IsSelectorSpace(s_[pos_])) ++pos_;
  }
  bool AtEnd() {
    SkipSpace();
    return pos_ >= s_.size();
  }
  // Looks at the next character without consuming it; a NUL stands for the end of the text.
  char Peek() {
    SkipSpace();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  // Moves past tok on a match; otherwise just leading whitespace is skipped, so callers can try
  // one token after another. It compares a prefix: "=" also matches the start of "==", so longer
  // operators have to be tried first.
  bool Consume(std::string_view tok) {
    SkipSpace();
    if (s_.compare(pos_, tok.size(), tok) == 0) {
      pos_ += tok.size();
      return true;
    }
    return false;
  }
  // Returns an empty string at a delimiter or at the end. Callers depend on that to detect a
  // missing key and to accept an empty value.
  std::string Word() {
    SkipSpace();
    size_t start = pos_;
    while (pos_ < s_.size() && !IsDelim(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

Error ParseError(const std::string& detail) {
  return Error::New("unable to parse requirement: " + detail,
                    platform::core::ErrorKind::kBadRequest);
}

// Reads a parenthesised list: "(a, b)" gives a and b. "()" gives an empty list without an error,
// and Parse then rejects it with a message of its own.
Result<std::vector<std::string>> ParseSet(Lexer& lx) {
  if (!lx.Consume("("))
    return ParseError("found '" + std::string(1, lx.Peek()) + "', expected: '('");
  std::vector<std::string> values;
  for (;;) {
    if (lx.Consume(")")) break;
    std::string v = lx.Word();
    // An empty word is kept as a value, so "(,a)" gives "" and "a"; the empty string is a valid
    // label value.
    values.push_back(v);
    if (lx.Consume(",")) continue;
    if (lx.Consume(")")) break;
    return ParseError("found '" + std::string(1, lx.Peek()) + "', expected: ',' or ')'");
  }
  return values;
}

// Returns a default Error, which tests as false, when key and values are well formed.
Error ValidateRequirement(const LabelRequirement& r) {
  auto errs = ValidateQualifiedName(r.key);
  if (!errs.empty()) {
    return ParseError("invalid label key " + platform::core::Quote(r.key) + ": " +
                      platform::core::Join(errs, "; "));
  }
  for (const auto& v : r.values) {
    auto verrs = ValidateLabelValue(v);
    // Operands of > and < are exempt because Parse has already required an integer, and a signed
    // one such as "-5" is not a valid label value: it starts with '-'.
    if (!verrs.empty() && r.op != LabelRequirement::Op::kGreater &&
        r.op != LabelRequirement::Op::kLess) {
      return ParseError("invalid label value: " + platform::core::Quote(v) + ": " +
                        platform::core::Join(verrs, "; "));
    }
  }
  return {};
}

// Accepts an optional sign followed by digits alone. The digits are checked first because stoll by
// itself would skip leading spaces and read "12abc" as 12.
bool ParseInt(const std::string& s, long long* out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return false;
  }
  // stoll throws when the number does not fit in a long long; that counts as not an integer.
  try {
    *out = std::stoll(s);
  } catch (...) {
    return false;
  }
  return true;
}

const std::string kAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool MatchLabel(const std::string& s) {  // [a-z0-9]([-a-z0-9]*[a-z0-9])?
  // The empty check must come first, since front() and back() are undefined on an empty string.
  // Length limits are left to the callers.
  if (s.empty() || !IsLowerAlnum(s.front()) || !IsLowerAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

bool MatchSubdomain(const std::string& s) {
  if (s.empty()) return false;
  for (const auto& part : platform::core::Split(s, ".")) {
    if (!MatchLabel(part)) return false;
  }
  return true;
}

}  // namespace

// "app=web,tier in (a,b),!old" becomes three requirements: equals, in and does-not-exist. Blank
// text gives a selector with none.
Result<LabelSelector> LabelSelector::Parse(const std::string& text) {
  LabelSelector sel;
  Lexer lx(text);
  if (lx.AtEnd()) return sel;
  for (;;) {
    LabelRequirement r;
    // A leading "!" takes just a key. If the key is missing, ValidateRequirement rejects the empty
    // name.
    if (lx.Consume("!")) {
      r.key = lx.Word();
      r.op = LabelRequirement::Op::kDoesNotExist;
    } else {
      r.key = lx.Word();
      if (r.key.empty())
        return ParseError("found '" + std::string(1, lx.Peek()) + "', expected: identifier");
      if (lx.AtEnd() || lx.Peek() == ',') {
        r.op = LabelRequirement::Op::kExists;
      } else if (lx.Consume("==") || lx.Consume("=")) {
        // "==" is tried before "=": otherwise "a==b" would take one "=", read an empty value at
        // the second and fail there. "app=" is valid and asks for an empty value.
        r.op = LabelRequirement::Op::kEquals;
        r.values = {lx.Word()};
      } else if (lx.Consume("!=")) {
        r.op = LabelRequirement::Op::kNotEquals;
        r.values = {lx.Word()};
      } else if (lx.Consume(">")) {
        r.op = LabelRequirement::Op::kGreater;
        r.values = {lx.Word()};
      } else if (lx.Consume("<")) {
        r.op = LabelRequirement::Op::kLess;
        r.values = {lx.Word()};
      } else {
        std::string word = lx.Word();
        if (word == "in" || word == "notin") {
          auto set = ParseSet(lx);
          if (!set.ok()) return set.error();
          r.op = word == "in" ? LabelRequirement::Op::kIn : LabelRequirement::Op::kNotIn;
          r.values = *set;
          if (r.values.empty())
            return ParseError("for 'in', 'notin' operators, values set can't be empty");
        } else {
          return ParseError("found '" + word + "', expected: in, notin, =, ==, !=, gt, lt");
        }
      }
      // Checking the operand here reports a bad one as a parse error instead of leaving a
      // requirement that could match nothing. values[0] exists because both operators set exactly
      // one value.
      if ((r.op == LabelRequirement::Op::kGreater || r.op == LabelRequirement::Op::kLess)) {
        long long n;
        if (!ParseInt(r.values[0], &n)) {
          return ParseError("for 'Gt', 'Lt' operators, the value must be an integer");
        }
      }
    }
    if (Error err = ValidateRequirement(r)) return err;
    sel.reqs_.push_back(std::move(r));
    if (lx.AtEnd()) break;
    // After a comma the loop expects another requirement, so "a," fails with "expected:
    // identifier".
    if (!lx.Consume(","))
      return ParseError("found '" + std::string(1, lx.Peek()) +
                        "', expected: ',' or 'end of string'");
  }
  return sel;
}

// Input that is not an object, null included, gives a selector without requirements. Values that
// are not strings are compared by their JSON text, so 1 becomes "1".
Result<LabelSelector> LabelSelector::FromJson(const Json& selector) {
  LabelSelector sel;
  if (!selector.is_object()) return sel;
  if (auto it = selector.find("matchLabels"); it != selector.end() && it->is_object()) {
    for (auto& [k, v] : it->items()) {
      sel.reqs_.push_back(
          {k, LabelRequirement::Op::kEquals, {v.is_string() ? v.get<std::string>() : v.dump()}});
    }
  }
  // Expressions join the same list as matchLabels, so an object has to satisfy both parts.
  if (auto it = selector.find("matchExpressions"); it != selector.end() && it->is_array()) {
    for (const auto& e : *it) {
      LabelRequirement r;
      r.key = e.value("key", "");
      std::string op = e.value("operator", "");
      if (op == "In")
        r.op = LabelRequirement::Op::kIn;
      else if (op == "NotIn")
        r.op = LabelRequirement::Op::kNotIn;
      else if (op == "Exists")
        r.op = LabelRequirement::Op::kExists;
      else if (op == "DoesNotExist")
        r.op = LabelRequirement::Op::kDoesNotExist;
      else
        return Error::New(platform::core::Quote(op) + " is not a valid label selector operator");
      // Without a values array the list stays empty: In then matches no object and NotIn excludes
      // none.
      if (auto vs = e.find("values"); vs != e.end() && vs->is_array()) {
        for (const auto& v : *vs)
          r.values.push_back(v.is_string() ? v.get<std::string>() : v.dump());
      }
      sel.reqs_.push_back(std::move(r));
    }
  }
  return sel;
}

// Stops at the first requirement that fails. A label whose value is not a string counts as absent,
// and so do all labels when the argument is not an object.
bool LabelSelector::Matches(const Json& labels) const {
  for (const auto& r : reqs_) {
    const Json* v = nullptr;
    if (labels.is_object()) {
      auto it = labels.find(r.key);
      if (it != labels.end() && it->is_string()) v = &*it;
    }
    // Absent and empty labels both give "", so the cases below also test v; without that, "app="
    // would match objects that have no app label.
    std::string value = v ? v->get<std::string>() : "";
    auto in = [&] {
      for (const auto& x : r.values) {
        if (x == value) return true;
      }
      return false;
    };
    switch (r.op) {
      case LabelRequirement::Op::kEquals:
      case LabelRequirement::Op::kIn:
        if (!v || !in()) return false;
        break;
      case LabelRequirement::Op::kNotEquals:
      case LabelRequirement::Op::kNotIn:
        // An absent key satisfies != and notin, as in Kubernetes.
        if (v && in()) return false;
        break;
      case LabelRequirement::Op::kExists:
        if (!v) return false;
        break;
      case LabelRequirement::Op::kDoesNotExist:
        if (v) return false;
        break;
      case LabelRequirement::Op::kGreater:
      case LabelRequirement::Op::kLess: {
        long long have, want;
        // A label that is missing or not an integer matches neither operator. The comparison is
        // numeric, so "10" passes ">3" although it sorts before "3" as text.
        if (!v || !ParseInt(value, &have) || !ParseInt(r.values[0], &want)) return false;
        if (r.op == LabelRequirement::Op::kGreater ? !(have > want) : !(have < want)) return false;
        break;
      }
    }
  }
  return true;
}

// Works in two passes: split at unescaped commas, then cut each term at its operator and unescape
// the value. "metadata.name=a\,b" is thus one term with the value "a,b".
Result<FieldSelector> FieldSelector::Parse(const std::string& text) {
  FieldSelector sel;
  if (platform::core::TrimSpace(text).empty()) return sel;
  // Split on unescaped commas.
  std::vector<std::string> terms;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    // The backslash is kept for now so that unescape can still see it. One at the very end of the
    // text has nothing to escape and stays as it is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      cur += text[i];
      cur += text[++i];
    } else if (text[i] == ',') {
      terms.push_back(cur);
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  terms.push_back(cur);
  auto unescape = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      out += s[i];
    }
    return out;
  };
  for (const auto& term : terms) {
    FieldRequirement r;
    size_t pos;
    size_t oplen;
    // The order of the searches matters: looking for "=" first would read "a!=b" as field "a!" and
    // leave the second "=" of "==" in the value.
    if ((pos = term.find("!=")) != std::string::npos) {
      r.negate = true;
      oplen = 2;
    } else if ((pos = term.find("==")) != std::string::npos) {
      oplen = 2;
    } else if ((pos = term.find('=')) != std::string::npos) {
      oplen = 1;
    } else {
      return Error::New("invalid selector: '" + text + "'; can't understand '" + term + "'",
                        platform::core::ErrorKind::kBadRequest);
    }
    r.field = std::string(platform::core::TrimSpace(term.substr(0, pos)));
    r.value = unescape(std::string(platform::core::TrimSpace(term.substr(pos + oplen))));
    sel.reqs_.push_back(std::move(r));
  }
  return sel;
}

// Gives the name when the selector is exactly one metadata.name equality, otherwise "". A selector
// for an empty name also gives "", so the two cannot be told apart.
std::string FieldSelector::SingleName() const {
  if (reqs_.size() == 1 && reqs_[0].field == "metadata.name" && !reqs_[0].negate) {
    return reqs_[0].value;
  }
  return "";
}

// Follows a dotted path through nested objects. A missing step, an array on the way or a null
// gives "", so "spec.nodeName=" matches objects without that field; numbers and booleans are
// compared by their JSON text, such as "3" or "true".
std::string FieldValue(const Json& object, const std::string& field) {
  const Json* cur = &object;
  for (const auto& part : platform::core::Split(field, ".")) {
    if (!cur->is_object()) return "";
    auto it = cur->find(part);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_null()) return "";
  return cur->dump();
}

bool FieldSelector::Matches(const Json& object) const {
  for (const auto& r : reqs_) {
    bool eq = FieldValue(object, r.field) == r.value;
    // Fails when an equality does not hold (eq and negate both false) or when an inequality meets
    // an equal value (both true).
    if (eq == r.negate) return false;
  }
  return true;
}

std::vector<std::string> ValidateDNS1123Subdomain(const std::string& s) {
  std::vector<std::string> errs;
  if (s.size() > 253) errs.push_back("must be no more than 253 characters");
  if (!MatchSubdomain(s)) {
    errs.push_back(
        "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
        "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex "
        "used for validation is "
        "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')");
  }
  return errs;
}

std::vector<std::string> ValidateDNS1123Label(const std::string& s) {
  std::vector<std::string> errs;
  if (s.size() > 63) errs.push_back("must be no more than 63 characters");
  if (!MatchLabel(s)) {
    // Passing as a subdomain but not as a label means that dots are the problem: "a.b" gets the
    // short message, "A_b" the full rule.
    if (MatchSubdomain(s)) {
      errs.push_back("must not contain dots");
    } else {
      errs.push_back(
          "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', "
          "and must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', "
          "regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')");
    }
  }
  return errs;
}

std::vector<std::string> ValidateDNS1035Label(const std::string& s) {
  std::vector<std::string> errs;
  if (s.size() > 63) errs.push_back("must be no more than 63 characters");
  // MatchLabel runs first and rejects the empty string, so s[0] exists when it is read. "1abc" is
  // a valid RFC 1123 label but fails here on its first character.
  if (!MatchLabel(s) || !(s[0] >= 'a' && s[0] <= 'z')) {
    errs.push_back(
        "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with "
        "an alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or "
        "'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')");
  }
  return errs;
}

std::vector<std::string> ValidatePathSegmentName(const std::string& s) {
  std::vector<std::string> errs;
  if (s == ".") errs.push_back("may not be '.'");
  if (s == "..") errs.push_back("may not be '..'");
  if (s.find('/') != std::string::npos) errs.push_back("may not contain '/'");
  if (s.find('%') != std::string::npos) errs.push_back("may not contain '%'");
  return errs;
}

std::vector<std::string> ValidateQualifiedName(const std::string& s) {
  std::vector<std::string> errs;
  std::string name = s;
  // Splits at the first slash: "example.com/name" has a prefix and a name. A second slash stays in
  // the name part and is refused there, as in "a/b/c".
  auto slash = s.find('/');
  if (slash != std::string::npos) {
    std::string prefix = s.substr(0, slash);
    name = s.substr(slash + 1);
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      for (const auto& e : ValidateDNS1123Subdomain(prefix)) errs.push_back("prefix part " + e);
    }
  }
  auto valid_name = [](const std::string& n) {
    if (n.empty() || !IsAlnum(n.front()) || !IsAlnum(n.back())) return false;
    for (char c : n) {
      if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
  };
  if (name.empty()) {
    errs.push_back("name part must be non-empty");
  } else {
    if (name.size() > 63) errs.push_back("name part must be no more than 63 characters");
    if (!valid_name(name)) {
      errs.push_back(
          "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and "
          "end with an alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex "
          "used for validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')");
    }
  }
  return errs;
}

std::vector<std::string> ValidateLabelValue(const std::string& s) {
  std::vector<std::string> errs;
  // An empty value is valid, and returning here also keeps front() and back() off an empty string.
  if (s.empty()) return errs;
  if (s.size() > 63) errs.push_back("must be no more than 63 characters");
  bool ok = IsAlnum(s.front()) && IsAlnum(s.back());
  for (char c : s) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') ok = false;
  }
  if (!ok) {
    errs.push_back(
        "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or "
        "'.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or "
        "'my_value',  or '12345', regex used for validation is "
        "'(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')");
  }
  return errs;
}

}  // namespace devcluster
