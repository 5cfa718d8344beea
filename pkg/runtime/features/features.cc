/*
 * Keeps a process-wide pointer to the program's gate table and answers lookups from it. Flag
 * parsing fills cli_features_, SupportedFeatures then publishes the table and writes those
 * overrides into it, and Enabled reads the result. BindFlags and parsing must therefore come
 * before SupportedFeatures, and that before the first lookup.
 */
#include "pkg/runtime/features/features.h"

#include <atomic>

namespace pkg::runtime::features {

using platform::core::Error;

namespace {
// Written once on the main thread before workers start, then only read.
std::map<std::string, bool>* active_table = nullptr;
// Enabled tests this before touching active_table, which is null until a table is published.
std::atomic<bool> loaded{false};

Error NotSupported(const std::string& name) {
  return Error::Format("feature-gate '{}' not supported", name);
}
}  // namespace

void FeatureGates::BindFlags(platform::flags::FlagSet& fs) {
  fs.MapStringBool(
      "feature-gates", &cli_features_, {},
      "A comma separated list of key=value pairs defining the state of experimental features.");
}

Error FeatureGates::SupportedFeatures(std::map<std::string, bool>& table) {
  // Published before the overrides are applied, so lookups work even when an unknown name ends the
  // loop with an error. Overrides run in name order, and those before the unknown one stay
  // applied.
  active_table = &table;
  loaded.store(true);
  for (const auto& [name, value] : cli_features_) {
    auto it = table.find(name);
    if (it == table.end()) return NotSupported(name);
    it->second = value;
    if (log_) log_->Info("loading feature gate", {{name, value}});
  }
  return {};
}

platform::core::Result<bool> Enabled(const std::string& name) {
  if (!loaded.load()) return Error::New("supported features not set");
  auto it = active_table->find(name);
  if (it == active_table->end()) return NotSupported(name);
  return it->second;
}

std::optional<bool> EnabledOrLog(const platform::log::Logger& log, const std::string& name) {
  auto on = Enabled(name);
  if (!on.ok()) {
    log.Error(on.error(), "unable to check feature gate " + name);
    return std::nullopt;
  }
  return *on;
}

bool FeatureGates::LoadOrLog(std::map<std::string, bool>& table, const platform::log::Logger& log) {
  // Set first, so that the overrides applied by the next call are logged.
  WithLogger(log);
  if (platform::core::Error e = SupportedFeatures(table)) {
    log.Error(e, "unable to load feature gates");
    return false;
  }
  return true;
}

}  // namespace pkg::runtime::features
