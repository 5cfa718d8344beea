/*
 * Turns the text of a CEL expression into a tree of Expr nodes. Parse checks the size limit and
 * then runs a recursive-descent Parser, which pulls one token at a time from the Lexer and climbs
 * from the loosest operator (the ternary) down to literals and names. Errors do not throw: the
 * first one is stored as a formatted message, the parse methods notice it and unwind with whatever
 * node they hold, and Run then returns the message instead of the tree. Depth counting runs
 * alongside, so nested input fails with an error before recursion goes past the configured limit.
 */
#include "platform/cel/parser.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>

#include "platform/cel/unicode.h"

namespace platform::cel {
namespace {

using ExprPtr = std::unique_ptr<Expr>;

// Words such as true, null and in have their own kinds, so a parser check for kIdent already
// excludes them. kError comes with a message in Token::error.
enum class Tok {
  kEnd,
  kIdent,
  kQuotedIdent,
  kInt,
  kUint,
  kDouble,
  kString,
  kBytes,
  kTrue,
  kFalse,
  kNull,
  kIn,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kDot,
  kComma,
  kColon,
  kQuestion,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kNot,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kAnd,
  kOr,
  kError,
};

// pos is a byte offset into the source, not a code point index. text is filled for names, numbers
// and literals and stays empty for punctuation.
struct Token {
  Tok tok = Tok::kEnd;
  int32_t pos = 0;
  std::string text;  // identifier name, decoded string/bytes, number text
  std::string error;
};

// The set is allocated once and deliberately not destroyed, so no destructor runs at program exit.
// The lexer still reports these words as kIdent and ParseIdent rejects them, which leaves them
// usable as field names: a.package parses, a bare package does not.
const std::set<std::string, std::less<>>& ReservedWords() {
  static const auto* words = new std::set<std::string, std::less<>>{
      "as",  "break", "const",   "continue",  "else",   "for", "function", "if",   "import",
      "let", "loop",  "package", "namespace", "return", "var", "void",     "while"};
  return *words;
}

// The cast to unsigned char matters: passing a negative char, as UTF-8 bytes can be, to the ctype
// functions is undefined behaviour.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// The caller must have checked the character with IsHex, since anything outside the first two
// ranges is treated as A to F.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Splits the source on demand, with i_ as the byte offset of the next unread character. It keeps a
// view, so the source text must outlive it.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Picks the token kind from the first character after white space. At the end of input it
  // returns kEnd, and does so again on each further call.
  Token Next() {
    SkipSpace();
    Token t;
    t.pos = static_cast<int32_t>(i_);
    if (i_ >= s_.size()) return t;
    char c = s_[i_];
    // String and bytes literals with optional r/b prefixes.
    if (c == '"' || c == '\'') return LexString(t, false, false);
    // This has to come before the identifier branch, or the prefix in r"x" would be read as a
    // name. When no quote follows, as in the name bar, control falls through and the letter starts
    // an identifier.
    if ((c == 'r' || c == 'R' || c == 'b' || c == 'B') && i_ + 1 < s_.size()) {
      char c1 = s_[i_ + 1];
      bool raw = c == 'r' || c == 'R';
      bool bytes = c == 'b' || c == 'B';
      if (c1 == '"' || c1 == '\'') {
        // Moves to the opening quote, where LexString expects to start. t.pos keeps pointing at
        // the prefix letter.
        ++i_;
        return LexString(t, raw, bytes);
      }
      // Accepts the two prefixes in either order and either case, so rb"x" and bR"x" both give raw
      // bytes. A doubled letter such as bb"x" does not match and becomes the name bb followed by a
      // string.
      if (i_ + 2 < s_.size() && (s_[i_ + 2] == '"' || s_[i_ + 2] == '\'')) {
        if ((raw && (c1 == 'b' || c1 == 'B')) || (bytes && (c1 == 'r' || c1 == 'R'))) {
          i_ += 2;
          return LexString(t, true, true);
        }
      }
    }
    if (c == '`') {
      // Quoted field names, allowed only after a ".".
      size_t end = s_.find('`', i_ + 1);
      // A missing closing backtick and an empty name are both errors. i_ is not moved here, so
      // another call would report the same error; the parser stops on the first one.
      if (end == std::string_view::npos || end == i_ + 1) {
        t.tok = Tok::kError;
        t.error = "Syntax error: token recognition error at: '`'";
        return t;
      }
      t.tok = Tok::kQuotedIdent;
      t.text = std::string(s_.substr(i_ + 1, end - i_ - 1));
      i_ = end + 1;
      return t;
    }
    // The whole word is read before it is compared with the keywords, so inner is an identifier
    // and not in followed by ner.
    if (IsIdentStart(c)) {
      size_t start = i_;
      while (i_ < s_.size() && IsIdentChar(s_[i_])) ++i_;
      t.text = std::string(s_.substr(start, i_ - start));
      if (t.text == "true")
        t.tok = Tok::kTrue;
      else if (t.text == "false")
        t.tok = Tok::kFalse;
      else if (t.text == "null")
        t.tok = Tok::kNull;
      else if (t.text == "in")
        t.tok = Tok::kIn;
      else
        t.tok = Tok::kIdent;
      return t;
    }
    // A dot followed by a digit starts a number, so .5 has to be caught before the switch below
    // would turn its dot into kDot.
    if (IsDigit(c) || (c == '.' && i_ + 1 < s_.size() && IsDigit(s_[i_ + 1]))) return LexNumber(t);
    ++i_;
    // Runs after the first character is consumed and takes the next one if it completes a
    // two-character operator. For example, != gives kNe, while ! before anything else gives kNot
    // and leaves that character unread.
    auto two = [&](char next, Tok yes, Tok no) {
      if (i_ < s_.size() && s_[i_] == next) {
        ++i_;
        return yes;
      }
      return no;
    };
    switch (c) {
      case '(':
        t.tok = Tok::kLParen;
        break;
      case ')':
        t.tok = Tok::kRParen;
        break;
      case '[':
        t.tok = Tok::kLBracket;
        break;
      case ']':
        t.tok = Tok::kRBracket;
        break;
      case '{':
        t.tok = Tok::kLBrace;
        break;
      case '}':
        t.tok = Tok::kRBrace;
        break;
      case '.':
        t.tok = Tok::kDot;
        break;
      case ',':
        t.tok = Tok::kComma;
        break;
      case ':':
        t.tok = Tok::kColon;
        break;
      case '?':
        t.tok = Tok::kQuestion;
        break;
      case '+':
        t.tok = Tok::kPlus;
        break;
      case '-':
        t.tok = Tok::kMinus;
        break;
      case '*':
        t.tok = Tok::kStar;
        break;
      case '/':
        t.tok = Tok::kSlash;
        break;
      case '%':
        t.tok = Tok::kPercent;
        break;
      case '!':
        t.tok = two('=', Tok::kNe, Tok::kNot);
        break;
      case '<':
        t.tok = two('=', Tok::kLe, Tok::kLt);
        break;
      case '>':
        t.tok = two('=', Tok::kGe, Tok::kGt);
        break;
      case '=':
        t.tok = two('=', Tok::kEq, Tok::kError);
        if (t.tok == Tok::kError) t.error = "Syntax error: token recognition error at: '='";
        break;
      case '&':
        t.tok = two('&', Tok::kAnd, Tok::kError);
        if (t.tok == Tok::kError) t.error = "Syntax error: token recognition error at: '&'";
        break;
      case '|':
        t.tok = two('|', Tok::kOr, Tok::kError);
        if (t.tok == Tok::kError) t.error = "Syntax error: token recognition error at: '|'";
        break;
      default:
        t.tok = Tok::kError;
        t.error = fmt::format("Syntax error: token recognition error at: '{}'", c);
    }
    return t;
  }

