// HashiCorp Vault transit keys of SOPS documents: the data key decrypted by
// the transit engine of the address the key names, with a Vault token.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/sops/metadata.h"

namespace velmont::internal::decryptor {

// The token to use when the decryption Secret holds none: the controller's
// own VAULT_TOKEN, else ~/.vault-token; empty when neither is there.
std::string DefaultVaultToken();

// The data key (or the key group's part) of an "hc_vault" master key.
platform::core::Result<std::string> DecryptWithHCVault(const platform::core::Context& ctx,
                                                       const platform::sops::MasterKey& key,
                                                       const std::string& token);

// The key's wrapped copy of `plain` ("vault:v1:..."), from the transit
// engine of the address the key names.
platform::core::Result<std::string> EncryptWithHCVault(const platform::core::Context& ctx,
                                                       const platform::sops::MasterKey& key,
                                                       std::string_view plain,
                                                       const std::string& token);

}  // namespace velmont::internal::decryptor
