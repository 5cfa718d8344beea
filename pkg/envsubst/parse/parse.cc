/*
 * Turns a text into a tree of text, expression and list nodes that sit in one vector and refer to
 * each other by id. Parser::Run alternates between plain text and expressions and joins the pieces
 * into the root. For an expression, ParseFunc keeps a stack of frames and lets Step move the top
 * one through its stages until it is complete or needs a nested expression. All of them share one
 * Scanner, whose mode, escape characters and accept predicate decide what the next token is, so
 * they have to be set before the scan that relies on them.
 */
#include "pkg/envsubst/parse/parse.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "pkg/envsubst/parse/utf8.h"

namespace pkg::envsubst::parse {

using platform::core::Error;

// Each of these error functions builds its error on the first call and returns that same object
// from then on, which gives callers a fixed value to test against with Is.
const Error& ErrBadSubstitution() {
  static const Error e = Error::New("bad substitution");
  return e;
}
const Error& ErrMissingClosingBrace() {
  static const Error e = Error::New("missing closing brace");
  return e;
}
const Error& ErrParseVariableName() {
  static const Error e = Error::New("unable to parse variable name");
  return e;
}
const Error& ErrParseFuncSubstitution() {
  static const Error e = Error::New("unable to parse substitution within function");
  return e;
}
const Error& ErrParseDefaultFunction() {
  static const Error e = Error::New("unable to parse default function");
  return e;
}

namespace {

// Lies above U+10FFFF, the last code point, so no decoded character can be mistaken for it.
constexpr char32_t kEndOfInput = 0xFFFFFFFF;

// Scanner modes.
constexpr unsigned kModeIdent = 1;
// Makes "${" a token of its own and also ends an identifier token in front of it.
constexpr unsigned kModeLeft = 2;
// Makes "}" a token when it comes first; further inside a token the accept predicate decides about
// it.
constexpr unsigned kModeRight = 4;
// Lets the scanner drop the escape characters that escape_chars selects; without this bit
// escape_chars has no effect.
constexpr unsigned kModeEscape = 8;
// Escape characters.
constexpr unsigned kEscDollar = 1;
// A backslash escapes "/" or another backslash; before anything else it is an ordinary character.
constexpr unsigned kEscBackslash = 2;

// kIdent is any run of accepted characters: plain text, a name, an operator or an argument.
// kIllegal means the first character was refused; it has been read by then and is not put back, so
// the parser treats kIllegal as the end of the parse.
enum class Tok { kEnd, kLeft, kRight, kIdent, kIllegal };

// A predicate over a character and its byte offset from the token's start,
// counted after the character.
using Accept = bool (*)(char32_t r, size_t off);

bool AcceptRune(char32_t, size_t) { return true; }
// Digits are accepted in first place too, and letters of any script, so "${1}" and "${ü}" are
// valid names.
bool AcceptIdent(char32_t r, size_t) {
  return r == '_' || u_isalpha(static_cast<UChar32>(r)) || u_isdigit(static_cast<UChar32>(r));
}
bool AcceptColon(char32_t r, size_t) { return r == ':'; }
bool AcceptOneColon(char32_t r, size_t off) { return r == ':' && off == 1; }
bool AcceptOneEqual(char32_t r, size_t off) { return r == '=' && off == 1; }
bool AcceptOneHash(char32_t r, size_t off) { return r == '#' && off == 1; }
// The offset is counted after the character, so "off < 3" lets at most two through: in "${x###}"
// the operator is "##" and the third "#" is the pattern.
bool AcceptHashFunc(char32_t r, size_t off) { return r == '#' && off < 3; }
bool AcceptPercentFunc(char32_t r, size_t off) { return r == '%' && off < 3; }
bool AcceptCasingFunc(char32_t r, size_t off) { return (r == ',' || r == '^') && off < 3; }
// Takes ":" and then one operator character; refusing offset 3 ends the token, so the rest belongs
// to the argument.
bool AcceptDefaultFunc(char32_t r, size_t off) {
  if (off == 1) return r == ':';
  if (off == 2) return r == '+' || r == '-' || r == '=' || r == '?';
  return false;
}
// The second character is optional: "${x/l/L}" gives the operator "/", since "l" is refused at
// offset 2.
bool AcceptReplaceFunc(char32_t r, size_t off) {
  if (off == 1) return r == '/';
  if (off == 2) return r == '#' || r == '%' || r == '/';
  return false;
}
bool AcceptNotClosing(char32_t r, size_t) { return r != '}'; }
// Ends a substring offset at the ":" before a length or at the closing brace.
bool RejectColonClose(char32_t r, size_t) { return r != ':' && r != '}'; }
bool AcceptSlash(char32_t r, size_t) { return r == '/'; }
bool AcceptNotSlash(char32_t r, size_t) { return r != '/'; }

class Scanner {
 public:
  explicit Scanner(std::string_view buf) : buf_(buf) {}