 private:
  // Also skips // comments. The inner loop stops at the newline, which the next round takes as
  // white space, and a single slash is left alone to become kSlash.
  void SkipSpace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        return;
      }
    }
  }

  // Reads digits without converting them; ParseNumber does the range checks. A sign is not part of
  // the token, so -5 arrives as kMinus and kInt.
  Token LexNumber(Token& t) {
    size_t start = i_;
    bool is_double = false;
    // Hex has its own branch so that e counts as a digit: 0x1e5 is one integer, not a number with
    // an exponent. A bare 0x also passes here and is rejected in ParseNumber for having no digits.
    if (s_[i_] == '0' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X')) {
      i_ += 2;
      while (i_ < s_.size() && IsHex(s_[i_])) ++i_;
    } else {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
      // A digit is required after the dot, so that 1.foo() lexes as 1, a dot and a name.
      if (i_ + 1 < s_.size() && s_[i_] == '.' && IsDigit(s_[i_ + 1])) {
        is_double = true;
        ++i_;
        while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
      }
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        // Looks ahead with j and commits only once a digit is found. 1e+5 is one double, while 1em
        // becomes the integer 1 followed by the name em.
        size_t j = i_ + 1;
        if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
        if (j < s_.size() && IsDigit(s_[j])) {
          is_double = true;
          i_ = j;
          while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
        }
      }
    }
    t.text = std::string(s_.substr(start, i_ - start));
    t.tok = is_double ? Tok::kDouble : Tok::kInt;
    // The u suffix is consumed but left out of text, so the parser learns of it from the token
    // kind alone. It is not accepted after a double.
    if (!is_double && i_ < s_.size() && (s_[i_] == 'u' || s_[i_] == 'U')) {
      ++i_;
      t.tok = Tok::kUint;
    }
    return t;
  }

  // Decodes one escape after a backslash into out; false on a bad escape.
  bool Escape(std::string& out, bool bytes, bool triple, char quote) {
    // On entry i_ is just past the backslash. Input that ends there is a bad escape.
    if (i_ >= s_.size()) return false;
    char c = s_[i_++];
    switch (c) {
      case 'a':
        out += '\a';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'v':
        out += '\v';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '?':
        out += '?';
        return true;
      case '"':
        out += '"';
        return true;
      case '\'':
        out += '\'';
        return true;
      case '`':
        out += '`';
        return true;
      case 'x':
      case 'X': {
        if (i_ + 2 > s_.size() || !IsHex(s_[i_]) || !IsHex(s_[i_ + 1])) return false;
        int v = HexVal(s_[i_]) * 16 + HexVal(s_[i_ + 1]);
        i_ += 2;
        // In bytes the value is one raw byte, in a string it is a code point: \xff adds the single
        // byte 255 to bytes, but the two-byte UTF-8 form of U+00FF to a string.
        if (bytes)
          out += static_cast<char>(v);
        else
          AppendUTF8(out, static_cast<char32_t>(v));
        return true;
      }
      case 'u':
      case 'U': {
        // Code point escapes have no meaning in bytes literals, so they are refused there.
        if (bytes) return false;
        size_t n = c == 'u' ? 4 : 8;
        if (i_ + n > s_.size()) return false;
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          if (!IsHex(s_[i_ + k])) return false;
          v = v * 16 + static_cast<uint32_t>(HexVal(s_[i_ + k]));
        }
        i_ += n;
        // Rejects values above the Unicode maximum and the surrogate range D800 to DFFF, neither
        // of which has a valid UTF-8 encoding.
        if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
        AppendUTF8(out, static_cast<char32_t>(v));
        return true;
      }
      default:
        // Octal escapes need exactly three digits. Limiting the first to 0 through 3 keeps the
        // value within a byte, as \377 is 255; \101 gives 64 + 0 + 1 = 65, the letter A.
        if (c >= '0' && c <= '3') {
          if (i_ + 2 > s_.size() || s_[i_] < '0' || s_[i_] > '7' || s_[i_ + 1] < '0' ||
              s_[i_ + 1] > '7') {
            return false;
          }
          int v = (c - '0') * 64 + (s_[i_] - '0') * 8 + (s_[i_ + 1] - '0');
          i_ += 2;
          if (bytes)
            out += static_cast<char>(v);
          else
            AppendUTF8(out, static_cast<char32_t>(v));
          return true;
        }
        (void)triple;
        (void)quote;
        return false;
    }
  }

  // Starts with i_ on the opening quote and builds the decoded contents in out. On success i_ ends
  // up just past the closing quote.
  Token LexString(Token& t, bool raw, bool bytes) {
    char q = s_[i_];
    // Three equal quotes in a row open a triple-quoted literal. For "" followed by something else
    // the test fails, so the first quote opens and the second closes an empty string.
    bool triple = i_ + 2 < s_.size() && s_[i_ + 1] == q && s_[i_ + 2] == q;
    i_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (i_ >= s_.size()) {
        t.tok = Tok::kError;
        t.error = "Syntax error: token recognition error at: unterminated string";
        return t;
      }
      char c = s_[i_];
      if (triple) {
        // Inside a triple-quoted literal one or two quotes are plain content; three in a row end
        // it.
        if (c == q && i_ + 2 < s_.size() + 0 && s_[i_ + 1] == q && s_[i_ + 2] == q) {
          i_ += 3;
          break;
        }
      } else {
        if (c == q) {
          ++i_;
          break;
        }
        // A literal line break ends a single-quoted or double-quoted string with an error.
        // Triple-quoted ones skip this branch and may span lines.
        if (c == '\n' || c == '\r') {
          t.tok = Tok::kError;
          t.error = "Syntax error: token recognition error at: unterminated string";
          return t;
        }
      }
      if (c == '\\' && !raw) {
        ++i_;
        // Remembers the character after the backslash, because Escape moves i_. The error then
        // points at the backslash itself, at - 1, rather than at the start of the literal.
        size_t at = i_;
        if (!Escape(out, bytes, triple, q)) {
          t.tok = Tok::kError;
          t.pos = static_cast<int32_t>(at - 1);
          t.error = "Syntax error: invalid escape sequence";
          return t;
        }
        continue;
      }
      if (c == '\\' && raw && i_ + 1 < s_.size() && s_[i_ + 1] == q) {
        // A raw string keeps the backslash but the quote does not end it.
        out += c;
        out += q;
        i_ += 2;
        continue;
      }
      out += c;
      ++i_;
    }
    t.tok = bytes ? Tok::kBytes : Tok::kString;
    t.text = std::move(out);
    return t;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Lists the dotted names that are plain functions. ParseMemberFrom asks this before it treats the
