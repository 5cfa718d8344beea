// YAML 1.1 scalar resolution as Kubernetes tooling applies it: which plain
// scalars are booleans, nulls, integers and floats, what explicit tags do,
// and how non-text mapping keys become text.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace platform::yaml {

using json::Json;

// The value of a plain (unquoted, untagged) scalar: true/false for
// y/yes/on/true... and n/no/off/false..., null for ~/null/"", numbers for
// decimal, 0x, 0o, leading-0 octal and 0b integers (underscores dropped)
// and for decimal/exponent floats and .inf/.nan; text otherwise.
Json ResolvePlain(std::string_view text);

// True when a plain scalar `text` would read back as that same text. Dates
// and sexagesimal numbers ("1:20") count as not, since older readers turn
// them into other types.
bool ReadsAsString(std::string_view text);

// True for YAML 1.1 sexagesimal numbers
// ([-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?, e.g. "1:20"), which older
// readers take for numbers.
bool IsBase60Float(std::string_view s);

// The value of a scalar carrying an explicit tag (full form, e.g.
// "tag:yaml.org,2002:int"). Standard scalar tags are honoured and checked
// ("cannot decode !!str `abc` as a !!int"); unknown tags give text.
core::Result<Json> ResolveTagged(std::string_view tag, std::string_view text);

// The text form of a resolved scalar used as a mapping key: numbers in
// decimal (floats shortest, as single precision), booleans as
// "true"/"false". Null keys fail.
core::Result<std::string> KeyString(const Json& key);

}  // namespace platform::yaml