  unsigned mode = 0;
  // Keeps its value between scans: an expression adds the backslash, and Run goes back to the
  // dollar alone before each piece of plain text.
  unsigned escape_chars = kEscDollar;
  Accept accept = AcceptRune;

  // The text of the last identifier token, escape characters removed.
  const std::string& text() const { return text_; }

  // Unread takes back one Read only, since width_ remembers a single character. At the end of the
  // input the width is 0 and nothing moves.
  char32_t Peek() {
    char32_t r = Read();
    Unread();
    return r;
  }
  // The character after the next one, without moving.
  char32_t PeekSecond() const {
    Rune first = DecodeRune(buf_, pos_);
    if (first.width == 0) return kEndOfInput;
    Rune second = DecodeRune(buf_, pos_ + first.width);
    return second.width == 0 ? kEndOfInput : second.value;
  }

  Tok Scan() {
    start_ = pos_;
    text_.clear();
    char32_t r = Read();
    if (r == kEndOfInput) return Tok::kEnd;
    // When no "{" follows, only the second character is put back; the "$" stays read and is passed
    // on to ScanIdent as the first character.
    if ((mode & kModeLeft) && r == '$') {
      if (Read() == '{') return Tok::kLeft;
      Unread();
    }
    // Tested before the identifier branch, so a leading "}" wins even when both modes are set, as
    // in the kSubstrColon stage.
    if ((mode & kModeRight) && r == '}') return Tok::kRight;
    if (mode & kModeIdent) return ScanIdent(r);
    return Tok::kIllegal;
  }

 private:
  char32_t Read() {
    Rune r = DecodeRune(buf_, pos_);
    width_ = r.width;
    pos_ += r.width;
    return r.width == 0 ? kEndOfInput : r.value;
  }
  void Unread() { pos_ -= width_; }

  // When the character just read is an escape character followed by what it
  // escapes, drops it from the token and reads the escaped character.
  bool TakeEscape(char32_t r) {
    if (!(mode & kModeEscape)) return false;
    const size_t at = pos_ - width_;
    // One byte is enough because the characters that can be escaped are ASCII. The end of the
    // input gives a NUL, which nothing here escapes.
    const char next = pos_ < buf_.size() ? buf_[pos_] : '\0';
    bool esc = false;
    if (r == '$' && (escape_chars & kEscDollar) && next == '$') esc = true;
    if (r == '\\' && (escape_chars & kEscBackslash) && (next == '/' || next == '\\')) esc = true;
    if (!esc) return false;
    // For "a$$b" this copies "a" and moves the segment to the second "$", so the final copy adds
    // "$b" and the token reads "a$b". The Read steps over the escaped character, which therefore
    // cannot start another escape and is not shown to the accept predicate.
    text_.append(buf_.substr(segment_, at - segment_));
    segment_ = at + 1;
    ++deleted_;
    Read();
    return true;
  }

  // Counts bytes, not characters, and leaves out the dropped escape characters.
  size_t Offset() const { return pos_ - start_ - deleted_; }

  // The rest of a token that accepts every character: only "$" matters, so
  // jump from one to the next instead of reading character by character.
  Tok ScanText() {
    for (;;) {
      const size_t dollar = buf_.find('$', pos_);
      if (dollar == std::string_view::npos) {
        pos_ = buf_.size();
        break;
      }
      const char next = dollar + 1 < buf_.size() ? buf_[dollar + 1] : '\0';
      if ((mode & kModeLeft) && next == '{') {
        pos_ = dollar;
        break;
      }
      // Both dollars are passed at once, so in "$${x}" the second one cannot open an expression
      // and the text comes out as "${x}".
      if ((mode & kModeEscape) && (escape_chars & kEscDollar) && next == '$') {
        text_.append(buf_.substr(segment_, dollar - segment_));
        segment_ = dollar + 1;
        ++deleted_;
        pos_ = dollar + 2;
        continue;
      }
      pos_ = dollar + 1;
    }
    // pos_ was moved without Read, so a width left from earlier would make a later Unread step
    // back by a wrong amount.
    width_ = 0;
    text_.append(buf_.substr(segment_, pos_ - segment_));
    return Tok::kIdent;
  }

