// The YAML store: documents read with the scalar rules of YAML 1.2 as SOPS
// applies them (true/false only, 0x/0o/0b integers, timestamps kept as text),
// key order kept, and written back with four-space indentation.
#include <fmt/format.h>
#include <libfyaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "platform/core/strings.h"
#include "platform/sops/store.h"
#include "platform/sops/value.h"
#include "platform/yaml/resolve.h"
#include "platform/yaml/scalar.h"

namespace platform::sops {
namespace {

using core::Error;

constexpr size_t kMaxDepth = 10000;
constexpr size_t kMaxAliasNodes = 1'000'000;

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view x : set) {
    if (s == x) return true;
  }
  return false;
}

// Go's strconv.ParseInt(s, 0, 64) after underscores are dropped.
std::optional<int64_t> ParseGoInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return std::nullopt;
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (neg) {
    if (u > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(-static_cast<int64_t>(u - 1) - 1);
  }
  if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(u);
}

bool FloatSyntax(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  auto digits = [&] {
    size_t n = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++n;
    return n;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The value of a plain scalar.
Value ResolvePlain(std::string_view s) {
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) return Value{nullptr};
  if (OneOf(s, {"true", "True", "TRUE"})) return Value{true};
  if (OneOf(s, {"false", "False", "FALSE"})) return Value{false};
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) return Value{std::numeric_limits<double>::quiet_NaN()};
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return Value{std::numeric_limits<double>::infinity()};
  }
  if (OneOf(s, {"-.inf", "-.Inf", "-.INF"})) return Value{-std::numeric_limits<double>::infinity()};
  if (std::string_view("+-.0123456789").find(s[0]) == std::string_view::npos)
    return Value{std::string(s)};
  std::string plain;
  for (char c : s) {
    if (c != '_') plain += c;
  }
  if (auto i = ParseGoInt(plain)) return Value{*i};
  if (FloatSyntax(plain)) {
    char* end = nullptr;
    double d = std::strtod(plain.c_str(), &end);
    if (end == plain.c_str() + plain.size()) return Value{d};
  }
  return Value{std::string(s)};
}

const char* GoTypeName(const Value& v) {
  if (std::holds_alternative<int64_t>(v.v)) return "int";
  if (std::holds_alternative<double>(v.v)) return "float64";
  if (std::holds_alternative<bool>(v.v)) return "bool";
  return "<nil>";
}

// A comment of the source: its text after "#" and its column.
struct SourceComment {
  std::string text;
  size_t column = 0;
};

