// Evaluation of syntax-tree nodes: identifiers, selection, literals, macros
// and the lazily evaluated operators (&&, ||, ?:, optional selection).
#include <fmt/format.h>

#include <array>

#include "platform/cel/eval.h"

namespace platform::cel {
namespace {

// Type names usable as values, for type(x) == int and the like.
bool TypeIdent(std::string_view name, Value* out) {
  static constexpr std::string_view kTypes[] = {"bool",
                                                "int",
                                                "uint",
                                                "double",
                                                "string",
                                                "bytes",
                                                "list",
                                                "map",
                                                "null_type",
                                                "type",
                                                "google.protobuf.Timestamp",
                                                "google.protobuf.Duration",
                                                "optional_type"};
  for (std::string_view t : kTypes) {
    if (t == name) {
      *out = Value::Type(std::string(name));
      return true;
    }
  }
  return false;
}

// Lookup goes from macro variables to the activation and then to type names, so a variable called
// `int` hides the type of that name.
Value EvalIdent(const Expr& e, Frame& f) {
  // Searched from the back because inner scopes are pushed last: in [1].map(x, [2].map(x, x)) the
  // innermost x is 2.
  for (auto it = f.locals.rbegin(); it != f.locals.rend(); ++it) {
    if (it->first == e.name) return it->second;
  }
  Value v;
  if (f.activation.Find(e.name, &v)) return v;
  if (TypeIdent(e.name, &v)) return v;
  return Value::Error(fmt::format("undeclared reference to '{}' (in container '')", e.name));
}

bool IsLocal(const Frame& f, std::string_view name) {
  for (const auto& l : f.locals) {
    if (l.first == name) return true;
  }
  return false;
}

// Root identifier of a selection chain.
const Expr& RootOf(const Expr& e) {
  const Expr* p = &e;
  while (p->kind == Expr::Kind::kSelect) p = p->args[0].get();
  return *p;
}

Value EvalSelect(const Expr& e, Frame& f) {
  // Qualified variable names ("a.b.c") win over selection on "a".
  if (!e.qualified.empty() && f.activation.HasQualifiedNames() && !e.test_only &&
      !IsLocal(f, RootOf(e).name)) {
    // Reached only when the chain's root is not a macro variable. With a local `a`, `a.b` has to
    // read field b of the current element, not a variable named "a.b". A miss here falls through
    // to ordinary selection.
    Value v;
    if (f.activation.Find(e.qualified, &v)) return v;
  }
  Value operand = Evaluate(*e.args[0], f);
  if (operand.IsError()) return operand;
  Value out;
  if (operand.kind() == Value::Kind::kOptional) {
    // Selection on an optional value is optional selection.
    if (!operand.OptionalHasValue()) return e.test_only ? Value::Bool(false) : operand;
    // A missing key on an optional gives an empty optional, where the plain path below reports "no
    // such key". An operand that does not support selection is still an error.
    bool found = SelectField(operand.OptionalValue(), e.name, &out);
    if (out.IsError()) return out;
    if (e.test_only) return Value::Bool(found);
    return found ? Value::Optional(out) : Value::OptionalNone();
  }
  bool found = SelectField(operand, e.name, &out);
  if (e.test_only) {
    // A presence test turns only absence into false; an error from the selection itself is still
    // returned.
    if (out.IsError()) return out;
    return Value::Bool(found);
  }
  // An error already in `out` is returned as it is, so that "no such key" does not replace the
  // more precise message.
  if (found || out.IsError()) return out;
  return Value::Error(fmt::format("no such key: {}", e.name));
}

Value EvalList(const Expr& e, Frame& f) {
  ValueList items;
  items.reserve(e.args.size());
  for (size_t i = 0; i < e.args.size(); ++i) {
    Value v = Evaluate(*e.args[i], f);
    if (v.IsError()) return v;
    // optional_entries runs parallel to the elements. An entry marked optional must evaluate to an
    // optional: a present value is unwrapped into the list and an empty one is dropped, so [?a, b]
    // with an empty `a` has one element.
    if (e.optional_entries[i]) {
      if (v.kind() != Value::Kind::kOptional) {
        return Value::Error("no such overload: optional list element is not optional");
      }
      if (v.OptionalHasValue()) items.push_back(v.OptionalValue());
      continue;
    }
    items.push_back(std::move(v));
  }
  // Charged on the finished size, so dropped optional entries do not count here, though evaluating
  // them did. 16 items cost 1 + 16 / 8 = 3 units.
  if (!ChargeSize(f, items.size())) return f.abort;
  return Value::List(std::move(items));
}

Value EvalMap(const Expr& e, Frame& f) {
  MapEntries entries;
  entries.reserve(e.args.size() / 2);
  // Keys and values alternate in args, so i / 2 is the entry number used for optional_entries:
  // args[4] and args[5] form entry 2.
  for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
    Value k = Evaluate(*e.args[i], f);
    if (k.IsError()) return k;
    Value v = Evaluate(*e.args[i + 1], f);
    if (v.IsError()) return v;
    if (e.optional_entries[i / 2]) {
      if (v.kind() != Value::Kind::kOptional) {
        return Value::Error("no such overload: optional map entry is not optional");
      }
      if (!v.OptionalHasValue()) continue;
      v = v.OptionalValue();
    }
    entries.emplace_back(std::move(k), std::move(v));
  }
  if (!ChargeSize(f, entries.size())) return f.abort;
  return MakeMap(std::move(entries));
}

// Serves both operators. The absorbing value is the bool that differs from `is_and`: false for &&,
// true for ||.
Value EvalAnd(const Expr& e, Frame& f, bool is_and) {
  // Either side decides when it has the absorbing value, even if the other
  // side is an error.
  Value l = Evaluate(*e.args[0], f);
  // Short circuit: the right side is neither evaluated nor charged. An error on the left does not
  // stop here, because the right side may still decide.
  if (l.kind() == Value::Kind::kBool && l.AsBool() != is_and) return l;
  Value r = Evaluate(*e.args[1], f);
  // Has to come before the absorbing test on the right side, since a stopped evaluation must not
  // be turned into a normal result.
  if (f.aborted) return f.abort;
  if (r.kind() == Value::Kind::kBool && r.AsBool() != is_and) return r;
  // When neither side decides and both failed, the left error is the one reported.
  if (l.IsError()) return l;
  if (r.IsError()) return r;
  // Two bools that get this far both hold the non-absorbing value, so either one is the result:
  // true && true is true, false || false is false.
  if (l.kind() == Value::Kind::kBool && r.kind() == Value::Kind::kBool) return l;
  std::array<Value, 2> args = {l, r};
  return NoSuchOverload(e, args.data(), 2);
}

Value EvalConditional(const Expr& e, Frame& f) {
  Value c = Evaluate(*e.args[0], f);
  if (c.IsError()) return c;
  if (c.kind() != Value::Kind::kBool) return NoSuchOverload(e, &c, 1);
  // Only the chosen branch is evaluated, so an error in the other one cannot surface and its cost
  // is not charged.
  return Evaluate(*e.args[c.AsBool() ? 1 : 2], f);
}

Value EvalOptSelect(const Expr& e, Frame& f) {
  Value operand = Evaluate(*e.args[0], f);
  if (operand.IsError()) return operand;
  // The field name is read straight from the constant node, without Evaluate, so args[1] must be a
  // string constant.
  std::string_view field = e.args[1]->constant.AsString();
  if (operand.kind() == Value::Kind::kOptional) {
    if (!operand.OptionalHasValue()) return operand;
    // Unwrapping first keeps chained selections one level deep: the result is an optional of the
    // field, not an optional inside an optional.
    operand = operand.OptionalValue();
  }
  Value out;
  if (SelectField(operand, field, &out)) return Value::Optional(out);
  if (out.IsError()) return out;
  return Value::OptionalNone();
}

Value EvalOptIndex(const Expr& e, Frame& f) {
  Value operand = Evaluate(*e.args[0], f);
  if (operand.IsError()) return operand;
  // Evaluated before the operand is unwrapped, so an error in the index is reported even when the
  // operand is an empty optional.
  Value index = Evaluate(*e.args[1], f);
  if (index.IsError()) return index;
  if (operand.kind() == Value::Kind::kOptional) {
    if (!operand.OptionalHasValue()) return operand;
    operand = operand.OptionalValue();
  }
  if (operand.kind() == Value::Kind::kMap) {
    Value out;
    if (operand.MapFind(index, &out)) return Value::Optional(out);
    if (out.IsError()) return out;
    return Value::OptionalNone();
  }
  if (operand.kind() == Value::Kind::kList) {
    Value out = Index(operand, index);
    if (out.IsError()) {
      // A numeric index that fails is treated as an absent element, so index 5 on a three-element
      // list gives an empty optional. With an index of another kind the error is kept.
      if (index.kind() == Value::Kind::kInt || index.kind() == Value::Kind::kUint ||
          index.kind() == Value::Kind::kDouble) {
        return Value::OptionalNone();
      }
      return out;
    }
    return Value::Optional(out);
  }
  std::array<Value, 2> args = {operand, index};
  return NoSuchOverload(e, args.data(), 2);
}

Value EvalOptionalOr(const Expr& e, Frame& f, bool or_value) {
  if (e.args.size() != 2 || !e.receiver) return NoSuchOverload(e, nullptr, 0);
  Value target = Evaluate(*e.args[0], f);
  if (target.IsError()) return target;
  if (target.kind() != Value::Kind::kOptional) {
    return NoSuchOverload(e, &target, 1);
  }
  // The alternative is evaluated only when the target is empty, so its errors and cost do not
  // arise otherwise. This is why or() and orValue() bypass the ordinary argument loop in EvalCall.
  if (target.OptionalHasValue()) return or_value ? target.OptionalValue() : target;
  Value alt = Evaluate(*e.args[1], f);
  if (alt.IsError()) return alt;
  // or() must yield an optional, so its alternative has to be one; orValue() returns the
  // alternative as it is, whatever its kind.
  if (!or_value && alt.kind() != Value::Kind::kOptional) return NoSuchOverload(e, &alt, 1);
  return alt;
}

// Every 100 iterations the context is checked so cancelling stops long loops.
bool Iterate(Frame& f) {
  ++f.iterations;
  // The counter lives in the Frame, so nested loops share it: 10 outer passes with 10 inner passes
  // each make 110 iterations and one check, at the 100th.
  if (f.iterations % 100 == 0 && f.ctx.Done()) {
    f.aborted = true;
    f.abort = Value::Error("operation interrupted");
    return false;
  }
  return f.Charge(1);
}

// Binds one macro variable for the lifetime of the object. The destructor pops it on every return
// path, which keeps `locals` balanced. Set writes to the last entry, so it may be called only
// while no inner scope is open. The name is held as a view and must outlive the scope.
struct LocalScope {
  Frame& f;
  LocalScope(Frame& frame, std::string_view name) : f(frame) {
    f.locals.emplace_back(name, Value());
  }
  ~LocalScope() { f.locals.pop_back(); }
  void Set(Value v) { f.locals.back().second = std::move(v); }
};

Value EvalOptMacro(const Expr& e, Frame& f) {
  Value target = Evaluate(*e.args[0], f);
  if (target.IsError()) return target;
  if (target.kind() != Value::Kind::kOptional) return NoSuchOverload(e, &target, 1);
  // An empty target is the result itself, and the step is not evaluated.
  if (!target.OptionalHasValue()) return target;
  LocalScope scope(f, e.name);
  scope.Set(target.OptionalValue());
  Value r = Evaluate(*e.args[1], f);
  // The flat form returns the step's own optional, while the other form wraps the plain result: x
  // + 1 over an optional 3 gives an optional 4. Errors leave here too, so they are not wrapped in
  // an optional.
  if (r.IsError() || e.macro == MacroKind::kOptFlatMap) {
    if (!r.IsError() && r.kind() != Value::Kind::kOptional) return NoSuchOverload(e, &r, 1);
    return r;
  }
  return Value::Optional(r);
}

Value EvalMacro(const Expr& e, Frame& f) {
  if (e.macro == MacroKind::kOptMap || e.macro == MacroKind::kOptFlatMap) return EvalOptMacro(e, f);
  Value range = Evaluate(*e.args[0], f);
  if (range.IsError()) return range;
  // Over a map the macros iterate its keys.
  ValueList keys;
  size_t n;
  if (range.kind() == Value::Kind::kList) {
    n = range.ListSize();
  } else if (range.kind() == Value::Kind::kMap) {
    range.MapForEach([&](const Value& k, const Value&) {
      keys.push_back(k);
      return true;
    });
    n = keys.size();
  } else {
    return NoSuchOverload(e, &range, 1);
  }
  // Empty `keys` means the range is a list, or an empty map; in the latter case n is 0 and this is
  // not called.
  auto element = [&](size_t i) { return keys.empty() ? range.ListAt(i) : keys[i]; };
  // Only a speed-up: the prefetches change no result, and ranges without a borrowed JSON array
  // skip them.
  if (const Json* arr = range.BorrowedJson(); arr != nullptr && keys.empty()) {
    // Elements of JSON lists live in separate allocations: start loading
    // the first ones now so the misses overlap instead of following each
    // other.
    size_t limit = std::min<size_t>(n, 32);
    for (size_t i = 0; i < limit; ++i) {
      if (const auto* obj = (*arr)[i].get_ptr<const Json::object_t*>()) {
        // A parsed object's nodes and strings follow its header in memory;
        // loading the next 2 KiB in parallel turns a chain of dependent cache
        // misses into overlapping ones when the objects are not in cache.
        const char* p = reinterpret_cast<const char*>(obj);
        // 32 steps of 64 bytes cover the 2 KiB. The addresses may run past the object, which a
        // prefetch tolerates because it does not fault.
        for (int line = 0; line < 32; ++line) __builtin_prefetch(p + line * 64);
      }
    }
  }
  // Opened after the range has been evaluated, so the range expression cannot see the macro
  // variable.
  LocalScope scope(f, e.name);
  const Expr& step = *e.args[1];
  switch (e.macro) {
    case MacroKind::kAll:
    case MacroKind::kExists: {
      bool want = e.macro == MacroKind::kExists;  // the value that decides
      // Holds the first error or non-bool result. The loop goes on because a later element may
      // still decide: for exists, an error followed by true gives true.
      Value err;
      for (size_t i = 0; i < n; ++i) {
        if (!Iterate(f)) return f.abort;
        scope.Set(element(i));
        Value r = Evaluate(step, f);
        // An abort has to leave the loop at once; kept in `err`, it could be overruled by a later
        // element.
        if (f.aborted) return f.abort;
        if (r.kind() == Value::Kind::kBool) {
          if (r.AsBool() == want) return r;
          continue;
        }
        if (err.kind() != Value::Kind::kError) {
          err = r.IsError() ? r : NoSuchOverload(e, &r, 1);
        }
      }
      if (err.IsError()) return err;
      // No element decided. For an empty range this makes all() true and exists() false.
      return Value::Bool(!want);
    }
    case MacroKind::kExistsOne: {
      int64_t count = 0;
      for (size_t i = 0; i < n; ++i) {
        if (!Iterate(f)) return f.abort;
        scope.Set(element(i));
        Value r = Evaluate(step, f);
        // Unlike all and exists, the first error ends the macro. There is no early exit at a
        // second match either, so an error in a later element is still reported.
        if (r.IsError()) return r;
        if (r.kind() != Value::Kind::kBool) return NoSuchOverload(e, &r, 1);
        if (r.AsBool()) ++count;
      }
      return Value::Bool(count == 1);
    }
    case MacroKind::kMap:
    case MacroKind::kMapFilter:
    case MacroKind::kFilter: {
      ValueList out;
      for (size_t i = 0; i < n; ++i) {
        if (!Iterate(f)) return f.abort;
        Value item = element(i);
        scope.Set(item);
        // For kMap, args[1] is the transform. For the other two it is the condition, and
        // kMapFilter takes its transform from args[2]. The transform therefore runs only on
        // elements that pass.
        if (e.macro != MacroKind::kMap) {
          Value keep = Evaluate(step, f);
          if (keep.IsError()) return keep;
          if (keep.kind() != Value::Kind::kBool) return NoSuchOverload(e, &keep, 1);
          if (!keep.AsBool()) continue;
        }
        if (e.macro == MacroKind::kFilter) {
          out.push_back(std::move(item));
          continue;
        }
        Value r = Evaluate(e.macro == MacroKind::kMap ? step : *e.args[2], f);
        if (r.IsError()) return r;
        out.push_back(std::move(r));
      }
      if (!ChargeSize(f, out.size())) return f.abort;
      return Value::List(std::move(out));
    }
    default:
      break;
  }
  return Value::Error("unsupported macro");
}

Value EvalCall(const Expr& e, Frame& f) {
  const Builtin* b = e.builtin;
  if (b == nullptr) {
    return Value::Error(fmt::format("no such overload: {}", e.name));
  }
  // Decided before any argument is evaluated, because these operators choose for themselves which
  // operands to run.
  switch (b->special) {
    case Special::kAnd:
      return EvalAnd(e, f, true);
    case Special::kOr:
      return EvalAnd(e, f, false);
    case Special::kConditional:
      return EvalConditional(e, f);
    case Special::kOptSelect:
      return EvalOptSelect(e, f);
    case Special::kOptIndex:
      return EvalOptIndex(e, f);
    case Special::kOr_:
      return EvalOptionalOr(e, f, false);
    case Special::kOrValue:
      return EvalOptionalOr(e, f, true);
    case Special::kNone:
      break;
  }
  size_t n = e.args.size();
  // Calls with up to four arguments use this array; five or more switch to the vector, and `args`
  // points at whichever is in use.
  std::array<Value, 4> small;
  std::vector<Value> large;
  Value* args = small.data();
  if (n > small.size()) {
    large.resize(n);
    args = large.data();
  }
  for (size_t i = 0; i < n; ++i) {
    args[i] = Evaluate(*e.args[i], f);
    // The first failing argument, from left to right, becomes the result, and those after it are
    // not evaluated.
    if (args[i].IsError()) return args[i];
  }
  return b->fn(f, e, args, n);
}

}  // namespace

