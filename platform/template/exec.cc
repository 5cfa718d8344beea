// Execution: walks the parse tree with "." (dot) and the variable stack. As
// in the parser, a failure deep in the recursion unwinds as a private
// exception to Template::Execute, which turns it into an Error.
#include <fmt/format.h>

#include "platform/template/tree.h"

namespace platform::tmpl {
namespace internal {
namespace {

// Nested {{template}} calls allowed before execution stops; each level is a
// few native stack frames, so the limit keeps a recursive template from
// exhausting the stack.
constexpr int kMaxDepth = 1000;

struct ExecFailure {
  std::string text;
};

// How a statement ended. kBreak and kContinue travel up through lists, if and with until the
// enclosing WalkRange absorbs them.
enum class Flow { kNormal, kBreak, kContinue };

// One run over a template set. Walk handles statements and appends to the output, the Eval methods
// compute values, and both share node_ for error positions and vars_ for scopes. A failure throws
// without restoring that state, so an object that has failed must be discarded, as Execute does.
class Exec {
 public:
  Exec(const Template::Impl& t, std::string* out) : t_(t), out_(*out) {}

  // "$" sits at the bottom of the variable stack for the whole run, so it still names the root
  // data after with or range has moved dot.
  void Run(const Tree& tree, const Value& data) {
    tree_ = &tree;
    vars_.push_back({"$", data});
    Walk(data, *tree.root);
  }

 private:
  // Builds the message from the node last passed to At. The line counts from 1 and the column from
  // 0, in bytes: with pos 10 and the last newline before it at 4, the column is 5. The node's text
  // is cut to 20 bytes before "..." is added.
  [[noreturn]] void Fail(const std::string& msg) {
    size_t pos = node_ ? node_->pos : 0;
    std::string_view before = std::string_view(t_.source).substr(0, pos);
    size_t line = 1 + std::count(before.begin(), before.end(), '\n');
    size_t nl = before.rfind('\n');
    size_t col = nl == std::string_view::npos ? pos : pos - nl - 1;
    std::string context = node_ ? node_->String() : "";
    if (context.size() > 20) context = context.substr(0, 20) + "...";
    throw ExecFailure{fmt::format("template: {}:{}:{}: executing \"{}\" at <{}>: {}", t_.name, line,
                                  col, tree_->name, context, msg)};
  }
  // Evaluating a child node moves node_, so a method that can still fail after that calls At again
  // to have the error point at its own node.
  void At(const Node& n) { node_ = &n; }

