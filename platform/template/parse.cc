// The parser: recursive descent over the tokens of lex.cc, building the tree
// of tree.h. A failure unwinds to Template::Parse as a private exception
// (the parser is deeply recursive and every step may fail); nothing throws
// across the package's interface.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "platform/template/lex.h"
#include "platform/template/tree.h"

namespace platform::tmpl {
namespace internal {
namespace {

// Thrown only by Fail and turned into an ordinary error in Template::Parse. The text is already
// complete, with template name and line.
struct ParseFailure {
  std::string text;
};

// pos is the token's byte offset in the source.
std::unique_ptr<Node> NewNode(NodeType type, size_t pos) {
  auto n = std::make_unique<Node>();
  n->type = type;
  n->pos = pos;
  return n;
}

// Keeps empty parts: "a." gives "a" and "", and an empty text gives one empty part. That holds
// because start may equal the size, which allows one last round after a trailing dot.
std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) dot = s.size();
    out.emplace_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

// The value of a number constant: integers (hex, octal, binary, runes) stay
// integers, texts with a point or an exponent become floats.
std::optional<Value> NumberValue(const Token& t) {
  // Digit separators are dropped before conversion, so 1_000 becomes 1000.
  std::string clean;
  for (char c : t.text) {
    if (c != '_') clean += c;
  }
  if (t.type == Tok::kChar) {
    std::string s;
    if (!Unquote(t.text, &s) || s.empty()) return std::nullopt;
    // Decode one UTF-8 sequence.
    auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    uint32_t r = u(0);
    // The first byte gives the length of the UTF-8 sequence. Requiring the whole string to have
    // that length rejects constants with several characters, such as 'ab'.
    size_t n = r < 0x80 ? 1 : r < 0xE0 ? 2 : r < 0xF0 ? 3 : 4;
    if (s.size() != n) return std::nullopt;
    if (n > 1) {
      // Clears the length bits of the first byte. For the bytes C3 A9, n is 2 and the mask 0x1F
      // leaves 3; adding the six low bits of A9 (41) gives 3 * 64 + 41 = 233.
      r &= (0x7F >> n);
      for (size_t i = 1; i < n; ++i) r = (r << 6) | (u(i) & 0x3F);
    }
    return Value::Int(r);
  }
  std::string_view body = clean;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Must be known before looking for an exponent, because e is a digit in hex: 0x1e is 30 and not
  // a float.
  bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (!hex && body.find_first_of(".eE") != std::string_view::npos) {
    char* end = nullptr;
    std::string text(clean);
    double d = std::strtod(text.c_str(), &end);
    // Text that strtod didn't consume completely is not a valid number.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return Value::Float(d);
  }
  int base = 10;
  std::string digits(body);
  // A prefix letter selects the base, and a bare leading zero means octal: 0x1F is 31 and 017 is
  // 15. A single "0" is too short for this branch and stays decimal.
  if (body.size() > 1 && body[0] == '0') {
    char p = body[1] | 0x20;
    if (p == 'x')
      base = 16, digits = body.substr(2);
    else if (p == 'o')
      base = 8, digits = body.substr(2);
    else if (p == 'b')
      base = 2, digits = body.substr(2);
    else
      base = 8, digits = body.substr(1);
  }
  // Catches a prefix or a sign with nothing after it.
  if (digits.empty()) return std::nullopt;
  // strtoull reports overflow through errno but doesn't clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str(), &end, base);
  if (errno != 0 || end != digits.c_str() + digits.size()) return std::nullopt;
  // A negative number may be one larger in magnitude, which admits -9223372036854775808 but not
  // its positive counterpart.
  if (v > static_cast<unsigned long long>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
  return Value::Int(neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v));
}

// Walks the token list once, with short steps back, and adds each finished body to the trees of
// the template set. Control methods start after their keyword and consume everything through the
// matching end. Nodes for end and else are returned like other items, and the caller decides
// whether they fit.
class Parser {
 public:
  // The token list must not be empty, because Peek computes size() - 1; Lex guarantees a final
  // token.
  Parser(Template::Impl& set, std::vector<Token> tokens) : set_(set), toks_(std::move(tokens)) {}