// part before the last dot as a receiver value.
bool IsNamespacedFunction(std::string_view name) {
  static const std::set<std::string, std::less<>> names = {
      "strings.quote", "base64.encode",   "base64.decode",
      "sets.contains", "sets.equivalent", "sets.intersects",
      "optional.of",   "optional.none",   "optional.ofNonZeroValue"};
  return names.count(name) > 0;
}

// Works with one token of lookahead in cur_. Each parse method expects cur_ to be the first token
// of its construct and leaves it on the first token after it. An instance serves for one Run,
// since the lexer does not rewind.
class Parser {
 public:
  Parser(std::string_view text, const ParserLimits& limits)
      : text_(text), lex_(text), limits_(limits) {
    // Loads the first token. This has to be in the body, because Advance may call Fail, which
    // needs error_ to be constructed already.
    Advance();
  }

  core::Result<ExprPtr> Run() {
    ExprPtr e = ParseExpr();
    // A complete expression must use up the input: in "a b" the tree for a is finished, but the
    // leftover b makes the parse fail.
    if (error_.empty() && cur_.tok != Tok::kEnd) Fail(cur_.pos, UnexpectedMessage());
    if (!error_.empty()) return core::Error::New(error_);
    return e;
  }

 private:
  void Advance() {
    cur_ = lex_.Next();
    // A lexing error is recorded as soon as the bad token becomes the lookahead, before any parse
    // method examines it.
    if (cur_.tok == Tok::kError) Fail(cur_.pos, cur_.error);
  }

