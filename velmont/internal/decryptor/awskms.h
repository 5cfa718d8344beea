// AWS KMS keys of SOPS documents: static credentials from the decryption
// Secret, the region of a key from its ARN, and the data key decrypted by
// the KMS Decrypt call (SigV4-signed JSON over HTTPS).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/cloud/sigv4.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/sops/metadata.h"

namespace velmont::internal::decryptor {

// The credentials for KMS keys of one region: asked only when a key needs
// them, so a token is fetched only then.
using AWSCredentialsProvider =
    std::function<platform::core::Result<platform::cloud::AWSCredentials>(
        const std::string& region)>;

// The "sops.aws-kms" entry: YAML or JSON with "aws_access_key_id",
// "aws_secret_access_key" and "aws_session_token", each optional.
platform::core::Result<platform::cloud::AWSCredentials> LoadStaticCredentialsFromYAML(
    std::string_view data);

// The region of a KMS key or alias ARN in any partition; empty when the text
// is not such an ARN.
std::string GetRegionFromKMSARN(std::string_view arn);

// The data key (or the key group's part) of a "kms" master key. The region
// must be a DNS label before credentials are asked for it: it names the
// hosts that receive the signed requests. AWS_ENDPOINT_URL_KMS replaces the
// regional endpoint.
platform::core::Result<std::string> DecryptWithAWSKMS(const platform::core::Context& ctx,
                                                      const platform::sops::MasterKey& key,
                                                      const AWSCredentialsProvider& credentials);

// The key's wrapped copy of `plain` (the KMS CiphertextBlob, base64), under
// the same rules.
platform::core::Result<std::string> EncryptWithAWSKMS(const platform::core::Context& ctx,
                                                      const platform::sops::MasterKey& key,
                                                      std::string_view plain,
                                                      const AWSCredentialsProvider& credentials);

}  // namespace velmont::internal::decryptor
