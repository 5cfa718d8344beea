/*
 * Infers the static type of a parsed expression before it runs and collects type errors as
 * readable text. Check makes a Checker for one run; Visit walks the tree depth first and hands
 * each node to the method for its kind, and Call then applies special rules for operators or looks
 * the function up in a signature table. The type dyn fits everywhere, and a failed node is given
 * it so that the walk goes on without follow-up errors. Macro variables live on a stack during the
 * walk, and a type is returned only if no error was recorded.
 */
#include "platform/cel/checker.h"

#include <fmt/format.h>

#include <unordered_map>
#include <vector>

#include "platform/cel/eval.h"
#include "platform/cel/parser.h"

namespace platform::cel {

// Writes the type as it appears in error messages, for example map(string, list(int)). A list or
// optional must carry one parameter and a map two, since they are read without a check.
std::string Type::ToString() const {
  switch (kind) {
    case Kind::kDyn:
      return "dyn";
    case Kind::kNull:
      return "null_type";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kDouble:
      return "double";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "bytes";
    case Kind::kList:
      return fmt::format("list({})", params[0].ToString());
    case Kind::kMap:
      return fmt::format("map({}, {})", params[0].ToString(), params[1].ToString());
    case Kind::kTimestamp:
      return "google.protobuf.Timestamp";
    case Kind::kDuration:
      return "google.protobuf.Duration";
    case Kind::kType:
      // The type of the name "type" itself has no parameter, so the empty case is normal here.
      return params.empty() ? "type" : fmt::format("type({})", params[0].ToString());
    case Kind::kOptional:
      return fmt::format("optional_type({})", params[0].ToString());
  }
  return "dyn";
}

namespace {

using TK = Type::Kind;

// Meant for kinds without parameters. Lists, maps and optionals go through their own constructors,
// because other code reads their params directly.
Type T(TK k) { return Type::Of(k); }

// These three kinds may be mixed in comparisons and as indexes or map keys, but not in arithmetic.
bool IsNumeric(const Type& t) {
  return t.kind == TK::kInt || t.kind == TK::kUint || t.kind == TK::kDouble;
}

// The common type of two branches or elements: equal types stay, anything
// else widens to dyn.
Type Join(const Type& a, const Type& b) {
  if (a == b) return a;
  // Two types of the same kind are joined parameter by parameter, so list(int) and list(string)
  // give list(dyn) and keep the fact that both are lists.
  if (a.kind == b.kind && !a.params.empty() && a.params.size() == b.params.size()) {
    Type r{a.kind, {}};
    for (size_t i = 0; i < a.params.size(); ++i) r.params.push_back(Join(a.params[i], b.params[i]));
    return r;
  }
  return Type::Dyn();
}

// A parameter pattern of an overload: a kind, or kDyn for "any type".
struct Sig {
  std::vector<TK> params;  // the target first for receiver-style calls
  // Just a kind, without parameters: Call has to supply the element type when the result is a
  // list.
  TK result;
};

// Checks a single expression. It keeps a reference to the declarations and a view of the source,
// so both must outlive it, and its errors accumulate, so a new object is needed for the next
// expression.
class Checker {
 public:
  Checker(const Declarations& vars, std::string_view source, bool homogeneous)
      : vars_(vars), source_(source), homogeneous_(homogeneous) {}

  // Walks the whole tree before looking at the errors, so several problems can be reported at
  // once, one per line. A single error is enough to discard the inferred type.
  core::Result<Type> Run(const Expr& e) {
    Type t = Visit(e);
    if (!errors_.empty()) {
      std::string all;
      for (size_t i = 0; i < errors_.size(); ++i) {
        if (i > 0) all += "\n";
        all += errors_[i];
      }
      return core::Error::New(all);
    }
    return t;
  }

