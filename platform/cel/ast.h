// The syntax tree of an expression. Operators are calls with the language's
// internal names ("_+_", "_[_]", "_?_:_", "@in"); macros are their own nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cel/value.h"

namespace re2 {
class RE2;
}

namespace platform::cel {

class Builtin;

enum class MacroKind : uint8_t {
  kAll,
  kExists,
  kExistsOne,
  kMap,        // e.map(x, t)
  kMapFilter,  // e.map(x, p, t)
  kFilter,
  kOptMap,
  kOptFlatMap,
};

struct Expr {
  enum class Kind : uint8_t { kConst, kIdent, kSelect, kCall, kList, kMap, kMacro };

  Kind kind = Kind::kConst;
  int32_t pos = 0;  // byte offset in the source, for error reports
  Value constant;   // kConst
  // kIdent: the name; kSelect: the field; kCall: the function; kMacro: the
  // iteration variable.
  std::string name;
  bool test_only = false;  // kSelect built by has()
  bool receiver = false;   // kCall written as target.f(...): args[0] is the target
  MacroKind macro = MacroKind::kAll;
  // kSelect: [operand]; kCall: arguments; kList: elements; kMap: key, value,
  // key, value ...; kMacro: [range, step (, step2)].
  std::vector<std::unique_ptr<Expr>> args;
  // kList elements / kMap entries written with a leading "?".
  std::vector<bool> optional_entries;

  // Filled in when the program is planned.
  const Builtin* builtin = nullptr;
  std::string qualified;                  // kSelect rooted in identifiers: "a.b.c"
  std::shared_ptr<const re2::RE2> regex;  // constant pattern of matches()
};

}  // namespace platform::cel
