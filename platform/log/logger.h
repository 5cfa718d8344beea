// A structured logger: each entry is a level, a message and key-value pairs,
// written as one whole line (JSON by default) to a sink. Loggers are cheap
// values; WithName, WithValues and V return new ones sharing the same core.
//
//   Logger log = New(Config{});
//   log.WithName("controller").Info("reconciled", {{"name", name}, {"took", elapsed}});
//   log.Error(err, "unable to record event", {{"namespace", ns}});
//   log.V(2).Info("only at trace level");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/log/field.h"
#include "platform/log/level.h"
#include "platform/log/sink.h"

namespace platform::log {

enum class Encoding { kJSON, kConsole };

struct Sampling {
  uint64_t first = 100;
  uint64_t thereafter = 100;
  std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
};

struct Config {
  Encoding encoding = Encoding::kJSON;
  LevelEncoder level_encoder = LowercaseLevelNames;
  // Entries below this level are dropped.
  Level level = kInfoLevel;
  // Entries at or above this level carry a "stacktrace".
  Level stacktrace_level = kErrorLevel;
  // No sampling when absent.
  std::optional<Sampling> sampling;
  // Standard error when null.
  std::shared_ptr<Sink> sink;
  // The time stamp source; the system clock when empty.
  std::function<core::Time()> clock;
};

class Logger {
 public:
  // A logger that drops everything.
  Logger() = default;

  // An entry at verbosity level -V (level 0, "info", without V).
  void Info(std::string_view message, KeyValues kv = {}) const;
  // An error entry whatever the verbosity; a non-empty `err` adds "error".
  void Error(const core::Error& err, std::string_view message, KeyValues kv = {}) const;
  // An entry at an explicit level ("warn" and the like).
  void Log(Level level, std::string_view message, KeyValues kv = {}) const;

  // True when Info on this logger would be written (before sampling).
  bool Enabled() const;
  bool Enabled(Level level) const;

  // The name joined to the current one with ".".
  Logger WithName(std::string_view name) const;
  // Pairs added to every entry of the returned logger, before the entry's own.
  Logger WithValues(KeyValues kv) const;
  // Verbosity raised by n: Info then logs at level -(V + n).
  Logger V(int n) const;

  const std::string& name() const { return name_; }

 private:
  struct Core;
  friend Logger New(Config config);
  explicit Logger(std::shared_ptr<const Core> core) : core_(std::move(core)) {}
  void Write(Level level, std::string_view message, KeyValues kv, const core::Error* err) const;

  std::shared_ptr<const Core> core_;
  std::string name_;
  std::string context_;  // WithValues pairs, already encoded
  int verbosity_ = 0;
};

Logger New(Config config);

// The process-wide logger that the shared layers log through. Until one is
// installed it writes JSON at info level to standard error.
Logger Default();
void SetDefault(Logger logger);

// The process-wide logger of the Kubernetes client internals (REST client,
// informers, leader election), kept apart so a program can name their lines
// differently from its own. Until one is installed it is the same as Default().
Logger LibraryLogger();
void SetLibraryLogger(Logger logger);

}  // namespace platform::log
