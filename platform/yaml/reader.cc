// Reads YAML streams into JSON values straight from libfyaml's events: no
// intermediate node tree, each value built once in place.
#include <fmt/format.h>
#include <libfyaml.h>

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/core/strings.h"
#include "platform/json/utf8.h"
#include "platform/yaml/scalar.h"
#include "platform/yaml/yaml.h"

namespace platform::yaml {
namespace {

constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// Aliases may expand a small text into a huge value ("billion laughs").
// Expansion beyond this many nodes, and beyond ten times the nodes the text
// itself holds, is refused.
constexpr size_t kMaxAliasNodes = 1'000'000;

// Deeper nesting is refused so that writing and comparing the values cannot
// exhaust the stack.
constexpr size_t kMaxDepth = 10000;

struct Mark {
  int line = 0;  // 1-based; 0 when unknown
  int column = 0;
};

Error readError(const Mark& at, std::string message, std::string duplicate_key = {}) {
  auto detail = std::make_shared<ReadError>();
  detail->line = at.line;
  detail->column = at.column;
  detail->message = std::move(message);
  detail->duplicate_key = std::move(duplicate_key);
  std::string text = at.line == 0 ? fmt::format("yaml: {}", detail->message)
                                  : fmt::format("yaml: line {}, column {}: {}", at.line, at.column,
                                                detail->message);
  return Error::WithDetail(std::move(text), core::ErrorKind::kInvalid, std::move(detail));
}

std::string_view tokenText(fy_token* token) {
  if (token == nullptr) return {};
  size_t len = 0;
  const char* text = fy_token_get_text(token, &len);
  return text == nullptr ? std::string_view() : std::string_view(text, len);
}

// Where the text stops being something YAML may hold: invalid UTF-8 or a
// control character. YAML text must be printable Unicode, and libfyaml can
// loop forever or hand back uninitialised bytes on such input, so the text is
// checked before it is parsed.
struct BadText {
  size_t offset = std::string_view::npos;
  const char* what = nullptr;
};

constexpr std::array<bool, 128> kAllowedASCII = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = true;
  t['\t'] = t['\n'] = t['\r'] = true;
  return t;
}();

BadText checkText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!kAllowedASCII[c]) return {i, "control characters are not allowed"};
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = json::internal::ValidSequenceLength(s, i, &rune);
    if (n == 0) return {i, "invalid UTF-8"};
    bool printable = rune == 0x85 || (rune >= 0xA0 && rune <= 0xD7FF) ||
                     (rune >= 0xE000 && rune <= 0xFFFD) || rune >= 0x10000;
    if (!printable) return {i, "control characters are not allowed"};
    i += n;
  }
  return {};
}

Mark markAt(std::string_view s, size_t offset) {
  Mark m{1, 1};
  for (size_t i = 0; i < offset; ++i) {
    if (s[i] == '\n') {
      ++m.line;
      m.column = 1;
    } else if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

// The value of a plain or single-quoted scalar from its source text
// (without the quotes): in single quotes "''" is a quote; line breaks fold as
// YAML says. libfyaml 0.7 decodes two escaped quotes in a row wrongly
// ('a''''b' reads as "a'''") and returns stray bytes for plain text holding
// U+2028, so such text is decoded here.
std::string decodeFolded(std::string_view raw, bool single_quoted) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (single_quoted && c == '\'') {
      out.push_back('\'');
      i += (i + 1 < raw.size() && raw[i + 1] == '\'') ? 2 : 1;
      continue;
    }
    if (c != '\n' && c != '\r') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A line break: blanks around it go, one break reads as a space, each
    // further (empty) line as a newline.
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    int breaks = 0;
    while (i < raw.size() &&
           (raw[i] == '\n' || raw[i] == '\r' || raw[i] == ' ' || raw[i] == '\t')) {
      if (raw[i] == '\n' || (raw[i] == '\r' && (i + 1 >= raw.size() || raw[i + 1] != '\n'))) {
        ++breaks;
      }
      ++i;
    }
    if (breaks == 1) {
      out.push_back(' ');
    } else {
      out.append(static_cast<size_t>(breaks - 1), '\n');
    }
  }
  return out;
}

// True when every character of a block scalar's value comes, in order, from
// its source text (a folded line break reads as a space). libfyaml 0.7 can
// hand back uninitialised bytes for some malformed blocks; this catches them.
bool fromSource(std::string_view value, std::string_view raw) {
  size_t j = 0;
  for (char c : value) {
    while (j < raw.size() && raw[j] != c && !(c == ' ' && raw[j] == '\n')) ++j;
    if (j == raw.size()) return false;
    ++j;
  }
  return true;
}

