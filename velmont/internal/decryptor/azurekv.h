// Azure Key Vault keys of SOPS documents: the Azure authentication file of
// the decryption Secret, the Microsoft Entra credential it calls for, and
// the data key unwrapped (RSA-OAEP-256) by the Key Vault the key names.
#pragma once

#include <string>
#include <string_view>

#include "pkg/auth/azure/implementation.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/sops/metadata.h"

namespace velmont::internal::decryptor {

// The legacy fields of the file.
struct AZConfig {
  std::string app_id;    // "appId"
  std::string tenant;    // "tenant"
  std::string password;  // "password"
};

// The cloud a credential authenticates against.
struct AzureCloudConfig {
  std::string active_directory_authority_host;
};

// The "sops.azure-kv" entry, YAML or JSON; every key optional.
struct AADConfig {
  AZConfig az_config;
  std::string tenant_id;                       // "tenantId"
  std::string client_id;                       // "clientId"
  std::string client_secret;                   // "clientSecret"
  std::string client_certificate;              // "clientCertificate": PEM or PKCS#12
  std::string client_certificate_password;     // "clientCertificatePassword"
  bool client_certificate_send_chain = false;  // "clientCertificateSendChain"
  std::string authority_host;                  // "authorityHost"

  // The authority host, or the public cloud's.
  AzureCloudConfig GetCloudConfig() const;
};

// Text in UTF-8 from bytes that may start with a byte-order mark: UTF-8's is
// dropped, UTF-16 text is converted, UTF-32 marks are only dropped.
platform::core::Result<std::string> DecodeText(std::string_view data);

platform::core::Error LoadAADConfigFromBytes(std::string_view data, AADConfig& config);

// The credential the file's fields call for: client secret, client
// certificate, the legacy client secret, or managed identity.
platform::core::Result<pkg::auth::azure::TokenCredentialPtr> TokenCredentialFromAADConfig(
    const AADConfig& config);

// Besides the Azure clouds' Key Vault hosts, the one host ("host:port") this
// variable names is accepted for Key Vault URLs; tests point it at a stand-in.
inline constexpr char kKeyVaultTestHostVar[] = "QV_TEST_KEYVAULT_HOST";

// The data key (or the key group's part) of an "azure_kv" master key. The
// bearer token goes only over https to a Key Vault host of an Azure cloud.
platform::core::Result<std::string> DecryptWithAzureKeyVault(
    const platform::core::Context& ctx, const platform::sops::MasterKey& key,
    const pkg::auth::azure::TokenCredentialPtr& credential);
// The "enc" text (base64url) of `plain` wrapped by the key's Key Vault key.
platform::core::Result<std::string> EncryptWithAzureKeyVault(
    const platform::core::Context& ctx, const platform::sops::MasterKey& key,
    const std::string& plain, const pkg::auth::azure::TokenCredentialPtr& credential);

}  // namespace velmont::internal::decryptor
