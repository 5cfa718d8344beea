// Go-compatible writing of JSON values.
#include "platform/json/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/json/utf8.h"

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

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
    size_t n = internal::ValidSequenceLength(s, i, &rune);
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
