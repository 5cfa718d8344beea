/*
 * Reads and writes dotenv text as a tree holding one flat document, and moves the SOPS metadata in
 * and out of it. Dotenv has no nesting, so flattening spells a nested path out in the key with
 * separators, and unflattening rebuilds maps and lists through a temporary node tree. On reading,
 * LoadDotenv comes first and TakeDotenvMetadata then removes the prefixed entries from the data.
 * On writing, AddDotenvMetadata must run before EmitDotenv for the metadata to appear in the
 * output.
 */
#include "platform/sops/dotenv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include "platform/sops/value.h"

namespace platform::sops {
namespace {

using core::Error;

constexpr std::string_view kPrefix = "sops_";
constexpr std::string_view kMapSep = "__map_";
constexpr std::string_view kListSep = "__list_";

std::string Replace(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // The search resumes after each match, so inserted text is not scanned again. `from` must not be
  // empty, or the loop would not advance.
  size_t pos = 0;
  while (true) {
    size_t at = s.find(from, pos);
    out += s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
    if (at == std::string_view::npos) return out;
    out += to;
    pos = at + from.size();
  }
}

// A flattened tree node while unflattening: either a value or children.
struct Node {
  // A valid node uses just one of these three; Insert and Build report a mix as a type mismatch.
  std::optional<std::string> value;
  std::map<std::string, Node> map;
  std::map<size_t, Node> list;
};

Error Insert(Node& root, std::string_view path, std::string value) {
  Node* node = &root;
  // The first segment is a plain map key.
  size_t next = std::min(path.find(kMapSep), path.find(kListSep));
  // "age__list_0__map_enc" ends up under map["age"], list[0], map["enc"].
  node = &node->map[std::string(path.substr(0, next))];
  while (next != std::string_view::npos) {
    bool is_list = path.substr(next).starts_with(kListSep);
    size_t start = next + (is_list ? kListSep.size() : kMapSep.size());
    next = std::min(path.find(kMapSep, start), path.find(kListSep, start));
    std::string_view seg =
        path.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (is_list) {
      size_t index = 0;
      auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), index);
      // The whole segment must be a number: "1x" stops at the x and is refused.
      if (seg.empty() || ec != std::errc() || end != seg.data() + seg.size()) {
        return Error::Format("invalid list index in key {}", path);
      }
      node = &node->list[index];
    } else {
      node = &node->map[std::string(seg)];
    }
  }
  // Catches a repeated key and a value placed on a node with children. Children added under a node
  // that already has a value are caught by Build instead.
  if (node->value || !node->map.empty() || !node->list.empty()) return Error::New("Type mismatch");
  node->value = std::move(value);
  return {};
}

core::Result<Value> Build(const Node& node) {
  int kinds = (node.value ? 1 : 0) + (node.map.empty() ? 0 : 1) + (node.list.empty() ? 0 : 1);
  if (kinds > 1) return Error::New("Type mismatch");
  if (node.value) return Value{*node.value};
  if (!node.list.empty()) {
    List l;
    // Indices must run from 0 without gaps: with 0 and 2 the size is 2, and looking up 1 fails.
    for (size_t i = 0; i < node.list.size(); ++i) {
      auto it = node.list.find(i);
      if (it == node.list.end()) return Error::New("Incomplete list");
      auto v = Build(it->second);
      if (!v.ok()) return v.error();
      l.push_back(std::move(v).value());
    }
    return Value{std::move(l)};
  }
  Branch b;
  // Keys come out in the sorted order of std::map, not in the order of the input.
  for (const auto& [k, child] : node.map) {
    auto v = Build(child);
    if (!v.ok()) return v.error();
    b.push_back(Item{k, std::move(v).value()});
  }
  return Value{std::move(b)};
}

void Flatten(const Value& v, const std::string& path, Branch& out) {
  // Empty maps and lists yield no entries, so they do not survive a round trip.
  if (const auto* b = std::get_if<Branch>(&v.v)) {
    for (const Item& i : *b) {
      if (!i.IsComment()) Flatten(i.value, path + std::string(kMapSep) + i.key, out);
    }
  } else if (const auto* l = std::get_if<List>(&v.v)) {
    for (size_t n = 0; n < l->size(); ++n)
      Flatten((*l)[n], path + std::string(kListSep) + std::to_string(n), out);
  } else {
    out.push_back(Item{path, v});
  }
}

}  // namespace