  Flow Walk(const Value& dot, const Node& n) {
    At(n);
    switch (n.type) {
      case NodeType::kList:
        for (const auto& c : n.children) {
          Flow f = Walk(dot, *c);
          if (f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeType::kText:
        out_ += n.text;
        return Flow::kNormal;
      case NodeType::kAction: {
        // Evaluate first even when nothing is printed: a pipeline with declarations has the side
        // effect of storing its variables.
        Value v = EvalPipeline(dot, *n.pipe);
        // nil prints as a missing value here, unlike inside print and printf.
        if (n.pipe->decl.empty()) out_ += v.is(Value::Kind::kNil) ? "<no value>" : v.Print();
        return Flow::kNormal;
      }
      case NodeType::kIf:
      case NodeType::kWith: {
        // Taken before the pipeline runs, so variables declared in the condition, as well as those
        // in the chosen branch, are dropped at the end.
        size_t mark = vars_.size();
        Value v = EvalPipeline(dot, *n.pipe);
        Flow f = Flow::kNormal;
        if (v.Truth()) {
          // Only the main branch of a with gets the new dot; the else branch keeps the old one.
          f = Walk(n.type == NodeType::kWith ? v : dot, *n.list);
        } else if (n.else_list) {
          f = Walk(dot, *n.else_list);
        }
        vars_.resize(mark);
        return f;
      }
      case NodeType::kRange:
        return WalkRange(dot, n);
      case NodeType::kTemplate:
        WalkTemplate(dot, n);
        return Flow::kNormal;
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      default:
        Fail("unknown node: " + n.String());
    }
  }

  // Runs the body once per element with dot set to that element, or the else list when there was
  // none. Two stack marks are used: "outer" drops the loop variables at the end, while "mark" lies
  // above them and drops just what one pass of the body declared.
  Flow WalkRange(const Value& dot, const Node& r) {
    size_t outer = vars_.size();
    Value v = EvalPipeline(dot, *r.pipe);
    size_t mark = vars_.size();
    bool any = false;
    auto one = [&](const Value& index, const Value& elem) {
      any = true;
      const auto& decl = r.pipe->decl;
      if (!decl.empty()) {
        // With "=", existing variables are found by name and keep their last values after the
        // loop. Otherwise EvalPipeline has just pushed the loop variables, so they are the top
        // slots: the element last and, with two names, the index or key below it. This holds
        // because each pass cuts the stack back to mark.
        if (r.pipe->is_assign) {
          SetVar(decl[0], decl.size() > 1 ? index : elem);
          if (decl.size() > 1) SetVar(decl[1], elem);
        } else {
          vars_[vars_.size() - 1].second = elem;
          if (decl.size() > 1) vars_[vars_.size() - 2].second = index;
        }
      }
      Flow f = Walk(elem, *r.list);
      vars_.resize(mark);
      return f;
    };
    // Evaluating the pipeline moved node_; the error for a value that can't be ranged over should
    // name the range itself.
    At(r);
    switch (v.kind()) {
      case Value::Kind::kList: {
        const Value keep = v;  // the body may change the list through a variable
        for (size_t i = 0; i < keep.AsList().size(); ++i) {
          // A kContinue needs no test: it has already ended the body, and the loop simply goes on.
          if (one(Value::Int(static_cast<int64_t>(i)), keep.AsList()[i]) == Flow::kBreak) break;
        }
        break;
      }
      case Value::Kind::kMap: {
        // Iterate over a copy, because functions such as "set" and "unset" change a map in place
        // and could invalidate the iterator.
        const Value::Map snapshot = v.AsMap();
        for (const auto& [k, e] : snapshot) {
          if (one(k, e) == Flow::kBreak) break;
        }
        break;
      }
      case Value::Kind::kNoValue:
      case Value::Kind::kNil:
        break;
      default:
        Fail("range can't iterate over " + v.Print());
    }
    if (!any && r.else_list) Walk(dot, *r.else_list);
    vars_.resize(outer);
    return Flow::kNormal;
  }

  // Runs a named template with its own variable stack, holding just "$", so the caller's variables
  // are invisible to it. Without a pipeline its dot is nil. The saved stack and tree come back
  // only on a normal return.
  void WalkTemplate(const Value& dot, const Node& n) {
    auto it = t_.trees.find(n.text);
    if (it == t_.trees.end()) Fail(fmt::format("template \"{}\" not defined", n.text));
    // depth_ starts at 0, so 999 nested calls are accepted and the next one fails.
    if (depth_ + 1 >= kMaxDepth)
      Fail(fmt::format("exceeded maximum template depth ({})", kMaxDepth));
    // Must come before vars_ is moved away, since the argument may use the caller's variables.
    Value new_dot = n.pipe ? EvalPipeline(dot, *n.pipe) : Value::Nil();
    auto saved_vars = std::move(vars_);
    const Tree* saved_tree = tree_;
    vars_ = {{"$", new_dot}};
    tree_ = &it->second;
    ++depth_;
    Walk(new_dot, *it->second.root);
    --depth_;
    tree_ = saved_tree;
    vars_ = std::move(saved_vars);
  }

  // Runs the commands from left to right, handing each result to the next command as its last
  // argument. The final value goes to every declared name and is also returned.
  Value EvalPipeline(const Value& dot, const Node& pipe) {
    At(pipe);
    Value v;
    const Value* final = nullptr;
    for (const auto& cmd : pipe.children) {
      v = EvalCommand(dot, *cmd, final);
      // Points at v itself: the next command reads the old value through it, and v is overwritten
      // only after that command has returned.
      final = &v;
    }
    for (const auto& name : pipe.decl) {
      if (pipe.is_assign) {
        SetVar(name, v);
      } else {
        // Pushed without removing an older variable of the same name, which is shadowed until the
        // enclosing statement cuts the stack back.
        vars_.push_back({name, v});
      }
    }
    return v;
  }

  // Searches from the top, so the innermost variable of that name is changed. VarValue searches
  // the same way.
  void SetVar(const std::string& name, const Value& v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = v;
        return;
      }
    }
    Fail("undefined variable: " + name);
  }

  Value VarValue(const std::string& name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    Fail("undefined variable: " + name);
  }

