/*
 * Converts between UTF-8 bytes and code points, one at a time. Decoding takes the sequence length
 * from the first byte and accepts only complete, shortest-form sequences; encoding picks the
 * length from the value.
 */
#include "pkg/envsubst/parse/utf8.h"

namespace pkg::envsubst::parse {

namespace {

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Width 0 occurs only at the end of the text, so a loop advancing by width must stop there. A real
// U+FFFD in the text has width 3, which tells it from a malformed byte.
Rune DecodeRune(std::string_view s, size_t i) {
  if (i >= s.size()) return {kRuneError, 0};
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {c0, 1};
  const size_t left = s.size() - i;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // 0xC0 and 0xC1 are left out because they could only start overlong ASCII. For C3 A9, 0x03 << 6
  // | 0x29 gives 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    // The length test must come first, as at() does no bounds check.
    if (left >= 2 && IsCont(at(1)))
      return {static_cast<char32_t>((c0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
    return {kRuneError, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left < 3 || !IsCont(at(1)) || !IsCont(at(2))) return {kRuneError, 1};
    if (c0 == 0xE0 && at(1) < 0xA0) return {kRuneError, 1};  // overlong
    if (c0 == 0xED && at(1) > 0x9F) return {kRuneError, 1};  // surrogate
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left < 4 || !IsCont(at(1)) || !IsCont(at(2)) || !IsCont(at(3))) return {kRuneError, 1};
    if (c0 == 0xF0 && at(1) < 0x90) return {kRuneError, 1};  // overlong
    if (c0 == 0xF4 && at(1) > 0x8F) return {kRuneError, 1};  // beyond U+10FFFF
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                  (at(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no valid encoding.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace pkg::envsubst::parse