  Tok ScanIdent(char32_t first) {
    segment_ = start_;
    deleted_ = 0;
    if (!TakeEscape(first) && !accept(first, Offset())) return Tok::kIllegal;
    // These two conditions hold for the plain text between expressions, where skipping is allowed
    // because no character but "$" can end or change the token.
    if (accept == AcceptRune && !(escape_chars & kEscBackslash)) return ScanText();
    for (;;) {
      char32_t r = Read();
      if (r == kEndOfInput) break;
      // Checked before the escape and the predicate, since the predicates for arguments accept
      // "$". In a default argument "$${x}" therefore gives the text "$" followed by a nested
      // expression.
      if ((mode & kModeLeft) && r == '$' && pos_ < buf_.size() && buf_[pos_] == '{') {
        Unread();
        break;
      }
      if (TakeEscape(r)) continue;
      if (accept(r, Offset())) continue;
      Unread();
      break;
    }
    text_.append(buf_.substr(segment_, pos_ - segment_));
    return Tok::kIdent;
  }

  // A view, so the parsed text must stay alive and unchanged while the scanner is in use.
  std::string_view buf_;
  size_t pos_ = 0;
  size_t start_ = 0;
  // Bytes taken by the last Read, which is what Unread gives back.
  size_t width_ = 0;
  // Start of the part of the token that has not been copied to text_ yet.
  size_t segment_ = 0;
  size_t deleted_ = 0;
  std::string text_;
};

}  // namespace

// Parses one text. Expressions nest only through arguments, so the parser
// keeps the open expressions on an explicit stack instead of recursing.
class Parser {
 public:
  Parser(Tree& tree, std::string_view text) : tree_(tree), s_(text) {}

  Error Run() {
    std::vector<NodeId> parts;
    for (;;) {
      // Set again in every round because ParseFunc leaves the settings of its last scan behind.
      s_.mode = kModeIdent | kModeLeft | kModeEscape;
      s_.escape_chars = kEscDollar;
      s_.accept = AcceptRune;
      switch (s_.Scan()) {
        case Tok::kEnd:
          tree_.root_ = Join(std::move(parts));
          return Error();
        case Tok::kIdent:
          parts.push_back(NewText(s_.text()));
          break;
        case Tok::kLeft: {
          auto func = ParseFunc();
          if (!func.ok()) return func.error();
          parts.push_back(*func);
          break;
        }
        default:
          return ErrBadSubstitution();
      }
    }
  }

 private:
  // What a frame expects once its current argument is read, whether that was text or a nested
  // expression.
  enum class Stage {
    kStart,
    kRemoveClose,
    kReplaceSeparator,
    kReplaceClose,
    kDefaultArgs,
    kSubstrColon,
    kSubstrClose,
  };
  struct Frame {
    NodeId node;
    Stage stage;
  };
  // What reading one argument gave.
  enum class Param { kText, kNested, kError };

  // Adding a node may move the whole list, so nodes are referred to by id, which stays valid.
  NodeId NewNode(Node n) {
    tree_.nodes_.push_back(std::move(n));
    return static_cast<NodeId>(tree_.nodes_.size() - 1);
  }
  NodeId NewText(std::string v) {
    Node n;
    n.kind = NodeKind::kText;
    n.value = std::move(v);
    return NewNode(std::move(n));
  }
  NodeId NewFunc() {
    Node n;
    n.kind = NodeKind::kFunc;
    return NewNode(std::move(n));
  }
  // The reference holds only until the next NewNode.
  Node& At(NodeId id) { return tree_.nodes_[static_cast<size_t>(id)]; }

  // A list node is made only for two or more parts; a single part is the root itself.
  NodeId Join(std::vector<NodeId> parts) {
    if (parts.empty()) return Tree::kEmpty;
    if (parts.size() == 1) return parts[0];
    Node n;
    n.kind = NodeKind::kList;
    n.children = std::move(parts);
    return NewNode(std::move(n));
  }

