/*
 * Expands variable expressions in a text by parsing it into a tree and walking the top-level parts
 * in order. Plain text is copied, and each expression is evaluated with its nested arguments
 * first, then its variable lookup, then its operator. The first error ends the run and discards
 * the partial output.
 */
#include "pkg/envsubst/envsubst.h"

#include <vector>

#include "pkg/envsubst/funcs.h"
#include "platform/core/strings.h"

namespace pkg::envsubst {

using parse::Node;
using parse::NodeId;
using parse::NodeKind;
using platform::core::Error;
using platform::core::Result;

const Error& ErrVarNotSet() {
  static const Error e = Error::New("variable not set (strict mode)");
  return e;
}

namespace {

// Evaluates one expression; nested expressions in its arguments are kept on
// an explicit stack so depth costs heap, not call stack.
struct Frame {
  NodeId id;
  // Index of the next child to evaluate; args holds the results of the children before it.
  size_t next = 0;
  std::vector<std::string> args;
};

// `stack` is scratch space the caller reuses across expressions.
Result<std::string> EvalFunc(const platform::core::Context& ctx, const parse::Tree& tree, NodeId id,
                             const Lookup& lookup, std::vector<Frame>& stack) {
  stack.clear();
  stack.push_back({id, 0, {}});
  for (;;) {
    Frame& f = stack.back();
    const Node& n = tree.node(f.id);
    if (f.next < n.children.size()) {
      const NodeId child = n.children[f.next++];
      if (tree.node(child).kind == NodeKind::kFunc) {
        // This may reallocate the stack and leave f dangling, so next is advanced beforehand and
        // the loop fetches f again.
        stack.push_back({child, 0, {}});
      } else {
        f.args.push_back(tree.node(child).value);
      }
      continue;
    }
    auto [value, found] = lookup(n.param);
    // Only a plain reference without an operator fails on an unset variable. With an operator,
    // evaluation goes on using the value lookup returned.
    if (n.name.empty() && !found) {
      return Error::Join({ErrVarNotSet(), Error::New(platform::core::Quote(n.param))}, ": ");
    }
    auto result = ApplyOperator(ctx, n.name, value, f.args);
    if (!result.ok()) return result.error();
    stack.pop_back();
    if (stack.empty()) return result;
    // The parent has already moved past this child, so appending keeps the arguments in source
    // order.
    stack.back().args.push_back(std::move(*result));
  }
}

}  // namespace

Result<Template> Template::Parse(std::string_view text) {
  Template t;
  if (Error err = t.tree_.Parse(text)) return err;
  return t;
}

Result<std::string> Template::Execute(const platform::core::Context& ctx,
                                      const Lookup& lookup) const {
  std::string out;
  const Node& root = tree_.node(tree_.root());
  // A root that is not a list is wrapped in a list of one, so the loops below handle both shapes.
  std::vector<NodeId> single{tree_.root()};
  const std::vector<NodeId>& parts = root.kind == NodeKind::kList ? root.children : single;
  // The texts between expressions and a little for each value: the output
  // then grows at most once.
  size_t expected = 0;
  for (NodeId id : parts) {
    const Node& n = tree_.node(id);
    expected += n.kind == NodeKind::kText ? n.value.size() : 16;
  }
  // For 100 bytes of text and two expressions this is 132 + 16 = 148 bytes.
  out.reserve(expected + expected / 8);
  std::vector<Frame> stack;
  for (NodeId id : parts) {
    const Node& n = tree_.node(id);
    if (n.kind == NodeKind::kText) {
      out += n.value;
      continue;
    }
    // Cancellation is checked before each expression, not before plain text.
    if (ctx.Done()) return ctx.Err();
    auto r = EvalFunc(ctx, tree_, id, lookup, stack);
    if (!r.ok()) return r.error();
    out += *r;
  }
  return out;
}

EvalResult Eval(const platform::core::Context& ctx, std::string_view text, const Lookup& lookup) {
  auto t = Template::Parse(text);
  // A parse failure hands back the input unchanged, while a failed evaluation below gives an empty
  // string, so callers must look at the error before using the text.
  if (!t.ok()) return {std::string(text), t.error()};
  auto r = t->Execute(ctx, lookup);
  if (!r.ok()) return {std::string(), r.error()};
  return {std::move(*r), Error()};
}

}  // namespace pkg::envsubst
