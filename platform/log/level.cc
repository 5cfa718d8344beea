/*
 * Appends a level's name in lower case or capitals, both taken from one shared switch, and falls
 * back to the number for a level the switch doesn't name.
 */
#include "platform/log/level.h"

#include <fmt/format.h>

namespace platform::log {
namespace {

const char* LowerName(Level level) {
  switch (level) {
    case kDebugLevel:
      return "debug";
    case kInfoLevel:
      return "info";
    case kWarnLevel:
      return "warn";
    case kErrorLevel:
      return "error";
    case kDPanicLevel:
      return "dpanic";
    case kPanicLevel:
      return "panic";
    case kFatalLevel:
      return "fatal";
    default:
      return nullptr;
  }
}

}  // namespace

void LowercaseLevelNames(Level level, std::string& out) {
  if (const char* name = LowerName(level)) {
    out += name;
  } else {
    out += fmt::format("Level({})", level);
  }
}

void CapitalLevelNames(Level level, std::string& out) {
  if (const char* name = LowerName(level)) {
    // This shift holds only for the letters a to z, so names in LowerName must contain nothing
    // else.
    for (const char* p = name; *p != '\0'; ++p) out += static_cast<char>(*p - 'a' + 'A');
  } else {
    out += fmt::format("LEVEL({})", level);
  }
}

}  // namespace platform::log
