/*
 * Turns log entries into text, either as one JSON object per line or as tab-separated console
 * output. Both encoders append to the caller's buffer and share AppendISO8601 for times and
 * EncodeFields for members, which writes each key and passes its value to AppendValue by type. The
 * context argument holds members that are already encoded, without braces or a leading comma, and
 * is copied in ahead of the entry's own fields.
 */
#include "platform/log/encoder.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "platform/json/json.h"

namespace platform::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t ValidSequence(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // Being false past the end makes a sequence cut off by the end of the string invalid instead of
  // reading beyond it.
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && byte(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && byte(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F would
    // pass U+10FFFF, the last code point.
    if (c == 0xF0 && byte(i + 1) < 0x90) return 0;
    if (c == 0xF4 && byte(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// JSON has no literal for NaN or the infinities, so they are written as strings; a reader must
// expect either a number or text here.
void AppendFloat(double f, std::string& out) {
  if (std::isnan(f)) {
    out += "\"NaN\"";
  } else if (std::isinf(f)) {
    out += f > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    // Fixed notation writes out every zero, so 1e300 takes 301 digits. The longest double needs
    // well under 400 characters, sign included.
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed);
    out.append(buf, end);
  }
}

template <typename T>
void AppendInteger(T v, std::string& out) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion always
  // fits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, end);
}

void AppendValue(const FieldValue& value, std::string& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          AppendInteger(v, out);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(v, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(v, out);
        } else if constexpr (std::is_same_v<T, core::Duration>) {
          AppendJSONString(core::FormatDuration(v), out);
        } else if constexpr (std::is_same_v<T, core::Error>) {
          // An Error that holds no error is written as null, which keeps it apart from an error
          // with empty text.
          if (v) {
            AppendJSONString(v.text(), out);
          } else {
            out += "null";
          }
        } else {
          out += json::Dump(v);
        }
      },
      value.get());
}

class JSONEncoder : public Encoder {
 public:
  explicit JSONEncoder(LevelEncoder level) : level_(std::move(level)) {}

  void EncodeEntry(const Entry& entry, std::string_view context, std::span<const Field> fields,
                   std::string& out) const override {
    out += "{\"ts\":\"";
    AppendISO8601(entry.time, out);
    out += "\",\"level\":";
    // The level is built in a string of its own so that whatever level_ produces is quoted and
    // escaped like other text.
    std::string level;
    level_(entry.level, level);
    AppendJSONString(level, out);
    if (!entry.logger_name.empty()) {
      out += ",\"logger\":";
      AppendJSONString(entry.logger_name, out);
    }
    out += ",\"msg\":";
    AppendJSONString(entry.message, out);
    if (!context.empty()) {
      out += ',';
      out += context;
    }
    EncodeFields(fields, out);
    if (!entry.stack.empty()) {
      out += ",\"stacktrace\":";
      AppendJSONString(entry.stack, out);
    }
    // Line breaks inside strings are escaped, so this newline is what separates one entry from the
    // next.
    out += "}\n";
  }

 private:
  LevelEncoder level_;
};

class ConsoleEncoder : public Encoder {
 public:
  explicit ConsoleEncoder(LevelEncoder level) : level_(std::move(level)) {}

  // Logger name, message and stack are copied without escaping, so an entry can span several
  // lines. Only the members in braces are in JSON form.
  void EncodeEntry(const Entry& entry, std::string_view context, std::span<const Field> fields,
                   std::string& out) const override {
    AppendISO8601(entry.time, out);
    out += '\t';
    level_(entry.level, out);
    if (!entry.logger_name.empty()) {
      out += '\t';
      out += entry.logger_name;
    }
    out += '\t';
    out += entry.message;
    if (!context.empty() || !fields.empty()) {
      // Members are gathered apart from out because EncodeFields picks its comma from the last
      // character: after the tab it would put one before the first member.
      std::string members(context);
      EncodeFields(fields, members);
      out += "\t{";
      out += members;
      out += '}';
    }
    if (!entry.stack.empty()) {
      out += '\n';
      out += entry.stack;
    }
    out += '\n';
  }

 private:
  LevelEncoder level_;
};

// The date, time of day and zone of one second, reused by every entry of
// that second on this thread.
struct SecondCache {
  // Matches no real entry time, so the first call on a thread fills the cache.
  int64_t second = INT64_MIN;
  std::string date_time;  // "2006-01-02T15:04:05"
  std::string zone;       // "Z" or "+0200"
};

}  // namespace

void AppendJSONString(std::string_view s, std::string& out) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      // A run of plain ASCII is copied with one append, which spares the common case a
      // byte-by-byte copy.
      size_t start = i;
      while (i < s.size()) {
        c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++i;
      }
      out.append(s.data() + start, i - start);
      continue;
    }
    if (c >= 0x80) {
      size_t n = ValidSequence(s, i);
      if (n == 0) {
        // Only the one bad byte is replaced and scanning resumes at the next, so a valid character
        // right after it survives.
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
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
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

void AppendISO8601(core::Time t, std::string& out) {
  // Each thread has its own cache, so no lock is needed, and local time is worked out again only
  // when the second changes.
  thread_local SecondCache cache;
  auto since_epoch = t.time_since_epoch();
  // Rounding down, not toward zero, keeps the milliseconds from 0 to 999 before 1970 too: -250ms
  // becomes second -1 plus 750ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  int64_t millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs).count();
  if (secs.count() != cache.second) {
    time_t tt = static_cast<time_t>(secs.count());
    struct tm tm {};
    localtime_r(&tt, &tm);
    cache.second = secs.count();
    cache.date_time = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    long offset_minutes = tm.tm_gmtoff / 60;
    if (offset_minutes == 0) {
      cache.zone = "Z";
    } else {
      char sign = offset_minutes < 0 ? '-' : '+';
      // The sign is split off first so that division and remainder work on a positive number: -330
      // minutes gives "-0530".
      long abs_minutes = std::labs(offset_minutes);
      cache.zone = fmt::format("{}{:02d}{:02d}", sign, abs_minutes / 60, abs_minutes % 60);
    }
  }
  out += cache.date_time;
  out += '.';
  // Each digit is written separately to keep leading zeros, so 7 milliseconds appear as "007".
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  out += cache.zone;
}

void Encoder::EncodeFields(std::span<const Field> fields, std::string& out) const {
  for (const Field& f : fields) {
    // No comma is needed at the start of an empty buffer or right after an opening brace;
    // elsewhere a member is taken to precede this one.
    if (!out.empty() && out.back() != '{') out += ',';
    AppendJSONString(f.key, out);
    out += ':';
    AppendValue(f.value, out);
  }
}

std::unique_ptr<Encoder> NewJSONEncoder(LevelEncoder level_encoder) {
  return std::make_unique<JSONEncoder>(std::move(level_encoder));
}

std::unique_ptr<Encoder> NewConsoleEncoder(LevelEncoder level_encoder) {
  return std::make_unique<ConsoleEncoder>(std::move(level_encoder));
}

}  // namespace platform::log
