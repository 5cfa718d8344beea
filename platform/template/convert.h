// Loose conversions the function library applies to its arguments, in the
// way templates expect: any value to text, number or list (internal).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/template/template.h"
#include "platform/template/value.h"

namespace platform::tmpl::internal {

// Texts as they are, nil as "<nil>", everything else in its "%v" form.
std::string Str(const Value& v);
// A list's elements as texts (nil elements dropped); nil gives no texts; any
// other value gives itself as one text.
std::vector<std::string> Strs(const Value& v);
// Numbers, booleans (1/0) and number texts; anything else is 0.
int64_t ToInt(const Value& v);
double ToFloat(const Value& v);
// nil, false, 0, "" and empty lists and maps.
bool Empty(const Value& v);
// The value as a list, or "NAME: cannot use type T as a list".
core::Result<Value::List> ToList(const Value& v, std::string_view name);
Value StringList(const std::vector<std::string>& items);

using Args = std::vector<Value>;
template <typename F>
Function Fn(int min, int max, F f) {
  return Function{min, max, [f](const Args& a) -> core::Result<Value> { return f(a); }};
}

void AddStringFunctions(FuncMap& m);
void AddCollectionFunctions(FuncMap& m);
void AddValueFunctions(FuncMap& m);
void AddEncodingFunctions(FuncMap& m);
void AddRegexFunctions(FuncMap& m);

}  // namespace platform::tmpl::internal
