/*
 * Walks UTF-8 one sequence at a time through SequenceLength. Counting, decoding and offset lookup
 * all take an invalid byte as one code point, so their indices agree.
 */
#include "platform/cel/unicode.h"

#include "platform/core/strings.h"

namespace platform::cel {
namespace {

// Length of the valid sequence starting at s[i], or 0 when invalid.
size_t SequenceLength(std::string_view s, size_t i, char32_t* cp) {
  core::Rune r = core::DecodeRune(s, i);
  // An encoded U+FFFD in the input is valid and three bytes wide; only width 1 marks a bad byte.
  if (r.value == core::kRuneError && r.width == 1) return 0;
  *cp = r.value;
  return r.width;
}

}  // namespace

void AppendUTF8(std::string& out, char32_t cp) { core::AppendRune(out, cp); }

size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = SequenceLength(s, i, &cp);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

std::u32string DecodeUTF8(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound on the number of code points.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = SequenceLength(s, i, &cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    out += cp;
    i += len;
  }
  return out;
}

std::string EncodeUTF8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) AppendUTF8(out, c);
  return out;
}

// An index past the end yields s.size().
size_t ByteOffsetOf(std::string_view s, size_t cp_index) {
  size_t i = 0;
  for (size_t n = 0; n < cp_index && i < s.size(); ++n) {
    char32_t cp;
    size_t len = SequenceLength(s, i, &cp);
    i += len == 0 ? 1 : len;
  }
  return i;
}

}  // namespace platform::cel