// Comments become items of the branch or list they stand in, as SOPS reads
// them: a comment on a line of its own belongs to the deepest collection
// whose entries are not indented further than the comment (ahead of its
// next entry, or after its last); a comment after a value on the same line
// stands before the entry that line starts.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : text_(text), comments_(text.find('#') != std::string_view::npos) {}

  core::Result<Tree> Run() {
    Error err = yaml::ForEachEvent(text_, [this](fy_event& e) { return Handle(e); });
    if (err) return err;
    return std::move(tree_);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  struct Frame {
    Value value;  // the branch or list being filled
    std::string anchor;
    std::optional<std::string> key;  // a mapping's key waiting for its value
    bool key_is_merge = false;
    std::set<std::string> keys;
    size_t column = 0;         // where its entries start
    size_t item_index = 0;     // where the latest entry starts in `value`
    size_t item_line = kNone;  // and the line it starts on
  };

  Error Handle(fy_event& e) {
    switch (e.type) {
      case FYET_DOCUMENT_START:
        root_.reset();
        anchors_.clear();
        return {};
      case FYET_DOCUMENT_END:
        pending_.clear();
        return EndDocument();
      case FYET_MAPPING_START:
        Before(e.mapping_start.mapping_start, true);
        return Start(Value{Branch{}}, e.mapping_start.anchor, e.mapping_start.mapping_start);
      case FYET_SEQUENCE_START:
        Before(e.sequence_start.sequence_start, true);
        return Start(Value{List{}}, e.sequence_start.anchor, e.sequence_start.sequence_start);
      case FYET_MAPPING_END:
        BeforeEnd(e.mapping_end.mapping_end);
        return End();
      case FYET_SEQUENCE_END:
        BeforeEnd(e.sequence_end.sequence_end);
        return End();
      case FYET_SCALAR:
        Before(e.scalar.value, false);
        return Scalar(e.scalar);
      case FYET_ALIAS:
        Before(e.alias.anchor, false);
        return Alias(e.alias);
      default:
        return {};
    }
  }

  // --- comments ---

  static const fy_mark* StartMark(fy_token* t) {
    return t == nullptr ? nullptr : fy_token_start_mark(t);
  }

  void Insert(Frame& f, size_t at, const std::string& text) {
    if (auto* b = std::get_if<Branch>(&f.value.v)) {
      b->insert(b->begin() + static_cast<ptrdiff_t>(std::min(at, b->size())),
                Item{"", Value{Comment{text}}});
    } else if (auto* l = std::get_if<List>(&f.value.v)) {
      l->insert(l->begin() + static_cast<ptrdiff_t>(std::min(at, l->size())), Value{Comment{text}});
    }
  }
  void Append(Frame& f, const std::string& text) { Insert(f, kNone, text); }

  // The deepest open collection whose entries start at or before `column`.
  Frame* Owner(size_t column) {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (it->column <= column) return &*it;
    }
    return stack_.empty() ? nullptr : &stack_.front();
  }

  // Reads the comments between the last token and the one at `pos`.
  void Scan(size_t pos) {
    pos = std::min(pos, text_.size());
    while (scanned_ < pos) {
      size_t hash = text_.find('#', scanned_);
      if (hash == std::string_view::npos || hash >= pos) break;
      size_t eol = LineEnd(hash);
      scanned_ = eol;
      if (hash > 0 && std::string_view(" \t\n\r").find(text_[hash - 1]) == std::string_view::npos) {
        scanned_ = hash + 1;
        continue;
      }
      std::string text(text_.substr(hash + 1, eol - hash - 1));
      size_t line_start = text_.find_last_of("\r\n", hash);
      line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
      std::string_view before = text_.substr(line_start, hash - line_start);
      // After a value on its line: before the entry that line starts.
      if (before.find_first_not_of(" \t-") != std::string_view::npos &&
          Trailing(line_start, text)) {
        continue;
      }
      pending_.push_back(SourceComment{std::move(text), hash - line_start});
    }
    scanned_ = std::max(scanned_, pos);
  }

  // Where the line holding `pos` ends: at a line break as YAML reads them.
  size_t LineEnd(size_t pos) const {
    for (size_t i = pos; i < text_.size(); ++i) {
      char c = text_[i];
      if (c == '\n' || c == '\r') return i;
      std::string_view rest = text_.substr(i);
      // U+0085, U+2028, U+2029.
      if (rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") ||
          rest.starts_with("\xE2\x80\xA9")) {
        return i;
      }
    }
    return text_.size();
  }

  // The line of a position; positions are asked in increasing order.
  size_t LineOf(size_t pos) {
    line_ += static_cast<size_t>(std::count(text_.begin() + static_cast<ptrdiff_t>(line_pos_),
                                            text_.begin() + static_cast<ptrdiff_t>(pos), '\n'));
    line_pos_ = pos;
    return line_;
  }

  bool Trailing(size_t line_start, const std::string& text) {
    size_t line = LineOf(line_start);
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (it->item_line == line) {
        Insert(*it, it->item_index++, text);
        return true;
      }
    }
    return false;
  }

  // Before a value, or a collection starting (`opens`): the comments read
  // since the last token go where they belong; those indented at least as
  // far as a starting collection's entries open it.
  void Before(fy_token* token, bool opens) {
    if (!comments_) return;
    const fy_mark* m = StartMark(token);
    if (m == nullptr) return;
    Scan(m->input_pos);
    std::vector<SourceComment> keep;
    for (SourceComment& c : pending_) {
      if (opens && c.column >= static_cast<size_t>(m->column)) {
        keep.push_back(std::move(c));
      } else if (Frame* f = Owner(c.column)) {
        Append(*f, c.text);
      }
    }
    pending_ = std::move(keep);
    if (!stack_.empty() && std::holds_alternative<List>(stack_.back().value.v)) {
      Frame& list = stack_.back();
      list.item_index = std::get<List>(list.value.v).size();
      list.item_line = static_cast<size_t>(m->line);
    }
  }

  // Before a collection ends: the comments indented as far as its entries
  // are its last items.
  void BeforeEnd(fy_token* token) {
    if (!comments_ || stack_.empty()) return;
    if (const fy_mark* m = StartMark(token)) Scan(m->input_pos);
    Frame& f = stack_.back();
    std::vector<SourceComment> keep;
    for (SourceComment& c : pending_) {
      if (c.column >= f.column) {
        Append(f, c.text);
      } else {
        keep.push_back(std::move(c));
      }
    }
    pending_ = std::move(keep);
  }

  void AfterToken(fy_token* token) {
    if (!comments_ || token == nullptr) return;
    if (const fy_mark* m = fy_token_end_mark(token)) scanned_ = std::max(scanned_, m->input_pos);
  }

  static std::string_view TokenText(fy_token* t) {
    size_t len = 0;
    const char* p = t == nullptr ? nullptr : fy_token_get_text(t, &len);
    return p == nullptr ? std::string_view() : std::string_view(p, len);
  }

  Error EndDocument() {
    if (!root_) return {};  // an empty document
    if (std::holds_alternative<List>(root_->v))
      return Error::New("YAML documents that are sequences are not supported");
    if (std::holds_alternative<std::nullptr_t>(root_->v)) return {};
    if (!std::holds_alternative<Branch>(root_->v))
      return Error::New("YAML documents that are values are not supported");
    tree_.push_back(std::move(std::get<Branch>(root_->v)));
    root_.reset();
    return {};
  }

  Error Start(Value container, fy_token* anchor, fy_token* start) {
    if (stack_.size() >= kMaxDepth) return Error::New("yaml: exceeded max depth");
    if (!stack_.empty() && std::holds_alternative<Branch>(stack_.back().value.v) &&
        !stack_.back().key) {
      return Error::New("yaml: mapping keys must be scalars");
    }
    Frame f;
    f.value = std::move(container);
    f.anchor = std::string(TokenText(anchor));
    if (const fy_mark* m = comments_ ? StartMark(start) : nullptr) {
      f.column = static_cast<size_t>(m->column);
    }
    stack_.push_back(std::move(f));
    // Comments indented as far as the new collection's entries open it.
    for (const SourceComment& c : pending_) Append(stack_.back(), c.text);
    pending_.clear();
    return {};
  }

  Error End() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!f.anchor.empty()) anchors_[f.anchor] = f.value;
    return Place(std::move(f.value));
  }

  Error Scalar(const fy_event_scalar_data& s) {
    AfterToken(s.value);
    auto text = yaml::ScalarText(s.value, text_);
    if (!text.ok()) return text.error();
    std::string_view tag = TokenText(s.tag);
    bool plain = fy_token_scalar_style(s.value) == FYSS_PLAIN;
    Value v;
    if (tag == "tag:yaml.org,2002:str" || (!plain && tag.empty())) {
      v = Value{*text};
    } else {
      v = ResolvePlain(*text);
    }
    if (s.anchor != nullptr) anchors_[std::string(TokenText(s.anchor))] = v;
    if (!stack_.empty() && std::holds_alternative<Branch>(stack_.back().value.v) &&
        !stack_.back().key) {
      Frame& f = stack_.back();
      if (plain && tag.empty() && *text == "<<") {
        f.key = "<<";
        f.key_is_merge = true;
        return {};
      }
      if (const fy_mark* m = comments_ ? StartMark(s.value) : nullptr) {
        f.item_index = std::get<Branch>(f.value.v).size();
        f.item_line = static_cast<size_t>(m->line);
      }
      return SetKey(f, v);
    }
    return Place(std::move(v));
  }

  Error SetKey(Frame& f, const Value& key) {
    const auto* s = std::get_if<std::string>(&key.v);
    if (s == nullptr) {
      std::string shown =
          std::holds_alternative<std::nullptr_t>(key.v) ? "<nil>" : LeafBytes(key).value_or("");
      if (const auto* b = std::get_if<bool>(&key.v)) shown = *b ? "true" : "false";
      return Error::Format(
          "Tree contains a non-string key (type {}): {}. Only string keys are supported",
          GoTypeName(key), shown);
    }
    if (!f.keys.insert(*s).second)
      return Error::Format("yaml: mapping key {} already defined", core::Quote(*s));
    f.key = *s;
    f.key_is_merge = false;
    return {};
  }

  Error Alias(const fy_event_alias_data& a) {
    AfterToken(a.anchor);
    std::string name(TokenText(a.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return Error::Format("yaml: unknown anchor '{}' referenced", name);
    alias_nodes_ += Count(it->second);
    if (alias_nodes_ > kMaxAliasNodes && alias_nodes_ > 10 * text_.size()) {
      return Error::New("yaml: document contains excessive aliasing");
    }
    if (!stack_.empty() && std::holds_alternative<Branch>(stack_.back().value.v) &&
        !stack_.back().key) {
      return SetKey(stack_.back(), it->second);
    }
    return Place(Value(it->second));
  }

  static size_t Count(const Value& v) {
    size_t n = 1;
    if (const auto* b = std::get_if<Branch>(&v.v)) {
      for (const Item& i : *b) n += Count(i.value);
    } else if (const auto* l = std::get_if<List>(&v.v)) {
      for (const Value& e : *l) n += Count(e);
    }
    return n;
  }

  Error Merge(Frame& f, const Value& src) {
    const List* many = std::get_if<List>(&src.v);
    List single;
    if (many == nullptr) {
      single.push_back(src);
      many = &single;
    }
    for (const Value& m : *many) {
      const auto* b = std::get_if<Branch>(&m.v);
      if (b == nullptr)
        return Error::New("yaml: map merge requires map or sequence of maps as the value");
      for (const Item& i : *b) {
        if (i.IsComment() || !f.keys.insert(i.key).second) continue;
        std::get<Branch>(f.value.v).push_back(i);
      }
    }
    return {};
  }

  Error Place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return {};
    }
    Frame& f = stack_.back();
    if (auto* l = std::get_if<List>(&f.value.v)) {
      l->push_back(std::move(v));
      return {};
    }
    std::string key = std::move(*f.key);
    f.key.reset();
    if (f.key_is_merge) {
      f.key_is_merge = false;
      return Merge(f, v);
    }
    std::get<Branch>(f.value.v).push_back(Item{std::move(key), std::move(v)});
    return {};
  }

  std::string_view text_;
  bool comments_;
  size_t scanned_ = 0;
  size_t line_pos_ = 0, line_ = 0;
  std::vector<SourceComment> pending_;
  Tree tree_;
  std::optional<Value> root_;
  std::vector<Frame> stack_;
  std::map<std::string, Value> anchors_;
  size_t alias_nodes_ = 0;
};