void appendRune(std::string& out, uint32_t r) { core::AppendRune(out, static_cast<char32_t>(r)); }

// Skips a line break and the blank lines and indentation after it; returns
// how many line breaks there were.
int skipBreaks(std::string_view raw, size_t& i) {
  int breaks = 0;
  while (i < raw.size() && (raw[i] == '\n' || raw[i] == '\r' || raw[i] == ' ' || raw[i] == '\t')) {
    if (raw[i] == '\n' || (raw[i] == '\r' && (i + 1 >= raw.size() || raw[i + 1] != '\n'))) {
      ++breaks;
    }
    ++i;
  }
  return breaks;
}

// Folds an unescaped line break into `out`: blanks before it go (back to
// `keep`, the end of the last escape), one break reads as a space, each
// further (empty) line as a newline.
void foldBreak(std::string_view raw, size_t& i, std::string& out, size_t keep) {
  while (out.size() > keep && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  int breaks = skipBreaks(raw, i);
  if (breaks == 1) {
    out.push_back(' ');
  } else {
    out.append(static_cast<size_t>(breaks - 1), '\n');
  }
}

// The value of a double-quoted scalar from its source text (without the
// quotes). libfyaml 0.7 returns stray bytes for some escapes before line
// breaks, so quoted scalars are decoded here.
Result<std::string> decodeDoubleQuoted(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t keep = 0;
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c == '\n' || c == '\r') {
      foldBreak(raw, i, out, keep);
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= raw.size()) return Error::New("invalid escape in double-quoted scalar");
    char e = raw[i + 1];
    i += 2;
    int hex = 0;
    switch (e) {
      case '0':
        out.push_back('\0');
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
      case '\t':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'e':
        out.push_back('\x1b');
        break;
      case ' ':
      case '"':
      case '/':
      case '\\':
        out.push_back(e);
        break;
      case 'N':
        appendRune(out, 0x85);
        break;
      case '_':
        appendRune(out, 0xA0);
        break;
      case 'L':
        appendRune(out, 0x2028);
        break;
      case 'P':
        appendRune(out, 0x2029);
        break;
      case 'x':
        hex = 2;
        break;
      case 'u':
        hex = 4;
        break;
      case 'U':
        hex = 8;
        break;
      case '\n':
      case '\r':
        // An escaped line break joins the lines with nothing between.
        --i;
        skipBreaks(raw, i);
        break;
      default:
        return Error::New("invalid escape in double-quoted scalar");
    }
    if (hex > 0) {
      if (raw.size() - i < static_cast<size_t>(hex)) {
        return Error::New("invalid escape in double-quoted scalar");
      }
      uint32_t r = 0;
      for (int k = 0; k < hex; ++k) {
        char h = raw[i + k];
        int d = (h >= '0' && h <= '9')   ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (d < 0) return Error::New("invalid escape in double-quoted scalar");
        r = r * 16 + static_cast<uint32_t>(d);
      }
      i += static_cast<size_t>(hex);
      if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
        return Error::New("invalid escape in double-quoted scalar");
      }
      appendRune(out, r);
    }
    keep = out.size();
  }
  return out;
}

// The token's own bytes in the input (for quoted scalars, without the
// quotes).
std::string_view sourceText(fy_token* token, std::string_view text) {
  const fy_mark* start = fy_token_start_mark(token);
  const fy_mark* end = fy_token_end_mark(token);
  if (start == nullptr || end == nullptr || end->input_pos < start->input_pos ||
      end->input_pos > text.size()) {
    return tokenText(token);
  }
  return text.substr(start->input_pos, end->input_pos - start->input_pos);
}

// A libfyaml parser whose diagnostics are collected, not printed.
class FyParser {
 public:
  explicit FyParser(std::string_view text) {
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.colorize = false;
    diag_ = fy_diag_create(&dcfg);
    if (diag_ != nullptr) fy_diag_set_collect_errors(diag_, true);
    fy_parse_cfg cfg{};
    cfg.flags =
        static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_1 | FYPCF_JSON_NONE);
    cfg.diag = diag_;
    parser_ = fy_parser_create(&cfg);
    if (parser_ != nullptr && fy_parser_set_string(parser_, text.data(), text.size()) != 0) {
      fy_parser_destroy(parser_);
      parser_ = nullptr;
    }
  }
  ~FyParser() {
    if (parser_ != nullptr) fy_parser_destroy(parser_);
    if (diag_ != nullptr) fy_diag_destroy(diag_);
  }
  FyParser(const FyParser&) = delete;
  FyParser& operator=(const FyParser&) = delete;

  fy_parser* get() const { return parser_; }

  // The first collected error.
  Error FirstError() const {
    if (diag_ != nullptr) {
      void* iter = nullptr;
      while (fy_diag_error* e = fy_diag_errors_iterate(diag_, &iter)) {
        if (e->type < FYET_ERROR || e->msg == nullptr) continue;
        return readError(Mark{e->line, e->column}, e->msg);
      }
    }
    return readError(Mark{}, "invalid YAML");
  }

 private:
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
};

