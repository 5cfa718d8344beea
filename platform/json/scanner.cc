/*
 * Reads the lexical pieces of JSON at p_ and moves p_ past them, for a parser that decides what
 * may come next. A failure goes through fail, which keeps a message and its place and returns
 * false, so callers can pass the result straight up; error() later turns both into a line and
 * column.
 */
#include "platform/json/scanner.h"

#include <fmt/format.h>

namespace platform::json::internal {

bool Scanner::fail(std::string what) {
  // The first failure wins, so a later one cannot hide the cause.
  if (error_.empty()) {
    error_ = std::move(what);
    error_at_ = p_;
  }
  return false;
}

core::Error Scanner::error() const {
  int line = 1, column = 1;
  // Lines and columns are counted only once an error is reported. Columns count bytes, from 1.
  for (const char* q = text_.data(); q < error_at_; ++q) {
    if (*q == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return core::Error::New(
      fmt::format("parse error at line {}, column {}: {}", line, column, error_),
      core::ErrorKind::kInvalid);
}

std::string Scanner::describe(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

bool Scanner::hex4(uint32_t* out) {
  // p_ moves only after all four digits are good.
  if (end_ - p_ < 4) return fail("invalid \\u escape");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p_[i];
    int d = isDigit(c)               ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return fail("invalid \\u escape");
    v = v * 16 + static_cast<uint32_t>(d);
  }
  p_ += 4;
  *out = v;
  return true;
}

// The caller has to make sure that p_ is not at the end.
bool Scanner::number(Number* out) {
  const char* start = p_;
  bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_ || !isDigit(*p_)) return fail("invalid number");
  // A leading zero stands alone: "01" reads as 0 and leaves the "1" to the caller.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  const char* int_end = p_;
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return fail("invalid number");
    while (p_ != end_ && isDigit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return fail("invalid number");
    while (p_ != end_ && isDigit(*p_)) ++p_;
    is_float = true;
  }
  if (!is_float) {
    uint64_t mag = 0;
    auto res = std::from_chars(start + (negative ? 1 : 0), int_end, mag);
    if (res.ec == std::errc()) {
      constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
      if (!negative) {
        out->kind = Number::kUint;
        out->uint = mag;
        return true;
      }
      if (mag <= kMinMagnitude) {
        out->kind = Number::kInt;
        // 2^63 does not fit in int64_t, so the minimum cannot be made by negation.
        out->int_ =
            mag == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
        return true;
      }
    }
    // Too large for 64 bits: a float, as in Go.
  }
  double d = 0;
  auto res = std::from_chars(start, p_, d);
  if (res.ec == std::errc::result_out_of_range) {
    const char* e = start;
    while (e < p_ && *e != 'e' && *e != 'E') ++e;
    // A negative exponent means too small, not too large: "1e-400" becomes 0, while "1e400" is an
    // error.
    if (e + 1 >= p_ || e[1] != '-') {
      p_ = start;
      return fail("number out of range");
    }
    d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    p_ = start;
    return fail("invalid number");
  }
  out->kind = Number::kFloat;
  out->float_ = d;
  return true;
}

}  // namespace platform::json::internal
