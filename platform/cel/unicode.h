// UTF-8 helpers for strings measured in code points, as the language counts them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::cel {

void AppendUTF8(std::string& out, char32_t cp);
// Counts code points of valid UTF-8 (each invalid byte counts as one).
size_t CountCodePoints(std::string_view s);
// Decodes into code points; invalid bytes become U+FFFD.
std::u32string DecodeUTF8(std::string_view s);
std::string EncodeUTF8(std::u32string_view s);
// Byte offset of the code point with index `cp_index` (s.size() at the end).
size_t ByteOffsetOf(std::string_view s, size_t cp_index);

}  // namespace platform::cel
