// The lexer: splits a template into text and the tokens of its actions
// (internal to this directory).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::tmpl::internal {

enum class Tok {
  kError,  // text holds the message
  kEOF,
  kText,
  kLeftDelim,
  kRightDelim,
  kSpace,
  kIdentifier,
  kField,     // ".Name"
  kVariable,  // "$x" or "$"
  kDeclare,   // :=
  kAssign,    // =
  kPipe,
  kLeftParen,
  kRightParen,
  kComma,
  kPunct,  // any other printable ASCII character; no operand starts with one
  kString,     // quoted, as written
  kRawString,  // backquoted, as written
  kChar,       // 'x', as written
  kNumber,
  kBool,
  kNil,
  kDot,
  // keywords
  kBlock,
  kBreak,
  kContinue,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kRange,
  kTemplate,
  kWith,
};

struct Token {
  Tok type;
  size_t pos;
  int line;
  std::string text;

  // The form parse errors show: EOF, keywords as "<if>", others quoted.
  std::string Describe() const;
};

// All tokens of `input`, ending with kEOF or at the first kError.
std::vector<Token> Lex(std::string_view input);

// Go's quoted-string, raw-string and character-constant rules; false when
// the text is malformed.
bool Unquote(std::string_view quoted, std::string* out);

}  // namespace platform::tmpl::internal
