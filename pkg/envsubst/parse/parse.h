// Scanner and parser of the "${...}" substitution language. Text outside
// braced expressions is literal; expressions name a variable and optionally
// an operator with arguments. The parser works with an explicit stack, so
// long texts and deeply nested expressions never exhaust the call stack.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"

namespace pkg::envsubst::parse {

// Distinguished parse errors; callers test them with Error::Is(ErrX()).
const platform::core::Error& ErrBadSubstitution();      // "bad substitution"
const platform::core::Error& ErrMissingClosingBrace();  // "missing closing brace"
const platform::core::Error& ErrParseVariableName();    // "unable to parse variable name"
const platform::core::Error&
ErrParseFuncSubstitution();  // "unable to parse substitution within function"
const platform::core::Error& ErrParseDefaultFunction();  // "unable to parse default function"

enum class NodeKind { kText, kList, kFunc };

// Nodes live in the tree's arena and refer to each other by index, so a
// deep tree is freed without recursion.
using NodeId = int;

struct Node {
  NodeKind kind = NodeKind::kText;
  std::string value;             // kText
  std::string param;             // kFunc: the variable name
  std::string name;              // kFunc: the operator, empty for a plain reference
  std::vector<NodeId> children;  // kList: parts; kFunc: arguments
};

class Tree {
 public:
  // The shared empty text node: the result for the empty text.
  static constexpr NodeId kEmpty = 0;

  Tree();

  // Parses text; on failure the tree is left empty.
  platform::core::Error Parse(std::string_view text);

  NodeId root() const { return root_; }
  const Node& node(NodeId id) const { return nodes_[static_cast<size_t>(id)]; }
  size_t size() const { return nodes_.size(); }

 private:
  friend class Parser;
  std::vector<Node> nodes_;
  NodeId root_ = kEmpty;
};

}  // namespace pkg::envsubst::parse
