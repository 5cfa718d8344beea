// The document tree every store reads into and writes from: ordered branches
// of keyed items, lists and leaves, with comments kept as items so that a
// document comes back out the way it was written.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace platform::sops {

struct Item;
struct Value;

struct Comment {
  std::string text;
  bool operator==(const Comment&) const = default;
};

using Branch = std::vector<Item>;
using List = std::vector<Value>;

struct Value {
  // Null is left as it is; every other leaf is text, a number, a boolean or
  // a comment; branches and lists nest.
  std::variant<std::nullptr_t, std::string, int64_t, double, bool, Comment, Branch, List> v;

  bool operator==(const Value&) const = default;
};

// A keyed value, or a comment standing between keyed values (empty key).
struct Item {
  std::string key;
  Value value;

  bool IsComment() const { return std::holds_alternative<Comment>(value.v); }
  bool operator==(const Item&) const = default;
};

// One branch per document of a stream; the other formats hold one.
using Tree = std::vector<Branch>;

}  // namespace platform::sops
