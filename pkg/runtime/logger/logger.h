// The programs' logger: the "log-encoding" and "log-level" flags, the logger
// built from them, and its installation as the process-wide logger.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/flags/flag_set.h"
#include "platform/log/logger.h"

namespace pkg::runtime::logger {

using platform::log::Level;

// Verbosities for informational messages: V(TraceLevel) is written only at
// "trace", V(DebugLevel) from "debug".
inline constexpr int TraceLevel = 2;
inline constexpr int DebugLevel = 1;
inline constexpr int InfoLevel = 0;

// The lowest level written, per level name.
extern const std::map<std::string, Level> levelStrings;
// The lowest level that carries a stack trace, per level name.
extern const std::map<std::string, Level> stackLevelStrings;

struct Options {
  std::string LogEncoding;
  std::string LogLevel;

  // Registers "log-encoding" (default "json") and "log-level" (default "info").
  void BindFlags(platform::flags::FlagSet& fs);
};

// Builds the logger the options describe, writing to `sink` (standard error
// when null). Unknown encodings and level names fall back to JSON and info.
platform::log::Logger NewLogger(const Options& opts,
                                std::shared_ptr<platform::log::Sink> sink = nullptr);

// Installs `logger` as the process-wide logger, and with the name "runtime"
// appended as the logger of the Kubernetes client internals.
void SetLogger(const platform::log::Logger& logger);

// "trace" for levels below debug, otherwise the usual lower-case names.
void LowercaseLevelEncoder(Level level, std::string& out);
// "TRACE" for levels below debug, otherwise the usual upper-case names.
void CapitalLevelEncoder(Level level, std::string& out);

}  // namespace pkg::runtime::logger