  void Fail(int32_t pos, const std::string& msg) {
    if (!error_.empty()) return;  // the first issue explains the rest
    error_ = FormatIssue(text_, pos, msg);
  }

  // Quotes the source at the current token. The length of text can be used for names and for int
  // and double numbers because it equals the source length there; a decoded string may differ in
  // length, so other tokens show just one character.
  std::string UnexpectedMessage() {
    if (cur_.tok == Tok::kEnd) return "Syntax error: mismatched input '<EOF>'";
    std::string_view rest = text_.substr(static_cast<size_t>(cur_.pos));
    size_t n = 1;
    if (cur_.tok == Tok::kIdent || cur_.tok == Tok::kInt || cur_.tok == Tok::kDouble) {
      n = std::min(rest.size(), cur_.text.size());
    }
    return fmt::format("Syntax error: mismatched input '{}'", rest.substr(0, n));
  }

  bool Accept(Tok t) {
    if (cur_.tok != t) return false;
    Advance();
    return true;
  }

  // On a mismatch the token is not consumed, and the caller finds out through Failed() rather than
  // a return value.
  void Expect(Tok t, std::string_view what) {
    if (cur_.tok == t) {
      Advance();
      return;
    }
    Fail(cur_.pos, fmt::format("{} expecting {}", UnexpectedMessage(), what));
  }

  bool Failed() const { return !error_.empty(); }

