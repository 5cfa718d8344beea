/*
 * Turns an encoding name and a level name into a configured logger and installs it for the
 * process. BindFlags fills an Options object, NewLogger looks its level name up in two tables, one
 * for what is written and one for what carries a stack trace, and SetLogger publishes the result.
 * The two encoders supply a name for levels below debug and leave the other levels to the log
 * library.
 */
#include "pkg/runtime/logger/logger.h"

namespace pkg::runtime::logger {

namespace log = platform::log;

const std::map<std::string, Level> levelStrings = {
    {"trace", -2},
    {"debug", log::kDebugLevel},
    {"info", log::kInfoLevel},
    {"error", log::kErrorLevel},
};

// At "info" and "error" the threshold is panic, which lies above error, so error entries carry no
// stack trace; at "trace" and "debug" they do.
const std::map<std::string, Level> stackLevelStrings = {
    {"trace", log::kErrorLevel},
    {"debug", log::kErrorLevel},
    {"info", log::kPanicLevel},
    {"error", log::kPanicLevel},
};

void Options::BindFlags(platform::flags::FlagSet& fs) {
  fs.String("log-encoding", &LogEncoding, "json",
            "Log encoding format. Can be 'json' or 'console'.");
  fs.String("log-level", &LogLevel, "info",
            "Log verbosity level. Can be one of 'trace', 'debug', 'info', 'error'.");
}

void LowercaseLevelEncoder(Level level, std::string& out) {
  if (level < log::kDebugLevel) {
    out += "trace";
  } else {
    log::LowercaseLevelNames(level, out);
  }
}

void CapitalLevelEncoder(Level level, std::string& out) {
  if (level < log::kDebugLevel) {
    out += "TRACE";
  } else {
    log::CapitalLevelNames(level, out);
  }
}

log::Logger NewLogger(const Options& opts, std::shared_ptr<log::Sink> sink) {
  log::Config config;
  config.sink = std::move(sink);
  // Any other encoding keeps the JSON default with the plain level names.
  if (opts.LogEncoding == "json") {
    config.level_encoder = LowercaseLevelEncoder;
  } else if (opts.LogEncoding == "console") {
    config.encoding = log::Encoding::kConsole;
    config.level_encoder = CapitalLevelEncoder;
  }
  // Names match exactly. An unknown one, such as "warn" or "DEBUG", is in neither table and leaves
  // both Config defaults: entries are written as at "info", but errors carry a stack trace.
  if (auto it = levelStrings.find(opts.LogLevel); it != levelStrings.end()) {
    config.level = it->second;
  }
  if (auto it = stackLevelStrings.find(opts.LogLevel); it != stackLevelStrings.end()) {
    config.stacktrace_level = it->second;
  }
  // Repeated entries are sampled unless the most verbose level is on.
  if (config.level > -2) config.sampling = log::Sampling{100, 100, std::chrono::seconds(1)};
  return log::New(std::move(config));
}

void SetLogger(const log::Logger& logger) {
  log::SetDefault(logger);
  log::SetLibraryLogger(logger.WithName("runtime"));
}

}  // namespace pkg::runtime::logger
