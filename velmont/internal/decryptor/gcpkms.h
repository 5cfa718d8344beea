// Google Cloud KMS keys of SOPS documents: OAuth 2.0 tokens from the
// credentials JSON of the decryption Secret, and the data key decrypted by
// the Cloud KMS key the document names.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/auth/gcp/implementation.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/sops/metadata.h"

namespace velmont::internal::decryptor {

// A source of access tokens for Cloud KMS.
using GCPTokenSource = std::function<platform::core::Result<pkg::auth::gcp::OAuthToken>()>;

// The scopes the tokens of the "sops.gcp-kms" entry carry: the full platform
// and Cloud KMS.
const std::vector<std::string>& GCPKMSScopes();

// The token source of the "sops.gcp-kms" entry (a service-account or
// authorized-user key file; surrounding newlines ignored). Tokens are reused
// until shortly before they expire.
platform::core::Result<GCPTokenSource> TokenSourceFromGCPCredentialsJSON(std::string_view json);

// SOPS_GCP_KMS_ENDPOINT replaces the Cloud KMS endpoint.
inline constexpr char kGCPKMSEndpointVar[] = "SOPS_GCP_KMS_ENDPOINT";

// The data key (or the key group's part) of a "gcp_kms" master key.
platform::core::Result<std::string> DecryptWithGCPKMS(const platform::core::Context& ctx,
                                                      const platform::sops::MasterKey& key,
                                                      const GCPTokenSource& tokens);
// The "enc" text (base64) of `plain` encrypted by the key's crypto key.
platform::core::Result<std::string> EncryptWithGCPKMS(const platform::core::Context& ctx,
                                                      const platform::sops::MasterKey& key,
                                                      const std::string& plain,
                                                      const GCPTokenSource& tokens);

}  // namespace velmont::internal::decryptor