  static ExprPtr Node(Expr::Kind k, int32_t pos) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->pos = pos;
    return e;
  }

  static ExprPtr Call(std::string name, int32_t pos, std::vector<ExprPtr> args) {
    ExprPtr e = Node(Expr::Kind::kCall, pos);
    e->name = std::move(name);
    e->args = std::move(args);
    return e;
  }

  template <typename... A>
  static ExprPtr CallOf(std::string name, int32_t pos, A... a) {
    // The nodes are move-only, so they cannot go through an initializer list, which would copy
    // them. The fold pushes them from left to right, keeping the argument order.
    std::vector<ExprPtr> args;
    (args.push_back(std::move(a)), ...);
    return Call(std::move(name), pos, std::move(args));
  }

  // A placeholder so that failing methods still return a non-null node. It does not reach the
  // caller of Run, because Fail has been called by then.
  ExprPtr Error() { return Node(Expr::Kind::kConst, 0); }

  // Operator chains and member chains nest the tree one level per link, so
  // they count against the same limit as parentheses.
  bool ChainTooDeep(int links, int32_t pos) {
    // links is the length of the chain so far and is added to the current nesting. With max_depth
    // 32 and depth_ 2, link 30 passes and link 31 fails.
    if (depth_ + links <= limits_.max_depth) return false;
    Fail(pos, fmt::format("expression recursion limit exceeded: {}", limits_.max_depth));
    return true;
  }

  // && and || chains are built as balanced trees, so long chains stay shallow.
  static ExprPtr Balance(const char* op, std::vector<ExprPtr>& terms, std::vector<int32_t>& ops,
                         size_t lo, size_t hi) {
    // ops[i] is the position of the operator between terms[i] and terms[i + 1], so ops must be one
    // shorter than terms. For a, b, c, d the first mid is 1: ops[1] becomes the root, with (a, b)
    // on its left and (c, d) on its right. A thousand terms need about ten levels.
    if (lo == hi) return std::move(terms[lo]);
    size_t mid = (lo + hi) / 2;
    ExprPtr left = Balance(op, terms, ops, lo, mid);
    ExprPtr right = Balance(op, terms, ops, mid + 1, hi);
    return CallOf(op, ops[mid], std::move(left), std::move(right));
  }

  // Raises depth_ for the lifetime of a scope, so early returns restore it too. ParseExpr and
  // ParseUnary both hold one, which means a pair of parentheses costs two levels: x reaches depth
  // 2 and (x) reaches depth 4.
  struct DepthGuard {
    Parser* p;
    explicit DepthGuard(Parser* parser) : p(parser) { ++p->depth_; }
    ~DepthGuard() { --p->depth_; }
  };

  // Parses a ternary or anything that binds tighter. The middle operand comes from ParseOr and the
  // last from ParseExpr, so a ? b : c ? d : e groups to the right, while a ternary in the middle
  // needs parentheses.
  ExprPtr ParseExpr() {
    DepthGuard guard(this);
    if (depth_ > limits_.max_depth) {
      Fail(cur_.pos, fmt::format("expression recursion limit exceeded: {}", limits_.max_depth));
      return Error();
    }
    ExprPtr cond = ParseOr();
    if (Failed()) return cond;
    if (cur_.tok != Tok::kQuestion) return cond;
    int32_t pos = cur_.pos;
    Advance();
    ExprPtr yes = ParseOr();
    if (Failed()) return yes;
    Expect(Tok::kColon, "':'");
    if (Failed()) return yes;
    ExprPtr no = ParseExpr();
    return CallOf("_?_:_", pos, std::move(cond), std::move(yes), std::move(no));
  }

  // Chains of && and || are kept flat-ish: left-associative binary calls.
  ExprPtr ParseOr() { return ParseLogical(Tok::kOr); }
  ExprPtr ParseAnd() { return ParseLogical(Tok::kAnd); }

  // One routine serves both operators. The operands of || are && chains and those of && are
  // relations, which is what makes && bind tighter.
  ExprPtr ParseLogical(Tok tok) {
    std::vector<ExprPtr> terms;
    std::vector<int32_t> ops;
    terms.push_back(tok == Tok::kOr ? ParseAnd() : ParseRelation());
    while (!Failed() && cur_.tok == tok) {
      ops.push_back(cur_.pos);
      Advance();
      terms.push_back(tok == Tok::kOr ? ParseAnd() : ParseRelation());
    }
    // terms[0] is present even after a failure, so it can serve as the discarded result. Without
    // an operator, the Balance call below returns that single term unchanged.
    if (Failed()) return std::move(terms[0]);
    return Balance(tok == Tok::kOr ? "_||_" : "_&&_", terms, ops, 0, terms.size() - 1);
  }

  // The comparison operators and in share one precedence level and group to the left, so a < b ==
  // c means (a < b) == c.
  ExprPtr ParseRelation() {
    ExprPtr left = ParseAddition();
    int links = 0;
    while (!Failed()) {
      if (ChainTooDeep(++links, cur_.pos)) break;
      const char* op = nullptr;
      switch (cur_.tok) {
        case Tok::kEq:
          op = "_==_";
          break;
        case Tok::kNe:
          op = "_!=_";
          break;
        case Tok::kLt:
          op = "_<_";
          break;
        case Tok::kLe:
          op = "_<=_";
          break;
        case Tok::kGt:
          op = "_>_";
          break;
        case Tok::kGe:
          op = "_>=_";
          break;
        case Tok::kIn:
          op = "@in";
          break;
        default:
          break;
      }
      if (op == nullptr) break;
      int32_t pos = cur_.pos;
      Advance();
      ExprPtr right = ParseAddition();
      left = CallOf(op, pos, std::move(left), std::move(right));
    }
    return left;
  }

  // Loops instead of recursing, wrapping the result so far as the left operand: a - b - c becomes
  // (a - b) - c. The tree still grows one level per operator, hence the link check.
  ExprPtr ParseAddition() {
    ExprPtr left = ParseMultiplication();
    int links = 0;
    while (!Failed() && (cur_.tok == Tok::kPlus || cur_.tok == Tok::kMinus)) {
      if (ChainTooDeep(++links, cur_.pos)) break;
      const char* op = cur_.tok == Tok::kPlus ? "_+_" : "_-_";
      int32_t pos = cur_.pos;
      Advance();
      ExprPtr right = ParseMultiplication();
      left = CallOf(op, pos, std::move(left), std::move(right));
    }
    return left;
  }

  ExprPtr ParseMultiplication() {
    ExprPtr left = ParseUnary();
    int links = 0;
    while (!Failed() &&
           (cur_.tok == Tok::kStar || cur_.tok == Tok::kSlash || cur_.tok == Tok::kPercent)) {
      if (ChainTooDeep(++links, cur_.pos)) break;
      const char* op = cur_.tok == Tok::kStar ? "_*_" : (cur_.tok == Tok::kSlash ? "_/_" : "_%_");
      int32_t pos = cur_.pos;
      Advance();
      ExprPtr right = ParseUnary();
      left = CallOf(op, pos, std::move(left), std::move(right));
    }
    return left;
  }

  // Handles a run of one prefix operator followed by a member expression. Mixed runs such as !-x
  // are rejected, because ParsePrimary does not accept a minus; !(-x) works.
  ExprPtr ParseUnary() {
    DepthGuard guard(this);
    if (depth_ > limits_.max_depth) {
      Fail(cur_.pos, fmt::format("expression recursion limit exceeded: {}", limits_.max_depth));
      return Error();
    }
    if (cur_.tok == Tok::kNot) {
      std::vector<int32_t> ops;
      while (cur_.tok == Tok::kNot) {
        ops.push_back(cur_.pos);
        if (ChainTooDeep(static_cast<int>(ops.size()), cur_.pos)) return Error();
        Advance();
      }
      ExprPtr e = ParseMember();
      // The last operator read is the innermost, so wrapping goes backwards and each node keeps
      // the position of its own operator.
      for (auto it = ops.rbegin(); it != ops.rend(); ++it) e = CallOf("!_", *it, std::move(e));
      return e;
    }
    if (cur_.tok == Tok::kMinus) {
      std::vector<int32_t> ops;
      while (cur_.tok == Tok::kMinus) {
        ops.push_back(cur_.pos);
        if (ChainTooDeep(static_cast<int>(ops.size()), cur_.pos)) return Error();
        Advance();
      }
      ExprPtr e;
      if (cur_.tok == Tok::kInt || cur_.tok == Tok::kDouble) {
        // A minus right before a number belongs to the literal, so that the
        // smallest int64 can be written.
        int32_t pos = ops.back();
        // The minus taken into the literal must not also produce a negation. In --5 the second
        // minus makes the constant -5 and the first one wraps it in a single call. Member access
        // then applies to the signed number, unlike -x.f(), which negates the result of the call.
        ops.pop_back();
        e = ParseMemberFrom(ParseNumber(true, pos));
      } else {
        e = ParseMember();
      }
      for (auto it = ops.rbegin(); it != ops.rend(); ++it) e = CallOf("-_", *it, std::move(e));
      return e;
    }
    return ParseMember();
  }

  ExprPtr ParseNumber(bool negative, int32_t pos) {
    ExprPtr e = Node(Expr::Kind::kConst, pos);
    // The token's text and kind are copied before Advance replaces cur_.
    std::string text = (negative ? "-" : "") + cur_.text;
    Tok tok = cur_.tok;
    Advance();
    if (tok == Tok::kDouble) {
      errno = 0;
      double d = std::strtod(text.c_str(), nullptr);
      e->constant = Value::Double(d);
      return e;
    }
    bool hex = text.find("0x") != std::string::npos || text.find("0X") != std::string::npos;
    std::string digits = text;
    bool neg = false;
    if (!digits.empty() && digits[0] == '-') {
      neg = true;
      digits = digits.substr(1);
    }
    // Drops the 0x so that the digits can be tested for emptiness, which is how a bare 0x is
    // caught.
    if (hex) digits = digits.substr(2);
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // otherwise reject a valid number.
    errno = 0;
    char* end = nullptr;
    if (tok == Tok::kUint) {
      unsigned long long u = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
      if (errno == ERANGE || neg || digits.empty()) {
        Fail(pos, "invalid uint literal");
        return e;
      }
      e->constant = Value::Uint(u);
      return e;
    }
    unsigned long long u = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
    constexpr unsigned long long kMax = 9223372036854775807ULL;
    // The magnitude may be one larger when negative: 9223372036854775808 is accepted after a minus
    // and refused without one.
    if (errno == ERANGE || digits.empty() || u > kMax + (neg ? 1 : 0)) {
      Fail(pos, "invalid int literal");
      return e;
    }
    // Negating in unsigned arithmetic avoids signed overflow. A magnitude of 5 wraps to 2^64 - 5,
    // which converts to -5, and 2^63 maps to itself and converts to the smallest int64.
    int64_t v = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    e->constant = Value::Int(v);
    return e;
  }

  ExprPtr ParseMember() { return ParseMemberFrom(ParsePrimary()); }

  // Qualified name of an identifier or a chain of selections, or "".
  static std::string QualifiedName(const Expr& e) {
    if (e.kind == Expr::Kind::kIdent) return e.name;
    // A select marked by has() yields a truth value rather than a field, so it does not count as
    // part of a name. An empty result from the innermost operand, such as a call, makes the whole
    // chain unnamed.
    if (e.kind == Expr::Kind::kSelect && !e.test_only) {
      std::string q = QualifiedName(*e.args[0]);
      if (!q.empty()) return q + "." + e.name;
    }
    return "";
  }

  // Takes an operand that is already parsed and wraps it once for each following selection, call
  // or index, so a.b[0] becomes an index call around a select around a.
  ExprPtr ParseMemberFrom(ExprPtr e) {
    int links = 0;
    while (!Failed()) {
      if ((cur_.tok == Tok::kDot || cur_.tok == Tok::kLBracket) &&
          ChainTooDeep(++links, cur_.pos)) {
        break;
      }
      if (cur_.tok == Tok::kDot) {
        int32_t pos = cur_.pos;
        Advance();
        bool opt = Accept(Tok::kQuestion);
        // Keywords are not kIdent, so a.in is an error here.
        if (cur_.tok != Tok::kIdent && cur_.tok != Tok::kQuotedIdent) {
          Fail(cur_.pos, UnexpectedMessage() + " expecting IDENTIFIER");
          return e;
        }
        bool quoted = cur_.tok == Tok::kQuotedIdent;
        std::string name = cur_.text;
        int32_t name_pos = cur_.pos;
        Advance();
        if (opt) {
          // The optional form a.?b becomes a call whose second argument is the field name as a
          // string constant, not a select node. HasMacro therefore does not accept it.
          ExprPtr field = Node(Expr::Kind::kConst, name_pos);
          field->constant = Value::String(name);
          e = CallOf("_?._", pos, std::move(e), std::move(field));
          continue;
        }
        if (cur_.tok == Tok::kLParen && !quoted) {
          int32_t call_pos = cur_.pos;
          Advance();
          std::vector<ExprPtr> args = ParseArgs(Tok::kRParen, "')'");
          if (Failed()) return e;
          // For base64.encode(x), e is the identifier base64. The joined name is a known function,
          // so e is replaced by a plain call with x as its one argument. For s.size() the name is
          // not listed and s becomes the receiver.
          std::string qualified = QualifiedName(*e);
          if (!qualified.empty() && IsNamespacedFunction(qualified + "." + name)) {
            e = Call(qualified + "." + name, call_pos, std::move(args));
            continue;
          }
          e = ReceiverCall(std::move(e), name, call_pos, std::move(args));
          continue;
        }
        ExprPtr sel = Node(Expr::Kind::kSelect, pos);
        sel->name = std::move(name);
        sel->args.push_back(std::move(e));
        e = std::move(sel);
        continue;
      }
      if (cur_.tok == Tok::kLBracket) {
        int32_t pos = cur_.pos;
        Advance();
        bool opt = Accept(Tok::kQuestion);
        ExprPtr index = ParseExpr();
        if (Failed()) return e;
        Expect(Tok::kRBracket, "']'");
        e = CallOf(opt ? "_[?_]" : "_[_]", pos, std::move(e), std::move(index));
        continue;
      }
      // A brace after a plain or dotted name would be a message literal such as a.B{}, so it gets
      // a specific error. After any other operand the chain just ends and the caller deals with
      // the brace.
      if (cur_.tok == Tok::kLBrace && QualifiedName(*e) != "") {
        Fail(cur_.pos, "message construction is not supported");
        return e;
      }
      break;
    }
    return e;
  }

  // The opening parenthesis is already consumed. An empty list is fine, but a trailing comma is
  // not: in f(a,) the next ParseExpr meets the closing parenthesis and fails.
  std::vector<ExprPtr> ParseArgs(Tok close, std::string_view what) {
    std::vector<ExprPtr> args;
    if (Accept(close)) return args;
    while (!Failed()) {
      args.push_back(ParseExpr());
      if (Failed()) break;
      if (Accept(Tok::kComma)) continue;
      Expect(close, what);
      break;
    }
    return args;
  }

  ExprPtr ParsePrimary() {
    int32_t pos = cur_.pos;
    switch (cur_.tok) {
      case Tok::kInt:
      case Tok::kUint:
      case Tok::kDouble:
        return ParseNumber(false, pos);
      case Tok::kString:
      case Tok::kBytes: {
        ExprPtr e = Node(Expr::Kind::kConst, pos);
        e->constant = cur_.tok == Tok::kString ? Value::String(cur_.text) : Value::Bytes(cur_.text);
        Advance();
        return e;
      }
      case Tok::kTrue:
      case Tok::kFalse: {
        ExprPtr e = Node(Expr::Kind::kConst, pos);
        e->constant = Value::Bool(cur_.tok == Tok::kTrue);
        Advance();
        return e;
      }
      case Tok::kNull: {
        Advance();
        // The constant is left at its default value, which is how a null literal is represented.
        return Node(Expr::Kind::kConst, pos);
      }
      case Tok::kLParen: {
        // Parentheses affect grouping alone and leave no node of their own in the tree.
        Advance();
        ExprPtr e = ParseExpr();
        if (!Failed()) Expect(Tok::kRParen, "')'");
        return e;
      }
      case Tok::kLBracket:
        return ParseList();
      case Tok::kLBrace:
        return ParseMap();
      case Tok::kDot:
        // A leading dot names the root scope; there are no containers, so it
        // resolves like the plain name.
        Advance();
        if (cur_.tok != Tok::kIdent) {
          Fail(cur_.pos, UnexpectedMessage() + " expecting IDENTIFIER");
          return Error();
        }
        return ParseIdent();
      case Tok::kIdent:
        return ParseIdent();
      case Tok::kEnd:
        Fail(pos,
             "Syntax error: mismatched input '<EOF>' expecting {'[', '{', '(', '.', '-', "
             "'!', 'true', 'false', 'null', NUM_FLOAT, NUM_INT, NUM_UINT, STRING, BYTES, "
             "IDENTIFIER}");
        return Error();
      default:
        Fail(pos, UnexpectedMessage());
        return Error();
    }
  }

  // Handles a bare name or a global call. A call node takes the position of its opening
  // parenthesis, an identifier node that of the name.
  ExprPtr ParseIdent() {
    int32_t pos = cur_.pos;
    std::string name = cur_.text;
    if (ReservedWords().count(name) > 0) {
      Fail(pos, fmt::format("reserved identifier: {}", name));
      return Error();
    }
    Advance();
    if (cur_.tok == Tok::kLParen) {
      int32_t call_pos = cur_.pos;
      Advance();
      std::vector<ExprPtr> args = ParseArgs(Tok::kRParen, "')'");
      if (Failed()) return Error();
      // has is special just in its global form; x.has(y) goes through ReceiverCall as an ordinary
      // method.
      if (name == "has") return HasMacro(call_pos, std::move(args));
      return Call(name, call_pos, std::move(args));
    }
    ExprPtr e = Node(Expr::Kind::kIdent, pos);
    e->name = std::move(name);
    return e;
  }

  // The argument must be a field selection such as a.b, since the macro asks whether the field is
  // there. Only the outermost select is flagged: in has(a.b.c) the part a.b is still evaluated
  // normally. has(a) and has(a[0]) are rejected.
  ExprPtr HasMacro(int32_t pos, std::vector<ExprPtr> args) {
    if (args.size() != 1 || args[0]->kind != Expr::Kind::kSelect) {
      Fail(pos, "invalid argument to has() macro");
      return Error();
    }
    args[0]->test_only = true;
    return std::move(args[0]);
  }

  // Builds the node for target.name(args), either as a macro or as a method call. Both put the
  // target first in args.
  ExprPtr ReceiverCall(ExprPtr target, const std::string& name, int32_t pos,
                       std::vector<ExprPtr> args) {
    struct MacroDef {
      const char* name;
      size_t argc;
      MacroKind kind;
    };
    static const MacroDef macros[] = {
        {"all", 2, MacroKind::kAll},
        {"exists", 2, MacroKind::kExists},
        {"exists_one", 2, MacroKind::kExistsOne},
        {"map", 2, MacroKind::kMap},
        {"map", 3, MacroKind::kMapFilter},
        {"filter", 2, MacroKind::kFilter},
        {"optMap", 2, MacroKind::kOptMap},
        {"optFlatMap", 2, MacroKind::kOptFlatMap},
    };
    for (const auto& m : macros) {
      // A macro has to match in name and argument count, which is how the two forms of map are
      // told apart. A known name with another count, as in x.all(y), falls through to an ordinary
      // method call.
      if (name != m.name || args.size() != m.argc) continue;
      if (args[0]->kind != Expr::Kind::kIdent) {
        Fail(args[0]->pos, "argument must be a simple name");
        return Error();
      }
      ExprPtr e = Node(Expr::Kind::kMacro, pos);
      e->macro = m.kind;
      // The first argument is a variable to bind, not a value, so its name is kept and its node
      // dropped. xs.map(v, v > 1, v * 2) gives the name v and the args xs, v > 1, v * 2.
      e->name = args[0]->name;
      e->args.push_back(std::move(target));
      for (size_t i = 1; i < args.size(); ++i) e->args.push_back(std::move(args[i]));
      return e;
    }
    ExprPtr e = Node(Expr::Kind::kCall, pos);
    e->name = name;
    // Distinguishes x.f(y) from f(x, y), which would otherwise have the same name and args.
    e->receiver = true;
    e->args.push_back(std::move(target));
    for (auto& a : args) e->args.push_back(std::move(a));
    return e;
  }

  // Keeps one optional_entries flag for each element, set when the element is written with a
  // leading question mark. The loop tests for the bracket again after a comma, so a trailing comma
  // is allowed.
  ExprPtr ParseList() {
    ExprPtr e = Node(Expr::Kind::kList, cur_.pos);
    Advance();
    while (!Failed() && cur_.tok != Tok::kRBracket) {
      bool opt = Accept(Tok::kQuestion);
      e->args.push_back(ParseExpr());
      e->optional_entries.push_back(opt);
      if (Failed() || !Accept(Tok::kComma)) break;
    }
    if (!Failed()) Expect(Tok::kRBracket, "']'");
    return e;
  }

  // Stores keys and values alternately in args but one flag per pair: entry i is args[2i] and
  // args[2i + 1] with optional_entries[i]. A trailing comma is allowed, as in lists.
  ExprPtr ParseMap() {
    ExprPtr e = Node(Expr::Kind::kMap, cur_.pos);
    Advance();
    while (!Failed() && cur_.tok != Tok::kRBrace) {
      bool opt = Accept(Tok::kQuestion);
      e->args.push_back(ParseExpr());
      if (Failed()) break;
      Expect(Tok::kColon, "':'");
      if (Failed()) break;
      e->args.push_back(ParseExpr());
      e->optional_entries.push_back(opt);
      if (Failed() || !Accept(Tok::kComma)) break;
    }
    if (!Failed()) Expect(Tok::kRBrace, "'}'");
    return e;
  }

  // A view of the caller's text, used for error messages; it must stay valid while the parser
  // runs.
  std::string_view text_;
  Lexer lex_;
  ParserLimits limits_;
  Token cur_;
  // Empty means no failure so far; Failed() and Run depend on that.
  std::string error_;
  int depth_ = 0;
};

}  // namespace

