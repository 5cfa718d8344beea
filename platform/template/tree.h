// The parse tree of a template (internal to this directory).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/template/template.h"
#include "platform/template/value.h"

namespace platform::tmpl::internal {

enum class NodeType {
  kList,
  kText,
  kAction,
  kIf,
  kRange,
  kWith,
  kTemplate,
  kBreak,
  kContinue,
  kPipe,
  kCommand,
  kField,       // .A.B: idents {A, B}
  kVariable,    // $x.A: idents {$x, A}
  kChain,       // (pipe).A: children[0] is the operand, idents the fields
  kIdentifier,  // a function name
  kDot,
  kNil,
  kConstant,  // bool, number or text: `constant`, `text` is the source form
  kEnd,       // {{end}} and {{else}}: only while parsing
  kElse,
};

struct Node {
  NodeType type;
  size_t pos = 0;  // byte offset in the source
  std::string text;
  std::vector<std::string> idents;
  std::vector<std::unique_ptr<Node>> children;  // list items, command args, pipe commands
  std::unique_ptr<Node> pipe;
  std::unique_ptr<Node> list;
  std::unique_ptr<Node> else_list;
  std::vector<std::string> decl;  // variables a pipe declares or assigns
  bool is_assign = false;
  Value constant;
  const Function* func = nullptr;  // kIdentifier

  // The source-like form shown in "executing ... at <...>".
  std::string String() const;
};

struct Tree {
  std::string name;
  std::unique_ptr<Node> root;
};

}  // namespace platform::tmpl::internal

namespace platform::tmpl {

struct Template::Impl {
  std::string name;
  std::string source;  // for line and column of execution errors
  FuncMap funcs;       // built-ins plus the caller's, owned so nodes may point into it
  std::map<std::string, internal::Tree, std::less<>> trees;  // main tree and defines
};

}  // namespace platform::tmpl
