// The JSON reader: builds values in place from the text, reads invalid UTF-8
// and unpaired surrogate escapes as U+FFFD (as Go does), and refuses nesting
// deeper than Go's decoder allows.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/json/utf8.h"

namespace platform::json {
namespace {

constexpr size_t kMaxDepth = 10000;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes copied as they are inside a string.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void appendUTF8(std::string& out, uint32_t r) { core::AppendRune(out, static_cast<char32_t>(r)); }

template <typename J>
class Parser {
 public:
  explicit Parser(std::string_view text)
      : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

  Result<J> Run() {
    J root;
    skipSpace();
    if (!value(root)) return error();
    skipSpace();
    if (p_ != end_) {
      fail(fmt::format("invalid character {} after top-level value", describe(*p_)));
      return error();
    }
    return root;
  }

 private:
  // Items of the open containers are collected per depth and moved into
  // their container when it closes, so each container is allocated once
  // and exactly; the buffers are reused for the next container.
  static constexpr bool kCollect = requires(std::vector<typename J::object_t::value_type> & v) {
    J::object_t::FromSorted(v);
  };
  struct Open {
    J* node;
    bool is_object;
    bool in_order;  // every key so far came after the one before
  };
  std::vector<Open> open_;
  std::vector<std::vector<typename J::object_t::value_type>> members_;
  std::vector<std::vector<J>> elements_;

  bool fail(std::string what) {
    if (error_.empty()) {
      error_ = std::move(what);
      error_at_ = p_;
    }
    return false;
  }

