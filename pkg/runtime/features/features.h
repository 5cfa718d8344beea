// Feature gates: the program's table of named experimental features, the
// "feature-gates" flag that overrides entries of it, and the process-wide
// lookup every part of the program asks.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/core/result.h"
#include "platform/flags/flag_set.h"
#include "platform/log/logger.h"

namespace pkg::runtime::features {

class FeatureGates {
 public:
  // Registers "feature-gates" (comma-separated name=bool pairs).
  void BindFlags(platform::flags::FlagSet& fs);
  // Each applied override is logged through a copy of this logger.
  void WithLogger(const platform::log::Logger& log) { log_ = log; }
  // Makes `table` the process-wide gate table (by reference: it must live
  // for the process) and applies the overrides to it.
  platform::core::Error SupportedFeatures(std::map<std::string, bool>& table);
  // SupportedFeatures for a program's start-up: overrides are logged on
  // `log`, a failure as "unable to load feature gates"; false means exit.
  bool LoadOrLog(std::map<std::string, bool>& table, const platform::log::Logger& log);

  const std::map<std::string, bool>& cli_features() const { return cli_features_; }

 private:
  std::optional<platform::log::Logger> log_;
  std::map<std::string, bool> cli_features_;
};

// Whether the gate is on: "supported features not set" before the table is
// loaded, "feature-gate '<name>' not supported" for a name it lacks.
platform::core::Result<bool> Enabled(const std::string& name);

// Enabled for a program's start-up: an unknown name is logged on `log` as
// "unable to check feature gate <name>" and gives no answer.
std::optional<bool> EnabledOrLog(const platform::log::Logger& log, const std::string& name);

}  // namespace pkg::runtime::features
