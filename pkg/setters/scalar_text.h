// How a new value is written in place of a scalar: in the scalar's old
// style where that still reads back as the same text, quoted otherwise.
#pragma once

#include <string>
#include <string_view>

namespace pkg::setters {

enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

// Single-quoted stays single-quoted ("'" doubled) unless the value holds
// control characters; double-quoted stays double-quoted; block scalars
// become double-quoted. A plain value is double-quoted when the field is
// string-typed and YAML would read the text as null, a boolean or a number
// ("1.10", "true", "", "0755", "1:20"), and quoted when it cannot be plain
// at all (leading indicator, ": ", " #", outer blanks, control characters).
std::string ScalarText(std::string_view value, ScalarStyle old_style, bool string_typed);

}  // namespace pkg::setters