  void ParseAll() {
    auto root = NewNode(NodeType::kList, 0);
    // "$" is predeclared, so it passes the undefined-variable check everywhere.
    vars_ = {"$"};
    while (Peek().type != Tok::kEOF) {
      if (Peek().type == Tok::kLeftDelim) {
        // The position is saved because looking for define may skip any number of spaces, more
        // than one Backup could undo.
        size_t mark = i_;
        Next();
        // Definitions are recognized only here, at the top level. Inside another body the keyword
        // ends up in Pipeline and is rejected.
        if (NextNonSpace().type == Tok::kDefine) {
          ParseDefinition();
          continue;
        }
        i_ = mark;
      }
      auto n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        Fail(fmt::format("unexpected {}", n->String()));
      }
      if (n->type != NodeType::kList) root->children.push_back(std::move(n));
    }
    // Stored after the definitions, so the main body replaces a definition that has the template's
    // own name.
    set_.trees[set_.name] = Tree{set_.name, std::move(root)};
  }

 private:
  // The line is that of the last token read with Next, so errors point to where reading stopped.
  [[noreturn]] void Fail(const std::string& msg) {
    throw ParseFailure{fmt::format("template: {}:{}: {}", set_.name, line_, msg)};
  }
  [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
    // A lexer error carries its own message, which says more than the parser's context would.
    if (t.type == Tok::kError) Fail(t.text);
    Fail(fmt::format("unexpected {} in {}", t.Describe(), context));
  }

  // Reading past the end keeps returning the last token (EOF or an error),
  // so that Backup always undoes exactly one Next.
  const Token& Peek() const { return toks_[std::min(i_, toks_.size() - 1)]; }
  // The reference stays valid during later reads, since the token list isn't changed after
  // construction.
  const Token& Next() {
    const Token& t = Peek();
    line_ = t.line;
    ++i_;
    return t;
  }
  const Token& NextNonSpace() {
    while (Peek().type == Tok::kSpace) Next();
    return Next();
  }
  // Consumes the spaces it skips; only the token after them is left unread.
  const Token& PeekNonSpace() {
    while (Peek().type == Tok::kSpace) Next();
    return Peek();
  }
  void Backup() { --i_; }
  const Token& Expect(Tok t, std::string_view context) {
    const Token& tok = NextNonSpace();
    if (tok.type != t) Unexpected(tok, context);
    return tok;
  }

  void ParseDefinition() {
    const Token& name_tok = NextNonSpace();
    if (name_tok.type != Tok::kString && name_tok.type != Tok::kRawString) {
      Unexpected(name_tok, "define clause");
    }
    std::string name = TemplateName(name_tok, "define clause");
    Expect(Tok::kRightDelim, "define clause");
    // A definition is a template of its own, so its body starts with just "$" and the outer names
    // come back afterwards.
    auto saved = vars_;
    vars_ = {"$"};
    auto [body, end] = ItemList();
    vars_ = saved;
    if (end->type != NodeType::kEnd)
      Fail(fmt::format("unexpected {} in define clause", end->String()));
    // A later definition of the same name replaces the earlier one.
    set_.trees[name] = Tree{name, std::move(body)};
  }

  // A list of items up to {{end}} or {{else}}, which is returned beside it.
  std::pair<std::unique_ptr<Node>, std::unique_ptr<Node>> ItemList() {
    auto list = NewNode(NodeType::kList, Peek().pos);
    while (PeekNonSpace().type != Tok::kEOF) {
      auto n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        return {std::move(list), std::move(n)};
      }
      if (n->type != NodeType::kList) list->children.push_back(std::move(n));
    }
    if (Peek().type == Tok::kError) Fail(Peek().text);
    // Getting here means that the input ended before the {{end}} this list was waiting for.
    Fail("unexpected EOF");
  }