// --- writing ---

bool IsOldBool(std::string_view s) {
  return OneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "n", "N", "no", "No", "NO",
                   "off", "Off", "OFF"});
}

bool Printable(std::string_view s, size_t i, size_t& len) {
  auto r = core::DecodeRune(s, i);
  len = r.width == 0 ? 1 : r.width;
  // A byte that is not UTF-8 cannot stand in YAML text: it is escaped, as
  // U+FFFD (YAML escapes name characters, not bytes).
  if (r.value == core::kRuneError && r.width == 1) return false;
  char32_t c = r.value;
  if (c == U'\n' || c == U'\t') return c == U'\n';
  // U+0085, U+2028 and U+2029 break lines in YAML: they are escaped.
  if (c == 0x85 || c == 0x2028 || c == 0x2029) return false;
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

struct Analysis {
  bool plain = true;
  bool block = true;
  bool special = false;
};

// What styles a text may take in block context, as the emitter of the YAML
// library SOPS writes with decides.
Analysis Analyse(std::string_view s) {
  Analysis a;
  if (s.empty()) return Analysis{false, false, false};
  if (s.starts_with("---") || s.starts_with("...")) a.plain = false;
  auto space_or_end = [&](size_t i) {
    return i + 1 >= s.size() || s[i + 1] == ' ' || s[i + 1] == '\n';
  };
  bool prev_space = false, prev_break = false, leading_space = false, leading_break = false;
  bool trailing_space = false, trailing_break = false, space_break = false, break_space = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (i == 0) {
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(c) != std::string_view::npos) a.plain = false;
      if ((c == '?' || c == ':' || c == '-') && space_or_end(i)) a.plain = false;
    } else {
      if (c == ':' && space_or_end(i)) a.plain = false;
      if (c == '#' && s[i - 1] == ' ') a.plain = false;
    }
    size_t len = 1;
    if (!Printable(s, i, len)) a.special = true;
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (i + 1 == s.size()) trailing_space = true;
      if (prev_break) break_space = true;
      prev_space = true;
      prev_break = false;
    } else if (c == '\n') {
      if (i == 0) leading_break = true;
      if (i + 1 == s.size()) trailing_break = true;
      if (prev_space) space_break = true;
      prev_break = true;
      prev_space = false;
    } else {
      prev_space = prev_break = false;
    }
    i += len;
  }
  if (leading_space || leading_break || trailing_space || trailing_break) a.plain = false;
  if (trailing_space) a.block = false;
  if (break_space) a.plain = false;
  if (space_break || a.special) a.plain = a.block = false;
  if (s.find('\n') != std::string_view::npos) a.plain = false;
  return a;
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    bool printable = Printable(s, i, len);
    char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (printable && c != '\n') {
      out.append(s.substr(i, len));
    } else {
      char32_t r = core::DecodeRune(s, i).value;
      switch (r) {
        case 0:
          out += "\\0";
          break;
        case 7:
          out += "\\a";
          break;
        case 8:
          out += "\\b";
          break;
        case 9:
          out += "\\t";
          break;
        case 10:
          out += "\\n";
          break;
        case 11:
          out += "\\v";
          break;
        case 12:
          out += "\\f";
          break;
        case 13:
          out += "\\r";
          break;
        case 27:
          out += "\\e";
          break;
        case 0x85:
          out += "\\N";
          break;
        case 0x2028:
          out += "\\L";
          break;
        case 0x2029:
          out += "\\P";
          break;
        case 0xFEFF:
          out += "\\uFEFF";
          break;
        default:
          if (r <= 0xFF) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(r));
          } else if (r <= 0xFFFF) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08X}", static_cast<unsigned>(r));
          }
      }
    }
    i += len;
  }
  out += '"';
}