  // Rejects both written arguments and a piped value: in "1 | 2" the constant 2 has no use for the
  // 1.
  void NotAFunction(const Node& cmd, const Value* final) {
    if (cmd.children.size() > 1 || final != nullptr) {
      Fail("can't give argument to non-function " + cmd.children[0]->String());
    }
  }

  // Fields, chains, functions and variables pass the arguments on and check them further down. The
  // other kinds can't take arguments and are checked here, before they give their value.
  Value EvalCommand(const Value& dot, const Node& cmd, const Value* final) {
    const Node& first = *cmd.children[0];
    switch (first.type) {
      case NodeType::kField:
        At(first);
        return EvalFieldChain(dot, dot, first, first.idents, &cmd, final);
      case NodeType::kChain:
        return EvalChain(dot, first, &cmd, final);
      case NodeType::kIdentifier:
        return EvalFunction(dot, first, &cmd, final);
      case NodeType::kPipe:
        NotAFunction(cmd, final);
        return EvalPipeline(dot, first);
      case NodeType::kVariable:
        return EvalVariable(dot, first, &cmd, final);
      default:
        break;
    }
    At(first);
    NotAFunction(cmd, final);
    switch (first.type) {
      case NodeType::kConstant:
        return first.constant;
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        Fail("nil is not a command");
      default:
        Fail("can't evaluate command " + first.String());
    }
  }

  // Handles field access on the result of another expression, such as (index .A 0).B. The base is
  // evaluated as a plain argument; the command's own arguments go to the last field.
  Value EvalChain(const Value& dot, const Node& chain, const Node* cmd, const Value* final) {
    At(chain);
    Value base = EvalArg(dot, *chain.children[0]);
    At(chain);
    return EvalFieldChain(dot, base, chain, chain.idents, cmd, final);
  }

  Value EvalVariable(const Value& dot, const Node& var, const Node* cmd, const Value* final) {
    At(var);
    Value v = VarValue(var.idents[0]);
    if (var.idents.size() == 1) {
      if (cmd) NotAFunction(*cmd, final);
      return v;
    }
    // idents[0] is the variable's own name; what is left is a field chain on its value.
    std::vector<std::string> rest(var.idents.begin() + 1, var.idents.end());
    return EvalFieldChain(dot, v, var, rest, cmd, final);
  }

  // Only the last name receives the arguments: for ".A.B 1", A is looked up without any and B is
  // given the 1. idents must not be empty, because back() is taken.
  Value EvalFieldChain(const Value& dot, Value receiver, const Node& node,
                       const std::vector<std::string>& idents, const Node* cmd,
                       const Value* final) {
    for (size_t i = 0; i + 1 < idents.size(); ++i) {
      receiver = EvalField(dot, idents[i], node, nullptr, nullptr, receiver);
    }
    return EvalField(dot, idents.back(), node, cmd, final, receiver);
  }

  Value EvalField(const Value& dot, const std::string& name, const Node& node, const Node* cmd,
                  const Value* final, const Value& receiver) {
    (void)dot;
    At(node);
    // A missing value stays missing through the rest of a chain, so .a.b on a map without "a"
    // gives no value, whereas an explicit nil fails below.
    if (receiver.is(Value::Kind::kNoValue)) return Value();
    size_t nargs = (cmd ? cmd->children.size() - 1 : 0) + (final ? 1 : 0);
    bool has_args = nargs > 0;
    switch (receiver.kind()) {
      case Value::Kind::kNil:
        Fail(fmt::format("nil pointer evaluating interface {{}}.{}", name));
      case Value::Kind::kRecord: {
        const Record& r = receiver.AsRecord();
        // Methods are looked up before fields, so a method hides a field of the same name. Neither
        // accepts arguments.
        if (auto m = r.methods.find(name); m != r.methods.end()) {
          if (has_args)
            Fail(fmt::format("wrong number of args for {}: want 0 got {}", name, nargs));
          return m->second();
        }
        if (const Value* f = r.Field(name)) {
          if (has_args)
            Fail(fmt::format("{} has arguments but cannot be invoked as function", name));
          return *f;
        }
        Fail(fmt::format("can't evaluate field {} in type {}", name, r.type_name));
      }
      case Value::Kind::kMap: {
        if (has_args) Fail(fmt::format("{} is not a method but has arguments", name));
        // A missing key is not an error; it gives a default Value.
        auto it = receiver.AsMap().find(Value::String(name));
        return it == receiver.AsMap().end() ? Value() : it->second;
      }
      default:
        Fail(fmt::format("can't evaluate field {} in type {}", name, receiver.TypeName()));
    }
  }

