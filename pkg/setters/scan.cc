#include "pkg/setters/scan.h"

#include <fmt/format.h>
#include <libfyaml.h>

#include <memory>

namespace pkg::setters {
namespace {

using platform::core::Error;

// A libfyaml event parser with comments, whose diagnostics are collected
// instead of printed.
class CommentParser {
 public:
  CommentParser(std::string_view text, bool comments) {
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    diag_ = fy_diag_create(&dcfg);
    if (diag_ != nullptr) fy_diag_set_collect_errors(diag_, true);
    fy_parse_cfg cfg{};
    cfg.flags =
        static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_1 | FYPCF_JSON_NONE |
                                        (comments ? FYPCF_PARSE_COMMENTS : 0));
    cfg.diag = diag_;
    parser_ = fy_parser_create(&cfg);
    if (parser_ != nullptr && fy_parser_set_string(parser_, text.data(), text.size()) != 0) {
      fy_parser_destroy(parser_);
      parser_ = nullptr;
    }
  }
  ~CommentParser() {
    if (parser_ != nullptr) fy_parser_destroy(parser_);
    if (diag_ != nullptr) fy_diag_destroy(diag_);
  }
  CommentParser(const CommentParser&) = delete;
  CommentParser& operator=(const CommentParser&) = delete;

  fy_parser* get() const { return parser_; }

  Error FirstError() const {
    if (diag_ != nullptr) {
      void* iter = nullptr;
      while (fy_diag_error* e = fy_diag_errors_iterate(diag_, &iter)) {
        if (e->type < FYET_ERROR || e->msg == nullptr) continue;
        return Error::New(fmt::format("yaml: line {}, column {}: {}", e->line, e->column, e->msg),
                          platform::core::ErrorKind::kInvalid);
      }
    }
    return Error::New("yaml: invalid YAML", platform::core::ErrorKind::kInvalid);
  }

 private:
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
};

struct EventDeleter {
  fy_parser* parser;
  void operator()(fy_event* e) const { fy_parser_event_free(parser, e); }
};

std::string TokenText(fy_token* t) {
  size_t len = 0;
  const char* s = t ? fy_token_get_text(t, &len) : nullptr;
  return s ? std::string(s, len) : std::string();
}

// The first non-empty of the scalar's line comment and its head comment.
// A comment of several lines is never a marker: in its source form every
// line after the first starts with "#", which no JSON text allows.
std::string MarkerComment(fy_token* t) {
  char buf[4096];
  for (fy_comment_placement where : {fycp_right, fycp_top}) {
    const char* c = fy_token_get_comment(t, buf, sizeof buf, where);
    if (c == nullptr || *c == '\0') continue;
    std::string text(c);
    if (text.find('\n') != std::string::npos) return "";
    return text;
  }
  return "";
}

ScalarStyle StyleOf(fy_token* t) {
  switch (fy_token_scalar_style(t)) {
    case FYSS_SINGLE_QUOTED:
      return ScalarStyle::kSingleQuoted;
    case FYSS_DOUBLE_QUOTED:
      return ScalarStyle::kDoubleQuoted;
    case FYSS_LITERAL:
      return ScalarStyle::kLiteral;
    case FYSS_FOLDED:
      return ScalarStyle::kFolded;
    default:
      return ScalarStyle::kPlain;
  }
}

// The span a scalar's new text replaces. Quoted scalars' marks exclude the
// quotes; a block scalar's start after its indicator line, so the span
// reaches back to the "|" or ">" and keeps that line's comment as suffix.
bool LocateSpan(std::string_view text, fy_token* t, MarkedScalar* m) {
  const fy_mark* s = fy_token_start_mark(t);
  const fy_mark* e = fy_token_end_mark(t);
  if (s == nullptr || e == nullptr || e->input_pos < s->input_pos || e->input_pos > text.size()) {
    return false;
  }
  m->begin = s->input_pos;
  m->end = e->input_pos;
  switch (m->style) {
    case ScalarStyle::kSingleQuoted:
    case ScalarStyle::kDoubleQuoted: {
      char q = m->style == ScalarStyle::kSingleQuoted ? '\'' : '"';
      if (m->begin == 0 || m->end >= text.size() || text[m->begin - 1] != q || text[m->end] != q) {
        return false;
      }
      --m->begin;
      ++m->end;
      return true;
    }
    case ScalarStyle::kLiteral:
    case ScalarStyle::kFolded: {
      size_t line_end = text.rfind('\n', m->begin == 0 ? 0 : m->begin - 1);
      if (line_end == std::string_view::npos) return false;
      size_t line_start = text.rfind('\n', line_end == 0 ? 0 : line_end - 1);
      line_start = line_start == std::string_view::npos || line_end == 0 ? 0 : line_start + 1;
      std::string_view line = text.substr(line_start, line_end - line_start);
      size_t comment = line.find(" #");
      std::string_view head = line.substr(0, comment);
      size_t ind = head.find_last_of("|>");
      if (ind == std::string_view::npos ||
          head.find_first_not_of("-+0123456789 \r", ind + 1) != std::string_view::npos) {
        return false;
      }
      std::string_view kept = comment == std::string_view::npos ? "" : line.substr(comment);
      if (!kept.empty() && kept.back() == '\r') kept.remove_suffix(1);
      m->suffix = std::string(kept);
      // The end mark may lie past the next line's indentation: the span
      // ends with the block's last line break.
      if (m->end > m->begin) {
        size_t nl = text.rfind('\n', m->end - 1);
        if (nl != std::string_view::npos && nl >= m->begin) m->end = nl + 1;
      }
      if (m->end > m->begin && text[m->end - 1] == '\n') {
        m->suffix += (m->end >= 2 && text[m->end - 2] == '\r') ? "\r\n" : "\n";
      }
      m->begin = line_start + ind;
      return true;
    }
    case ScalarStyle::kPlain:
      return m->end > m->begin;
  }
  return false;
}

struct Frame {
  bool is_map = false;
  bool expect_key = true;
  std::string key;   // the current field's key (maps)
  std::string path;  // the dotted path of this node
  std::string role;  // "metadata", "labels" or "annotations" where it matters
  int entries = 0;
};

class Walker {
 public:
  Walker(std::string_view text, const Definitions& defs) : text_(text), defs_(defs) {}

