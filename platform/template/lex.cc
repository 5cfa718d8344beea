/*
 * Turns template source into a flat token list and decodes quoted constants. A loop handles a
 * stretch of text and the action or comment after it, round by round, moving one shared cursor
 * through the input. Whitespace next to trim markers is dropped here, so the parser needs no
 * knowledge of trimming. A failure becomes the last token of the list and scanning stops. Quoted
 * tokens keep their quotes and escapes until the parser passes them to Unquote.
 */
#include "platform/template/lex.h"

#include <fmt/format.h>

#include <cctype>
#include <map>

#include "platform/core/strings.h"

namespace platform::tmpl::internal {
namespace {

// Both delimiters are two bytes long, and the offsets in the lexer add a literal 2 for them.
constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The cast matters because std::isalnum is undefined for negative values, which bytes above 0x7F
// have where char is signed.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "true" and "false" share one token type; the parser tells them apart by the token's text.
const std::map<std::string_view, Tok>& Keywords() {
  static const std::map<std::string_view, Tok> k = {
      {"block", Tok::kBlock},   {"break", Tok::kBreak}, {"continue", Tok::kContinue},
      {"define", Tok::kDefine}, {"else", Tok::kElse},   {"end", Tok::kEnd},
      {"if", Tok::kIf},         {"range", Tok::kRange}, {"template", Tok::kTemplate},
      {"with", Tok::kWith},     {"nil", Tok::kNil},     {"true", Tok::kBool},
      {"false", Tok::kBool}};
  return k;
}

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  std::vector<Token> Run() {
    // Each round that returns true has consumed an action or a comment. The round that returns
    // false has just added kEOF or kError, so the list is not empty when the loop ends.
    while (LexText()) {
    }
    // Moves the list out, so a Lexer is good for one run.
    return std::move(out_);
  }

 private:
  // The text is copied, so tokens don't depend on the input staying alive.
  void Emit(Tok t, size_t start, size_t end) {
    out_.push_back({t, start, LineAt(start), std::string(in_.substr(start, end - start))});
  }
  // The error is placed at pos_, so callers that want an earlier position move pos_ back first.
  void Error(std::string msg) { out_.push_back({Tok::kError, pos_, LineAt(pos_), std::move(msg)}); }
  int LineAt(size_t p) {
    // Lines are counted incrementally; tokens are emitted in order.
    for (; line_pos_ < p && line_pos_ < in_.size(); ++line_pos_) {
      if (in_[line_pos_] == '\n') ++line_;
    }
    return line_;
  }
  // pos_ may equal the input size, where this is false for a nonempty s, but must not exceed it,
  // because substr would then throw.
  bool At(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }
  // The dash counts as a trim marker only with whitespace before it.
  bool AtRightTrim() const { return At(" -}}") || At("\t-}}") || At("\r-}}") || At("\n-}}"); }

  // Text up to the next action; false at the end.
  bool LexText() {
    size_t d = in_.find(kLeft, pos_);
    if (d == std::string_view::npos) {
      if (pos_ < in_.size()) Emit(Tok::kText, pos_, in_.size());
      out_.push_back({Tok::kEOF, in_.size(), LineAt(in_.size()), ""});
      return false;
    }
    // A dash trims only when whitespace follows: "{{- x" trims, while "{{-3" starts a negative
    // number.
    bool trim = d + 3 < in_.size() && in_[d + 2] == '-' && IsSpace(in_[d + 3]);
    size_t text_end = d;
    if (trim) {
      while (text_end > pos_ && IsSpace(in_[text_end - 1])) --text_end;
    }
    // Whitespace that was trimmed away completely leaves no text token at all.
    if (text_end > pos_) Emit(Tok::kText, pos_, text_end);
    // Skips the delimiter, and with a trim marker also the dash and one whitespace byte.
    pos_ = d + 2 + (trim ? 2 : 0);
    if (At("/*")) return LexComment(d);
    Emit(Tok::kLeftDelim, d, d + 2);
    return LexInsideAction();
  }

