// UTF-8 decoding as the substitution language reads text: a byte that does
// not start a valid sequence reads as U+FFFD, one byte wide.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pkg::envsubst::parse {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  size_t width;  // bytes consumed; 0 only at the end of input
};

// Decodes the character at s[i]; at or past the end gives {kRuneError, 0}.
Rune DecodeRune(std::string_view s, size_t i);
// Appends the UTF-8 form of r (invalid code points as U+FFFD).
void AppendRune(std::string& out, char32_t r);

}  // namespace pkg::envsubst::parse