// How a non-text leaf is written: floats in the shortest general form, with
// ".0" when they would read as an integer.
std::string LeafText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (const auto* b = std::get_if<bool>(&v.v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<int64_t>(&v.v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v.v)) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), *d);
    std::string s(buf, end);
    // 3.0 leaves to_chars as "3" and becomes "3.0"; 1e+20 already shows an exponent and is left
    // alone.
    if (std::isfinite(*d) && s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
  }
  return "";
}

core::Result<Tree> LoadDotenv(std::string_view data) {
  Branch b;
  size_t pos = 0;
  while (pos <= data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) nl = data.size();
    std::string_view line = data.substr(pos, nl - pos);
    pos = nl + 1;
    // Blank lines are not stored, so EmitDotenv cannot restore them.
    if (line.empty()) continue;
    if (line.starts_with("#")) {
      b.push_back(Item{"", Value{Comment{std::string(line.substr(1))}}});
      continue;
    }
    // Only the first `=` splits: "A=b=c" gives the key A and the value "b=c".
    size_t eq = line.find('=');
    // The line itself is not quoted: it may be secret.
    if (eq == std::string_view::npos) return Error::New("invalid dotenv input line");
    b.push_back(
        Item{std::string(line.substr(0, eq)), Value{Replace(line.substr(eq + 1), "\\n", "\n")}});
  }
  return Tree{std::move(b)};
}

core::Result<std::string> EmitDotenv(const Tree& tree) {
  std::string out;
  if (tree.empty()) return out;
  // Only the first document is written.
  for (const Item& i : tree[0]) {
    if (const auto* c = std::get_if<Comment>(&i.value.v)) {
      out += "#" + c->text + "\n";
      continue;
    }
    if (std::holds_alternative<Branch>(i.value.v) || std::holds_alternative<List>(i.value.v)) {
      return Error::Format("cannot use complex value in dotenv file; offending key {}", i.key);
    }
    // Newlines are escaped because each entry must stay on one line; LoadDotenv turns them back.
    out += i.key + "=" + Replace(LeafText(i.value), "\n", "\\n") + "\n";
  }
  return out;
}

Branch FlattenMetadata(const Branch& metadata, const std::string& prefix) {
  Branch flat;
  for (const Item& i : metadata) Flatten(i.value, prefix + i.key, flat);
  return flat;
}

core::Result<Branch> UnflattenMetadata(const Branch& flat) {
  Node root;
  for (const Item& i : flat) {
    if (i.IsComment()) continue;
    const auto* text = std::get_if<std::string>(&i.value.v);
    if (Error err = Insert(root, i.key, text ? *text : "")) return err;
  }
  auto built = Build(root);
  if (!built.ok()) return built.error();
  // Insert files each first segment in the root's map, so the root is built as a Branch and
  // std::get cannot throw.
  return std::move(std::get<Branch>(built->v));
}

core::Result<Branch> TakeDotenvMetadata(Tree& tree) {
  Branch flat;
  if (!tree.empty()) {
    Branch& b = tree[0];
    for (auto it = b.begin(); it != b.end();) {
      if (it->IsComment() || !it->key.starts_with(kPrefix)) {
        ++it;
        continue;
      }
      // The value is moved out before erase destroys the item; erase then returns the next
      // position, so this path does not advance the iterator itself.
      flat.push_back(Item{it->key.substr(kPrefix.size()), std::move(it->value)});
      it = b.erase(it);
    }
  }
  if (flat.empty()) return Error::New("sops metadata not found");
  return UnflattenMetadata(flat);
}

void AddDotenvMetadata(Tree& tree, const Branch& metadata) {
  Branch flat = FlattenMetadata(metadata, std::string(kPrefix));
  // Needs a tree with at least one document.
  tree[0].insert(tree[0].end(), flat.begin(), flat.end());
}

}  // namespace platform::sops