  bool LexComment(size_t start) {
    size_t end = in_.find("*/", pos_ + 2);
    if (end == std::string_view::npos) {
      // Moves back to the opening delimiter, so the error names the line where the comment starts
      // and not the end of the input.
      pos_ = start;
      Error("unclosed comment");
      return false;
    }
    pos_ = end + 2;
    bool trim = AtRightTrim();
    // Steps over the whitespace and the dash, leaving pos_ at the closing braces for the check
    // below.
    if (trim) pos_ += 2;
    if (!At(kRight)) {
      Error("comment ends before closing delimiter");
      return false;
    }
    pos_ += 2;
    if (trim) SkipSpace();
    return true;
  }

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  // Tells whether a name may end at pos_. A dot is allowed, so "$x.y" becomes a variable and a
  // field. The end of input also counts, so that the missing delimiter is reported instead of a
  // bad character.
  bool AtTerminator() const {
    if (pos_ >= in_.size()) return true;
    char c = in_[pos_];
    return IsSpace(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(' ||
           At(kRight);
  }

  bool LexInsideAction() {
    int parens = 0;
    while (true) {
      // Has to be tested before plain whitespace, otherwise the space that belongs to a trim
      // marker would become a kSpace token and the dash would start a number.
      if (AtRightTrim() || At(kRight)) {
        bool trim = !At(kRight);
        if (trim) pos_ += 2;
        if (parens > 0) {
          Error("unclosed left paren");
          return false;
        }
        Emit(Tok::kRightDelim, pos_, pos_ + 2);
        pos_ += 2;
        if (trim) SkipSpace();
        return true;
      }
      if (pos_ >= in_.size()) {
        Error("unclosed action");
        return false;
      }
      size_t start = pos_;
      char c = in_[pos_];
      if (IsSpace(c)) {
        while (pos_ < in_.size() && IsSpace(in_[pos_]) && !AtRightTrim()) ++pos_;
        if (pos_ == start) ++pos_;  // the space of a trim marker that is not one
        Emit(Tok::kSpace, start, pos_);
      } else if (c == '=') {
        ++pos_;
        Emit(Tok::kAssign, start, pos_);
      } else if (c == ':') {
        if (!At(":=")) {
          Error("expected :=");
          return false;
        }
        pos_ += 2;
        Emit(Tok::kDeclare, start, pos_);
      } else if (c == '|') {
        ++pos_;
        Emit(Tok::kPipe, start, pos_);
      } else if (c == ',') {
        ++pos_;
        Emit(Tok::kComma, start, pos_);
      } else if (c == '(') {
        ++pos_;
        ++parens;
        Emit(Tok::kLeftParen, start, pos_);
      } else if (c == ')') {
        ++pos_;
        // Checked as each parenthesis closes, so ")(" fails although its counts balance.
        if (--parens < 0) {
          pos_ = start;
          Error("unexpected right paren");
          return false;
        }
        Emit(Tok::kRightParen, start, pos_);
      } else if (c == '"' || c == '`' || c == '\'') {
        if (!LexQuote(c)) return false;
      } else if (c == '$') {
        ++pos_;
        while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
        if (!CheckTerminator()) return false;
        Emit(Tok::kVariable, start, pos_);
      } else if (c == '.' && pos_ + 1 < in_.size() &&
                 std::isdigit(static_cast<unsigned char>(in_[pos_ + 1]))) {
        if (!LexNumber()) return false;
      } else if (c == '.') {
        ++pos_;
        if (pos_ < in_.size() && IsAlnum(in_[pos_])) {
          while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
          if (!CheckTerminator()) return false;
          Emit(Tok::kField, start, pos_);
        } else {
          Emit(Tok::kDot, start, pos_);
        }
      } else if (c == '+' || c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
        if (!LexNumber()) return false;
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
        if (!CheckTerminator()) return false;
        auto word = in_.substr(start, pos_ - start);
        auto kw = Keywords().find(word);
        Emit(kw == Keywords().end() ? Tok::kIdentifier : kw->second, start, pos_);
      } else if (c > ' ' && c < 0x7F) {
        ++pos_;
        Emit(Tok::kPunct, start, pos_);
      } else {
        Error(fmt::format("unrecognized character in action: U+{:04X}",
                          static_cast<unsigned char>(c)));
        return false;
      }
    }
  }

  bool CheckTerminator() {
    if (AtTerminator()) return true;
    Error(fmt::format("bad character U+{:04X} '{}'", static_cast<unsigned char>(in_[pos_]),
                      in_[pos_]));
    return false;
  }

  // Finds the end of a quoted token without decoding it. Only backquoted text may contain a plain
  // line break, and a backslash has no special meaning there.
  bool LexQuote(char q) {
    size_t start = pos_++;
    while (true) {
      if (pos_ >= in_.size() || (q != '`' && in_[pos_] == '\n')) {
        Error(q == '"'   ? "unterminated quoted string"
              : q == '`' ? "unterminated raw quoted string"
                         : "unterminated character constant");
        return false;
      }
      char c = in_[pos_++];
      if (c == '\\' && q != '`') {
        // Skips the escaped byte, so that an escaped quote doesn't end the token.
        if (pos_ < in_.size()) ++pos_;
        continue;
      }
      if (c == q) break;
    }
    Emit(q == '"' ? Tok::kString : q == '`' ? Tok::kRawString : Tok::kChar, start, pos_);
    return true;
  }

  // Checks only the rough shape of a number; range and digit errors are left to the parser's
  // conversion.
  bool LexNumber() {
    size_t start = pos_;
    if (in_[pos_] == '+' || in_[pos_] == '-') ++pos_;
    std::string_view digits = "0123456789_";
    if (At("0x") || At("0X")) {
      pos_ += 2;
      digits = "0123456789abcdefABCDEF_";
    } else if (At("0o") || At("0O")) {
      pos_ += 2;
      digits = "01234567_";
    } else if (At("0b") || At("0B")) {
      pos_ += 2;
      digits = "01_";
    }
    auto run = [&](std::string_view set) {
      while (pos_ < in_.size() && set.find(in_[pos_]) != std::string_view::npos) ++pos_;
    };
    run(digits);
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      run(digits);
    }
    // A set of 11 characters identifies decimal (ten digits and the underscore). The hex set has
    // 23, so its e remains a digit and doesn't open an exponent.
    if (digits.size() == 11 && pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      run("0123456789_");
    }
    // Takes the offending character into the message: "12ab" reports "12a".
    if (pos_ < in_.size() && IsAlnum(in_[pos_])) {
      ++pos_;
      Error(fmt::format("bad number syntax: \"{}\"", in_.substr(start, pos_ - start)));
      return false;
    }
    Emit(Tok::kNumber, start, pos_);
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  // Newlines before this offset are already counted in line_.
  size_t line_pos_ = 0;
  int line_ = 1;
  std::vector<Token> out_;
};

}  // namespace

std::string Token::Describe() const {
  switch (type) {
    case Tok::kEOF:
      return "EOF";
    case Tok::kError:
      return text;
    case Tok::kBlock:
    case Tok::kBreak:
    case Tok::kContinue:
    case Tok::kDefine:
    case Tok::kElse:
    case Tok::kEnd:
    case Tok::kIf:
    case Tok::kRange:
    case Tok::kTemplate:
    case Tok::kWith:
      return "<" + text + ">";
    default:
      break;
  }
  std::string quoted;
  // Long texts are cut to their first 10 bytes, counted before escaping. The dots go after the
  // closing quote.
  for (char c : text.size() > 10 ? text.substr(0, 10) : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    quoted += c;
  }
  return "\"" + quoted + "\"" + (text.size() > 10 ? "..." : "");
}

std::vector<Token> Lex(std::string_view input) { return Lexer(input).Run(); }

// Clears out first and then appends while decoding, so after a failure it may hold a partial
// result and must not be used.
bool Unquote(std::string_view q, std::string* out) {
  out->clear();
  if (q.size() < 2 || q.front() != q.back()) return false;
  char quote = q.front();
  std::string_view body = q.substr(1, q.size() - 2);
  if (quote == '`') {
    for (char c : body) {
      if (c != '\r') *out += c;
    }
    return true;
  }
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // An unescaped quote inside the body is an error.
    if (c == quote) return false;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= body.size()) return false;
    char e = body[i];
    // Reads exactly n hex digits after position i and leaves i on the last of them, since the loop
    // advances once more. Setting bit 0x20 turns upper case into lower: 'F' becomes 'f' and gives
    // 15.
    auto hex = [&](size_t n, uint32_t* v) {
      *v = 0;
      for (size_t k = 1; k <= n; ++k) {
        if (i + k >= body.size() || !std::isxdigit(static_cast<unsigned char>(body[i + k]))) {
          return false;
        }
        char h = body[i + k];
        *v = *v * 16 +
             (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      i += n;
      return true;
    };
    uint32_t v = 0;
    switch (e) {
      case 'a':
        *out += '\a';
        break;
      case 'b':
        *out += '\b';
        break;
      case 'f':
        *out += '\f';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'v':
        *out += '\v';
        break;
      case '\\':
        *out += '\\';
        break;
      case '"':
      case '\'':
        // Only the surrounding kind of quote may be escaped: \' is invalid in a double-quoted
        // string.
        if (e != quote) return false;
        *out += e;
        break;
      case 'x':
        if (!hex(2, &v)) return false;
        *out += static_cast<char>(v);
        break;
      case 'u':
        if (!hex(4, &v)) return false;
        core::AppendRune(*out, v);
        break;
      case 'U':
        if (!hex(8, &v) || v > 0x10FFFF) return false;
        core::AppendRune(*out, v);
        break;
      default:
        if (e >= '0' && e <= '7') {
          // An octal escape needs exactly three digits, the first at i: \101 is 65, the letter A.
          // \400 would be 256 and is rejected below.
          if (i + 2 >= body.size()) return false;
          for (size_t k = 0; k < 3; ++k) {
            char o = body[i + k];
            if (o < '0' || o > '7') return false;
            v = v * 8 + (o - '0');
          }
          if (v > 255) return false;
          i += 2;
          *out += static_cast<char>(v);
          break;
        }
        return false;
    }
  }
  return true;
}

}  // namespace platform::tmpl::internal