// Formats a message with its line, column and a caret under the offending character. For the
// source "a +\n  )" and pos 6, line_start is 4, the place is reported as 2:3, and the last line is
// two dots and a caret.
std::string FormatIssue(std::string_view source, int32_t pos, std::string_view message) {
  // Clamps the position into the source, so a negative one points at the start and one past the
  // end points just behind the last character.
  size_t p = std::min(static_cast<size_t>(std::max(pos, 0)), source.size());
  size_t line_start = source.rfind('\n', p == 0 ? 0 : p - 1);
  // Position 0 is handled apart because a source that starts with a newline would otherwise match
  // itself and put line_start after p.
  line_start = (line_start == std::string_view::npos || p == 0) ? 0 : line_start + 1;
  if (p > 0 && source[p - 1] == '\n') line_start = p;
  int line = 1;
  for (size_t i = 0; i < line_start; ++i) {
    if (source[i] == '\n') ++line;
  }
  size_t line_end = source.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = source.size();
  std::string_view line_text = source.substr(line_start, line_end - line_start);
  // Counting code points rather than bytes keeps the column and the caret in step when multi-byte
  // characters come earlier on the line.
  size_t col = CountCodePoints(source.substr(line_start, p - line_start));
  return fmt::format("ERROR: <input>:{}:{}: {}\n | {}\n | {}^", line, col + 1, message, line_text,
                     std::string(col, '.'));
}

// The size is checked before any token is read, and a text of exactly the maximum size is
// accepted.
core::Result<std::unique_ptr<Expr>> Parse(std::string_view text, const ParserLimits& limits) {
  size_t n = CountCodePoints(text);
  if (n > limits.max_code_points) {
    return core::Error::New(fmt::format(
        "expression code point size exceeds limit: size: {}, limit {}", n, limits.max_code_points));
  }
  return Parser(text, limits).Run();
}

}  // namespace platform::cel
