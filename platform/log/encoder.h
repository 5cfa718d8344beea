// Encoders turn one log entry into one line: JSON objects ("ts", "level",
// "logger", "msg", the key-value pairs, "stacktrace") or the tab-separated
// console form. Key-value pairs are encoded as JSON members in both.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/duration.h"
#include "platform/log/field.h"
#include "platform/log/level.h"

namespace platform::log {

struct Entry {
  Level level = kInfoLevel;
  core::Time time;
  std::string_view logger_name;
  std::string_view message;
  std::string_view stack;  // empty: none
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Appends `fields` as comma-separated `"key":value` members, with a leading
  // comma when `out` is not empty.
  void EncodeFields(std::span<const Field> fields, std::string& out) const;
  // Appends the whole line, ending in "\n". `context` holds members already
  // encoded by EncodeFields (the logger's WithValues).
  virtual void EncodeEntry(const Entry& entry, std::string_view context,
                           std::span<const Field> fields, std::string& out) const = 0;
};

std::unique_ptr<Encoder> NewJSONEncoder(LevelEncoder level_encoder);
std::unique_ptr<Encoder> NewConsoleEncoder(LevelEncoder level_encoder);

// "2006-01-02T15:04:05.000Z0700" in the process's local zone: "Z" in UTC,
// otherwise "+hhmm"/"-hhmm".
void AppendISO8601(core::Time t, std::string& out);
// A JSON string literal; invalid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string_view s, std::string& out);

}  // namespace platform::log
