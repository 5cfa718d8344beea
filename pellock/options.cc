/*
 * Connects the command line flags to the fields of ProgramOptions, giving each flag its default
 * and help text, while grouped options such as the client and logger settings add their own flags
 * to the same set.
 */
#include "pellock/options.h"

namespace pellock {

// Must run before the flag set parses. The set receives pointers to the fields of this object, so
// the object must neither move nor be destroyed until parsing is done.
void ProgramOptions::BindFlags(platform::flags::FlagSet& fs) {
  fs.String("metrics-addr", &metrics_addr, ":8080", "The address the metric endpoint binds to.");
  fs.String("events-addr", &events_addr, "", "The address of the events receiver.");
  fs.String("health-addr", &health_addr, ":9440", "The address the health endpoint binds to.");
  // The default of 4 given here is the one for the command line; the 0 in the struct is only the
  // value before binding.
  fs.Int("concurrent", &concurrent, 4, "The number of concurrent resource reconciles.");
  fs.String("default-service-account", &default_service_account, "",
            "Default service account to use for workload identity when not specified in "
            "resources.");
  fs.StringSlice("ssh-kex-algos", &ssh_kex_algos, {},
                 "The list of key exchange algorithms to use for ssh connections, arranged from "
                 "most preferred to the least.");
  fs.StringSlice("ssh-hostkey-algos", &ssh_hostkey_algos, {},
                 "The list of hostkey algorithms to use for ssh connections, arranged from most "
                 "preferred to the least.");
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
}

}  // namespace pellock