  // One scan with the given predicate and mode.
  Tok ScanWith(Accept accept, unsigned mode) {
    s_.accept = accept;
    s_.mode = mode;
    return s_.Scan();
  }
  // Reads one character whatever it is, so a false result cannot be followed by another attempt at
  // the same place.
  bool Closed() { return ScanWith(AcceptRune, kModeRight) == Tok::kRight; }

  // Reads one argument into the frame's node; a nested expression is
  // announced with kNested and parsed by the caller's loop.
  Param ReadParam(NodeId node, Accept accept, unsigned mode) {
    switch (ScanWith(accept, mode | kModeLeft)) {
      case Tok::kLeft:
        return Param::kNested;
      case Tok::kIdent: {
        // The text node is created before At is called, because creating it may move the node that
        // At refers to.
        NodeId text = NewText(s_.text());
        At(node).children.push_back(text);
        return Param::kText;
      }
      default:
        // An argument needs at least one character: in "${x#}" the "}" is refused and the
        // expression fails.
        return Param::kError;
    }
  }

  platform::core::Result<NodeId> ParseFunc() {
    std::vector<Frame> stack;
    stack.push_back({NewFunc(), Stage::kStart});
    for (;;) {
      Frame& f = stack.back();
      // Runs the frame until it needs a nested expression, ends or fails.
      std::optional<Param> p;
      Error err = Step(f, p);
      if (err) return err;
      if (p == Param::kNested) {
        // The push may move the stack and leave f dangling, so the loop starts over and fetches
        // the top frame again.
        stack.push_back({NewFunc(), Stage::kStart});
        continue;
      }
      // The frame is complete.
      NodeId done = f.node;
      stack.pop_back();
      if (stack.empty()) return done;
      // Appended behind the arguments read before it, which keeps them in the order of the text.
      At(stack.back().node).children.push_back(done);
    }
  }