  Error Event(fy_event* e) {
    switch (e->type) {
      case FYET_DOCUMENT_START:
        docs_.emplace_back();
        stack_.clear();
        meta_ = {};
        return Error();
      case FYET_DOCUMENT_END:
        if (meta_.any) docs_.back().identity = meta_.id;
        return Error();
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START:
        return Open(e->type == FYET_MAPPING_START);
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END:
        Close();
        return Error();
      case FYET_SCALAR:
        return Scalar(e->scalar.value);
      case FYET_ALIAS:
        if (key_depth_ == 0) NodeDone();
        return Error();
      default:
        return Error();
    }
  }

  std::vector<ScannedDocument> Take() { return std::move(docs_); }

 private:
  bool AtKey() const { return !stack_.empty() && stack_.back().is_map && stack_.back().expect_key; }

  // Marks the current node of the parent as finished.
  void NodeDone() {
    if (!stack_.empty() && stack_.back().is_map)
      stack_.back().expect_key = !stack_.back().expect_key;
  }

  std::string ChildPath() const {
    if (stack_.empty()) return "";
    const Frame& f = stack_.back();
    return f.is_map ? f.path + "." + f.key : f.path;
  }

  Error Open(bool is_map) {
    if (key_depth_ > 0 || AtKey()) {
      ++key_depth_;  // a complex key: nothing in it is set
      return Error();
    }
    Frame f;
    f.is_map = is_map;
    f.path = ChildPath();
    if (stack_.size() == 1 && stack_[0].is_map && stack_[0].key == "metadata") f.role = "metadata";
    if (stack_.size() == 2 && stack_[1].role == "metadata" &&
        (stack_[1].key == "labels" || stack_[1].key == "annotations")) {
      f.role = "labels";
    }
    stack_.push_back(std::move(f));
    return Error();
  }