  std::unique_ptr<Node> TextOrAction() {
    const Token& t = NextNonSpace();
    if (t.type == Tok::kText) {
      auto n = NewNode(NodeType::kText, t.pos);
      n->text = t.text;
      return n;
    }
    if (t.type == Tok::kLeftDelim) return Action();
    Unexpected(t, "input");
  }

  // Parses the rest of an action whose opening delimiter has been read. Keywords lead to their own
  // methods; anything else is a pipeline whose value is printed.
  std::unique_ptr<Node> Action() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kBlock:
        return BlockControl();
      case Tok::kBreak:
      case Tok::kContinue: {
        bool is_break = t.type == Tok::kBreak;
        size_t pos = t.pos;
        std::string word = is_break ? "{{break}}" : "{{continue}}";
        const Token& r = NextNonSpace();
        if (r.type != Tok::kRightDelim) Unexpected(r, word);
        // The depth counts enclosing range bodies only, so an if or with inside a range still
        // allows the word.
        if (range_depth_ == 0) Fail(word + " outside {{range}}");
        return NewNode(is_break ? NodeType::kBreak : NodeType::kContinue, pos);
      }
      case Tok::kElse: {
        size_t pos = t.pos;
        // Leaves the "if" unread, for Control to pick up when it is parsing an if. After range or
        // with, nobody takes it and TextOrAction reports it as unexpected.
        if (PeekNonSpace().type == Tok::kIf) return NewNode(NodeType::kElse, pos);
        Expect(Tok::kRightDelim, "else");
        return NewNode(NodeType::kElse, pos);
      }
      case Tok::kEnd: {
        size_t pos = t.pos;
        Expect(Tok::kRightDelim, "end");
        return NewNode(NodeType::kEnd, pos);
      }
      case Tok::kIf:
        return Control(NodeType::kIf, "if");
      case Tok::kRange:
        return Control(NodeType::kRange, "range");
      case Tok::kWith:
        return Control(NodeType::kWith, "with");
      case Tok::kTemplate:
        return TemplateControl();
      default:
        break;
    }
    // Returns the token that was read to choose the case, because it is the first token of the
    // pipeline.
    Backup();
    auto n = NewNode(NodeType::kAction, PeekNonSpace().pos);
    n->pipe = Pipeline("command", Tok::kRightDelim);
    return n;
  }

  // Shared by if, range and with: a pipeline, a body and an optional else body. Variables declared
  // in the pipeline or in either body go out of scope at the end, when the name list is cut back
  // to its old length.
  std::unique_ptr<Node> Control(NodeType type, std::string_view context) {
    size_t saved_vars = vars_.size();
    auto n = NewNode(type, Peek().pos);
    n->pipe = Pipeline(context, Tok::kRightDelim);
    if (type == NodeType::kRange) ++range_depth_;
    auto [list, next] = ItemList();
    // Lowered before the else part is parsed, because that part is not inside the loop and may not
    // break out of it.
    if (type == NodeType::kRange) --range_depth_;
    n->list = std::move(list);
    if (next->type == NodeType::kElse) {
      if (type == NodeType::kIf && Peek().type == Tok::kIf) {
        // "{{else if x}}" is "{{else}}{{if x}}...{{end}}" sharing one {{end}}.
        Next();
        n->else_list = NewNode(NodeType::kList, next->pos);
        // The nested call consumes the single {{end}}, so none is read here. A chain of else ifs
        // therefore nests one level deeper for each link.
        n->else_list->children.push_back(Control(NodeType::kIf, "if"));
      } else {
        auto [else_list, end] = ItemList();
        if (end->type != NodeType::kEnd) Fail(fmt::format("expected end; found {}", end->String()));
        n->else_list = std::move(else_list);
      }
    }
    vars_.resize(saved_vars);
    return n;
  }

  // Decodes the quoted name for template, block and define; context only words the error.
  std::string TemplateName(const Token& t, std::string_view context) {
    if (t.type != Tok::kString && t.type != Tok::kRawString) Unexpected(t, context);
    std::string name;
    if (!Unquote(t.text, &name)) Fail(fmt::format("invalid syntax: {}", t.text));
    return name;
  }

  std::unique_ptr<Node> TemplateControl() {
    const Token& name = NextNonSpace();
    auto n = NewNode(NodeType::kTemplate, name.pos);
    n->text = TemplateName(name, "template clause");
    // Without an argument the closing delimiter is consumed here and pipe stays null, which marks
    // a call without data.
    if (NextNonSpace().type != Tok::kRightDelim) {
      Backup();
      n->pipe = Pipeline("template clause", Tok::kRightDelim);
    }
    return n;
  }

  // Defines a template and calls it in the same place: the body is stored under the name and the
  // returned node is a plain template call. The body gets a fresh scope, as in a definition, while
  // the argument above is parsed in the outer one.
  std::unique_ptr<Node> BlockControl() {
    const Token& name = NextNonSpace();
    auto n = NewNode(NodeType::kTemplate, name.pos);
    n->text = TemplateName(name, "block clause");
    if (NextNonSpace().type != Tok::kRightDelim) {
      Backup();
      n->pipe = Pipeline("block clause", Tok::kRightDelim);
    }
    auto saved = vars_;
    vars_ = {"$"};
    auto [body, end] = ItemList();
    vars_ = saved;
    if (end->type != NodeType::kEnd)
      Fail(fmt::format("unexpected {} in block clause", end->String()));
    set_.trees[n->text] = Tree{n->text, std::move(body)};
    return n;
  }

  // Parses optional declarations and then commands until the token given as end, which it
  // consumes. This is the closing delimiter for an action and a right parenthesis for a nested
  // pipeline.
  std::unique_ptr<Node> Pipeline(std::string_view context, Tok end) {
    auto pipe = NewNode(NodeType::kPipe, PeekNonSpace().pos);
    while (PeekNonSpace().type == Tok::kVariable) {
      // Remembers the variable's position, since only the token after it tells a declaration from
      // a use.
      size_t mark = i_;
      const Token& v = Next();
      std::string name = v.text;
      const Token& after = PeekNonSpace();
      if (after.type == Tok::kAssign || after.type == Tok::kDeclare) {
        pipe->is_assign = after.type == Tok::kAssign;
        Next();
        pipe->decl.push_back(name);
        vars_.push_back(name);
        break;
      }
      if (after.type == Tok::kComma) {
        Next();
        pipe->decl.push_back(name);
        vars_.push_back(name);
        // Only range may name two variables. In "range $i, $v := ." the first comma leaves one
        // name and the loop continues; a second comma would find two and fail.
        if (context == "range" && pipe->decl.size() < 2) {
          Tok k = PeekNonSpace().type;
          if (k == Tok::kVariable || k == Tok::kRightDelim || k == Tok::kRightParen) continue;
          Fail("range can only initialize variables");
        }
        Fail(fmt::format("too many declarations in {}", context));
      }
      // The variable is an operand, as in "$x | upper", so it is read again as part of a command.
      i_ = mark;
      break;
    }
    while (true) {
      const Token& t = NextNonSpace();
      if (t.type == end) {
        if (pipe->children.empty()) Fail(fmt::format("missing value for {}", context));
        // Later stages receive the previous result as an argument, so they can't begin with a
        // constant, dot or nil: "1 | 2" fails at stage 2. The first stage is exempt.
        for (size_t i = 1; i < pipe->children.size(); ++i) {
          NodeType first = pipe->children[i]->children[0]->type;
          if (first == NodeType::kConstant || first == NodeType::kDot || first == NodeType::kNil) {
            Fail(fmt::format("non executable command in pipeline stage {}", i + 1));
          }
        }
        return pipe;
      }
      switch (t.type) {
        case Tok::kBool:
        case Tok::kChar:
        case Tok::kDot:
        case Tok::kField:
        case Tok::kIdentifier:
        case Tok::kNumber:
        case Tok::kNil:
        case Tok::kRawString:
        case Tok::kString:
        case Tok::kVariable:
        case Tok::kLeftParen:
          // The token belongs to the command, which reads it again from the start.
          Backup();
          pipe->children.push_back(Command());
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  // Collects operands separated by spaces. It consumes a pipe that ends the command but hands a
  // closing delimiter or parenthesis back, because Pipeline checks it against its own end token.
  std::unique_ptr<Node> Command() {
    auto cmd = NewNode(NodeType::kCommand, PeekNonSpace().pos);
    while (true) {
      PeekNonSpace();
      if (auto operand = Operand()) cmd->children.push_back(std::move(operand));
      const Token& t = Next();
      if (t.type == Tok::kSpace) continue;
      if (t.type == Tok::kRightDelim || t.type == Tok::kRightParen) {
        Backup();
      } else if (t.type != Tok::kPipe) {
        // Also reached when two operands touch without a space, such as "a""b".
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->children.empty()) Fail("empty command");
    return cmd;
  }

  // Reads a term and the fields attached to it without a space. Fields are merged into a field or
  // variable node, so .a.b becomes one node with two names; other terms, such as a parenthesized
  // pipeline, are wrapped in a chain node.
  std::unique_ptr<Node> Operand() {
    auto node = Term();
    if (!node || Peek().type != Tok::kField) return node;
    auto chain = NewNode(NodeType::kChain, Peek().pos);
    std::vector<std::string> fields;
    while (Peek().type == Tok::kField) fields.push_back(Next().text.substr(1));
    switch (node->type) {
      case NodeType::kField:
      case NodeType::kVariable:
        // The merged node takes the position of the first added field, as
        // execution errors of the language report it.
        node->pos = chain->pos;
        for (auto& f : fields) node->idents.push_back(std::move(f));
        return node;
      case NodeType::kConstant:
      case NodeType::kNil:
      case NodeType::kDot:
        Fail(fmt::format("unexpected . after term \"{}\"", node->String()));
      default:
        chain->idents = std::move(fields);
        chain->children.push_back(std::move(node));
        return chain;
    }
  }

  // Returns null, with the token handed back, when no operand starts here; Command then judges
  // that token.
  std::unique_ptr<Node> Term() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kIdentifier: {
        // Functions are looked up while parsing, so an unknown name fails before anything is
        // executed.
        auto it = set_.funcs.find(t.text);
        if (it == set_.funcs.end()) Fail(fmt::format("function \"{}\" not defined", t.text));
        auto n = NewNode(NodeType::kIdentifier, t.pos);
        n->text = t.text;
        // Points into the set's function map, so that entry must stay in place as long as the tree
        // is used.
        n->func = &it->second;
        return n;
      }
      case Tok::kDot:
        return NewNode(NodeType::kDot, t.pos);
      case Tok::kNil:
        return NewNode(NodeType::kNil, t.pos);
      case Tok::kVariable: {
        bool known = false;
        for (const auto& v : vars_) known = known || v == t.text;
        if (!known) Fail(fmt::format("undefined variable \"{}\"", t.text));
        auto n = NewNode(NodeType::kVariable, t.pos);
        n->idents = {t.text};
        return n;
      }
      case Tok::kField: {
        auto n = NewNode(NodeType::kField, t.pos);
        n->idents = SplitDots(std::string_view(t.text).substr(1));
        return n;
      }
      case Tok::kBool: {
        auto n = NewNode(NodeType::kConstant, t.pos);
        n->text = t.text;
        n->constant = Value::Bool(t.text == "true");
        return n;
      }
      case Tok::kChar:
      case Tok::kNumber: {
        auto v = NumberValue(t);
        if (!v) Fail(fmt::format("illegal number syntax: \"{}\"", t.text));
        auto n = NewNode(NodeType::kConstant, t.pos);
        n->text = t.text;
        n->constant = *v;
        return n;
      }
      case Tok::kLeftParen: {
        auto p = Pipeline("parenthesized pipeline", Tok::kRightParen);
        return p;
      }
      case Tok::kString:
      case Tok::kRawString: {
        std::string s;
        if (!Unquote(t.text, &s)) Fail("invalid syntax");
        auto n = NewNode(NodeType::kConstant, t.pos);
        // Keeps the constant as written for messages, beside its decoded value.
        n->text = t.text;
        n->constant = Value::String(std::move(s));
        return n;
      }
      default:
        Backup();
        return nullptr;
    }
  }

  Template::Impl& set_;
  std::vector<Token> toks_;
  // Index of the next token; it may run past the end, where Peek still returns the last one.
  size_t i_ = 0;
  int line_ = 1;
  int range_depth_ = 0;
  // Names visible at this point, used as a stack: declarations append, and the end of a control
  // structure truncates.
  std::vector<std::string> vars_;
};

}  // namespace

