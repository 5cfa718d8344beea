/*
 * Binds command-line flags to the fields of ProgramOptions, giving each its default in the same
 * call, and lets the nested option groups add their own flags in between. The fields hold the
 * user's values only after the flag set has parsed.
 */
#include "drisken/options.h"

namespace drisken {

void ProgramOptions::BindFlags(platform::flags::FlagSet& fs) {
  fs.String("metrics-addr", &metrics_addr, ":8080", "The address the metric endpoint binds to.");
  fs.String("events-addr", &events_addr, "", "The address of the events receiver.");
  fs.String("health-addr", &health_addr, ":9440", "The address the health endpoint binds to.");
  fs.String("storage-path", &storage_path, "/data",
            "Where to store the persistent database of image metadata");
  // 1 << 28 is 268435456 bytes, or 256 MiB, so by the help text the default costs about 512 MiB of
  // memory.
  fs.Int64("storage-value-log-file-size", &storage_value_log_file_size, 1 << 28,
           "Set the database's memory mapped value log file size in bytes. Effective memory "
           "usage is about two times this size.");
  // The 16-bit field limits the interval to 65535 minutes. Run builds no collector when it is 0.
  fs.Uint16("gc-interval", &gc_interval, 10,
            "The number of minutes to wait between garbage collections. 0 disables the garbage "
            "collector.");
  fs.Int("concurrent", &concurrent, 4, "The number of concurrent resource reconciles.");
  client.BindFlags(fs);
  logger.BindFlags(fs);
  leader_election.BindFlags(fs);
  fs.Bool("no-cross-namespace-refs", &no_cross_namespace_refs, false,
          "When set to true, references between custom resources are allowed only if the "
          "reference and the referee are in the same namespace.");
  rate_limiter.BindFlags(fs);
  feature_gates.BindFlags(fs);
  watch.BindFlags(fs);
  token_cache.BindFlags(fs, 100);
  fs.String("default-service-account", &default_service_account, "",
            "Default service account to use for workload identity when not specified in "
            "resources.");
}

}  // namespace drisken