void AppendSingleQuoted(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// A literal block: header, then each line at `indent`, which lies `step`
// columns past the indentation of the collection holding the block (4 for a
// mapping's value, 2 for a sequence's entry).
void AppendLiteral(std::string& out, std::string_view s, int indent, int step) {
  out += '|';
  // A text that starts with a space or a line break says how deep its lines
  // are indented: otherwise the first line with text would set the depth,
  // and a later line indented less would end the block early.
  if (s.front() == ' ' || s.front() == '\n') out += std::to_string(step);
  if (!s.ends_with('\n')) {
    out += '-';
  } else if (s.size() == 1 || s.ends_with("\n\n")) {
    out += '+';
  }
  out += '\n';
  std::string_view body = s.ends_with('\n') ? s.substr(0, s.size() - 1) : s;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(pos, nl - pos);
    if (!line.empty()) out += std::string(indent, ' ');
    out.append(line);
    out += '\n';
    pos = nl + 1;
  }
}

// Text as a scalar; `indent` is where a literal block's lines go, `step`
// columns past its collection's indentation. Returns true when the scalar
// ended its line (a literal block).
bool AppendText(std::string& out, std::string_view s, int indent, int step, bool allow_block) {
  Analysis a = Analyse(s);
  Value resolved = ResolvePlain(s);
  // "<<" written plain would read back as a merge key.
  bool as_text = !s.empty() && std::holds_alternative<std::string>(resolved.v) && !IsOldBool(s) &&
                 !yaml::IsBase60Float(s) && s != "<<";
  if (s.find('\n') != std::string_view::npos && allow_block && a.block) {
    AppendLiteral(out, s, indent, step);
    return true;
  }
  if (!as_text || a.special || s.find('\n') != std::string_view::npos) {
    AppendDoubleQuoted(out, s);
  } else if (a.plain) {
    out.append(s);
  } else {
    AppendSingleQuoted(out, s);
  }
  return false;
}