// Rebuilds source text from the tree, which is what error messages show. The result is normalized
// and not a copy of the input: spacing is uniform, trim markers are gone, and "else if" comes out
// as an else with a nested if and its own end.
std::string Node::String() const {
  auto join = [](const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
    return out;
  };
  switch (type) {
    case NodeType::kList: {
      std::string out;
      for (const auto& c : children) out += c->String();
      return out;
    }
    case NodeType::kText:
      return text;
    case NodeType::kAction:
      return "{{" + pipe->String() + "}}";
    case NodeType::kIf:
    case NodeType::kRange:
    case NodeType::kWith: {
      std::string word = type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
      std::string out = "{{" + word + " " + pipe->String() + "}}" + list->String();
      if (else_list) out += "{{else}}" + else_list->String();
      return out + "{{end}}";
    }
    case NodeType::kTemplate:
      return "{{template \"" + text + "\"" + (pipe ? " " + pipe->String() : "") + "}}";
    case NodeType::kBreak:
      return "{{break}}";
    case NodeType::kContinue:
      return "{{continue}}";
    case NodeType::kEnd:
      return "{{end}}";
    case NodeType::kElse:
      return "{{else}}";
    case NodeType::kPipe: {
      std::string out;
      if (!decl.empty()) out = join(decl, ", ") + (is_assign ? " = " : " := ");
      std::vector<std::string> cmds;
      for (const auto& c : children) cmds.push_back(c->String());
      return out + join(cmds, " | ");
    }
    case NodeType::kCommand: {
      std::vector<std::string> args;
      for (const auto& c : children) {
        // A pipe node prints without parentheses, so they are restored when it serves as an
        // operand.
        args.push_back(c->type == NodeType::kPipe ? "(" + c->String() + ")" : c->String());
      }
      return join(args, " ");
    }
    case NodeType::kField:
      return "." + join(idents, ".");
    case NodeType::kVariable:
      return join(idents, ".");
    case NodeType::kChain: {
      const Node& base = *children[0];
      std::string out = base.type == NodeType::kPipe ? "(" + base.String() + ")" : base.String();
      for (const auto& f : idents) out += "." + f;
      return out;
    }
    case NodeType::kIdentifier:
    case NodeType::kConstant:
      return text;
    case NodeType::kDot:
      return ".";
    case NodeType::kNil:
      return "nil";
  }
  return "";
}

}  // namespace internal

core::Result<Template> Template::Parse(std::string name, std::string_view text,
                                       const FuncMap& funcs) {
  auto impl = std::make_shared<Impl>();
  impl->name = std::move(name);
  // The tree's positions are offsets into this copy, so the caller's text need not outlive the
  // call.
  impl->source = std::string(text);
  impl->funcs = Builtins();
  // Added after the built-ins, so a caller's function replaces a built-in of the same name. The
  // map has to be complete before parsing, which looks names up in it and keeps pointers to its
  // entries.
  for (const auto& [k, f] : funcs) impl->funcs[k] = f;
  try {
    internal::Parser(*impl, internal::Lex(impl->source)).ParseAll();
  } catch (const internal::ParseFailure& f) {
    return core::Error::New(f.text);
  }
  Template t;
  t.impl_ = std::move(impl);
  return t;
}

const std::string& Template::name() const { return impl_->name; }

}  // namespace platform::tmpl
