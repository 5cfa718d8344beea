/*
 * Reads INI text line by line into a tree and writes a tree back as aligned text. LoadIni returns
 * one branch whose items are sections, each holding a branch of keys and comments, and EmitIni
 * walks that same shape. For the metadata, TakeIniMetadata removes its section from a loaded tree,
 * and AddIniMetadata appends it before a tree is emitted. Those two swap real newlines for a
 * two-character escape and back, because the reader knows only single lines.
 */
#include "platform/sops/ini.h"

#include <algorithm>

#include "platform/sops/dotenv.h"

namespace platform::sops {
namespace {

using core::Error;

// Keys before the first section header belong to this one.
constexpr std::string_view kDefaultSection = "DEFAULT";
constexpr std::string_view kMetadataSection = "sops";

std::string_view Trim(std::string_view s) {
  // Carriage returns count as blanks, so lines ending in CRLF parse like those ending in LF.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, or the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A value as written: quotes that protect it are removed.
std::string Unquote(std::string_view v) {
  // Triple quotes are tried before the single quote mark, which would also match them and strip
  // just one of the three. The size test keeps a lone quote character from serving as both ends.
  for (std::string_view q : {"\"\"\"", "`", "\""}) {
    if (v.size() >= 2 * q.size() && v.starts_with(q) && v.ends_with(q)) {
      return std::string(v.substr(q.size(), v.size() - 2 * q.size()));
    }
  }
  return std::string(v);
}

// Quotes a value that would not read back as itself.
std::string Quote(const std::string& v) {
  if (v.find('\n') != std::string::npos) return "\"\"\"" + v + "\"\"\"";
  bool edge_space = !v.empty() && (v.front() == ' ' || v.back() == ' ');
  // A value such as " x" becomes "` x`": Trim stops at the backquotes and Unquote then drops them,
  // so the space survives. An inner backquote is kept too, as just the outer pair is removed.
  if (edge_space || v.find_first_of(";#`\"") != std::string::npos) return "`" + v + "`";
  return v;
}

}  // namespace

core::Result<Tree> LoadIni(std::string_view data) {
  Branch sections;
  Branch* current = nullptr;
  // `current` points into `sections`, so it must be reset whenever that vector grows. Outside this
  // lambda, `sections` grows just while `current` is still null.
  auto section = [&](std::string name) {
    sections.push_back(Item{std::move(name), Value{Branch{}}});
    current = &std::get<Branch>(sections.back().value.v);
  };
  size_t pos = 0;
  // The bound is inclusive so that a last line without a newline is handled; `pos` then becomes
  // size + 1 and ends the loop.
  while (pos <= data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) nl = data.size();
    std::string_view line = Trim(data.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    if (line.front() == ';' || line.front() == '#') {
      // Comments before the first section stand at the top of the file.
      (current ? *current : sections)
          .push_back(Item{"", Value{Comment{std::string(Trim(line.substr(1)))}}});
      continue;
    }
    if (line.front() == '[') {
      // A lone "[" fails here, so the header has at least two characters below and size - 2 cannot
      // wrap. "[]" gives an empty section name.
      if (line.back() != ']') return Error::New("unclosed section header");
      section(std::string(Trim(line.substr(1, line.size() - 2))));
      continue;
    }
    // The first delimiter splits the line: "a:b=c" has the key "a" and the value "b=c".
    size_t eq = line.find_first_of("=:");
    // The line itself is not quoted: it may be secret.
    if (eq == std::string_view::npos) return Error::New("key-value delimiter not found");
    if (current == nullptr) section(std::string(kDefaultSection));
    current->push_back(
        Item{std::string(Trim(line.substr(0, eq))), Value{Unquote(Trim(line.substr(eq + 1)))}});
  }
  return Tree{std::move(sections)};
}

core::Result<std::string> EmitIni(const Tree& tree) {
  std::string out;
  if (tree.empty()) return out;
  for (const Item& sec : tree[0]) {
    if (const auto* c = std::get_if<Comment>(&sec.value.v)) {
      out += "; " + c->text + "\n";
      continue;
    }
    const auto* keys = std::get_if<Branch>(&sec.value.v);
    if (keys == nullptr) {
      return Error::Format("cannot use a plain value at the top of an INI file; offending key {}",
                           sec.key);
    }
    out += "[" + sec.key + "]\n";
    // Keys are padded to the longest one, so the "=" signs line up.
    size_t width = 0;
    for (const Item& k : *keys) {
      if (!k.IsComment()) width = std::max(width, k.key.size());
    }
    for (const Item& k : *keys) {
      if (const auto* c = std::get_if<Comment>(&k.value.v)) {
        out += "; " + c->text + "\n";
        continue;
      }
      if (std::holds_alternative<Branch>(k.value.v) || std::holds_alternative<List>(k.value.v)) {
        return Error::Format("cannot use complex value in INI file; offending key {}", k.key);
      }
      // With the keys "a" and "long", width is 4 and "a" gets three spaces before " = ". The
      // subtraction cannot wrap, since width is the maximum over these same keys.
      out +=
          k.key + std::string(width - k.key.size(), ' ') + " = " + Quote(LeafText(k.value)) + "\n";
    }
    out += "\n";
  }
  return out;
}

core::Result<Branch> TakeIniMetadata(Tree& tree) {
  if (!tree.empty()) {
    Branch& b = tree[0];
    for (auto it = b.begin(); it != b.end(); ++it) {
      auto* keys = std::get_if<Branch>(&it->value.v);
      if (it->key != kMetadataSection || keys == nullptr) continue;
      // The keys are moved out first because erase destroys the item that holds them. It also
      // invalidates `it`, so the loop must be left by returning.
      Branch flat = std::move(*keys);
      b.erase(it);
      // Multi-line metadata values (age stanzas) are stored on one line.
      for (Item& i : flat) {
        if (auto* s = std::get_if<std::string>(&i.value.v)) *s = ReplaceAll(*s, "\\n", "\n");
      }
      return UnflattenMetadata(flat);
    }
  }
  return Error::New("sops metadata not found");
}

void AddIniMetadata(Tree& tree, const Branch& metadata) {
  Branch flat = FlattenMetadata(metadata, "");
  for (Item& i : flat) {
    if (auto* s = std::get_if<std::string>(&i.value.v)) *s = ReplaceAll(*s, "\n", "\\n");
  }
  // The tree must already hold at least one branch.
  tree[0].push_back(Item{std::string(kMetadataSection), Value{std::move(flat)}});
}

}  // namespace platform::sops
