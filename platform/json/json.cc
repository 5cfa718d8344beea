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

// Appends `s` with its quotes. Bytes that need no escape are not copied one by one: they stay in a
// pending run from `start` to `i`, which is flushed before an escape is written and once more at
// the end. After an escape, `start` must move past the bytes it replaced, or they would be copied
// out as well.
void writeString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t start = 0;  // beginning of the pending run copied verbatim
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80 &&
        !(escape_html && (c == '<' || c == '>' || c == '&'))) {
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
    // Other valid sequences are just stepped over and stay in the pending run. After a line
    // separator this brings `i` level with `start`.
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

template <typename Int>
void writeInt(std::string& out, Int v) {
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters.
  // to_chars writes no terminating zero, so the end comes from res.ptr.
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
  // Zero has to be excluded by hand: it is below 1e-6 and would otherwise be written in exponent
  // form. Negative zero keeps its sign and gives "-0".
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // Enough for both forms. The longest fixed text is 25 characters: a sign, "0.", five zeros and
  // 17 digits. The longest exponent text, such as -1.7976931348623157e+308, is 24.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof(buf), v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = res.ptr - buf;
  // Go writes "1e-7" where C++ writes "1e-07".
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For "1e-07" n is 5, the '7' moves over the '0' and n becomes 4. "1e-10" has no zero there
    // and stays. Positive exponents start at 21, so they never have a leading zero to drop.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

// Writes values in Go's encoding/json forms; `indent` empty is the compact
// form.
template <typename J>
class Writer {
 public:
  // Keeps references to both arguments, so the string and the options must outlive the Writer.
  Writer(std::string& out, const DumpOptions& opts) : out_(out), opts_(opts) {}

  // Calls itself for each item, so stack use grows with nesting. Object members are written in the
  // order the container yields them: sorted for Json, as read for OrderedJson. `depth` is the
  // level of the value itself; its items go one deeper and its closing bracket returns to it.
  void Write(const J& v, int depth) {
    switch (v.type()) {
      case J::value_t::null:
      case J::value_t::discarded:
        out_ += "null";
        return;
      case J::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return;
      case J::value_t::number_integer:
        writeInt(out_, v.template get<int64_t>());
        return;
      case J::value_t::number_unsigned:
        writeInt(out_, v.template get<uint64_t>());
        return;
      case J::value_t::number_float:
        writeFloat(out_, v.template get<double>());
        return;
      case J::value_t::string:
        writeString(out_, v.template get_ref<const std::string&>(), opts_.escape_html);
        return;
      case J::value_t::binary: {
        // Never produced by our readers; written as the string of its bytes.
        const auto& bytes = v.get_binary();
        writeString(out_, std::string(bytes.begin(), bytes.end()), opts_.escape_html);
        return;
      }
      case J::value_t::array: {
        // Returning before newline() keeps an empty array as "[]" on one line in the indented form
        // too.
        if (v.empty()) {
          out_ += "[]";
          return;
        }
        out_.push_back('[');
        bool first = true;
        for (const J& item : v.template get_ref<const typename J::array_t&>()) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          Write(item, depth + 1);
        }
        newline(depth);
        out_.push_back(']');
        return;
      }
      case J::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, item] : v.template get_ref<const typename J::object_t&>()) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          writeString(out_, key, opts_.escape_html);
          out_ += opts_.indent ? ": " : ":";
          Write(item, depth + 1);
        }
        newline(depth);
        out_.push_back('}');
        return;
      }
    }
  }

 private:
  // Tests whether an indent is set, not whether it has text: an empty indent still breaks lines,
  // it just adds nothing before them.
  void newline(int depth) {
    if (!opts_.indent) return;
    out_.push_back('\n');
    for (int i = 0; i < depth; ++i) out_ += *opts_.indent;
  }

  std::string& out_;
  const DumpOptions& opts_;
};

template <typename J>
std::string dump(const J& value, const DumpOptions& opts) {
  std::string out;
  Writer<J>(out, opts).Write(value, 0);
  return out;
}

}  // namespace

std::string StringField(const Json& obj, std::string_view key, std::string_view def) {
  if (!obj.is_object()) return std::string(def);
  auto it = obj.find(key);
  // The type is checked first because get<std::string>() throws on a value of another type.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string(def);
}

// Nothing is converted: the string "true" and the number 1 both give `def`.
bool BoolField(const Json& obj, std::string_view key, bool def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : def;
}

int64_t IntField(const Json& obj, std::string_view key, int64_t def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  // This branch must come first, because is_number_integer() is also true for unsigned values and
  // reading 18446744073709551615 as int64 would give -1. 9223372036854775807 is still returned;
  // one more gives `def`.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : def;
  }
  return it->is_number_integer() ? it->get<int64_t>() : def;
}

std::string Dump(const Json& value) { return dump(value, DumpOptions{}); }

std::string DumpIndent(const Json& value, int indent) {
  DumpOptions opts;
  // A negative count is taken as 0 before the cast, which would turn it into a huge size. With 0
  // the lines still break but are not indented.
  opts.indent = std::string(static_cast<size_t>(indent < 0 ? 0 : indent), ' ');
  return dump(value, opts);
}

std::string Dump(const Json& value, const DumpOptions& opts) { return dump(value, opts); }

std::string DumpOrdered(const OrderedJson& value, const DumpOptions& opts) {
  return dump(value, opts);
}

void AppendQuoted(std::string& out, std::string_view text, bool escape_html) {
  writeString(out, text, escape_html);
}

std::string FormatFloat(double value) {
  std::string out;
  writeFloat(out, value);
  return out;
}

}  // namespace platform::json
