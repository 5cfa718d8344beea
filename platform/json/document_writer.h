// Builds the tape of a Document in one growing buffer that is shrunk to its
// exact size at the end. Used by Document::FromJson and by the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/json/document.h"
#include "platform/json/tape.h"

namespace platform::json {

class DocumentWriter {
 public:
  explicit DocumentWriter(size_t capacity = 256);
  ~DocumentWriter();
  DocumentWriter(const DocumentWriter&) = delete;
  DocumentWriter& operator=(const DocumentWriter&) = delete;

  void Null() { *grow(1) = tape::kNull; }
  void Bool(bool b) { *grow(1) = b ? tape::kTrue : tape::kFalse; }
  void Int(int64_t v) { number(tape::kInt, &v); }
  void Uint(uint64_t v) { number(tape::kUint, &v); }
  void Float(double v) { number(tape::kFloat, &v); }
  void String(std::string_view s) {
    *grow(1) = tape::kString;
    Key(s);
  }
  // A member's key, or the body of a string: its length and bytes.
  void Key(std::string_view s);

  // Starts an array or object; returns where it starts, for Close.
  size_t Open(tape::Tag tag);
  // Ends the container that starts at `at` with `count` items. Members of an
  // object that came out of key order are sorted, and of a repeated key only
  // the last is kept. False when the container is too large for the tape.
  bool Close(size_t at, uint32_t count, bool in_order = true);

  // Room for `n` more bytes; the pointer is valid until the next write.
  uint8_t* Reserve(size_t n);
  // Marks `n` reserved bytes as written.
  void Commit(size_t n) { size_ += n; }
  size_t size() const { return size_; }
  uint8_t* at(size_t offset) { return buf_ + offset; }

  Document Finish();

 private:
  uint8_t* grow(size_t n) {
    uint8_t* p = Reserve(n);
    size_ += n;
    return p;
  }
  void number(tape::Tag tag, const void* v);
  void sortMembers(size_t at, uint32_t* count);

  uint8_t* buf_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  struct Member {
    std::string_view key;
    size_t begin, end;
  };
  std::vector<Member> members_;
  std::vector<uint8_t> scratch_;
};

}  // namespace platform::json
