/*
 * Binds the command line to the fields of ProgramOptions: ambrel's own flags with their defaults,
 * then each option group on the same flag set. Flags are bound by field address, so the object
 * must stay in place until parsing is done, and its values are read after that.
 */
#include "ambrel/options.h"

namespace ambrel {

void ProgramOptions::BindFlags(platform::flags::FlagSet& fs) {
  fs.Int("concurrent", &concurrent, 10, "The number of concurrent resource reconciles.");
  fs.String("metrics-addr", &metrics_addr, ":8080", "The address the metric endpoint binds to.");
  fs.String("health-addr", &health_addr, ":9440", "The address the health endpoint binds to.");
  fs.String("events-addr", &events_addr, "", "The address of the events receiver.");
  fs.Int("http-retry", &http_retry, 9,
         "The maximum number of retries when failing to fetch artifacts over HTTP.");
  fs.Duration("reconciliation-timeout", &reconciliation_timeout, std::chrono::minutes(10),
              "The maximum duration of a reconciliation.");
  fs.Duration("requeue-dependency", &requeue_dependency, std::chrono::seconds(5),
              "The interval at which failing dependencies are reevaluated.");
  fs.Bool("no-cross-namespace-refs", &no_cross_namespace_refs, false,
          "When set to true, references between custom resources are allowed only if the "
          "reference and the referee are in the same namespace.");
  // The storage defaults come from the environment at this call, so later changes to those
  // variables have no effect.
  storage.BindFlags(fs);
  client.BindFlags(fs);
  feature_gates.BindFlags(fs);
  // The default jitter, 5, is chosen here by the caller.
  jitter.BindFlagsWithDefault(fs, 5);
  leader_election.BindFlags(fs);
  logger.BindFlags(fs);
  rate_limiter.BindFlags(fs);
  watch.BindFlags(fs);
}

}  // namespace ambrel
