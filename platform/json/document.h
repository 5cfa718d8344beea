// An immutable JSON value kept in one allocation about the size of its text,
// for objects at rest (caches, stores, snapshots). Readers look into it
// through `View`s; code that changes a value converts it to `Json`.
//
// The value is a tape of tagged items: scalars inline (8-byte numbers),
// strings and keys with a length prefix, containers with their byte size and
// item count, so any item is skipped in constant time. Object members are
// sorted by key as `Json` keeps them, so output needs no sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace platform::json {

class Document;

// A borrowed handle on one value of a Document; valid while the Document
// lives. Accessors of another type read as their zero value (0, false, "",
// no items) and never throw. A view that `find` did not find is not valid();
// every accessor reads it as null.
class View {
 public:
  View() = default;

  bool valid() const { return at_ != nullptr; }
  explicit operator bool() const { return valid(); }

  Json::value_t type() const;
  bool is_null() const { return type() == Json::value_t::null; }
  bool is_bool() const { return type() == Json::value_t::boolean; }
  // Any number, as in Json.
  bool is_number() const;
  // A signed or unsigned integer, as in Json.
  bool is_number_integer() const;
  bool is_number_unsigned() const { return type() == Json::value_t::number_unsigned; }
  bool is_number_float() const { return type() == Json::value_t::number_float; }
  bool is_string() const { return type() == Json::value_t::string; }
  bool is_array() const { return type() == Json::value_t::array; }
  bool is_object() const { return type() == Json::value_t::object; }

  std::string_view str() const;
  bool boolean() const;
  // Integers as their own type would convert; floats truncated.
  int64_t int64() const;
  uint64_t uint64() const;
  double number() const;
  // Items of an array or members of an object; 0 for anything else.
  size_t size() const;

  // The member `key` of an object; not valid() when absent or not an object.
  View find(std::string_view key) const;
  // The member `key`, or a null view when absent.
  View operator[](std::string_view key) const;

  class ElementIterator;
  class MemberIterator;
  struct Member;
  template <typename It>
  struct Range {
    It first, last;
    It begin() const { return first; }
    It end() const { return last; }
  };
  // The items of an array (none for anything else).
  Range<ElementIterator> elements() const;
  // The members of an object in key order (none for anything else).
  Range<MemberIterator> members() const;

  Json ToJson() const;

 private:
  friend class Document;
  friend void AppendDump(std::string& out, View value);
  explicit View(const uint8_t* at) : at_(at) {}
  const uint8_t* at_ = nullptr;  // the tag byte of the item
};

static_assert(std::is_trivially_copyable_v<View>, "views are passed by value");

struct View::Member {
  std::string_view key;
  View value;
};

class View::ElementIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = View;
  using difference_type = std::ptrdiff_t;
  ElementIterator() = default;
  View operator*() const { return View(at_); }
  ElementIterator& operator++();
  ElementIterator operator++(int) {
    ElementIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const ElementIterator&, const ElementIterator&) = default;

 private:
  friend class View;
  explicit ElementIterator(const uint8_t* at) : at_(at) {}
  const uint8_t* at_ = nullptr;
};

class View::MemberIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  MemberIterator() = default;
  Member operator*() const;
  MemberIterator& operator++();
  MemberIterator operator++(int) {
    MemberIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const MemberIterator&, const MemberIterator&) = default;

 private:
  friend class View;
  explicit MemberIterator(const uint8_t* at) : at_(at) {}
  const uint8_t* at_ = nullptr;  // the key of the member
};

// An immutable JSON value in a single allocation. Cheap to move; share it as
// std::shared_ptr<const Document>. A default Document is null.
class Document {
 public:
  Document() = default;
  Document(Document&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  Document& operator=(Document&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // Reads one JSON text with the same rules and errors as Parse.
  static Result<Document> Parse(std::string_view text);
  static Document FromJson(const Json& value);

  View root() const;
  Json ToJson() const { return root().ToJson(); }
  // The size of the allocation holding the value.
  size_t bytes() const { return size_; }

 private:
  friend class DocumentWriter;
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t size_ = 0;
};

// Compact text of the value, byte for byte what Dump gives for its Json.
std::string Dump(const Document& doc);
void AppendDump(std::string& out, View value);

// As the Json field helpers: a value that is not an object, a missing field
// and a field of another type all read as `def`.
std::string StringField(View obj, std::string_view key, std::string_view def = "");
bool BoolField(View obj, std::string_view key, bool def = false);
int64_t IntField(View obj, std::string_view key, int64_t def = 0);

}  // namespace platform::json
