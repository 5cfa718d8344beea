/*
 * Provides text helpers, the UTF-8 ones built on a single strict decoder. DecodeRune classifies
 * the bytes at an index, DecodeValid turns its error form into length 0, and quoting, checking and
 * repair step through a string by those lengths. Quote and ToValidUTF8 move one byte past an
 * invalid byte and try again from there. The other helpers work byte by byte, and the functions
 * returning a string_view borrow from the caller's buffer.
 */
#include "platform/core/strings.h"

#include <cctype>

namespace platform::core {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeValid(std::string_view s, size_t i, char32_t* out) {
  Rune r = DecodeRune(s, i);
  // Width tells an error from a real U+FFFD in the text: the encoded character EF BF BD is three
  // bytes wide, an invalid byte one.
  if (r.value == kRuneError && r.width == 1) return 0;
  *out = r.value;
  return r.width;
}

// An approximation of Go's unicode.IsPrint outside ASCII: control and
// formatting ranges, separators other than space and unassigned noncharacters
// are escaped.
bool IsPrintRune(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;                    // soft hyphen (Cf)
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // spaces and marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;  // line/paragraph separators
  if (cp >= 0x2060 && cp <= 0x206F) return false;  // invisible operators
  if (cp == 0xFEFF) return false;                  // byte order mark
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;  // annotation controls
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xF0000) return false;                 // private use planes
  // Code points outside the ranges above count as printable, so Quote copies them unescaped.
  return true;
}

}  // namespace

Rune DecodeRune(std::string_view s, size_t i) {
  if (i >= s.size()) return {kRuneError, 0};
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bounds check comes first, so a sequence cut off by the end of s fails here without reading
  // past it.
  const auto cont = [&](size_t k) { return i + k < s.size() && (at(k) & 0xC0) == 0x80; };
  const unsigned char c0 = at(0);
  if (c0 < 0x80) return {c0, 1};
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    // For C3 A9 this is 0x03 << 6 | 0x29 = 0xE9.
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    if (c0 == 0xE0 && at(1) < 0xA0) return {kRuneError, 1};  // overlong
    if (c0 == 0xED && at(1) > 0x9F) return {kRuneError, 1};  // surrogate
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    if (c0 == 0xF0 && at(1) < 0x90) return {kRuneError, 1};  // overlong
    if (c0 == 0xF4 && at(1) > 0x8F) return {kRuneError, 1};  // beyond U+10FFFF
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                  (at(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced up front, so the branches below see only encodable values; a surrogate would
  // otherwise come out as three bytes that DecodeRune rejects.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeValid(s, i, &cp);
    if (n == 0) {
      // Only this byte is escaped, so the truncated pair E2 82 becomes \xe2\x82 over two passes.
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    i += n;
    // Each continue goes on with the outer loop, for which i has already moved; only the default
    // case reaches the printability check.
    switch (cp) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (IsPrintRune(cp)) {
      AppendRune(out, cp);
    } else if (cp < 0x80) {
      // Two digits are enough below 0x80: NUL becomes \x00 and DEL \x7f.
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
    }
  }
  out += '"';
  return out;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Error::New(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(s)),
                    ErrorKind::kInvalid);
}

std::string_view TrimSpace(std::string_view s) {
  // The cast is needed because isspace is undefined for negative values other than EOF, which a
  // signed char can hold.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into single bytes, not characters, and gives no pieces for empty
  // input. Without this branch the loop below would not end, since find would keep matching at
  // start.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest after the last separator is kept even when empty, so "a," gives "a" and "".
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// Undoes Split with the same separator, because Split keeps empty pieces.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Works on single bytes, so it does not map multi-byte letters as characters.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ContainsCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeValid(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeValid(s, i, &cp);
    if (n == 0) {
      // U+FFFD in UTF-8. Each invalid byte gets its own, so the output can grow beyond the
      // reserved size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  // Past this check max_bytes is less than s.size(), so reading s[end] below stays in range.
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  // Step back over continuation bytes so the cut lands on a boundary.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace platform::core