// Frees one event when it goes out of scope.
struct EventDeleter {
  fy_parser* parser;
  void operator()(fy_event* e) const { fy_parser_event_free(parser, e); }
};
using EventPtr = std::unique_ptr<fy_event, EventDeleter>;

class Reader {
 public:
  Reader(std::string_view text, const std::function<Error(Json&&)>& fn, const ReadOptions& opts)
      : text_(text), fn_(fn), opts_(opts) {}

  Error Run() {
    return ForEachEvent(text_, [this](fy_event& e) { return handle(e); });
  }

 private:
  struct Frame {
    Json* node = nullptr;  // the array or object being filled
    bool is_map = false;
    // Mapping state: the key waiting for its value.
    bool have_key = false;
    bool key_is_merge = false;
    std::string key;
    Mark key_mark;
    std::unique_ptr<Json> merge_value;  // a "<<" value given as a mapping or sequence
    // Keys that came from merges; explicit keys may override them.
    std::unique_ptr<std::unordered_set<std::string>> merged;
    // Anchor to record once the node is complete.
    std::string anchor;
    size_t count_at_start = 0;
  };
  struct Anchored {
    Json value;
    size_t nodes;
  };

  Error fail(const Mark& at, std::string what) const { return readError(at, std::move(what)); }

  Mark markOf(fy_token* token) {
    if (token != nullptr) {
      if (const fy_mark* m = fy_token_start_mark(token)) {
        last_mark_ = Mark{m->line + 1, m->column + 1};
      }
    }
    return last_mark_;
  }

  Error handle(fy_event& e) {
    switch (e.type) {
      case FYET_DOCUMENT_START:
        root_ = Json();
        stack_.clear();
        anchors_.clear();
        return {};
      case FYET_DOCUMENT_END:
        if (root_.is_null()) return {};
        return fn_(std::move(root_));
      case FYET_SCALAR:
        return scalar(e.scalar);
      case FYET_ALIAS:
        return alias(e.alias);
      case FYET_MAPPING_START:
        return start(e.mapping_start.anchor, e.mapping_start.mapping_start, true);
      case FYET_SEQUENCE_START:
        return start(e.sequence_start.anchor, e.sequence_start.sequence_start, false);
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END:
        return end();
      default:
        return {};
    }
  }

  Error scalar(const fy_event_scalar_data& s) {
    Mark at = markOf(s.value);
    fy_scalar_style style = fy_token_scalar_style(s.value);
    bool plain = style == FYSS_PLAIN;
    Result<std::string> decoded = ScalarText(s.value, text_);
    if (!decoded.ok()) return fail(at, decoded.error().text());
    std::string_view text = *decoded;
    std::string_view tag = tokenText(s.tag);
    Frame* top = stack_.empty() ? nullptr : &stack_.back();

    if (top != nullptr && top->is_map && !top->have_key) {
      if (s.anchor != nullptr) {
        // An anchored key could be aliased as a value later.
        Result<Json> v = scalarValue(text, plain, tag, at);
        if (!v.ok()) return v.error();
        anchors_[std::string(tokenText(s.anchor))] = Anchored{*v, 1};
      }
      return setKey(*top, text, plain, tag, at);
    }
    Result<Json> v = scalarValue(text, plain, tag, at);
    if (!v.ok()) return v.error();
    if (s.anchor != nullptr) anchors_[std::string(tokenText(s.anchor))] = Anchored{*v, 1};
    ++count_;
    return placeScalar(std::move(v).value(), at);
  }

  Result<Json> scalarValue(std::string_view text, bool plain, std::string_view tag,
                           const Mark& at) const {
    if (!tag.empty() && tag != "!") {
      Result<Json> v = ResolveTagged(tag, text);
      if (!v.ok()) return fail(at, v.error().text());
      return v;
    }
    if (plain && tag.empty()) return ResolvePlain(text);
    return Json(std::string(text));
  }