// Go's FormatFloat(f, 'g', -1, 64), with YAML's names for infinities and NaN.
std::string FloatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string sci(buf, end);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (exp < 0) return out + "0." + std::string(-exp - 1, '0') + digits;
  if (static_cast<int>(digits.size()) <= exp + 1)
    return out + digits + std::string(exp + 1 - digits.size(), '0');
  return out + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
}

class Writer {
 public:
  std::string out;

  // Comments stand on lines of their own, indented like the entries
  // around them.
  void WriteBranch(const Branch& b, int indent) {
    for (const Item& i : b) {
      out += std::string(indent, ' ');
      if (i.IsComment()) {
        WriteComment(std::get<Comment>(i.value.v), indent);
        continue;
      }
      Key(i.key, indent);
      Member(i.value, indent);
    }
  }

 private:
  // A comment that holds line breaks (from another format) takes a line
  // for each of its lines.
  void WriteComment(const Comment& c, int indent) {
    out += '#';
    for (char ch : c.text) {
      if (ch == '\n' || ch == '\r') {
        out += '\n' + std::string(indent, ' ') + '#';
      } else {
        out += ch;
      }
    }
    out += '\n';
  }

  void Key(std::string_view k, int indent) {
    AppendText(out, k, indent, 0, false);
    out += ':';
  }

