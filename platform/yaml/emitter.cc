// Writes JSON values as block YAML in the layout kubectl prints: keys
// sorted, two-space indentation, sequences at their key's indentation,
// plain scalars where they read back unchanged, quotes where they would
// not, literal blocks for multi-line text.
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/core/strings.h"
#include "platform/yaml/yaml.h"

namespace platform::yaml {
namespace {

enum class Style { kPlain, kSingle, kDouble, kLiteral };

constexpr size_t kMaxImplicitKey = 1024;

// Decodes the UTF-8 character at s[i] (input is valid UTF-8).
uint32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return *len = 1, c;
  if (c < 0xE0) return *len = 2, ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  if (c < 0xF0) return *len = 3, ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  *len = 4;
  return ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
}

// Characters that may appear unescaped in YAML output. Tabs and other
// controls are not among them, nor the Unicode line breaks, which readers
// treat differently.
bool printable(uint32_t r) {
  if (r == '\n') return true;
  if (r >= 0x20 && r <= 0x7E) return true;
  if (r >= 0xA0 && r <= 0xD7FF) return r != 0x2028 && r != 0x2029;
  if (r >= 0xE000 && r <= 0xFFFD) return r != 0xFEFF;
  return r >= 0x10000 && r <= 0x10FFFF;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a scalar's text allows, after libyaml's analysis of scalars.
struct Analysis {
  bool plain = true;
  bool single_quoted = true;
  bool literal = true;
};

Analysis analyze(std::string_view s) {
  Analysis a;
  if (s.empty()) {
    a.plain = a.single_quoted = a.literal = false;
    return a;
  }
  bool indicators = false;
  bool special = false, line_breaks = false;
  bool leading_space = false, leading_break = false, trailing_space = false;
  bool break_space = false, space_break = false;
  bool previous_space = false, previous_break = false;
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") indicators = true;
  bool preceded_by_whitespace = true;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t r = decodeRune(s, i, &len);
    char c = s[i];
    bool first = i == 0;
    bool last = i + len == s.size();
    bool followed_by_whitespace = last || isBlank(s[i + len]);
    if (first) {
      switch (c) {
        case '#':
        case ',':
        case '[':
        case ']':
        case '{':
        case '}':
        case '&':
        case '*':
        case '!':
        case '|':
        case '>':
        case '\'':
        case '"':
        case '%':
        case '@':
        case '`':
          indicators = true;
          break;
        case '?':
        case ':':
        case '-':
          if (followed_by_whitespace) indicators = true;
          break;
        default:
          break;
      }
    } else {
      if (c == ':' && followed_by_whitespace) indicators = true;
      if (c == '#' && preceded_by_whitespace) indicators = true;
    }
    if (!printable(r)) special = true;
    if (c == '\n') line_breaks = true;
    if (c == ' ') {
      if (first) leading_space = true;
      if (last) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (c == '\n') {
      if (first) leading_break = true;
      if (previous_space) space_break = true;
      previous_break = true;
      previous_space = false;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_whitespace = isBlank(c);
    i += len;
  }
  if (leading_space || leading_break || trailing_space || s.back() == '\n' || line_breaks ||
      indicators) {
    a.plain = false;
  }
  // A block whose text starts with a blank would need an indentation
  // indicator, which readers resolve inconsistently; quote it instead.
  if (trailing_space || leading_space || leading_break) a.literal = false;
  if (break_space) a.single_quoted = false;
  if (space_break || special) a.plain = a.single_quoted = a.literal = false;
  return a;
}

Style chooseStyle(std::string_view s, bool is_key) {
  Analysis a = analyze(s);
  if (s.find('\n') != std::string_view::npos) {
    // Keys stay on one line: quoted rather than a block.
    return a.literal && !is_key ? Style::kLiteral : Style::kDouble;
  }
  if (!ReadsAsString(s)) return Style::kDouble;
  if (a.plain) return Style::kPlain;
  if (a.single_quoted) return Style::kSingle;
  return Style::kDouble;
}

void writeDoubleQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t r = decodeRune(s, i, &len);
    if (printable(r) && r != '\n' && r != '"' && r != '\\') {
      out.append(s.data() + i, len);
      i += len;
      continue;
    }
    i += len;
    switch (r) {
      case 0:
        out += "\\0";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0xA0:
        out += "\\_";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    int digits = r <= 0xFF ? 2 : r <= 0xFFFF ? 4 : 8;
    out += digits == 2 ? "\\x" : digits == 4 ? "\\u" : "\\U";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      out.push_back(kHex[(r >> shift) & 0xF]);
  }
  out.push_back('"');
}

void writeSingleQuoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

// `indent` is the indentation of the node holding the block; its lines go
// two columns further in.
void writeLiteral(std::string& out, std::string_view s, int indent) {
  out.push_back('|');
  if (s.back() != '\n') {
    out.push_back('-');
  } else if (s.size() == 1 || s[s.size() - 2] == '\n') {
    out.push_back('+');
  }
  out.push_back('\n');
  std::string_view body = s.back() == '\n' ? s.substr(0, s.size() - 1) : s;
  size_t start = 0;
  while (true) {
    size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty()) {
      out.append(static_cast<size_t>(indent + 2), ' ');
      out.append(line);
    }
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// Writes a text scalar; a literal block ends its own line, other styles
// leave the line open.
void writeString(std::string& out, std::string_view s, int indent, bool is_key) {
  std::string fixed;
  if (!core::ValidUTF8(s)) {
    fixed = core::ToValidUTF8(s);
    s = fixed;
  }
  switch (chooseStyle(s, is_key)) {
    case Style::kPlain:
      out.append(s);
      return;
    case Style::kSingle:
      writeSingleQuoted(out, s);
      return;
    case Style::kDouble:
      writeDoubleQuoted(out, s);
      return;
    case Style::kLiteral:
      writeLiteral(out, s, indent);
      return;
  }
}

// A scalar or an empty container after "key: " or "- ", ending the line.
void writeInline(std::string& out, const Json& v, int indent) {
  switch (v.type()) {
    case Json::value_t::object:
      out += "{}";
      break;
    case Json::value_t::array:
      out += "[]";
      break;
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) {
        out += ".nan";
      } else if (std::isinf(d)) {
        out += d > 0 ? ".inf" : "-.inf";
      } else {
        out += json::FormatFloat(d);
      }
      break;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      out += json::Dump(v);
      break;
    case Json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      writeString(out, s, indent, false);
      if (!out.empty() && out.back() == '\n') return;  // a literal block ended its line
      break;
    }
    default:
      out += json::Dump(v);
      break;
  }
  out.push_back('\n');
}

void writeSequence(std::string& out, const Json& arr, int indent, bool inline_first);

// The entries of a non-empty mapping at `indent`; when `inline_first`, the
// first entry continues the current line (after "- ").
void writeMapping(std::string& out, const Json& obj, int indent, bool inline_first) {
  bool first = true;
  for (const auto& [key, value] : obj.get_ref<const Json::object_t&>()) {
    if (!(first && inline_first)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    if (key.size() > kMaxImplicitKey) {
      // Readers stop looking for the ":" of a plain key after 1024
      // characters; longer keys take the explicit "? " form.
      out += "? ";
      writeString(out, key, indent, true);
      out.push_back('\n');
      out.append(static_cast<size_t>(indent), ' ');
    } else {
      writeString(out, key, indent, true);
    }
    out.push_back(':');
    if (value.is_object() && !value.empty()) {
      out.push_back('\n');
      writeMapping(out, value, indent + 2, false);
    } else if (value.is_array() && !value.empty()) {
      out.push_back('\n');
      writeSequence(out, value, indent, false);
    } else {
      out.push_back(' ');
      writeInline(out, value, indent);
    }
  }
}

void writeSequence(std::string& out, const Json& arr, int indent, bool inline_first) {
  bool first = true;
  for (const Json& item : arr) {
    if (!(first && inline_first)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    out += "- ";
    if (item.is_object() && !item.empty()) {
      writeMapping(out, item, indent + 2, true);
    } else if (item.is_array() && !item.empty()) {
      writeSequence(out, item, indent + 2, true);
    } else {
      writeInline(out, item, indent);
    }
  }
}

}  // namespace

std::string Emit(const Json& value) {
  std::string out;
  if (value.is_object() && !value.empty()) {
    writeMapping(out, value, 0, false);
  } else if (value.is_array() && !value.empty()) {
    writeSequence(out, value, 0, false);
  } else {
    writeInline(out, value, 0);
  }
  return out;
}

std::string EmitDocuments(const std::vector<Json>& docs) {
  std::string out;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) out += "---\n";
    out += Emit(docs[i]);
  }
  return out;
}

}  // namespace platform::yaml
