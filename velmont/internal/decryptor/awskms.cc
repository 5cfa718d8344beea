/*
 * Wraps and unwraps SOPS data keys through AWS KMS with one shared signed request. Both public
 * calls go through KMSCall, which takes the region from the key's ARN, asks the provider for
 * credentials for that region, signs the JSON body and returns one text field of the reply.
 * Decrypting sends the stored ciphertext as it is and decodes the returned plaintext; encrypting
 * encodes the plaintext first and hands back the reply's text unchanged. Credentials are not kept
 * here, so each call that passes the region check asks the provider again.
 */
#include "velmont/internal/decryptor/awskms.h"

#include <fmt/format.h>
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

// A missing field and a field that is not a string both come back as "", so callers have one
// condition to test.
std::string Text(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Result<platform::cloud::AWSCredentials> LoadStaticCredentialsFromYAML(std::string_view data) {
  auto doc = platform::yaml::Parse(data);
  // A list or bare scalar becomes an error here, while a null document passes and yields
  // credentials with three empty strings.
  if (doc.ok() && !doc->is_object() && !doc->is_null()) doc = Error::New("expected a mapping");
  if (!doc.ok()) return Error::Wrap(doc.error(), "failed to unmarshal AWS credentials file");
  if (doc->is_null()) return platform::cloud::AWSCredentials{};
  return platform::cloud::AWSCredentials{Text(*doc, "aws_access_key_id"),
                                         Text(*doc, "aws_secret_access_key"),
                                         Text(*doc, "aws_session_token")};
}

std::string GetRegionFromKMSARN(std::string_view arn) {
  // "arn:aws-cn:kms:cn-north-1:123:alias/x" gives "cn-north-1". The group `.+` also lets dots,
  // slashes and colons into the region, which is why KMSCall checks the result again before
  // building a host name from it.
  static const RE2 kArn(R"(^arn:aws[\w-]*:kms:(.+):[0-9]+:(key|alias)/.+$)");
  std::string region;
  if (!RE2::FullMatch(arn, kArn, &region)) return "";
  return region;
}

namespace {

// One signed call of the KMS API in the key's region: `field` of the answer.
// Errors read "failed to <what> sops data key with AWS KMS: ...".
Result<std::string> KMSCall(const platform::core::Context& ctx,
                            const platform::sops::MasterKey& key,
                            const AWSCredentialsProvider& credentials, const char* what,
                            const char* target, nlohmann::json body, const char* field) {
  const std::string prefix = fmt::format("failed to {} sops data key with AWS KMS", what);
  const std::string arn = key.Field("arn");
  const std::string region = GetRegionFromKMSARN(arn);
  // The region becomes part of a host name that receives signed requests:
  // nothing but a DNS label is accepted, before any lookup or connection.
  static const RE2 kLabel("[a-z0-9-]{1,63}");
  // Text that is no KMS ARN gives an empty region, which fails here too because the label needs at
  // least one character.
  if (!RE2::FullMatch(region, kLabel)) {
    return Error::New(prefix + ": the key ARN names no valid AWS region");
  }
  // An empty std::function throws when called, so it has to be ruled out before the next line.
  if (!credentials) return Error::New(prefix + ": no AWS credentials");
  auto creds = credentials(region);
  if (!creds.ok()) return Error::Wrap(creds.error(), prefix);
  if (creds->access_key_id.empty()) return Error::New(prefix + ": no AWS credentials");
  const char* override_url = std::getenv("AWS_ENDPOINT_URL_KMS");
  // A variable that is set but empty counts as unset. Trailing slashes are stripped below so that
  // the request path is exactly one "/".
  std::string url = override_url != nullptr && *override_url != '\0'
                        ? override_url
                        : "https://kms." + region + ".amazonaws.com";
  while (url.ends_with('/')) url.pop_back();

  body["KeyId"] = arn;
  platform::http::Request req;
  req.method = "POST";
  req.url = url + "/";
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", target}};
  req.body = body.dump();
  // The signature covers the request as it stands, so the method, URL, headers and body must be
  // final before this call.
  if (Error e = platform::cloud::SignV4(req, *creds, region, "kms", platform::core::Now())) {
    return Error::Wrap(e, prefix);
  }
  // The cloud identity layer's client: its time limit, proxy and trusted roots.
  platform::http::Client client = pkg::auth::Options().GetHTTPClient();
  auto resp = client.Do(ctx, req);
  if (!resp.ok()) return Error::Wrap(resp.error(), prefix);
  // With exceptions off, a body that is not JSON parses to a discarded value. It is not an object,
  // so the checks below report a status or a malformed answer instead of throwing.
  nlohmann::json out = nlohmann::json::parse(resp->body, nullptr, false);
  if (resp->status != 200) {
    // The service's error type; never the body as a whole.
    std::string type = out.is_object() ? Text(out, "__type") : "";
    return Error::Format("{}: status {} {}", prefix, resp->status, type);
  }
  std::string text = out.is_object() ? Text(out, field) : "";
  if (text.empty()) return Error::New(prefix + ": malformed answer");
  return text;
}

}  // namespace

Result<std::string> DecryptWithAWSKMS(const platform::core::Context& ctx,
                                      const platform::sops::MasterKey& key,
                                      const AWSCredentialsProvider& credentials) {
  auto text = KMSCall(ctx, key, credentials, "decrypt", "TrentService.Decrypt",
                      {{"CiphertextBlob", key.enc}}, "Plaintext");
  if (!text.ok()) return text;
  auto plain = platform::core::Base64Decode(*text);
  // An empty data key is treated as a failure, so success means at least one byte.
  if (!plain.ok() || plain->empty()) {
    return Error::New("failed to decrypt sops data key with AWS KMS: malformed answer");
  }
  return plain;
}

Result<std::string> EncryptWithAWSKMS(const platform::core::Context& ctx,
                                      const platform::sops::MasterKey& key, std::string_view plain,
                                      const AWSCredentialsProvider& credentials) {
  return KMSCall(ctx, key, credentials, "encrypt", "TrentService.Encrypt",
                 {{"Plaintext", platform::core::Base64Encode(plain)}}, "CiphertextBlob");
}

}  // namespace velmont::internal::decryptor
