// The in-process key service of a decryptor: it opens the master keys of a
// document with the material the decryptor gathered (its keyring home, age
// identities, Vault token and cloud credentials) and hands every key it does
// not handle to the local key service, which acts with the controller's own
// Vault token only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sops/age.h"
#include "platform/sops/keyservice.h"
#include "platform/sops/pgp.h"
#include "velmont/internal/decryptor/awskms.h"
#include "velmont/internal/decryptor/azurekv.h"
#include "velmont/internal/decryptor/gcpkms.h"

namespace velmont::internal::decryptor {

using platform::core::Context;
using platform::core::Result;
using platform::sops::DecryptRequest;
using platform::sops::EncryptRequest;

// An Azure token credential, for Key Vault keys.
using AzureTokenCredential = pkg::auth::azure::TokenCredentialPtr;

class KeyServiceServer : public platform::sops::KeyService {
 public:
  using Option = std::function<void(KeyServiceServer&)>;

  // The keyring home must outlive the server.
  static Option WithGnuPGHome(const platform::sops::GnuPGHome* home);
  static Option WithVaultToken(std::string token);
  static Option WithAgeIdentities(std::vector<platform::sops::AgeIdentity> identities);
  static Option WithAWSCredentialsProvider(AWSCredentialsProvider provider);
  static Option WithAzureTokenCredential(AzureTokenCredential credential);
  static Option WithGCPTokenSource(GCPTokenSource source);
  // The service for every key this one does not handle; the local key
  // service when none is given.
  static Option WithDefaultServer(std::shared_ptr<platform::sops::KeyService> server);

  // Applies the options in order.
  explicit KeyServiceServer(const std::vector<Option>& options);

  Result<std::string> Decrypt(const Context& ctx, const DecryptRequest& req) override;
  Result<std::string> Encrypt(const Context& ctx, const EncryptRequest& req) override;

 private:
  // One handler per key kind; each works under a fresh background context
  // (token fetches run under the context their credential holds).
  Result<std::string> decryptWithHCVault(const platform::sops::MasterKey& key,
                                         const std::string& ciphertext) const;
  Result<std::string> decryptWithPgp(const std::string& ciphertext) const;
  Result<std::string> decryptWithAge(const std::string& ciphertext) const;
  Result<std::string> decryptWithAWSKMS(const platform::sops::MasterKey& key,
                                        const std::string& ciphertext) const;
  Result<std::string> decryptWithAzureKeyVault(const platform::sops::MasterKey& key,
                                               const std::string& ciphertext) const;
  Result<std::string> decryptWithGCPKMS(const platform::sops::MasterKey& key,
                                        const std::string& ciphertext) const;

  // The encrypting twins.
  Result<std::string> encryptWithHCVault(const platform::sops::MasterKey& key,
                                         const std::string& plaintext) const;
  Result<std::string> encryptWithPgp(const platform::sops::MasterKey& key,
                                     const std::string& plaintext) const;
  Result<std::string> encryptWithAge(const platform::sops::MasterKey& key,
                                     const std::string& plaintext) const;
  Result<std::string> encryptWithAWSKMS(const platform::sops::MasterKey& key,
                                        const std::string& plaintext) const;
  Result<std::string> encryptWithAzureKeyVault(const platform::sops::MasterKey& key,
                                               const std::string& plaintext) const;
  Result<std::string> encryptWithGCPKMS(const platform::sops::MasterKey& key,
                                        const std::string& plaintext) const;

  const platform::sops::GnuPGHome* gnupg_home_ = nullptr;
  std::vector<platform::sops::AgeIdentity> age_identities_;
  std::string vault_token_;
  AzureTokenCredential azure_token_credential_;
  AWSCredentialsProvider aws_credentials_provider_;
  GCPTokenSource gcp_token_source_;
  std::shared_ptr<platform::sops::KeyService> default_server_;
};

// The local key service: Vault transit keys with the controller's own token
// (VAULT_TOKEN, else ~/.vault-token); no other kind, so a document never
// reaches the controller's ambient cloud or keyring credentials.
class LocalKeyService : public platform::sops::KeyService {
 public:
  Result<std::string> Decrypt(const Context& ctx, const DecryptRequest& req) override;
  Result<std::string> Encrypt(const Context& ctx, const EncryptRequest& req) override;
};

}  // namespace velmont::internal::decryptor