  Error error() const {
    int line = 1, column = 1;
    for (const char* q = text_.data(); q < error_at_; ++q) {
      if (*q == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Error::New(fmt::format("parse error at line {}, column {}: {}", line, column, error_),
                      core::ErrorKind::kInvalid);
  }

  static std::string describe(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
    return fmt::format("byte 0x{:02x}", u);
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Reads one value into `out`. Containers are kept on an explicit stack,
  // so deep nesting costs heap, not call stack.
  bool value(J& out) {
    J* slot = &out;
    while (true) {
      // A value starts at p_ and goes to *slot.
      if (p_ == end_) return fail("unexpected end of input");
      char c = *p_;
      if (c == '{' || c == '[') {
        if (open_.size() >= kMaxDepth)
          return fail(fmt::format("exceeded max depth of {}", kMaxDepth));
        ++p_;
        bool is_object = c == '{';
        *slot = is_object ? J::object() : J::array();
        skipSpace();
        if (p_ != end_ && *p_ == (is_object ? '}' : ']')) {
          ++p_;
        } else {
          open_.push_back({slot, is_object, true});
          if constexpr (kCollect) {
            if (members_.size() < open_.size()) {
              members_.resize(open_.size());
              elements_.resize(open_.size());
            }
          }
          slot = is_object ? member() : element();
          if (slot == nullptr) return false;
          continue;
        }
      } else if (!scalar(*slot)) {
        return false;
      }
      // The value is complete: close containers or move to the next item.
      while (true) {
        if (open_.empty()) return true;
        skipSpace();
        if (p_ == end_) return fail("unexpected end of input");
        Open& top = open_.back();
        if (*p_ == ',') {
          ++p_;
          skipSpace();
          slot = top.is_object ? member() : element();
          if (slot == nullptr) return false;
          break;
        }
        if (*p_ == (top.is_object ? '}' : ']')) {
          ++p_;
          if constexpr (kCollect) close(top);
          open_.pop_back();
          continue;
        }
        return fail(fmt::format("invalid character {} after {}", describe(*p_),
                                top.is_object ? "object key:value pair" : "array element"));
      }
    }
  }

  // Moves the collected items of the innermost container into it, sized
  // exactly; members out of key order are sorted and a repeated key keeps
  // its last value.
  void close(const Open& top) {
    size_t depth = open_.size() - 1;
    if (!top.is_object) {
      auto& items = elements_[depth];
      top.node->template get_ref<typename J::array_t&>() = typename J::array_t(
          std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
      items.clear();
      return;
    }
    auto& items = members_[depth];
    if (!top.in_order) {
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      size_t kept = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        if (kept > 0 && items[kept - 1].first == items[i].first) {
          items[kept - 1].second = std::move(items[i].second);
        } else {
          if (kept != i) items[kept] = std::move(items[i]);
          ++kept;
        }
      }
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
    }
    top.node->template get_ref<typename J::object_t&>() = J::object_t::FromSorted(items);
    items.clear();
  }

  bool scalar(J& out) {
    switch (*p_) {
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        return literal("true", out, true);
      case 'f':
        return literal("false", out, false);
      case 'n':
        return literal("null", out, nullptr);
      default:
        if (*p_ == '-' || isDigit(*p_)) return number(out);
        return fail(
            fmt::format("invalid character {} looking for beginning of value", describe(*p_)));
    }
  }

  bool literal(std::string_view word, J& out, J v) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return fail("invalid literal");
    }
    p_ += word.size();
    out = std::move(v);
    return true;
  }

  // Reads `"key":` and returns the slot for its value; a repeated key takes
  // the last value, as in Go.
  J* member() {
    if (p_ == end_) return fail("unexpected end of input"), nullptr;
    if (*p_ != '"') {
      return fail(fmt::format("invalid character {} looking for beginning of object key",
                              describe(*p_))),
             nullptr;
    }
    std::string key;
    if (!string(key)) return nullptr;
    skipSpace();
    if (p_ == end_) return fail("unexpected end of input"), nullptr;
    if (*p_ != ':') {
      return fail(fmt::format("invalid character {} after object key", describe(*p_))), nullptr;
    }
    ++p_;
    skipSpace();
    Open& top = open_.back();
    if constexpr (kCollect) {
      auto& items = members_[open_.size() - 1];
      if (!items.empty() && !(items.back().first < key)) top.in_order = false;
      items.emplace_back(std::move(key), J());
      return &items.back().second;
    } else {
      auto& obj = top.node->template get_ref<typename J::object_t&>();
      auto [it, inserted] = obj.emplace(std::move(key), J());
      if (!inserted) it->second = J();
      return &it->second;
    }
  }

  J* element() {
    if constexpr (kCollect) {
      auto& items = elements_[open_.size() - 1];
      items.emplace_back();
      return &items.back();
    } else {
      auto& arr = open_.back().node->template get_ref<typename J::array_t&>();
      arr.emplace_back();
      return &arr.back();
    }
  }

  bool hex4(uint32_t* out) {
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

  // p_ is at the opening quote.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    while (true) {
      while (p_ != end_ && kPlainByte[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return fail("unexpected end of input");
      auto c = static_cast<unsigned char>(*p_);
      if (c >= 0x80) {
        uint32_t rune;
        size_t n = internal::ValidSequenceLength(text_, p_ - text_.data(), &rune);
        if (n != 0) {
          p_ += n;
          continue;
        }
        out.append(run, p_);
        out.append(kReplacement);
        run = ++p_;
        continue;
      }
      out.append(run, p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("invalid control character in string");
      ++p_;  // the backslash
      if (p_ == end_) return fail("unexpected end of input");
      switch (*p_++) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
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
            out.append(kReplacement);
          } else {
            appendUTF8(out, r);
          }
          break;
        }
        default:
          --p_;
          return fail(fmt::format("invalid character {} in string escape code", describe(*p_)));
      }
      run = p_;
    }
  }

  bool number(J& out) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return fail("invalid number");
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
          out = mag;
          return true;
        }
        if (mag <= kMinMagnitude) {
          out = mag == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                     : -static_cast<int64_t>(mag);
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
      if (e + 1 >= p_ || e[1] != '-') {
        p_ = start;
        return fail("number out of range");
      }
      d = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc()) {
      p_ = start;
      return fail("invalid number");
    }
    out = d;
    return true;
  }

  std::string_view text_;
  const char* p_;
  const char* end_;
  std::string error_;
  const char* error_at_ = nullptr;
};

}  // namespace

Result<Json> Parse(std::string_view text) { return Parser<Json>(text).Run(); }

Result<OrderedJson> ParseOrdered(std::string_view text) { return Parser<OrderedJson>(text).Run(); }

}  // namespace platform::json