 private:
  // Records an error at the node's position and returns dyn, which lets callers write "return
  // Fail(...)" and keeps one mistake from causing more reports further up the tree.
  Type Fail(const Expr& e, const std::string& msg) {
    // After ten messages further ones are dropped, but the check still fails since the list is not
    // empty.
    if (errors_.size() < 10) errors_.push_back(FormatIssue(source_, e.pos, msg));
    return Type::Dyn();
  }

  // Lists the static argument types, so 1 + "a" is reported as no matching overload for '_+_'
  // applied to '(int, string)'.
  Type NoOverload(const Expr& e, const std::vector<Type>& args) {
    std::string list;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) list += ", ";
      list += args[i].ToString();
    }
    return Fail(e,
                fmt::format("found no matching overload for '{}' applied to '({})'", e.name, list));
  }

  Type Visit(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::kConst:
        return ConstType(e.constant);
      case Expr::Kind::kIdent:
        return Ident(e);
      case Expr::Kind::kSelect:
        return Select(e);
      case Expr::Kind::kList:
        return ListLiteral(e);
      case Expr::Kind::kMap:
        return MapLiteral(e);
      case Expr::Kind::kMacro:
        return Macro(e);
      case Expr::Kind::kCall:
        return Call(e);
    }
    return Type::Dyn();
  }

  // Literals map straight to their kind; a constant of another kind is treated as dyn and thus not
  // checked further.
  static Type ConstType(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        return T(TK::kNull);
      case Value::Kind::kBool:
        return T(TK::kBool);
      case Value::Kind::kInt:
        return T(TK::kInt);
      case Value::Kind::kUint:
        return T(TK::kUint);
      case Value::Kind::kDouble:
        return T(TK::kDouble);
      case Value::Kind::kString:
        return T(TK::kString);
      case Value::Kind::kBytes:
        return T(TK::kBytes);
      default:
        return Type::Dyn();
    }
  }

  // Resolves a name in order of closeness: macro variables, declared variables, then the built-in
  // type names. A declared variable called "int" therefore hides the type.
  Type Ident(const Expr& e) {
    // Searched from the back, so an inner macro that reuses a variable name hides the outer one.
    for (auto it = locals_.rbegin(); it != locals_.rend(); ++it) {
      if (it->first == e.name) return it->second;
    }
    auto it = vars_.find(e.name);
    if (it != vars_.end()) return it->second;
    static const std::unordered_map<std::string_view, TK> kTypeNames = {
        {"bool", TK::kBool},
        {"int", TK::kInt},
        {"uint", TK::kUint},
        {"double", TK::kDouble},
        {"string", TK::kString},
        {"bytes", TK::kBytes},
        {"list", TK::kList},
        {"map", TK::kMap},
        {"null_type", TK::kNull},
        {"type", TK::kType},
        {"google.protobuf.Timestamp", TK::kTimestamp},
        {"google.protobuf.Duration", TK::kDuration},
        {"optional_type", TK::kOptional}};
    if (auto t = kTypeNames.find(e.name); t != kTypeNames.end()) {
      // A type name is a value of type type(T).
      Type named = T(t->second);
      // A bare type name leaves its parameters open, so they are filled with dyn: "list" has the
      // type type(list(dyn)).
      if (t->second == TK::kList) named = Type::List(Type::Dyn());
      if (t->second == TK::kMap) named = Type::Map(Type::Dyn(), Type::Dyn());
      if (t->second == TK::kOptional) named = Type::Optional(Type::Dyn());
      if (t->second == TK::kType) named = Type{TK::kType, {}};
      return Type{TK::kType, {named}};
    }
    return Fail(e, fmt::format("undeclared reference to '{}' (in container '')", e.name));
  }

  // Decides between a dotted variable name, a type name and real field access. A test_only node
  // gives bool and skips the name lookup.
  Type Select(const Expr& e) {
    // A qualified variable name ("a.b") wins over selection.
    if (!e.test_only) {
      std::string q = QualifiedName(e);
      if (!q.empty()) {
        // Tried before the operand is visited: with "a.b" declared but not "a", visiting "a" first
        // would report it as undeclared.
        auto it = vars_.find(q);
        if (it != vars_.end()) return it->second;
        // These names contain dots, so they arrive as nested selections and have to be recognized
        // here as well as in Ident.
        if (q == "google.protobuf.Timestamp") return Type{TK::kType, {T(TK::kTimestamp)}};
        if (q == "google.protobuf.Duration") return Type{TK::kType, {T(TK::kDuration)}};
      }
    }
    Type operand = Visit(*e.args[0]);
    if (operand.kind == TK::kOptional) {
      // Selection on an optional value is optional selection.
      Type field = FieldType(e, operand.params[0]);
      return e.test_only ? T(TK::kBool) : Type::Optional(field);
    }
    // The field type is computed even for a test_only node, so that an operand without fields is
    // still reported.
    Type field = FieldType(e, operand);
    return e.test_only ? T(TK::kBool) : field;
  }

  // Rebuilds "a.b.c" from nested selections, or returns an empty string when the chain does not
  // begin with a plain identifier, as in f(x).b.
  std::string QualifiedName(const Expr& e) {
    if (e.kind == Expr::Kind::kIdent) {
      // A macro variable cannot start a qualified name: inside a macro over the variable a, "a.b"
      // means field b of that element even if a variable "a.b" is declared.
      for (const auto& l : locals_) {
        if (l.first == e.name) return "";
      }
      return e.name;
    }
    if (e.kind == Expr::Kind::kSelect && !e.test_only) {
      std::string q = QualifiedName(*e.args[0]);
      if (!q.empty()) return q + "." + e.name;
    }
    return "";
  }

  // Only maps and dyn have fields, and a map field has the map's value type. Whether the key
  // exists is not known until evaluation.
  Type FieldType(const Expr& e, const Type& operand) {
    if (operand.IsDyn()) return Type::Dyn();
    if (operand.kind == TK::kMap) return operand.params[1];
    return Fail(e, fmt::format("type '{}' does not support field selection", operand.ToString()));
  }

  // The element type starts as that of the first element and is merged with each later one by
  // Homogeneous.
  Type ListLiteral(const Expr& e) {
    Type elem;
    bool first = true;
    for (size_t i = 0; i < e.args.size(); ++i) {
      Type t = Visit(*e.args[i]);
      // optional_entries runs parallel to args. An entry marked optional must be an optional or
      // dyn, and it contributes the contained type, since the list does not hold the wrapper.
      if (e.optional_entries[i]) {
        if (t.kind == TK::kOptional)
          t = t.params[0];
        else if (!t.IsDyn())
          Fail(*e.args[i],
               fmt::format("expected type 'optional_type' but found '{}'", t.ToString()));
      }
      if (first) {
        elem = t;
        first = false;
      } else {
        elem = Homogeneous(*e.args[i], elem, t);
      }
    }
    // An empty list says nothing about its elements, so it becomes list(dyn) and fits any use.
    return Type::List(first ? Type::Dyn() : elem);
  }

  // List and map literals must not mix element types (dyn mixes with all).
  Type Homogeneous(const Expr& at, const Type& have, const Type& next) {
    if (have == next) return have;
    // One dyn element makes the whole literal dyn, and it stays so: in [1, dyn(2), "a"] the string
    // is compared with dyn and causes no error.
    if (have.IsDyn() || next.IsDyn()) return Type::Dyn();
    Type j = Join(have, next);
    // Only a complete mismatch counts as an error. list(int) beside list(string) joins to
    // list(dyn), which is not dyn itself, and passes even when homogeneous_ is set.
    if (j.IsDyn() && homogeneous_) {
      Fail(at, fmt::format("expected type '{}' but found '{}'", have.ToString(), next.ToString()));
      // Keeping the earlier type means each later odd element is reported against it: [1, "a",
      // "b"] gives two errors.
      return have;
    }
    return j;
  }

  // args alternates keys and values, so entry i / 2 has its key at i and its value at i + 1, and
  // there is one optional flag per pair.
  Type MapLiteral(const Expr& e) {
    Type key, value;
    bool first = true;
    for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
      Type k = Visit(*e.args[i]);
      Type v = Visit(*e.args[i + 1]);
      if (e.optional_entries[i / 2]) {
        if (v.kind == TK::kOptional) v = v.params[0];
      }
      // Map keys may be string, int, uint or bool; dyn is let through. A double key is an error
      // here, although a double may be used to index a map with numeric keys.
      if (!k.IsDyn() && k.kind != TK::kString && k.kind != TK::kInt && k.kind != TK::kUint &&
          k.kind != TK::kBool) {
        Fail(*e.args[i], fmt::format("unsupported map key type: {}", k.ToString()));
      }
      if (first) {
        key = k;
        value = v;
        first = false;
      } else {
        key = Homogeneous(*e.args[i], key, k);
        value = Homogeneous(*e.args[i + 1], value, v);
      }
    }
    if (first) return Type::Map(Type::Dyn(), Type::Dyn());
    return Type::Map(key, value);
  }

  // Types a macro from its parts: args[0] is the range, args[1] the step evaluated for the
  // variable named e.name, and args[2] is read for kMapFilter alone.
  Type Macro(const Expr& e) {
    // Visited before the variable is pushed, so the range cannot see the macro's own variable.
    Type range = Visit(*e.args[0]);
    Type var = Type::Dyn();
    // The two optional macros bind the contained value of an optional, while the others iterate
    // over a list or a map.
    bool opt = e.macro == MacroKind::kOptMap || e.macro == MacroKind::kOptFlatMap;
    if (opt) {
      if (range.kind == TK::kOptional)
        var = range.params[0];
      else if (!range.IsDyn())
        return Fail(e, fmt::format("found no matching overload for '{}' applied to '({})'",
                                   e.macro == MacroKind::kOptMap ? "optMap" : "optFlatMap",
                                   range.ToString()));
    } else if (range.kind == TK::kList) {
      var = range.params[0];
    } else if (range.kind == TK::kMap) {
      // Iterating over a map visits its keys, so the variable gets the key type.
      var = range.params[0];
    } else if (!range.IsDyn()) {
      return Fail(*e.args[0], fmt::format("expression of type '{}' cannot be range of a "
                                          "comprehension (must be list, map, or dynamic)",
                                          range.ToString()));
    }
    // From here to the pop_back below there must be no early return, or the variable would stay
    // visible to the rest of the expression.
    locals_.emplace_back(e.name, var);
    Type step = Visit(*e.args[1]);
    Type result;
    switch (e.macro) {
      case MacroKind::kAll:
      case MacroKind::kExists:
      case MacroKind::kExistsOne:
        ExpectBool(*e.args[1], step);
        result = T(TK::kBool);
        break;
      case MacroKind::kMap:
        result = Type::List(step);
        break;
      // The step here is the filter condition, and args[2] is the transformation. It has to be
      // visited before the pop because it uses the same variable.
      case MacroKind::kMapFilter: {
        ExpectBool(*e.args[1], step);
        result = Type::List(Visit(*e.args[2]));
        break;
      }
      case MacroKind::kFilter:
        ExpectBool(*e.args[1], step);
        // Filtering keeps elements as they are, so a filter over a map yields a list of its key
        // type.
        result = Type::List(var);
        break;
      case MacroKind::kOptMap:
        result = Type::Optional(step);
        break;
      case MacroKind::kOptFlatMap:
        // The step is expected to yield an optional already, so it is not wrapped a second time;
        // any other type gives optional(dyn).
        result = step.kind == TK::kOptional ? step : Type::Optional(Type::Dyn());
        break;
    }
    locals_.pop_back();
    return result;
  }

  // Adds an error but returns nothing; the macro keeps its normal result type, so enclosing nodes
  // are checked as usual.
  void ExpectBool(const Expr& e, const Type& t) {
    if (t.kind != TK::kBool && !t.IsDyn()) {
      Fail(e, fmt::format("expected type 'bool' but found '{}'", t.ToString()));
    }
  }

  // Compares kinds and ignores parameters: list(int) satisfies kList. An argument of type dyn fits
  // every parameter, as its real type is known only at run time.
  static bool Matches(TK want, const Type& got) {
    return want == TK::kDyn || got.IsDyn() || got.kind == want;
  }

  // Picks the overload whose parameters match; returns false when none does.
  bool Resolve(const std::vector<Sig>& sigs, const std::vector<Type>& args, TK* result) {
    // All rows are tried, since a dyn argument can fit several. size(dyn) matches four rows that
    // agree on int, so the result is int. *result is left unset when nothing matches, so the
    // return value has to be tested first.
    bool found = false;
    for (const Sig& s : sigs) {
      if (s.params.size() != args.size()) continue;
      bool ok = true;
      for (size_t i = 0; i < args.size() && ok; ++i) ok = Matches(s.params[i], args[i]);
      if (!ok) continue;
      if (found && *result != s.result) {
        *result = TK::kDyn;  // ambiguous with dyn arguments
      } else {
        *result = s.result;
      }
      found = true;
    }
    return found;
  }

  // Argument and result kinds of the ordinary functions, one row per overload. A method call is
  // looked up the same way, with its target as the first parameter. Names that Call handles before
  // the lookup do not belong here.
  static const std::unordered_map<std::string_view, std::vector<Sig>>& Signatures() {
    using K = TK;
    // Built on first use and kept for the life of the process.
    static const auto* table = new std::unordered_map<std::string_view, std::vector<Sig>>{
        {"size",
         {{{K::kString}, K::kInt},
          {{K::kBytes}, K::kInt},
          {{K::kList}, K::kInt},
          {{K::kMap}, K::kInt}}},
        {"contains", {{{K::kString, K::kString}, K::kBool}}},
        {"startsWith", {{{K::kString, K::kString}, K::kBool}}},
        {"endsWith", {{{K::kString, K::kString}, K::kBool}}},
        {"matches", {{{K::kString, K::kString}, K::kBool}}},
        {"int",
         {{{K::kInt}, K::kInt},
          {{K::kUint}, K::kInt},
          {{K::kDouble}, K::kInt},
          {{K::kString}, K::kInt},
          {{K::kTimestamp}, K::kInt}}},
        {"uint",
         {{{K::kInt}, K::kUint},
          {{K::kUint}, K::kUint},
          {{K::kDouble}, K::kUint},
          {{K::kString}, K::kUint}}},
        {"double",
         {{{K::kInt}, K::kDouble},
          {{K::kUint}, K::kDouble},
          {{K::kDouble}, K::kDouble},
          {{K::kString}, K::kDouble}}},
        {"string", {{{K::kDyn}, K::kString}}},
        {"bytes", {{{K::kString}, K::kBytes}, {{K::kBytes}, K::kBytes}}},
        {"bool", {{{K::kBool}, K::kBool}, {{K::kString}, K::kBool}}},
        {"timestamp",
         {{{K::kString}, K::kTimestamp},
          {{K::kInt}, K::kTimestamp},
          {{K::kTimestamp}, K::kTimestamp}}},
        {"duration", {{{K::kString}, K::kDuration}, {{K::kDuration}, K::kDuration}}},
        {"charAt", {{{K::kString, K::kInt}, K::kString}}},
        {"indexOf",
         {{{K::kString, K::kString}, K::kInt}, {{K::kString, K::kString, K::kInt}, K::kInt}}},
        {"lastIndexOf",
         {{{K::kString, K::kString}, K::kInt}, {{K::kString, K::kString, K::kInt}, K::kInt}}},
        {"lowerAscii", {{{K::kString}, K::kString}}},
        {"upperAscii", {{{K::kString}, K::kString}}},
        {"replace",
         {{{K::kString, K::kString, K::kString}, K::kString},
          {{K::kString, K::kString, K::kString, K::kInt}, K::kString}}},
        {"split",
         {{{K::kString, K::kString}, K::kList}, {{K::kString, K::kString, K::kInt}, K::kList}}},
        {"substring",
         {{{K::kString, K::kInt}, K::kString}, {{K::kString, K::kInt, K::kInt}, K::kString}}},
        {"trim", {{{K::kString}, K::kString}}},
        {"join", {{{K::kList}, K::kString}, {{K::kList, K::kString}, K::kString}}},
        {"reverse", {{{K::kString}, K::kString}}},
        {"strings.quote", {{{K::kString}, K::kString}}},
        {"format", {{{K::kString, K::kList}, K::kString}}},
        {"sets.contains", {{{K::kList, K::kList}, K::kBool}}},
        {"sets.equivalent", {{{K::kList, K::kList}, K::kBool}}},
        {"sets.intersects", {{{K::kList, K::kList}, K::kBool}}},
        {"base64.encode", {{{K::kBytes}, K::kString}}},
        {"base64.decode", {{{K::kString}, K::kBytes}}},
        {"hasValue", {{{K::kOptional}, K::kBool}}},
    };
    return *table;
  }

  // Types the arguments first, then tries the operators and special functions by name and finally
  // the signature table. The operator branches read args by position and rely on the node having
  // its full number of operands.
  Type Call(const Expr& e) {
    std::vector<Type> args;
    args.reserve(e.args.size());
    // All arguments are visited up front, so errors inside them are reported even when the
    // function name is unknown.
    for (const auto& a : e.args) args.push_back(Visit(*a));
    const std::string& n = e.name;
    if (n == "_&&_" || n == "_||_" || n == "!_") {
      for (const Type& a : args) {
        if (a.kind != TK::kBool && !a.IsDyn()) return NoOverload(e, args);
      }
      return T(TK::kBool);
    }
    if (n == "_==_" || n == "_!=_") {
      const Type &a = args[0], &b = args[1];
      // Equality is lenient: the same kind is enough whatever the parameters, numeric kinds mix,
      // and null may be compared with anything. A string against an int is still refused.
      if (a.IsDyn() || b.IsDyn() || a.kind == b.kind || (IsNumeric(a) && IsNumeric(b)) ||
          a.kind == TK::kNull || b.kind == TK::kNull) {
        return T(TK::kBool);
      }
      return NoOverload(e, args);
    }
    if (n == "_<_" || n == "_<=_" || n == "_>_" || n == "_>=_") {
      const Type &a = args[0], &b = args[1];
      // Ordering is stricter than equality: null, lists, maps and types have no order unless the
      // other side is dyn.
      bool orderable = a.IsDyn() || b.IsDyn() || (IsNumeric(a) && IsNumeric(b)) ||
                       (a.kind == b.kind &&
                        (a.kind == TK::kString || a.kind == TK::kBytes || a.kind == TK::kBool ||
                         a.kind == TK::kTimestamp || a.kind == TK::kDuration));
      return orderable ? T(TK::kBool) : NoOverload(e, args);
    }
    if (n == "@in") {
      const Type& c = args[1];
      // The left operand is not compared with the element or key type, so "a" in [1] passes the
      // check and is simply false at run time.
      if (c.IsDyn() || c.kind == TK::kList || c.kind == TK::kMap) return T(TK::kBool);
      return NoOverload(e, args);
    }
    if (n == "_?_:_") {
      if (args[0].kind != TK::kBool && !args[0].IsDyn()) return NoOverload(e, args);
      // The branches may differ: c ? 1 : "a" has type dyn and is not an error.
      return Join(args[1], args[2]);
    }
    if (n == "_+_" || n == "_-_" || n == "_*_" || n == "_/_" || n == "_%_")
      return Arithmetic(e, args);
    if (n == "-_") {
      const Type& a = args[0];
      // uint is left out, matching Negate in builtins.cc.
      if (a.IsDyn() || a.kind == TK::kInt || a.kind == TK::kDouble) return a;
      return NoOverload(e, args);
    }
    if (n == "_[_]" || n == "_[?_]") {
      Type r = IndexType(e, args);
      // The result is optional for the [?] form, and also for plain [] on an optional operand, as
      // IndexFn behaves at run time.
      return n == "_[_]" && args[0].kind != TK::kOptional ? r : Type::Optional(r);
    }
    if (n == "_?._") {
      // An optional operand is unwrapped first, so a?.b?.c yields a single optional layer and not
      // a nested one.
      Type operand = args[0].kind == TK::kOptional ? args[0].params[0] : args[0];
      return Type::Optional(FieldType(e, operand));
    }
    if (n == "type") return args.size() == 1 ? Type{TK::kType, {args[0]}} : NoOverload(e, args);
    if (n == "dyn") return args.size() == 1 ? Type::Dyn() : NoOverload(e, args);
    if (n == "optional.of" || n == "optional.ofNonZeroValue") {
      return args.size() == 1 ? Type::Optional(args[0]) : NoOverload(e, args);
    }
    if (n == "optional.none")
      return args.empty() ? Type::Optional(Type::Dyn()) : NoOverload(e, args);
    if (n == "value" || n == "orValue" || n == "or") return OptionalMember(e, args);
    // Registered builtins whose names begin with "get" share this rule instead of having rows in
    // the table: a timestamp with at most one further argument, or a duration alone, giving int. A
    // new builtin with such a name would be typed this way too unless it is handled earlier.
    if (n.rfind("get", 0) == 0 && FindBuiltin(n) != nullptr) {
      if (args.empty() || args.size() > 2) return NoOverload(e, args);
      const Type& t = args[0];
      if (!(t.IsDyn() || t.kind == TK::kTimestamp ||
            (t.kind == TK::kDuration && args.size() == 1))) {
        return NoOverload(e, args);
      }
      return T(TK::kInt);
    }
    auto it = Signatures().find(n);
    // A function missing from the table is reported as undeclared even if FindBuiltin knows it.
    if (it == Signatures().end()) {
      return Fail(e, fmt::format("undeclared reference to '{}' (in container '')", n));
    }
    TK result;
    if (!Resolve(it->second, args, &result)) return NoOverload(e, args);
    // The table can say only "list", so the element type of split is filled in here.
    if (n == "split") return Type::List(T(TK::kString));
    // A list must have an element type, since ToString and IndexType read params[0]; dyn stands in
    // for it.
    if (result == TK::kList) return Type::List(Type::Dyn());
    return T(result);
  }

  // Types value, orValue and or, which must be written as method calls on an optional or dyn
  // target.
  Type OptionalMember(const Expr& e, const std::vector<Type>& args) {
    if (args.empty() || !e.receiver) return NoOverload(e, args);
    const Type& t = args[0];
    if (!t.IsDyn() && t.kind != TK::kOptional) return NoOverload(e, args);
    Type inner = t.IsDyn() ? Type::Dyn() : t.params[0];
    if (e.name == "value" && args.size() == 1) return inner;
    // The result is the contained value or the fallback, so both types are joined: optional(int)
    // with a string fallback gives dyn.
    if (e.name == "orValue" && args.size() == 2) return Join(inner, args[1]);
    // Here both sides are optionals, so the join works on the whole type: optional(int) or
    // optional(string) gives optional(dyn). With a dyn target the other side's type is used.
    if (e.name == "or" && args.size() == 2) return t.IsDyn() ? args[1] : Join(t, args[1]);
    return NoOverload(e, args);
  }

  // Returns the element or value type without an optional wrapper; Call adds that where it is
  // needed.
  Type IndexType(const Expr& e, const std::vector<Type>& args) {
    Type c = args[0];
    if (c.kind == TK::kOptional) c = c.params[0];
    const Type& i = args[1];
    if (c.IsDyn()) return Type::Dyn();
    if (c.kind == TK::kList) {
      // Any numeric index is accepted, as Index also takes uints and whole doubles at run time.
      // Whether the position exists is not checked here.
      if (i.IsDyn() || IsNumeric(i)) return c.params[0];
      return NoOverload(e, args);
    }
    if (c.kind == TK::kMap) {
      const Type& k = c.params[0];
      // Numeric key kinds are interchangeable for lookup, so a map(int, string) may be indexed
      // with a uint.
      if (i.IsDyn() || k.IsDyn() || i.kind == k.kind || (IsNumeric(i) && IsNumeric(k))) {
        return c.params[1];
      }
      return NoOverload(e, args);
    }
    return NoOverload(e, args);
  }

  // Works out the result type of the five arithmetic operators, following the same pairs of kinds
  // as the functions in builtins.cc. There is no numeric promotion, so int + uint is an error.
  Type Arithmetic(const Expr& e, const std::vector<Type>& args) {
    const Type &a = args[0], &b = args[1];
    const std::string& n = e.name;
    if (a.IsDyn() && b.IsDyn()) return Type::Dyn();
    if (a.IsDyn() || b.IsDyn()) {
      const Type& known = a.IsDyn() ? b : a;
      // timestamp/duration mixes give several possible results.
      if (known.kind == TK::kTimestamp || known.kind == TK::kDuration) return Type::Dyn();
      // With one side dyn, the known side settles the result, because the remaining overloads take
      // two operands of the same kind: dyn + 1 is int. Strings, bytes and lists qualify for +
      // alone.
      if (IsNumeric(known) ||
          (n == "_+_" &&
           (known.kind == TK::kString || known.kind == TK::kBytes || known.kind == TK::kList))) {
        if (n == "_%_" && known.kind == TK::kDouble) return NoOverload(e, args);
        return known;
      }
      return NoOverload(e, args);
    }
    // Cases that break out of the switch are operators the kind does not support, such as string -
    // string; they meet in the NoOverload after it.
    if (a.kind == b.kind) {
      switch (a.kind) {
        case TK::kInt:
        case TK::kUint:
          return a;
        case TK::kDouble:
          if (n != "_%_") return a;
          break;
        case TK::kString:
        case TK::kBytes:
          if (n == "_+_") return a;
          break;
        case TK::kList:
          // Lists of different element types may be concatenated; the result widens to list(dyn).
          if (n == "_+_") return Join(a, b);
          break;
        case TK::kDuration:
          if (n == "_+_" || n == "_-_") return a;
          break;
        case TK::kTimestamp:
          // Two timestamps can be subtracted, giving a duration, but not added.
          if (n == "_-_") return T(TK::kDuration);
          break;
        default:
          break;
      }
      return NoOverload(e, args);
    }
    // Adding a duration to a timestamp works in either order, while subtraction below needs the
    // timestamp on the left.
    if (n == "_+_" && ((a.kind == TK::kTimestamp && b.kind == TK::kDuration) ||
                       (a.kind == TK::kDuration && b.kind == TK::kTimestamp))) {
      return T(TK::kTimestamp);
    }
    if (n == "_-_" && a.kind == TK::kTimestamp && b.kind == TK::kDuration) return T(TK::kTimestamp);
    return NoOverload(e, args);
  }

  const Declarations& vars_;
  std::string_view source_;
  // When set, list and map literals that mix unrelated types are errors; otherwise their type
  // widens to dyn.
  bool homogeneous_;
  // Stack of macro variables with their types, innermost last. Macro pushes and pops; Ident and
  // QualifiedName read it.
  std::vector<std::pair<std::string, Type>> locals_;
  // Formatted messages in the order found, ten at most; empty means the expression passed.
  std::vector<std::string> errors_;
};

}  // namespace

// Uses a fresh Checker per call, so no errors or macro variables carry over. The result is either
// the type of the whole expression or one error that holds all recorded messages.
core::Result<Type> Check(const Expr& e, const Declarations& vars, std::string_view source,
                         bool homogeneous) {
  return Checker(vars, source, homogeneous).Run(e);
}

}  // namespace platform::cel
