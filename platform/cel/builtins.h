// Internal: the tables of builtin functions, one per file, and shared helpers.
#pragma once

#include <string>
#include <vector>

#include "platform/cel/eval.h"

namespace platform::cel {

std::vector<Builtin> StandardBuiltins();   // builtins.cc
std::vector<Builtin> TimeBuiltins();       // time.cc
std::vector<Builtin> StringBuiltins();     // strings.cc
std::vector<Builtin> ExtensionBuiltins();  // extensions.cc

// Go's %g of a float64 (strconv.FormatFloat(d, 'g', -1, 64)): "1.5", "1e+06".
std::string FormatDouble(double d);
// RFC 3339 with the fraction's trailing zeros dropped ("2009-02-13T23:31:30Z").
std::string FormatTimestamp(Nanos t);
// Seconds with a fraction as needed ("1.5s", "3600s").
std::string FormatDurationSeconds(Nanos d);
// A value as the string() conversion prints it; error values for bytes that
// are not UTF-8.
Value ToStringValue(const Value& v);

inline bool Is(const Value& v, Value::Kind k) { return v.kind() == k; }

}  // namespace platform::cel
