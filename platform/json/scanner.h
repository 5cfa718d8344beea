// The lexical part of the two JSON readers (Parse into Json, Document::Parse
// onto a tape): position and error reporting, white space, literals, numbers
// and strings, so both accept, refuse and report a text alike. Strings read
// invalid UTF-8 and unpaired surrogate escapes as U+FFFD, as Go does.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/core/strings.h"
#include "platform/json/utf8.h"

namespace platform::json::internal {

// Containers nested deeper than this are refused, as Go's decoder does.
constexpr size_t kMaxDepth = 10000;

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

 protected:
  struct Number {
    enum Kind { kUint, kInt, kFloat } kind;
    uint64_t uint;
    int64_t int_;
    double float_;
  };

  // Notes the first failure and where it happened; always false.
  bool fail(std::string what);
  // "parse error at line L, column C: what".
  core::Error error() const;
  static std::string describe(char c);

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Reads `word` ("true", "false", "null") at p_.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  // Reads the number at p_. Integers that fit 64 bits keep their kind
  // (unsigned unless negative); others are floats, as in Go.
  bool number(Number* out);

  // Reads the string whose opening quote is at p_ into `out`, anything with
  // append(const char*, size_t).
  template <typename Out>
  bool string(Out& out);

  std::string_view text_;
  const char* p_;
  const char* end_;

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

 private:
  bool hex4(uint32_t* out);

  std::string error_;
  const char* error_at_ = nullptr;
};

namespace scanner {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes copied as they are inside a string.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();
}  // namespace scanner

template <typename Out>
bool Scanner::string(Out& out) {
  using scanner::kReplacement;
  ++p_;
  const char* run = p_;
  while (true) {
    while (p_ != end_ && scanner::kPlainByte[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) return fail("unexpected end of input");
    auto c = static_cast<unsigned char>(*p_);
    if (c >= 0x80) {
      uint32_t rune;
      size_t n = ValidSequenceLength(text_, p_ - text_.data(), &rune);
      if (n != 0) {
        p_ += n;
        continue;
      }
      out.append(run, p_ - run);
      out.append(kReplacement.data(), kReplacement.size());
      run = ++p_;
      continue;
    }
    out.append(run, p_ - run);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return fail("invalid control character in string");
    ++p_;  // the backslash
    if (p_ == end_) return fail("unexpected end of input");
    char escaped = 0;
    switch (*p_++) {
      case '"':
        escaped = '"';
        break;
      case '\\':
        escaped = '\\';
        break;
      case '/':
        escaped = '/';
        break;
      case 'b':
        escaped = '\b';
        break;
      case 'f':
        escaped = '\f';
        break;
      case 'n':
        escaped = '\n';
        break;
      case 'r':
        escaped = '\r';
        break;
      case 't':
        escaped = '\t';
        break;
      case 'u': {
        uint32_t r;
        if (!hex4(&r)) return false;
        if (r >= 0xD800 && r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          const char* save = p_;
          p_ += 2;
          uint32_t low;
          if (hex4(&low) && low >= 0xDC00 && low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          } else {
            error_.clear();  // not a pair: read the second escape on its own
            p_ = save;
          }
        }
        if (r >= 0xD800 && r < 0xE000) {
          out.append(kReplacement.data(), kReplacement.size());
        } else {
          std::string utf8;
          core::AppendRune(utf8, static_cast<char32_t>(r));
          out.append(utf8.data(), utf8.size());
        }
        break;
      }
      default:
        --p_;
        return fail("invalid character " + describe(*p_) + " in string escape code");
    }
    if (escaped != 0) out.append(&escaped, 1);
    run = p_;
  }
}

}  // namespace platform::json::internal
