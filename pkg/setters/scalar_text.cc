#include "pkg/setters/scalar_text.h"

#include <fmt/format.h>

#include "platform/yaml/resolve.h"

namespace pkg::setters {
namespace {

bool HasControl(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// True when `v` reads back as itself written plain, in block or flow context.
bool PlainSafe(std::string_view v) {
  if (v.empty() || HasControl(v)) return false;
  if (v.front() == ' ' || v.back() == ' ') return false;
  constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`";
  if (kIndicators.find(v.front()) != std::string_view::npos) return false;
  if ((v.front() == '-' || v.front() == '?' || v.front() == ':') &&
      (v.size() == 1 || v[1] == ' ')) {
    return false;
  }
  if (v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos ||
      v.back() == ':' || v.find_first_of(",[]{}") != std::string_view::npos) {
    return false;
  }
  return v != "---" && v != "...";
}

std::string DoubleQuoted(std::string_view v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string SingleQuoted(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

std::string ScalarText(std::string_view value, ScalarStyle old_style, bool string_typed) {
  switch (old_style) {
    case ScalarStyle::kSingleQuoted:
      return HasControl(value) ? DoubleQuoted(value) : SingleQuoted(value);
    case ScalarStyle::kDoubleQuoted:
    case ScalarStyle::kLiteral:
    case ScalarStyle::kFolded:
      return DoubleQuoted(value);
    case ScalarStyle::kPlain:
      break;
  }
  if (string_typed && !platform::yaml::ReadsAsString(value)) return DoubleQuoted(value);
  if (PlainSafe(value)) return std::string(value);
  return HasControl(value) ? DoubleQuoted(value) : SingleQuoted(value);
}

}  // namespace pkg::setters
