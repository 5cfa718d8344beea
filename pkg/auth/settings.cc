/*
 * Keeps one process-wide record of the object-level switch and the default service account names,
 * which the setters and getters reach through a single accessor. No lock guards it, so writes must
 * be finished before other threads read. The related errors are each built once, on first use, and
 * returned as copies.
 */
#include "pkg/auth/settings.h"

#include <fmt/format.h>

namespace pkg::auth {
namespace {

using platform::core::Error;

struct Settings {
  bool enabled = false;
  std::string default_service_account;
  std::string default_kubeconfig_service_account;
  std::string default_decryption_service_account;
};

Settings& Get() {
  // A function-local static is initialised on first use, so Get works even when called during the
  // static initialisation of another source file.
  static Settings s;
  return s;
}

}  // namespace

// Assigns, so an entry already in the table goes back to false. The table is separate from the
// switch in Settings, which is turned on by EnableObjectLevelWorkloadIdentity.
void SetFeatureGates(std::map<std::string, bool>& gates) {
  gates[kFeatureGateObjectLevelWorkloadIdentity] = false;
}
void EnableObjectLevelWorkloadIdentity() { Get().enabled = true; }
bool IsObjectLevelWorkloadIdentityEnabled() { return Get().enabled; }
void SetDefaultServiceAccount(std::string name) { Get().default_service_account = std::move(name); }
void SetDefaultKubeConfigServiceAccount(std::string name) {
  Get().default_kubeconfig_service_account = std::move(name);
}
void SetDefaultDecryptionServiceAccount(std::string name) {
  Get().default_decryption_service_account = std::move(name);
}
const std::string& DefaultDecryptionServiceAccount() {
  return Get().default_decryption_service_account;
}

// Returns a reference into the static record, so a later setter or reset changes the text seen
// through it. When both names are empty the result is empty, which callers take as no default; the
// decryption account is not considered.
const std::string& GetDefaultServiceAccount() {
  const Settings& s = Get();
  return s.default_service_account.empty() ? s.default_kubeconfig_service_account
                                           : s.default_service_account;
}

bool InconsistentObjectLevelConfiguration() {
  const Settings& s = Get();
  return !s.enabled &&
         (!s.default_service_account.empty() || !s.default_kubeconfig_service_account.empty() ||
          !s.default_decryption_service_account.empty());
}

void ResetSettingsForTest() { Get() = Settings{}; }

Error ErrDefaultServiceAccountNotFound() {
  static const Error err = Error::New(
      "the specified default service account does not exist in the object namespace. your "
      "cluster is subject to multi-tenant workload identity lockdown, reach out to your cluster "
      "administrator for help",
      platform::core::ErrorKind::kNotFound);
  return err;
}

Error ErrInconsistentObjectLevelConfiguration() {
  static const Error err =
      Error::New(fmt::format("cannot set default service accounts when the feature gate {} is "
                             "not enabled",
                             kFeatureGateObjectLevelWorkloadIdentity),
                 platform::core::ErrorKind::kTerminal);
  return err;
}

Error ErrObjectLevelWorkloadIdentityNotEnabled() {
  static const Error err = Error::New(
      fmt::format("{} feature gate is not enabled", kFeatureGateObjectLevelWorkloadIdentity),
      platform::core::ErrorKind::kTerminal);
  return err;
}

}  // namespace pkg::auth