  Value EvalFunction(const Value& dot, const Node& id, const Node* cmd, const Value* final) {
    // Call errors name the whole command, as the language reports them.
    const Node& where = cmd ? *cmd : id;
    At(where);
    const Function& fn = *id.func;
    // children[0] is the function's name and doesn't count. "x | f 1 2" has three children and a
    // piped value, so 3 arguments are given.
    size_t given = (cmd ? cmd->children.size() - 1 : 0) + (final ? 1 : 0);
    // A negative max_args means no upper limit. The exact count is tested first so that functions
    // with a fixed count get the plainer message.
    if (fn.max_args >= 0 && fn.min_args == fn.max_args && static_cast<int>(given) != fn.min_args) {
      Fail(fmt::format("wrong number of args for {}: want {} got {}", id.text, fn.min_args, given));
    }
    if (static_cast<int>(given) < fn.min_args) {
      Fail(fmt::format("wrong number of args for {}: want at least {} got {}", id.text, fn.min_args,
                       given));
    }
    if (fn.max_args >= 0 && static_cast<int>(given) > fn.max_args) {
      Fail(fmt::format("wrong number of args for {}: want at most {} got {}", id.text, fn.max_args,
                       given));
    }
    if (id.text == "and" || id.text == "or") {
      // Short circuit: later arguments are not evaluated.
      bool want = id.text == "or";
      // The result is the deciding argument itself, not a boolean: "or 0 5" gives 5 and "and 1 0
      // 2" gives 0. If none decides, the last one is returned.
      Value v;
      for (size_t i = 1; cmd && i < cmd->children.size(); ++i) {
        v = ArgValue(EvalArg(dot, *cmd->children[i]));
        if (v.Truth() == want) return v;
      }
      if (final) v = ArgValue(*final);
      return v;
    }
    std::vector<Value> args;
    args.reserve(given);
    for (size_t i = 1; cmd && i < cmd->children.size(); ++i) {
      args.push_back(ArgValue(EvalArg(dot, *cmd->children[i])));
    }
    if (final) args.push_back(ArgValue(*final));
    // The arguments moved node_, and a failed call has to be reported at the whole command.
    At(where);
    auto r = fn.call(args);
    if (!r.ok()) Fail(fmt::format("error calling {}: {}", id.text, r.error().text()));
    return std::move(*r);
  }

  // Functions receive nil where the template has no value.
  static Value ArgValue(const Value& v) { return v.is(Value::Kind::kNoValue) ? Value::Nil() : v; }

  // Evaluates a node in argument position. Names get no arguments of their own here, so a function
  // used this way is called with none; parentheses, which make a pipe node, are needed to pass
  // some.
  Value EvalArg(const Value& dot, const Node& n) {
    At(n);
    switch (n.type) {
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        return Value::Nil();
      case NodeType::kField:
        return EvalFieldChain(dot, dot, n, n.idents, nullptr, nullptr);
      case NodeType::kVariable:
        return EvalVariable(dot, n, nullptr, nullptr);
      case NodeType::kPipe:
        return EvalPipeline(dot, n);
      case NodeType::kIdentifier:
        return EvalFunction(dot, n, nullptr, nullptr);
      case NodeType::kChain:
        return EvalChain(dot, n, nullptr, nullptr);
      case NodeType::kConstant:
        return n.constant;
      default:
        Fail("can't handle " + n.String() + " as argument");
    }
  }

  const Template::Impl& t_;
  std::string& out_;
  const Tree* tree_ = nullptr;
  // Null until the first At, which Fail allows for.
  const Node* node_ = nullptr;
  // Innermost scope last. Blocks record the size on entry and shrink back to it on exit.
  std::vector<std::pair<std::string, Value>> vars_;
  int depth_ = 0;
};

}  // namespace
}  // namespace internal

// The output is built in a local string, so a failure returns just the error and the text produced
// so far is dropped.
core::Result<std::string> Template::Execute(const Value& data) const {
  std::string out;
  auto it = impl_->trees.find(impl_->name);
  try {
    internal::Exec(*impl_, &out).Run(it->second, data);
  } catch (const internal::ExecFailure& f) {
    return core::Error::New(f.text);
  }
  return out;
}

}  // namespace platform::tmpl
