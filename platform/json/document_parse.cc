// The Document reader: one pass over the text writing the tape into one
// growing buffer, with no allocation per value; the lexical rules (and so
// acceptance and errors) are Parse's, from scanner.h.
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/json/document.h"
#include "platform/json/document_writer.h"
#include "platform/json/scanner.h"

namespace platform::json {
namespace {

using internal::kMaxDepth;

class DocumentParser : internal::Scanner {
 public:
  // Most texts take about their own size on the tape.
  explicit DocumentParser(std::string_view text)
      : Scanner(text), w_(text.size() + text.size() / 8 + 64) {}

  Result<Document> Run() {
    skipSpace();
    if (!value()) return error();
    skipSpace();
    if (p_ != end_) {
      fail(fmt::format("invalid character {} after top-level value", describe(*p_)));
      return error();
    }
    return w_.Finish();
  }

 private:
  struct Open {
    size_t at;  // where the container starts on the tape
    uint32_t count;
    bool is_object;
    bool in_order;                   // every key so far came after the one before
    size_t last_key, last_key_size;  // the previous key's bytes on the tape
  };

  // Appends decoded string bytes to the tape.
  struct TapeOut {
    DocumentWriter& w;
    void append(const char* s, size_t n) {
      std::memcpy(w.Reserve(n), s, n);
      w.Commit(n);
    }
  };

  // Reads one value. Containers are kept on an explicit stack, so deep
  // nesting costs heap, not call stack.
  bool value() {
    while (true) {
      if (p_ == end_) return fail("unexpected end of input");
      char c = *p_;
      if (c == '{' || c == '[') {
        if (open_.size() >= kMaxDepth)
          return fail(fmt::format("exceeded max depth of {}", kMaxDepth));
        ++p_;
        bool is_object = c == '{';
        size_t at = w_.Open(is_object ? tape::kObject : tape::kArray);
        skipSpace();
        if (p_ != end_ && *p_ == (is_object ? '}' : ']')) {
          ++p_;
          w_.Close(at, 0);
        } else {
          open_.push_back({at, 1, is_object, true, 0, 0});
          if (is_object && !member()) return false;
          continue;
        }
      } else if (!scalar()) {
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
          ++top.count;
          if (top.is_object && !member()) return false;
          break;
        }
        if (*p_ == (top.is_object ? '}' : ']')) {
          ++p_;
          if (!w_.Close(top.at, top.count, top.in_order)) return fail("document too large");
          open_.pop_back();
          continue;
        }
        return fail(fmt::format("invalid character {} after {}", describe(*p_),
                                top.is_object ? "object key:value pair" : "array element"));
      }
    }
  }

  bool scalar() {
    switch (*p_) {
      case '"':
        w_.Reserve(1)[0] = tape::kString;
        w_.Commit(1);
        return string(nullptr);
      case 't':
        return literal("true", tape::kTrue);
      case 'f':
        return literal("false", tape::kFalse);
      case 'n':
        return literal("null", tape::kNull);
      default:
        if (*p_ == '-' || isDigit(*p_)) return number();
        return fail(
            fmt::format("invalid character {} looking for beginning of value", describe(*p_)));
    }
  }

  bool literal(std::string_view word, tape::Tag tag) {
    if (!Scanner::literal(word)) return false;
    w_.Reserve(1)[0] = tag;
    w_.Commit(1);
    return true;
  }

  // Reads `"key":`, leaving p_ at the value, and notes whether the key came
  // in order.
  bool member() {
    if (p_ == end_) return fail("unexpected end of input");
    if (*p_ != '"') {
      return fail(
          fmt::format("invalid character {} looking for beginning of object key", describe(*p_)));
    }
    size_t key = 0;
    if (!string(&key)) return false;
    size_t key_size = w_.size() - key;
    Open& top = open_.back();
    if (top.in_order && top.count > 1) {
      std::string_view prev(reinterpret_cast<const char*>(w_.at(top.last_key)), top.last_key_size);
      std::string_view cur(reinterpret_cast<const char*>(w_.at(key)), key_size);
      if (!(prev < cur)) top.in_order = false;
    }
    top.last_key = key;
    top.last_key_size = key_size;
    skipSpace();
    if (p_ == end_) return fail("unexpected end of input");
    if (*p_ != ':')
      return fail(fmt::format("invalid character {} after object key", describe(*p_)));
    ++p_;
    skipSpace();
    return true;
  }

  // Reads the string whose opening quote is at p_ onto the tape as a length
  // and its bytes; `body`, when given, is where the bytes start.
  bool string(size_t* body) {
    size_t length_at = w_.size();
    w_.Reserve(1);
    w_.Commit(1);  // room for a length under 128; moved when longer
    TapeOut out{w_};
    if (!Scanner::string(out)) return false;
    size_t length = w_.size() - length_at - 1;
    size_t extra = tape::LengthSize(length) - 1;
    if (extra > 0) {
      w_.Reserve(extra);
      std::memmove(w_.at(length_at + 1 + extra), w_.at(length_at + 1), length);
      w_.Commit(extra);
    }
    tape::StoreLength(w_.at(length_at), length);
    if (body != nullptr) *body = length_at + 1 + extra;
    return true;
  }

  bool number() {
    Number n;
    if (!Scanner::number(&n)) return false;
    switch (n.kind) {
      case Number::kUint:
        w_.Uint(n.uint);
        break;
      case Number::kInt:
        w_.Int(n.int_);
        break;
      case Number::kFloat:
        w_.Float(n.float_);
        break;
    }
    return true;
  }

  DocumentWriter w_;
  std::vector<Open> open_;
};
}  // namespace

Result<Document> Document::Parse(std::string_view text) { return DocumentParser(text).Run(); }

}  // namespace platform::json
