// Process-wide settings of object-level workload identity, written once at
// start-up before any reconcile runs and only read afterwards, and the errors
// that go with them.
#pragma once

#include <map>
#include <string>

#include "platform/core/error.h"

namespace pkg::auth {

inline constexpr char kFeatureGateObjectLevelWorkloadIdentity[] = "ObjectLevelWorkloadIdentity";

// Adds "ObjectLevelWorkloadIdentity" (off) to a program's gate table.
void SetFeatureGates(std::map<std::string, bool>& gates);
void EnableObjectLevelWorkloadIdentity();
bool IsObjectLevelWorkloadIdentityEnabled();
void SetDefaultServiceAccount(std::string name);
void SetDefaultKubeConfigServiceAccount(std::string name);
void SetDefaultDecryptionServiceAccount(std::string name);
const std::string& DefaultDecryptionServiceAccount();
// The default service account, else the default kubeconfig service account.
const std::string& GetDefaultServiceAccount();
// True when the switch is off and any default service account is set.
bool InconsistentObjectLevelConfiguration();
// Back to the start-up state (tests).
void ResetSettingsForTest();

platform::core::Error ErrDefaultServiceAccountNotFound();
platform::core::Error ErrInconsistentObjectLevelConfiguration();
platform::core::Error ErrObjectLevelWorkloadIdentityNotEnabled();

}  // namespace pkg::auth
