// Parsing and Go-compatible writing of JSON values.
#include "platform/json/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/core/strings.h"

namespace platform::json {
namespace {

// Deeper documents are refused so that writing and destroying them cannot
// exhaust the stack; Go's decoder draws the line at the same depth.
constexpr size_t kMaxDepth = 10000;

// nlohmann's own DOM builder with a depth check and the error kept as a value.
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit DomBuilder(Json& root) : Base(root, /*allow_exceptions_=*/false) {}

  bool start_object(std::size_t len) {
    if (++depth_ > kMaxDepth) return tooDeep();
    return Base::start_object(len);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t len) {
    if (++depth_ > kMaxDepth) return tooDeep();
    return Base::start_array(len);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Exception& ex) {
    error_ = stripPrefix(ex.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool tooDeep() {
    error_ = fmt::format("exceeded max depth of {}", kMaxDepth);
    return false;
  }
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
  static std::string stripPrefix(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
      if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
  }

  size_t depth_ = 0;
  std::string error_;
};

Result<Json> parseStrict(std::string_view text) {
  Json root;
  DomBuilder builder(root);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok || builder.is_errored()) {
    std::string msg = builder.error().empty() ? "invalid JSON" : builder.error();
    return Error::New(std::move(msg), core::ErrorKind::kInvalid);
  }
  return root;
}

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (of at least 2 bytes), or 0 when
// the bytes there are not one. Follows Go's utf8.DecodeRune: no overlong
// forms, no surrogates, nothing above U+10FFFF.
size_t validSequenceLength(std::string_view s, size_t i, uint32_t* rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    *rune = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    uint32_t r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    *rune = r;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    uint32_t r =
        ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // beginning of the pending run copied verbatim
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = validSequenceLength(s, i, &rune);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      // Valid JSON, but they end lines in JavaScript.
      flush(i);
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + n;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

template <typename Int>
void writeInt(std::string& out, Int v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

void writeFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  double abs = std::fabs(v);
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof(buf), v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = res.ptr - buf;
  // Go writes "1e-7" where C++ writes "1e-07".
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * depth, ' ');
}

// indent < 0 writes the compact form.
void write(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      writeInt(out, v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      writeInt(out, v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      writeFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      // Never produced by our readers; written as the string of its bytes.
      writeString(out, std::string(v.get_binary().begin(), v.get_binary().end()));
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        write(out, item, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        writeString(out, key);
        out += indent >= 0 ? ": " : ":";
        write(out, item, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  Result<Json> res = parseStrict(text);
  // Go's decoder takes invalid UTF-8 and reads it as U+FFFD; do the same
  // rather than refuse the document.
  if (!res.ok() && !core::ValidUTF8(text)) {
    std::string fixed = core::ToValidUTF8(text);
    return parseStrict(fixed);
  }
  return res;
}

std::string Dump(const Json& value) {
  std::string out;
  write(out, value, -1, 0);
  return out;
}

std::string DumpIndent(const Json& value, int indent) {
  std::string out;
  write(out, value, indent < 0 ? 0 : indent, 0);
  return out;
}

std::string FormatFloat(double value) {
  std::string out;
  writeFloat(out, value);
  return out;
}

}  // namespace platform::json