  static bool Empty(const Value& v) {
    if (const auto* b = std::get_if<Branch>(&v.v)) return NonComments(*b) == 0;
    if (const auto* l = std::get_if<List>(&v.v)) {
      for (const Value& e : *l) {
        if (!std::holds_alternative<Comment>(e.v)) return false;
      }
      return true;
    }
    return false;
  }
  static size_t NonComments(const Branch& b) {
    size_t n = 0;
    for (const Item& i : b) n += i.IsComment() ? 0 : 1;
    return n;
  }

  // A value after "key:".
  void Member(const Value& v, int indent) {
    if (std::holds_alternative<Branch>(v.v) && !Empty(v)) {
      out += '\n';
      WriteBranch(std::get<Branch>(v.v), indent + 4);
    } else if (std::holds_alternative<List>(v.v) && !Empty(v)) {
      out += '\n';
      Sequence(std::get<List>(v.v), indent + 4);
    } else {
      out += ' ';
      Leaf(v, indent + 4, 4);
    }
  }

  void Sequence(const List& l, int indent) {
    for (const Value& e : l) {
      out += std::string(indent, ' ');
      if (const auto* c = std::get_if<Comment>(&e.v)) {
        WriteComment(*c, indent);
        continue;
      }
      out += "- ";
      WriteItem(e, indent + 2);
    }
  }

  // A value after "- ": nested collections continue on the same line.
  void WriteItem(const Value& v, int indent) {
    // The first entry, or comment, shares the line of "- ".
    if (const auto* b = std::get_if<Branch>(&v.v); b != nullptr && !Empty(v)) {
      bool first = true;
      for (const Item& i : *b) {
        if (!first) out += std::string(indent, ' ');
        first = false;
        if (i.IsComment()) {
          WriteComment(std::get<Comment>(i.value.v), indent);
          continue;
        }
        Key(i.key, indent);
        Member(i.value, indent);
      }
    } else if (const auto* l = std::get_if<List>(&v.v); l != nullptr && !Empty(v)) {
      bool first = true;
      for (const Value& e : *l) {
        if (!first) out += std::string(indent, ' ');
        first = false;
        if (const auto* c = std::get_if<Comment>(&e.v)) {
          WriteComment(*c, indent);
          continue;
        }
        out += "- ";
        WriteItem(e, indent + 2);
      }
    } else {
      Leaf(v, indent, 2);
    }
  }

  // A scalar whose literal block lines go to `indent`, `step` columns past
  // its collection's indentation.
  void Leaf(const Value& v, int indent, int step) {
    if (const auto* s = std::get_if<std::string>(&v.v)) {
      if (AppendText(out, *s, indent, step, true)) return;
    } else if (std::holds_alternative<Branch>(v.v)) {
      out += "{}";
    } else if (std::holds_alternative<List>(v.v)) {
      out += "[]";
    } else if (const auto* i = std::get_if<int64_t>(&v.v)) {
      out += std::to_string(*i);
    } else if (const auto* d = std::get_if<double>(&v.v)) {
      out += FloatText(*d);
    } else if (const auto* b = std::get_if<bool>(&v.v)) {
      out += *b ? "true" : "false";
    } else {
      out += "null";
    }
    out += '\n';
  }
};

}  // namespace

core::Result<Tree> LoadYaml(std::string_view data) { return Reader(data).Run(); }

core::Result<std::string> EmitYaml(const Tree& tree) {
  Writer w;
  for (size_t i = 0; i < tree.size(); ++i) {
    if (i > 0) w.out += "---\n";
    if (tree[i].empty()) {
      w.out += "{}\n";
      continue;
    }
    w.WriteBranch(tree[i], 0);
  }
  return std::move(w.out);
}

}  // namespace platform::sops
