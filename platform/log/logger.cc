/*
 * Filters, samples, encodes and writes log entries, and holds the process-wide loggers. Info,
 * Error and Log all end in Write, which checks the level, then the sampler, and only then captures
 * a stack, reads the clock and builds the line. New fills a Core once; copies made by WithName,
 * WithValues and V share it and differ only in name, encoded context and verbosity. One mutex
 * guards both process-wide slots, and callers get copies.
 */
#include "platform/log/logger.h"

#include <mutex>

#include "platform/log/encoder.h"
#include "platform/log/sampler.h"
#include "platform/log/stacktrace.h"

namespace platform::log {

struct Logger::Core {
  std::unique_ptr<Encoder> encoder;
  Level level = kInfoLevel;
  Level stacktrace_level = kErrorLevel;
  std::unique_ptr<Sampler> sampler;  // null: no sampling
  std::shared_ptr<Sink> sink;
  std::function<core::Time()> clock;
  // Held while one line goes to the sink, so lines never interleave.
  mutable std::mutex write_mu;
};

Logger New(Config config) {
  auto core = std::make_shared<Logger::Core>();
  if (config.encoding == Encoding::kConsole) {
    core->encoder = NewConsoleEncoder(std::move(config.level_encoder));
  } else {
    core->encoder = NewJSONEncoder(std::move(config.level_encoder));
  }
  core->level = config.level;
  core->stacktrace_level = config.stacktrace_level;
  if (config.sampling) {
    core->sampler = std::make_unique<Sampler>(config.sampling->first, config.sampling->thereafter,
                                              config.sampling->tick);
  }
  core->sink = config.sink ? std::move(config.sink) : StderrSink();
  core->clock = config.clock ? std::move(config.clock) : core::Now;
  return Logger(std::move(core));
}

bool Logger::Enabled(Level level) const { return core_ != nullptr && level >= core_->level; }

bool Logger::Enabled() const { return Enabled(static_cast<Level>(-verbosity_)); }

void Logger::Info(std::string_view message, KeyValues kv) const {
  Write(static_cast<Level>(-verbosity_), message, kv, nullptr);
}

void Logger::Error(const core::Error& err, std::string_view message, KeyValues kv) const {
  Write(kErrorLevel, message, kv, &err);
}

void Logger::Log(Level level, std::string_view message, KeyValues kv) const {
  Write(level, message, kv, nullptr);
}

void Logger::Write(Level level, std::string_view message, KeyValues kv,
                   const core::Error* err) const {
  // Also covers a logger without a core, so core_ can be dereferenced below.
  if (!Enabled(level)) return;
  const Core& core = *core_;
  if (core.sampler && !core.sampler->Allow(level, message, std::chrono::steady_clock::now())) {
    return;
  }
  std::string stack;
  if (level >= core.stacktrace_level) stack = CaptureStack(2);
  Entry entry{level, core.clock(), name_, message, stack};

  // Each thread reuses its own buffer, so encoding needs no lock. The encoder appends, hence the
  // clear.
  thread_local std::string line;
  line.clear();
  if (err != nullptr && *err) {
    // The error goes after the entry's own pairs.
    std::vector<Field> fields(kv.span().begin(), kv.span().end());
    fields.push_back({"error", *err});
    core.encoder->EncodeEntry(entry, context_, fields, line);
  } else {
    core.encoder->EncodeEntry(entry, context_, kv.span(), line);
  }
  std::lock_guard lock(core.write_mu);
  core.sink->Write(line);
}

Logger Logger::WithName(std::string_view name) const {
  Logger l = *this;
  // "velmont" then "runtime" gives "velmont.runtime"; an empty name adds no dot.
  if (l.name_.empty()) {
    l.name_ = std::string(name);
  } else if (!name.empty()) {
    l.name_ += '.';
    l.name_ += name;
  }
  return l;
}

Logger Logger::WithValues(KeyValues kv) const {
  Logger l = *this;
  // Encoded once here instead of for each entry; EncodeFields adds the comma after earlier pairs.
  if (core_ != nullptr) core_->encoder->EncodeFields(kv.span(), l.context_);
  return l;
}

Logger Logger::V(int n) const {
  Logger l = *this;
  // A negative n counts as 0, so verbosity can't be lowered.
  l.verbosity_ += n < 0 ? 0 : n;
  return l;
}

namespace {

std::mutex default_mu;

// Built on first use. Callers must hold default_mu while they use the reference, since SetDefault
// assigns through it.
Logger& DefaultSlot() {
  static Logger logger = New(Config{});
  return logger;
}

}  // namespace

Logger Default() {
  std::lock_guard lock(default_mu);
  return DefaultSlot();
}

void SetDefault(Logger logger) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = std::move(logger);
}

namespace {

std::optional<Logger>& LibrarySlot() {
  static std::optional<Logger> logger;
  return logger;
}

}  // namespace

Logger LibraryLogger() {
  std::lock_guard lock(default_mu);
  // Calling Default() here would lock default_mu twice, which std::mutex doesn't allow.
  return LibrarySlot() ? *LibrarySlot() : DefaultSlot();
}

void SetLibraryLogger(Logger logger) {
  std::lock_guard lock(default_mu);
  LibrarySlot() = std::move(logger);
}

}  // namespace platform::log
