#include "velmont/internal/decryptor/awskms.h"

#include <re2/re2.h>

#include <cstdlib>

#include "pkg/auth/options.h"
#include "platform/core/base64.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/yaml/yaml.h"

namespace velmont::internal::decryptor {

using platform::core::Error;
using platform::core::Result;

namespace {

std::string Text(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Result<platform::cloud::AWSCredentials> LoadStaticCredentialsFromYAML(std::string_view data) {
  auto doc = platform::yaml::Parse(data);
  if (doc.ok() && !doc->is_object() && !doc->is_null()) doc = Error::New("expected a mapping");
  if (!doc.ok()) return Error::Wrap(doc.error(), "failed to unmarshal AWS credentials file");
  if (doc->is_null()) return platform::cloud::AWSCredentials{};
  return platform::cloud::AWSCredentials{Text(*doc, "aws_access_key_id"),
                                         Text(*doc, "aws_secret_access_key"),
                                         Text(*doc, "aws_session_token")};
}

std::string GetRegionFromKMSARN(std::string_view arn) {
  static const RE2 kArn(R"(^arn:aws[\w-]*:kms:(.+):[0-9]+:(key|alias)/.+$)");
  std::string region;
  if (!RE2::FullMatch(arn, kArn, &region)) return "";
  return region;
}

Result<std::string> DecryptWithAWSKMS(const platform::core::Context& ctx,
                                      const platform::sops::MasterKey& key,
                                      const AWSCredentialsProvider& credentials) {
  const std::string arn = key.Field("arn");
  const std::string region = GetRegionFromKMSARN(arn);
  // The region becomes part of a host name that receives signed requests:
  // nothing but a DNS label is accepted, before any lookup or connection.
  static const RE2 kLabel("[a-z0-9-]{1,63}");
  if (!RE2::FullMatch(region, kLabel)) {
    return Error::New(
        "failed to decrypt sops data key with AWS KMS: the key ARN names no valid "
        "AWS region");
  }
  if (!credentials) {
    return Error::New("failed to decrypt sops data key with AWS KMS: no AWS credentials");
  }
  auto creds = credentials(region);
  if (!creds.ok())
    return Error::Wrap(creds.error(), "failed to decrypt sops data key with AWS KMS");
  if (creds->access_key_id.empty()) {
    return Error::New("failed to decrypt sops data key with AWS KMS: no AWS credentials");
  }
  const char* override_url = std::getenv("AWS_ENDPOINT_URL_KMS");
  std::string url = override_url != nullptr && *override_url != '\0'
                        ? override_url
                        : "https://kms." + region + ".amazonaws.com";
  while (url.ends_with('/')) url.pop_back();

  nlohmann::json body = {{"CiphertextBlob", key.enc}, {"KeyId", arn}};
  platform::http::Request req;
  req.method = "POST";
  req.url = url + "/";
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                 {"X-Amz-Target", "TrentService.Decrypt"}};
  req.body = body.dump();
  if (Error e = platform::cloud::SignV4(req, *creds, region, "kms", platform::core::Now())) {
    return Error::Wrap(e, "failed to decrypt sops data key with AWS KMS");
  }
  // The cloud identity layer's client: its time limit, proxy and trusted roots.
  platform::http::Client client = pkg::auth::Options().GetHTTPClient();
  auto resp = client.Do(ctx, req);
  if (!resp.ok()) return Error::Wrap(resp.error(), "failed to decrypt sops data key with AWS KMS");
  nlohmann::json out = nlohmann::json::parse(resp->body, nullptr, false);
  if (resp->status != 200) {
    // The service's error type and message; never the body as a whole.
    std::string type = out.is_object() ? Text(out, "__type") : "";
    return Error::Format("failed to decrypt sops data key with AWS KMS: status {} {}", resp->status,
                         type);
  }
  auto plain = platform::core::Base64Decode(out.is_object() ? Text(out, "Plaintext") : "");
  if (!plain.ok() || plain->empty()) {
    return Error::New("failed to decrypt sops data key with AWS KMS: malformed answer");
  }
  return plain;
}

}  // namespace velmont::internal::decryptor
