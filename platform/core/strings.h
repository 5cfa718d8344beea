// Small string helpers shared by every package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::core {

// Go's %q / strconv.Quote: a double-quoted literal with Go escapes; invalid
// UTF-8 bytes come out as \x.. escapes.
std::string Quote(std::string_view s);

// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLower(std::string_view s);
bool ContainsCRLF(std::string_view s);

// One character of UTF-8 text and its length in bytes.
inline constexpr char32_t kRuneError = 0xFFFD;
struct Rune {
  char32_t value;
  size_t width;  // bytes consumed; 0 only at the end of input
};
// Decodes the character at s[i]. A byte that does not start a valid sequence
// (overlong forms and surrogates included) reads as U+FFFD, one byte wide.
Rune DecodeRune(std::string_view s, size_t i);
// Appends the UTF-8 form of r; surrogates and values beyond U+10FFFF as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// The longest prefix of s of at most max_bytes that ends on a character boundary.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);

}  // namespace platform::core
