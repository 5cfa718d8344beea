// The JSON reader into Json: builds values in place from the text, with the
// lexical rules of scanner.h.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/json/scanner.h"

namespace platform::json {
namespace {

template <typename J>
class Parser : internal::Scanner {
 public:
  explicit Parser(std::string_view text) : Scanner(text) {}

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

  // Whether some object of the text gave one key twice.
  bool repeated_key() const { return repeated_key_; }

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
  bool repeated_key_ = false;

  // Reads one value into `out`. Containers are kept on an explicit stack,
  // so deep nesting costs heap, not call stack.
  bool value(J& out) {
    J* slot = &out;
    while (true) {
      // A value starts at p_ and goes to *slot.
      if (p_ == end_) return fail("unexpected end of input");
      char c = *p_;
      if (c == '{' || c == '[') {
        if (open_.size() >= internal::kMaxDepth)
          return fail(fmt::format("exceeded max depth of {}", internal::kMaxDepth));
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
          repeated_key_ = true;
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
    if (!Scanner::literal(word)) return false;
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
      if (!inserted) {
        repeated_key_ = true;
        it->second = J();
      }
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

  bool number(J& out) {
    Number n;
    if (!Scanner::number(&n)) return false;
    switch (n.kind) {
      case Number::kUint:
        out = n.uint;
        break;
      case Number::kInt:
        out = n.int_;
        break;
      case Number::kFloat:
        out = n.float_;
        break;
    }
    return true;
  }
};
}  // namespace

Result<Json> Parse(std::string_view text) { return Parser<Json>(text).Run(); }

Result<Json> ParseUniqueKeys(std::string_view text) {
  Parser<Json> parser(text);
  auto value = parser.Run();
  if (value.ok() && parser.repeated_key())
    return Error::New("repeated key in a JSON object", core::ErrorKind::kInvalid);
  return value;
}

Result<OrderedJson> ParseOrdered(std::string_view text) { return Parser<OrderedJson>(text).Run(); }

}  // namespace platform::json
