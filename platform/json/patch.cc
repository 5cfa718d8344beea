// RFC 7386 merge patches and RFC 6902 JSON patches over Json values.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace platform::json {
namespace {

using core::ErrorKind;

// Each failure made in this file comes from here and so carries kInvalid, whichever step of a
// patch it belongs to.
Error patchError(std::string text) { return Error::New(std::move(text), ErrorKind::kInvalid); }

// Splits a pointer into unescaped tokens. An empty path gives no tokens and so means the whole
// document, while "/" gives one empty token, the key "". "/a~1b/c" gives "a/b" and "c".
Result<std::vector<std::string>> parsePointer(std::string_view path) {
  std::vector<std::string> tokens;
  if (path.empty()) return tokens;
  if (path.front() != '/') return patchError("invalid JSON pointer " + core::Quote(path));
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    // The split comes before the unescaping, since a "~1" turns into a slash that belongs to the
    // token and must not separate. Without a further slash, substr takes the rest of the path.
    Result<std::string> token = UnescapePointerToken(path.substr(0, slash));
    if (!token.ok()) return token.error();
    tokens.push_back(std::move(token).value());
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return tokens;
}

// An array index: decimal digits without leading zeros. "-" (one past the
// end) only where `allow_end` says so.
Result<size_t> parseIndex(const std::string& token, size_t size, bool allow_end) {
  if (token == "-") {
    if (allow_end) return size;
    return patchError("index \"-\" refers to no element");
  }
  // At most 18 digits stay below 10^18, so stoull below cannot throw for a value out of range.
  bool digits = !token.empty() && token.size() <= 18 &&
                token.find_first_not_of("0123456789") == std::string::npos &&
                (token.size() == 1 || token[0] != '0');
  if (!digits) return patchError("invalid array index " + core::Quote(token));
  size_t idx = std::stoull(token);
  // idx == size is the place after the last element, good for inserting only: with two elements,
  // "2" passes only when `allow_end` is set.
  if (idx > size || (idx == size && !allow_end)) {
    return patchError(fmt::format("array index {} out of bounds", idx));
  }
  return idx;
}

// The value the tokens [0, n) lead to, or nullptr.
Json* walk(Json& doc, const std::vector<std::string>& tokens, size_t n) {
  Json* cur = &doc;
  for (size_t i = 0; i < n; ++i) {
    const std::string& t = tokens[i];
    // The container decides how a token is read: "0" is a key in an object and an index in an
    // array.
    if (cur->is_object()) {
      auto it = cur->find(t);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      // A step of the path has to land on an existing element, so "-" and idx == size fail. The
      // detailed error is dropped, and the caller reports its own.
      Result<size_t> idx = parseIndex(t, cur->size(), false);
      if (!idx.ok()) return nullptr;
      cur = &(*cur)[*idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Holds the document being patched and changes it by token paths. Each call walks from the root
// again, since an earlier call may have moved elements. A method makes its checks before it
// changes anything, so a call that fails leaves doc_ as it was.
class Patcher {
 public:
  explicit Patcher(Json doc) : doc_(std::move(doc)) {}

  Json& doc() { return doc_; }

  // Sets an object key, replacing a value already there, but inserts into an array, shifting the
  // later elements. Missing parents are not created.
  Error Add(const std::vector<std::string>& path, Json value) {
    if (path.empty()) {
      doc_ = std::move(value);
      return {};
    }
    // The last token names the place to fill, which need not exist yet, so the walk stops one
    // short. The empty path was handled above, so the subtraction cannot wrap.
    Json* parent = walk(doc_, path, path.size() - 1);
    if (parent == nullptr) return patchError("missing parent");
    const std::string& last = path.back();
    if (parent->is_object()) {
      (*parent)[last] = std::move(value);
      return {};
    }
    if (parent->is_array()) {
      Result<size_t> idx = parseIndex(last, parent->size(), true);
      if (!idx.ok()) return idx.error();
      parent->insert(parent->begin() + static_cast<std::ptrdiff_t>(*idx), std::move(value));
      return {};
    }
    return patchError("parent is neither an object nor an array");
  }

  // Removes the value at `path`, handing it to `removed` when given.
  Error Remove(const std::vector<std::string>& path, Json* removed = nullptr) {
    if (path.empty()) return patchError("cannot remove the whole document");
    Json* parent = walk(doc_, path, path.size() - 1);
    if (parent == nullptr) return patchError("missing parent");
    const std::string& last = path.back();
    if (parent->is_object()) {
      auto it = parent->find(last);
      if (it == parent->end()) return patchError("missing key " + core::Quote(last));
      // The value has to be moved out first, as erase destroys it.
      if (removed != nullptr) *removed = std::move(*it);
      parent->erase(it);
      return {};
    }
    if (parent->is_array()) {
      Result<size_t> idx = parseIndex(last, parent->size(), false);
      if (!idx.ok()) return idx.error();
      if (removed != nullptr) *removed = std::move((*parent)[*idx]);
      parent->erase(*idx);
      return {};
    }
    return patchError("parent is neither an object nor an array");
  }

  // Unlike Add, the full path has to exist, and an array element is overwritten, not shifted. An
  // empty path walks no tokens and yields the root, so it needs no case of its own.
  Error Replace(const std::vector<std::string>& path, Json value) {
    Json* target = walk(doc_, path, path.size());
    if (target == nullptr) return patchError("missing value to replace");
    *target = std::move(value);
    return {};
  }

  // Returns a copy, so the result stays valid when the document changes afterwards.
  Result<Json> Get(const std::vector<std::string>& path) {
    Json* target = walk(doc_, path, path.size());
    if (target == nullptr) return patchError("missing value");
    return *target;
  }

 private:
  Json doc_;
};

// True only for a proper prefix: equal paths give false. Whole tokens are compared, so "/a" is a
// prefix of "/a/b" but not of "/ab".
bool isPrefixPath(const std::vector<std::string>& prefix, const std::vector<std::string>& path) {
  if (prefix.size() >= path.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] != path[i]) return false;
  }
  return true;
}

// `op` has to be an object, which applyOne checks before it gets here.
Result<std::string> stringMember(const Json& op, const char* name) {
  auto it = op.find(name);
  if (it == op.end()) return patchError(fmt::format("missing \"{}\"", name));
  if (!it->is_string()) return patchError(fmt::format("\"{}\" must be a string", name));
  return it->get<std::string>();
}

Result<std::vector<std::string>> pointerMember(const Json& op, const char* name) {
  Result<std::string> text = stringMember(op, name);
  if (!text.ok()) return text.error();
  return parsePointer(*text);
}

// Only an absent key is an error: "value":null is a value like others, and "add" can store it.
Result<Json> valueMember(const Json& op) {
  auto it = op.find("value");
  if (it == op.end()) return patchError("missing \"value\"");
  return *it;
}

// Runs one operation on `p`. "op" and "path" are read before the name is matched, so a bad path is
// reported even for an unknown operation. Members an operation does not use are ignored.
Error applyOne(Patcher& p, const Json& op) {
  if (!op.is_object()) return patchError("operation is not an object");
  Result<std::string> name = stringMember(op, "op");
  if (!name.ok()) return name.error();
  Result<std::vector<std::string>> path = pointerMember(op, "path");
  if (!path.ok()) return path.error();

  if (*name == "add" || *name == "replace" || *name == "test") {
    Result<Json> value = valueMember(op);
    if (!value.ok()) return value.error();
    if (*name == "add") return p.Add(*path, std::move(value).value());
    if (*name == "replace") return p.Replace(*path, std::move(value).value());
    Result<Json> current = p.Get(*path);
    if (!current.ok()) return current.error();
    // Numbers compare by value, so 2 matches 2.0. The message leaves both values out.
    if (*current != *value) return patchError("testing value failed");
    return {};
  }
  if (*name == "remove") return p.Remove(*path);
  if (*name == "move" || *name == "copy") {
    Result<std::vector<std::string>> from = pointerMember(op, "from");
    if (!from.ok()) return from.error();
    if (*name == "copy") {
      // Working from a copy lets the target lie inside the source, as from "/a" to "/a/b".
      Result<Json> value = p.Get(*from);
      if (!value.ok()) return value.error();
      return p.Add(*path, std::move(value).value());
    }
    // This comes before the removal because a move of the root onto itself would otherwise fail in
    // Remove. Get still reports a source that does not exist.
    if (*from == *path) {
      return p.Get(*from).error();  // moving a value onto itself changes nothing
    }
    // Removing the source would take the target's parent away with it.
    if (isPrefixPath(*from, *path)) return patchError("cannot move a value into itself");
    Json value;
    // The target path is resolved after the removal, so its indexes count without the moved
    // element: in [1,2,3], "/0" to "/2" goes through [2,3] to [2,3,1].
    if (Error err = p.Remove(*from, &value)) return err;
    return p.Add(*path, std::move(value));
  }
  return patchError("unknown operation " + core::Quote(*name));
}

// Gives the tail of an error message, such as ` (remove "/a")`. Members that are missing or not
// strings show as empty, so a malformed operation can be described too.
std::string describe(const Json& op) {
  if (!op.is_object()) return "";
  auto str = [&](const char* name) {
    auto it = op.find(name);
    return it != op.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return fmt::format(" ({} {})", str("op"), core::Quote(str("path")));
}

}  // namespace

// Recurses only where both sides hold objects; elsewhere the new value goes in whole, so [1,2,3]
// to [1,3] yields [1,3]. Equal members are left out, and equal objects give {}. In a merge patch
// null stands for removal.
Json CreateMergePatch(const Json& from, const Json& to) {
  if (!from.is_object() || !to.is_object()) return to;
  Json patch = Json::object();
  for (const auto& [key, old_value] : from.items()) {
    auto it = to.find(key);
    if (it == to.end()) {
      patch[key] = nullptr;
    } else if (*it != old_value) {
      patch[key] =
          (old_value.is_object() && it->is_object()) ? CreateMergePatch(old_value, *it) : *it;
    }
  }
  // The first loop dealt with the keys of `from`, so only new keys are left.
  for (const auto& [key, new_value] : to.items()) {
    if (!from.contains(key)) patch[key] = new_value;
  }
  return patch;
}

// `target` is taken by value so that the recursion can move subtrees through it and hand them
// back.
Json ApplyMergePatch(Json target, const Json& patch) {
  if (!patch.is_object()) return patch;
  // A scalar or array has no members to merge into: [1,2] with {"a":"b"} gives {"a":"b"}.
  if (!target.is_object()) target = Json::object();
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      target.erase(key);
      continue;
    }
    auto it = target.find(key);
    if (it == target.end()) {
      // Merging into a null instead of copying `value` drops nulls nested in it: {"a":{"b":null}}
      // on {} gives {"a":{}}.
      target[key] = ApplyMergePatch(Json(), value);
    } else {
      *it = ApplyMergePatch(std::move(*it), value);
    }
  }
  return target;
}

// Operations run in order, each on the result of the one before. They work on a copy, so the first
// failure returns an error and `doc` keeps its content.
Result<Json> ApplyJsonPatch(const Json& doc, const Json& patch) {
  if (!patch.is_array()) return patchError("a JSON patch must be a list of operations");
  Patcher p(doc);
  for (size_t i = 0; i < patch.size(); ++i) {
    if (Error err = applyOne(p, patch[i])) {
      // Only the operation and path: values may be secret.
      return Error::Wrapf(err, "failed to apply JSON patch operation {}{}", i, describe(patch[i]));
    }
  }
  // doc() returns a reference, so without the move the whole document would be copied.
  return std::move(p.doc());
}

// One pass over the input, so the '~' written for a slash is not escaped again: "/~1" becomes
// "~1~01".
std::string EscapePointerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Decodes in one pass from left to right, so "~01" gives "~1" and not "/".
Result<std::string> UnescapePointerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out.push_back(token[i]);
      continue;
    }
    // The length check comes first, so a '~' at the very end falls through to the error.
    if (i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out.push_back(token[i + 1] == '0' ? '~' : '/');
      // Skips the digit of the escape; the loop itself steps over the '~'.
      ++i;
      continue;
    }
    return patchError("invalid escape in JSON pointer token " + core::Quote(token));
  }
  return out;
}

}  // namespace platform::json