  void Close() {
    if (key_depth_ > 0) {
      if (--key_depth_ == 0) NodeDone();
      return;
    }
    if (stack_.empty()) return;
    if (stack_.back().role == "labels" && stack_.back().entries > 0) meta_.any = true;
    stack_.pop_back();
    NodeDone();
  }

  Error Scalar(fy_token* t) {
    if (key_depth_ > 0) return Error();
    if (AtKey()) {
      stack_.back().key = TokenText(t);
      ++stack_.back().entries;
      NodeDone();
      return Error();
    }
    std::string value = TokenText(t);
    Record(value);
    Error err = Mark(t, value);
    NodeDone();
    return err;
  }

  // Resource metadata: apiVersion and kind at the top, name and namespace
  // under metadata.
  void Record(const std::string& value) {
    if (stack_.size() == 1 && stack_[0].is_map && !value.empty()) {
      if (stack_[0].key == "apiVersion") meta_.id.api_version = value, meta_.any = true;
      if (stack_[0].key == "kind") meta_.id.kind = value, meta_.any = true;
    }
    if (stack_.size() == 2 && stack_[1].role == "metadata" && !value.empty()) {
      if (stack_[1].key == "name") meta_.id.name = value, meta_.any = true;
      if (stack_[1].key == "namespace") meta_.id.ns = value, meta_.any = true;
    }
  }

  Error Mark(fy_token* t, const std::string& value) {
    std::string comment = MarkerComment(t);
    ScalarStyle style = StyleOf(t);
    if (comment.empty() && (style == ScalarStyle::kLiteral || style == ScalarStyle::kFolded)) {
      // The parser drops the comment of a block scalar's indicator line;
      // it is the scalar's line comment.
      MarkedScalar probe;
      probe.style = style;
      if (LocateSpan(text_, t, &probe)) {
        size_t hash = probe.suffix.find('#');
        if (hash != std::string::npos) {
          comment = probe.suffix.substr(hash + 1);
          while (!comment.empty() && (comment.back() == '\n' || comment.back() == '\r')) {
            comment.pop_back();
          }
        }
      }
    }
    if (comment.empty()) return Error();
    auto setter = ReadMarker(comment, defs_);
    if (!setter.ok()) return setter.error();
    if (!setter->has_value()) return Error();
    MarkedScalar m;
    m.path = ChildPath();
    m.setter = std::move(**setter);
    m.old_value = value;
    m.style = style;
    // A scalar without a place in the text (an empty value) cannot be
    // edited in place; it keeps its value.
    if (!LocateSpan(text_, t, &m)) return Error();
    docs_.back().marked.push_back(std::move(m));
    return Error();
  }

  std::string_view text_;
  const Definitions& defs_;
  std::vector<ScannedDocument> docs_;
  std::vector<Frame> stack_;
  int key_depth_ = 0;
  struct {
    ObjectIdentifier id;
    bool any = false;
  } meta_;
};

// libfyaml 0.7 leaks its input when a text with comments enabled fails to
// parse, so a text is first checked with comments off; only texts that
// parse are read again with comments.
Error CheckParses(std::string_view text) {
  CommentParser parser(text, /*comments=*/false);
  if (parser.get() == nullptr) return Error::New("cannot create a YAML parser");
  while (fy_event* e = fy_parser_parse(parser.get())) fy_parser_event_free(parser.get(), e);
  if (fy_parser_get_stream_error(parser.get())) return parser.FirstError();
  return Error();
}

}  // namespace

platform::core::Result<std::vector<ScannedDocument>> ScanDocuments(std::string_view text,
                                                                   const Definitions& defs) {
  if (Error e = CheckParses(text)) return e;
  CommentParser parser(text, /*comments=*/true);
  if (parser.get() == nullptr) return Error::New("cannot create a YAML parser");
  Walker walker(text, defs);
  while (true) {
    std::unique_ptr<fy_event, EventDeleter> e(fy_parser_parse(parser.get()),
                                              EventDeleter{parser.get()});
    if (!e) break;
    if (Error err = walker.Event(e.get())) return err;
  }
  if (fy_parser_get_stream_error(parser.get())) return parser.FirstError();
  return walker.Take();
}

}  // namespace pkg::setters
