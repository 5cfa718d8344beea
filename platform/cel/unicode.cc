#include "platform/cel/unicode.h"

namespace platform::cel {
namespace {

// Length of the valid sequence starting at s[i], or 0 when invalid.
size_t SequenceLength(std::string_view s, size_t i, char32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t n;
  char32_t v;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    v = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    v = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    v = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return 0;
  *cp = v;
  return n;
}

}  // namespace

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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