  Error setKey(Frame& f, std::string_view text, bool plain, std::string_view tag, const Mark& at) {
    f.key_mark = at;
    f.key_is_merge = (plain && tag.empty() && text == "<<") || tag == kMergeTag;
    if (f.key_is_merge) {
      f.have_key = true;
      return {};
    }
    if (!plain && tag.empty()) {
      f.key.assign(text);
    } else {
      Result<Json> v = scalarValue(text, plain, tag, at);
      if (!v.ok()) return v.error();
      if (Error err = keyFromValue(f, *v, at)) return err;
    }
    f.have_key = true;
    return {};
  }

  Error keyFromValue(Frame& f, Json& v, const Mark& at) {
    if (v.is_string()) {
      f.key = std::move(v.get_ref<std::string&>());
      return {};
    }
    Result<std::string> key = KeyString(v);
    if (!key.ok()) return fail(at, key.error().text());
    f.key = std::move(key).value();
    return {};
  }

  Error alias(const fy_event_alias_data& a) {
    Mark at = markOf(a.anchor);
    std::string name(tokenText(a.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return fail(at, fmt::format("unknown anchor '{}' referenced", name));
    const Anchored& target = it->second;
    Frame* top = stack_.empty() ? nullptr : &stack_.back();
    if (top != nullptr && top->is_map && !top->have_key) {
      if (target.value.is_object() || target.value.is_array()) {
        return fail(at, "mapping keys must be scalars");
      }
      top->key_mark = at;
      top->key_is_merge = false;
      Json key = target.value;
      if (Error err = keyFromValue(*top, key, at)) return err;
      top->have_key = true;
      return {};
    }
    count_ += target.nodes;
    alias_nodes_ += target.nodes;
    if (alias_nodes_ > kMaxAliasNodes && alias_nodes_ > 10 * (count_ - alias_nodes_)) {
      return fail(at, "document contains excessive aliasing");
    }
    if (top != nullptr && top->is_map && top->key_is_merge) {
      top->have_key = false;
      top->key_is_merge = false;
      return merge(*top, target.value, at);
    }
    return placeScalar(Json(target.value), at);
  }

  // Puts a complete value where the current frame expects its next one.
  Error placeScalar(Json&& v, const Mark& at) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return {};
    }
    Frame& f = stack_.back();
    if (!f.is_map) {
      f.node->get_ref<Json::array_t&>().push_back(std::move(v));
      return {};
    }
    f.have_key = false;
    if (f.key_is_merge) {
      f.key_is_merge = false;
      return merge(f, v, at);
    }
    return insert(f, std::move(v)).error();
  }

  Result<Json*> insert(Frame& f, Json&& v) {
    auto& obj = f.node->get_ref<Json::object_t&>();
    auto [it, inserted] = obj.try_emplace(std::move(f.key), std::move(v));
    if (!inserted) {
      const bool merged = f.merged != nullptr && f.merged->erase(f.key) > 0;
      if (!merged && !opts_.last_duplicate_key_wins) {
        return readError(f.key_mark, fmt::format("key {} already set in map", core::Quote(f.key)),
                         f.key);
      }
      it->second = std::move(v);  // an explicit key overrides a merged or earlier one
    }
    return &it->second;
  }

  Error merge(Frame& f, const Json& src, const Mark& at) {
    if (src.is_object()) return mergeOne(f, src);
    if (src.is_array()) {
      // Earlier mappings win over later ones.
      for (const Json& item : src) {
        if (!item.is_object()) {
          return fail(at, "map merge requires map or sequence of maps as the value");
        }
        if (Error e = mergeOne(f, item)) return e;
      }
      return {};
    }
    return fail(at, "map merge requires map or sequence of maps as the value");
  }

  Error mergeOne(Frame& f, const Json& src) {
    auto& obj = f.node->get_ref<Json::object_t&>();
    for (const auto& [key, value] : src.get_ref<const Json::object_t&>()) {
      if (obj.try_emplace(key, value).second) {
        if (f.merged == nullptr) f.merged = std::make_unique<std::unordered_set<std::string>>();
        f.merged->insert(key);
      }
    }
    return {};
  }

