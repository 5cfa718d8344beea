// The language's own functions. "and" and "or" are evaluated lazily by the
// executor; the entries here only fix their argument counts.
#include <fmt/format.h>

#include "platform/template/format.h"
#include "platform/template/template.h"

namespace platform::tmpl {
namespace {

using core::Error;
using core::Result;
using Args = std::vector<Value>;
using K = Value::Kind;

// The comparison classes of the language: integers, floats, texts and
// booleans compare only within their class.
enum class Basic { kInvalid, kBool, kInt, kFloat, kString, kOther };

// kNoValue and kNil share kInvalid, so Eq treats them as equal to each other. The default gathers
// the remaining kinds, such as lists, maps and records, under kOther. Callers must therefore look
// at the kind again before comparing two kOther values.
Basic BasicOf(const Value& v) {
  switch (v.kind()) {
    case K::kNoValue:
    case K::kNil:
      return Basic::kInvalid;
    case K::kBool:
      return Basic::kBool;
    case K::kInt:
      return Basic::kInt;
    case K::kFloat:
      return Basic::kFloat;
    case K::kString:
      return Basic::kString;
    default:
      return Basic::kOther;
  }
}

// Tests whether the first argument equals at least one of the others, so eq 3 1 3 is true. The
// scan stops at the first match, which means a later argument of another class goes unnoticed: eq
// 1 1 "x" is true, while eq 1 2 "x" is an error.
Result<Value> Eq(const Args& a) {
  // The table entry for eq admits a single argument, so the lower limit of two is enforced here.
  if (a.size() < 2) return Error::New("missing argument for comparison");
  Basic k1 = BasicOf(a[0]);
  for (size_t i = 1; i < a.size(); ++i) {
    Basic k2 = BasicOf(a[i]);
    bool truth = false;
    if (k1 != k2) {
      // A mismatch is an error only when both sides hold real values. Comparing anything with nil
      // leaves truth false and goes on to the next argument.
      if (k1 != Basic::kInvalid && k2 != Basic::kInvalid) {
        return Error::New("incompatible types for comparison");
      }
    } else {
      switch (k1) {
        case Basic::kInvalid:
          truth = true;
          break;
        case Basic::kOther:
          // Equal classes do not mean equal kinds here: a list and a map are both kOther. Only a
          // pair of records may go on to CompareKeys.
          if (!a[0].is(K::kRecord) || !a[i].is(K::kRecord)) {
            return Error::New(
                fmt::format("non-comparable type {}: {}", a[i].Print(), a[i].TypeName()));
          }
          truth = CompareKeys(a[0], a[i]) == 0;
          break;
        default:
          truth = CompareKeys(a[0], a[i]) == 0;
      }
    }
    if (truth) return Value::Bool(true);
  }
  return Value::Bool(false);
}

// Returns the sign-style result of CompareKeys, which the predicates given to Ordered test against
// zero. Only integers, floats and strings have an order here, and there is no numeric conversion:
// 1 against 2.5 is an error.
Result<int> Less(const Value& x, const Value& y) {
  Basic k1 = BasicOf(x), k2 = BasicOf(y);
  if (k1 == Basic::kInvalid || k1 == Basic::kOther || k1 == Basic::kBool || k2 == Basic::kInvalid ||
      k2 == Basic::kOther || k2 == Basic::kBool) {
    return Error::New("invalid type for comparison");
  }
  if (k1 != k2) return Error::New("incompatible types for comparison");
  return CompareKeys(x, y);
}

// Builds the table entry for one ordering function. The predicate is copied into the lambda
// because the entry outlives this call. An error from Less is passed on before the predicate runs.
template <typename Pred>
Function Ordered(Pred pred) {
  return {2, 2, [pred](const Args& a) -> Result<Value> {
            auto c = Less(a[0], a[1]);
            if (!c.ok()) return c.error();
            return Value::Bool(pred(*c));
          }};
}

// html, js and urlquery take the text of one text argument, else the Sprint
// of all of them.
std::string EvalArgs(const Args& a) {
  if (a.size() == 1 && a[0].is(K::kString)) return a[0].AsString();
  return Sprint(a);
}

// Works in a single pass over the input, so the ampersands of the entities it writes are not
// escaped again. A zero byte becomes the Unicode replacement character.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\0':
        out += "\uFFFD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JsEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Bytes of multi-byte UTF-8 characters are 0x80 and above, and negative where char is signed.
    // The unsigned copy keeps them from passing the control character test below, so they are
    // copied unchanged.
    unsigned char u = c;
    // The line and paragraph separators end a line in JavaScript.
    if (s.substr(i, 3) == "\u2028" || s.substr(i, 3) == "\u2029") {
      // Both separators take three bytes in UTF-8 and differ only in the last, 0xA8 or 0xA9.
      // Adding 2 here plus the loop's own increment skips the whole sequence.
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '=':
        out += "\\u003D";
        break;
      default:
        if (u < ' ') {
          out += fmt::format("\\u{:04X}", u);
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Applies the indexes from left to right, each to the result of the one before, so index m "a" 2
// looks up "a" in m and then takes element 2 of that. With no indexes the item itself is returned.
Result<Value> Index(const Args& a) {
  Value item = a[0];
  if (item.is(K::kNil)) return Error::New("index of untyped nil");
  for (size_t i = 1; i < a.size(); ++i) {
    const Value& ix = a[i];
    if (item.is(K::kList) || item.is(K::kString)) {
      if (!ix.is(K::kInt)) return Error::New("cannot index slice/array with type " + ix.TypeName());
      int64_t n = ix.AsInt();
      int64_t len = item.is(K::kList) ? item.AsList().size() : item.AsString().size();
      if (n < 0 || n >= len) return Error::New(fmt::format("index out of range: {}", n));
      // Strings are indexed by byte and give an integer. The cast keeps the result within 0 to 255
      // where char is signed.
      item = item.is(K::kList) ? item.AsList()[n]
                               : Value::Int(static_cast<unsigned char>(item.AsString()[n]));
    } else if (item.is(K::kMap)) {
      auto it = item.AsMap().find(ix);
      if (it != item.AsMap().end()) {
        item = it->second;
        continue;
      }
      // A missing key gives the zero value of the map's values: "" for a
      // map of texts, nil otherwise.
      bool texts = true;
      // For an empty map the flag stays true, so a missing key gives "" there too.
      for (const auto& [k, v] : item.AsMap()) texts = texts && v.is(K::kString);
      item = texts ? Value::String("") : Value::Nil();
    } else {
      return Error::New("can't index item of type " + item.TypeName());
    }
  }
  return item;
}

// The bounds are half-open and default to the whole item. For slice "hello" 1 3, ix becomes {1, 3,
// 5} and substr(1, 2) gives "el". String offsets count bytes.
Result<Value> Slice(const Args& a) {
  const Value& item = a[0];
  if (!item.is(K::kList) && !item.is(K::kString)) {
    return Error::New("can't slice item of type " + item.TypeName());
  }
  int64_t len = item.is(K::kList) ? item.AsList().size() : item.AsString().size();
  if (a.size() > 3 + 1 || (a.size() == 4 && item.is(K::kString))) {
    return Error::New(fmt::format("too many slice indexes: {}", a.size() - 1));
  }
  int64_t ix[3] = {0, len, len};
  for (size_t i = 1; i < a.size(); ++i) {
    if (!a[i].is(K::kInt))
      return Error::New("cannot index slice/array with type " + a[i].TypeName());
    ix[i - 1] = a[i].AsInt();
    // A bound equal to the length is valid, unlike in Index, since it marks the end of a range.
    if (ix[i - 1] < 0 || ix[i - 1] > len) {
      return Error::New(fmt::format("index out of range: {}", ix[i - 1]));
    }
  }
  if (ix[0] > ix[1]) return Error::New(fmt::format("invalid slice index: {} > {}", ix[0], ix[1]));
  if (item.is(K::kString)) return Value::String(item.AsString().substr(ix[0], ix[1] - ix[0]));
  return Value::FromList(Value::List(item.AsList().begin() + ix[0], item.AsList().begin() + ix[1]));
}

}  // namespace

// The table is built on the first call and shared afterwards, so the returned reference stays
// valid. Each entry gives the minimum and maximum argument count, with -1 for no maximum, then the
// function. The function is null for "and" and "or", so it must not be called for them.
const FuncMap& Builtins() {
  static const FuncMap funcs = {
      {"and", {1, -1, nullptr}},
      {"or", {1, -1, nullptr}},
      {"not", {1, 1, [](const Args& a) -> Result<Value> { return Value::Bool(!a[0].Truth()); }}},
      {"len",
       {1, 1,
        [](const Args& a) -> Result<Value> {
          const Value& v = a[0];
          // The length of a string is its number of bytes, not of characters.
          if (v.is(K::kString)) return Value::Int(v.AsString().size());
          if (v.is(K::kList)) return Value::Int(v.AsList().size());
          if (v.is(K::kMap)) return Value::Int(v.AsMap().size());
          if (v.is(K::kNil)) return Error::New("len of nil pointer");
          return Error::New("len of type " + v.TypeName());
        }}},
      {"index", {1, -1, Index}},
      {"slice", {1, -1, Slice}},
      {"print", {0, -1, [](const Args& a) -> Result<Value> { return Value::String(Sprint(a)); }}},
      {"println",
       {0, -1, [](const Args& a) -> Result<Value> { return Value::String(Sprintln(a)); }}},
      {"printf",
       {1, -1,
        [](const Args& a) -> Result<Value> {
          if (!a[0].is(K::kString)) return Error::New("printf format must be a string");
          return Value::String(Sprintf(a[0].AsString(), Args(a.begin() + 1, a.end())));
        }}},
      {"eq", {1, -1, Eq}},
      {"ne",
       {2, 2,
        [](const Args& a) -> Result<Value> {
          // Eq does the comparison and its errors pass through unchanged. With exactly two
          // arguments, negating the result means the pair differs.
          auto r = Eq(a);
          if (!r.ok()) return r;
          return Value::Bool(!r->AsBool());
        }}},
      {"lt", Ordered([](int c) { return c < 0; })},
      {"le", Ordered([](int c) { return c <= 0; })},
      {"gt", Ordered([](int c) { return c > 0; })},
      {"ge", Ordered([](int c) { return c >= 0; })},
      {"html",
       {0, -1,
        [](const Args& a) -> Result<Value> { return Value::String(HtmlEscape(EvalArgs(a))); }}},
      {"js",
       {0, -1,
        [](const Args& a) -> Result<Value> { return Value::String(JsEscape(EvalArgs(a))); }}},
      {"urlquery",
       {0, -1,
        [](const Args& a) -> Result<Value> {
          std::string out;
          // The unsigned type matters: std::isalnum is undefined for negative values other than
          // EOF, and the hex format needs 0 to 255.
          for (unsigned char c : EvalArgs(a)) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
              out += static_cast<char>(c);
            } else if (c == ' ') {
              // A space becomes a plus sign, while a literal plus falls to the branch below and
              // becomes %2B, so the two stay distinct. "a b&c" gives "a+b%26c".
              out += '+';
            } else {
              out += fmt::format("%{:02X}", c);
            }
          }
          return Value::String(out);
        }}},
      {"call",
       {1, -1,
        [](const Args& a) -> Result<Value> {
          if (a[0].is(K::kNil)) return Error::New("call of nil");
          return Error::New("non-function of type " + a[0].TypeName());
        }}},
  };
  return funcs;
}

}  // namespace platform::tmpl
