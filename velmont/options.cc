/*
 * Registers the program's command-line flags on a flag set supplied by the caller, tying each name
 * to the address of a field in the options record. Shared option groups then add their own flags
 * to the same set, so names must not clash across groups. Nothing is parsed or range-checked here.
 * Because field addresses are handed out, the record must stay alive and unmoved until parsing is
 * done.
 */
#include "velmont/options.h"

namespace velmont {

void ProgramOptions::BindFlags(platform::flags::FlagSet& fs) {
  using std::chrono::seconds;
  fs.String("metrics-addr", &metrics_addr, ":8080", "The address the metric endpoint binds to.");
  fs.String("events-addr", &events_addr, "", "The address of the events receiver.");
  fs.String("health-addr", &health_addr, ":9440", "The address the health endpoint binds to.");
  // The working default lives in this call: the field itself starts at 0, so a record that was
  // never bound holds 0 workers, not 4.
  fs.Int("concurrent", &concurrent, 4, "The number of concurrent kustomize reconciles.");
  fs.Int("concurrent-ssa", &concurrent_ssa, 4,
         "The number of concurrent server-side apply operations.");
  fs.Duration("requeue-dependency", &requeue_dependency, seconds(30),
              "The interval at which failing dependencies are reevaluated.");
  // Restrictions are opt-in: with the false default, overlays may still use remote bases.
  fs.Bool("no-remote-bases", &no_remote_bases, false,
          "Disallow remote bases usage in Kustomize overlays. When this flag is enabled, all "
          "resources must refer to local files included in the source artifact.");
  fs.Int("http-retry", &http_retry, 9,
         "The maximum number of retries when failing to fetch artifacts over HTTP.");
  fs.String("default-service-account", &default_service_account, "",
            "Default service account used for impersonation.");
  fs.String("default-decryption-service-account", &default_decryption_service_account, "",
            "Default service account used for decryption.");
  fs.String("default-kubeconfig-service-account", &default_kubeconfig_service_account, "",
            "Default service account used for kubeconfig.");
  fs.String("sops-age-secret", &sops_age_secret, "",
            "The name of a Kubernetes secret in the RUNTIME_NAMESPACE containing a SOPS age "
            "decryption key for fallback usage.");
  fs.StringArray("override-manager", &override_managers, {},
                 "Field manager disallowed to perform changes on managed resources.");
  client.BindFlags(fs);
  logger.BindFlags(fs);
  leader_election.BindFlags(fs);
  fs.Bool("no-cross-namespace-refs", &no_cross_namespace_refs, false,
          "When set to true, references between custom resources are allowed only if the "
          "reference and the referee are in the same namespace.");
  kubeconfig.BindFlags(fs);
  rate_limiter.BindFlags(fs);
  feature_gates.BindFlags(fs);
  watch.BindFlags(fs);
  // Unlike the groups above, this one and the token cache take a number from this program, so 5
  // and 100 are changed here.
  jitter.BindFlagsWithDefault(fs, 5);
  token_cache.BindFlags(fs, 100);
}

}  // namespace velmont