  // Advances one frame. Sets `p` to kNested when an argument turned out to be
  // a nested expression (the frame's stage already names where to resume);
  // leaves it empty when the expression is complete.
  Error Step(Frame& f, std::optional<Param>& p) {
    auto param = [&](Accept accept, unsigned mode, Stage next) -> Error {
      f.stage = next;
      Param r = ReadParam(f.node, accept, mode);
      if (r == Param::kError) return ErrParseFuncSubstitution();
      if (r == Param::kNested) p = Param::kNested;
      return Error();
    };
    for (;;) {
      switch (f.stage) {
        case Stage::kStart: {
          // The backslash counts only in scans with kModeEscape, which are the pattern and the
          // replacement of "/": "${p//\//_}" searches for "/".
          s_.escape_chars = kEscDollar | kEscBackslash;
          if (s_.Peek() == '#') return ParseLength(f.node);
          if (ScanWith(AcceptIdent, kModeIdent) != Tok::kIdent) return ErrParseVariableName();
          At(f.node).param = s_.text();
          switch (s_.Peek()) {
            case '#':
            case '%': {
              const bool hash = s_.Peek() == '#';
              if (ScanWith(hash ? AcceptHashFunc : AcceptPercentFunc, kModeIdent) != Tok::kIdent) {
                return ErrBadSubstitution();
              }
              At(f.node).name = s_.text();
              if (Error e = param(AcceptNotClosing, kModeIdent, Stage::kRemoveClose)) return e;
              if (p) return Error();
              continue;
            }
            case ',':
            case '^':
              if (ScanWith(AcceptCasingFunc, kModeIdent) != Tok::kIdent)
                return ErrBadSubstitution();
              At(f.node).name = s_.text();
              return Closed() ? Error() : ErrBadSubstitution();
            case '/':
              if (ScanWith(AcceptReplaceFunc, kModeIdent) != Tok::kIdent)
                return ErrBadSubstitution();
              At(f.node).name = s_.text();
              // Only an unescaped "/" ends the pattern, and "}" is an ordinary character in it:
              // "${x/l}" reads "l}" as the pattern and then fails for want of a slash.
              if (Error e =
                      param(AcceptNotSlash, kModeIdent | kModeEscape, Stage::kReplaceSeparator)) {
                return e;
              }
              if (p) return Error();
              continue;
            case ':': {
              // The second character separates a default from a substring, so "${x:-2}" means the
              // default "2" and not an offset of -2.
              const char32_t after = s_.PeekSecond();
              if (after == '+' || after == '-' || after == '=' || after == '?') {
                if (ScanWith(AcceptDefaultFunc, kModeIdent) != Tok::kIdent) {
                  return ErrParseDefaultFunction();
                }
                At(f.node).name = s_.text();
                f.stage = Stage::kDefaultArgs;
                continue;
              }
              if (ScanWith(AcceptOneColon, kModeIdent) != Tok::kIdent) return ErrBadSubstitution();
              At(f.node).name = s_.text();
              if (Error e = param(RejectColonClose, kModeIdent, Stage::kSubstrColon)) return e;
              if (p) return Error();
              continue;
            }
            case '=':
              if (ScanWith(AcceptOneEqual, kModeIdent) != Tok::kIdent) {
                return ErrParseDefaultFunction();
              }
              At(f.node).name = s_.text();
              f.stage = Stage::kDefaultArgs;
              continue;
            default:
              // A plain reference must close right after the name, so both "${x" and "${x.y}" end
              // with the missing brace error.
              return Closed() ? Error() : ErrMissingClosingBrace();
          }
        }
        case Stage::kRemoveClose:
        case Stage::kReplaceClose:
        case Stage::kSubstrClose:
          return Closed() ? Error() : ErrBadSubstitution();
        case Stage::kReplaceSeparator:
          // The pattern is either one text or one nested expression: "${x/a${y}/b}" fails here, as
          // "$" stands where the slash is expected.
          if (ScanWith(AcceptSlash, kModeIdent) != Tok::kIdent) return ErrBadSubstitution();
          // With nothing after the separator no argument is added, and each replace operator
          // decides what a missing replacement means.
          if (s_.Peek() == '}') return Closed() ? Error() : ErrBadSubstitution();
          if (Error e = param(AcceptNotClosing, kModeIdent | kModeEscape, Stage::kReplaceClose)) {
            return e;
          }
          if (p) return Error();
          continue;
        case Stage::kDefaultArgs:
          // This stage leads back to itself until "}" comes, so a default may mix any number of
          // texts and nested expressions. If the input ends first, reading the next argument
          // fails.
          if (s_.Peek() == '}') return Closed() ? Error() : ErrBadSubstitution();
          if (Error e = param(AcceptNotClosing, kModeIdent, Stage::kDefaultArgs)) return e;
          if (p) return Error();
          continue;
        case Stage::kSubstrColon:
          // Either "}" ends the expression after the offset or a colon announces a length.
          // AcceptColon takes a run of colons as one separator, so "${x:1::3}" reads like
          // "${x:1:3}".
          switch (ScanWith(AcceptColon, kModeIdent | kModeRight)) {
            case Tok::kRight:
              return Error();
            case Tok::kIdent:
              if (Error e = param(AcceptNotClosing, kModeIdent, Stage::kSubstrClose)) return e;
              if (p) return Error();
              continue;
            default:
              return ErrBadSubstitution();
          }
      }
    }
  }

  // "${#name}": the length form.
  Error ParseLength(NodeId node) {
    // Leaves the node without children, which is how ApplyOperator tells a length from a trim with
    // the same "#".
    if (ScanWith(AcceptOneHash, kModeIdent) != Tok::kIdent) return ErrBadSubstitution();
    At(node).name = s_.text();
    if (ScanWith(AcceptIdent, kModeIdent) != Tok::kIdent) return ErrBadSubstitution();
    At(node).param = s_.text();
    return Closed() ? Error() : ErrBadSubstitution();
  }

  Tree& tree_;
  Scanner s_;
};

// This first node is never removed: Parse shrinks the list to it, which drops an earlier tree.
Tree::Tree() { nodes_.push_back(Node{}); }

Error Tree::Parse(std::string_view text) {
  nodes_.resize(1);
  // About a text node and an expression node per "$": growing the list by
  // doubling would copy every node several times over on large inputs.
  nodes_.reserve(2 * static_cast<size_t>(std::count(text.begin(), text.end(), '$')) + 3);
  root_ = kEmpty;
  Parser parser(*this, text);
  Error err = parser.Run();
  // A failed parse leaves an empty tree, not the nodes built up to the error.
  if (err) {
    nodes_.resize(1);
    root_ = kEmpty;
  }
  return err;
}

}  // namespace pkg::envsubst::parse
