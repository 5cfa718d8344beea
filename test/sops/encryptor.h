// A test-only SOPS writer: encrypts a plain document for age and OpenPGP
// recipients with a real MAC, wrapping the data key with the age and gpg
// command-line tools. Every
// file it writes is also opened by an independent reader in the tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/sops/metadata.h"
#include "platform/sops/store.h"

namespace test_sops {

struct EncryptOptions {
  // Recipients per key group: age recipients ("age1..."), OpenPGP
  // fingerprints (hexadecimal) or anything `key_service` wraps; several groups split the data key
  // with Shamir's scheme.
  std::vector<std::vector<std::string>> groups;
  // The GnuPG home that holds the OpenPGP recipients' public keys.
  std::string gnupg_home;
  // Wraps the data key for a recipient of a key service (an AWS KMS key
  // ARN, a Vault transit key...): the whole master key.
  std::function<platform::sops::MasterKey(const std::string& recipient, const std::string& key)>
      key_service;
  int threshold = 0;
  platform::sops::CryptRule rule = platform::sops::CryptRule::kUnencryptedSuffix;
  std::string rule_value = "_unencrypted";
  bool mac_only_encrypted = false;
};

platform::core::Result<std::string> Encrypt(std::string_view plain, platform::sops::Format format,
                                            const EncryptOptions& opts);

// The master keys a `key_service` returns for the cloud key services, around
// a data key a stand-in wrapped: an Azure Key Vault key (the vault URL, key
// name and version) and a Google Cloud KMS crypto key (its resource ID).
platform::sops::MasterKey AzureKeyVaultKey(const std::string& vault_url, const std::string& name,
                                           const std::string& version, const std::string& enc);
platform::sops::MasterKey GCPKMSKey(const std::string& resource_id, const std::string& enc);

// A new age key pair made by age-keygen: the whole key file and its recipient.
struct AgeKey {
  std::string file;
  std::string recipient;
};
platform::core::Result<AgeKey> GenerateAgeKey();

// A new OpenPGP key (no passphrase) made by gpg in `gnupg_home`: its
// fingerprint and the armoured private key.
struct PgpKey {
  std::string fingerprint;
  std::string armored_secret;
};
platform::core::Result<PgpKey> GeneratePgpKey(const std::string& gnupg_home,
                                              const std::string& name);

// Whether a gpg-agent runs for a home under `dir` (its command line names
// the home).
bool GpgAgentRunningUnder(const std::string& dir);
// Stops the gpg-agent of a home the test made with gpg itself.
void StopGpgAgent(const std::string& gnupg_home);

// The independent reader's JSON view of an encrypted document, decrypted
// with the given age identity; fileType is "yaml", "json" or "env".
platform::core::Result<std::string> OracleDecrypt(std::string_view document,
                                                  std::string_view file_type,
                                                  std::string_view age_identity);

}  // namespace test_sops