// Recursive entry point for each node. A node costs one unit before its own work, so a list
// literal of two constants costs 3 units for its nodes plus 1 for its size.
Value Evaluate(const Expr& e, Frame& f) {
  // After an abort each further call returns the same error at once, without adding to the cost,
  // so the recursion unwinds quickly.
  if (f.aborted || !f.Charge(1)) return f.abort;
  switch (e.kind) {
    case Expr::Kind::kConst:
      return e.constant;
    case Expr::Kind::kIdent:
      return EvalIdent(e, f);
    case Expr::Kind::kSelect:
      return EvalSelect(e, f);
    case Expr::Kind::kCall:
      return EvalCall(e, f);
    case Expr::Kind::kList:
      return EvalList(e, f);
    case Expr::Kind::kMap:
      return EvalMap(e, f);
    case Expr::Kind::kMacro:
      return EvalMacro(e, f);
  }
  return Value::Error("unknown expression");
}

// A false return has two meanings, so callers pass a fresh `out` and test it for an error: without
// one the field is absent, with one the selection failed.
bool SelectField(const Value& operand, std::string_view field, Value* out) {
  if (operand.kind() == Value::Kind::kMap) return operand.MapFind(Value::StringView(field), out);
  *out =
      Value::Error(fmt::format("type '{}' does not support field selection", operand.TypeName()));
  return false;
}

}  // namespace platform::cel