  Error start(fy_token* anchor, fy_token* token, bool is_map) {
    Mark at = markOf(token);
    if (stack_.size() >= kMaxDepth)
      return fail(at, fmt::format("exceeded max depth of {}", kMaxDepth));
    Json container = is_map ? Json::object() : Json::array();
    size_t count_at_start = count_++;
    Json* node = nullptr;
    if (stack_.empty()) {
      root_ = std::move(container);
      node = &root_;
    } else {
      Frame& f = stack_.back();
      if (!f.is_map) {
        auto& arr = f.node->get_ref<Json::array_t&>();
        arr.push_back(std::move(container));
        node = &arr.back();
      } else if (!f.have_key) {
        return fail(at, "mapping keys must be scalars");
      } else if (f.key_is_merge) {
        f.merge_value = std::make_unique<Json>(std::move(container));
        node = f.merge_value.get();
      } else {
        f.have_key = false;
        Result<Json*> slot = insert(f, std::move(container));
        if (!slot.ok()) return slot.error();
        node = *slot;
      }
    }
    Frame frame;
    frame.node = node;
    frame.is_map = is_map;
    if (anchor != nullptr) {
      frame.anchor = std::string(tokenText(anchor));
      frame.count_at_start = count_at_start;
    }
    stack_.push_back(std::move(frame));
    return {};
  }

  Error end() {
    if (stack_.empty()) return {};
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    if (!done.anchor.empty()) {
      anchors_[done.anchor] = Anchored{*done.node, count_ - done.count_at_start};
    }
    if (!stack_.empty()) {
      Frame& parent = stack_.back();
      if (parent.is_map && parent.key_is_merge && parent.merge_value != nullptr) {
        std::unique_ptr<Json> value = std::move(parent.merge_value);
        parent.have_key = false;
        parent.key_is_merge = false;
        return merge(parent, *value, parent.key_mark);
      }
    }
    return {};
  }

  std::string_view text_;
  const std::function<Error(Json&&)>& fn_;
  const ReadOptions opts_;
  Json root_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  size_t count_ = 0;
  size_t alias_nodes_ = 0;
  Mark last_mark_;
};

}  // namespace

Error CheckText(std::string_view text) {
  if (BadText bad = checkText(text); bad.what != nullptr) {
    return readError(markAt(text, bad.offset), bad.what);
  }
  return {};
}

Error ForEachEvent(std::string_view text, const std::function<Error(fy_event&)>& fn) {
  if (Error err = CheckText(text)) return err;
  FyParser parser(text);
  if (parser.get() == nullptr) return Error::New("yaml: cannot create a parser");
  while (true) {
    EventPtr event(fy_parser_parse(parser.get()), EventDeleter{parser.get()});
    if (!event) break;
    if (Error err = fn(*event)) return err;
  }
  if (fy_parser_get_stream_error(parser.get())) return parser.FirstError();
  return {};
}

Result<std::string> ScalarText(fy_token* token, std::string_view source) {
  if (token == nullptr) return std::string();
  fy_scalar_style style = fy_token_scalar_style(token);
  // Flow scalars are decoded here from the source, without asking libfyaml
  // for their text: its decoding is wrong in places and leaks memory.
  if (style == FYSS_PLAIN || style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED) {
    std::string_view raw = sourceText(token, source);
    const char* special = style == FYSS_PLAIN           ? "\n\r"
                          : style == FYSS_SINGLE_QUOTED ? "'\n\r"
                                                        : "\\\n\r";
    if (raw.find_first_of(special) == std::string_view::npos) return std::string(raw);
    if (style != FYSS_DOUBLE_QUOTED) return decodeFolded(raw, style == FYSS_SINGLE_QUOTED);
    return decodeDoubleQuoted(raw);
  }
  std::string_view text = tokenText(token);
  if ((style == FYSS_LITERAL || style == FYSS_FOLDED) &&
      !fromSource(text, sourceText(token, source))) {
    return Error::New("invalid block scalar");
  }
  return std::string(text);
}

Error ForEachDocument(std::string_view text, const std::function<Error(Json&&)>& fn,
                      const ReadOptions& opts) {
  return Reader(text, fn, opts).Run();
}

Result<std::vector<Json>> ParseDocuments(std::string_view text) {
  std::vector<Json> docs;
  Error err = ForEachDocument(text, [&](Json&& doc) {
    docs.push_back(std::move(doc));
    return Error();
  });
  if (err) return err;
  return docs;
}

Result<Json> Parse(std::string_view text, const ReadOptions& opts) {
  Json only;
  size_t count = 0;
  Error err = ForEachDocument(
      text,
      [&](Json&& doc) {
        if (++count > 1) return Error::New("yaml: expected a single document, found more");
        only = std::move(doc);
        return Error();
      },
      opts);
  if (err) return err;
  return only;
}

}  // namespace platform::yaml
