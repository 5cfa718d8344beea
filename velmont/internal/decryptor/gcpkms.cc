/*
 * Encrypts and decrypts SOPS data keys through the Cloud KMS REST API. Both directions go through
 * KMSOperation, which checks the key's resource ID, asks the token source for an access token and
 * then sends the request. A token source made from credentials JSON keeps its last token behind a
 * mutex, so calls that share the source share the token too. Errors from KMSOperation come back
 * wrapped with the direction that failed.
 */
#include "velmont/internal/decryptor/gcpkms.h"

#include <re2/re2.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/auth/options.h"
#include "platform/core/base64.h"
#include "platform/json/json.h"
#include "velmont/internal/decryptor/bearer_call.h"

namespace velmont::internal::decryptor {

using pkg::auth::gcp::OAuthToken;
using platform::core::Error;
using platform::core::Result;
using Json = platform::json::Json;

namespace {

constexpr char kDefaultEndpoint[] = "https://cloudkms.googleapis.com";

// One key file's token, fetched again shortly before it expires.
class CachedKeyFileTokens {
 public:
  explicit CachedKeyFileTokens(Json key_file) : key_file_(std::move(key_file)) {}

  // The lock is held during the fetch, so concurrent callers wait for one new token instead of
  // each requesting their own. A failed fetch stores nothing, and the next call tries again.
  Result<OAuthToken> Get() {
    std::lock_guard lock(mu_);
    const auto now = platform::core::Now();
    // A token with a zero expiry is reused without a time limit. With an expiry of 12:00:00 the
    // token is still returned at 11:59:49, but from 11:59:50 on a new one is fetched.
    if (token_ && (token_->expiry == platform::core::Time{} ||
                   token_->expiry - std::chrono::seconds(10) > now)) {
      return *token_;
    }
    auto fresh =
        pkg::auth::gcp::KeyFileToken(platform::core::Context::Background(), key_file_,
                                     GCPKMSScopes(), pkg::auth::Options().HTTPClientOptions());
    if (!fresh.ok()) return fresh.error();
    token_ = *fresh;
    return fresh;
  }

 private:
  std::mutex mu_;
  Json key_file_;
  std::optional<OAuthToken> token_;
};

// One operation ("encrypt" or "decrypt") of the crypto key `key` names: the
// answer's base64 field `result`, decoded. The resource ID becomes the
// request path: nothing but a crypto key's name, so the token reaches no
// other API.
Result<std::string> KMSOperation(const platform::core::Context& ctx,
                                 const platform::sops::MasterKey& key, const GCPTokenSource& tokens,
                                 const char* operation, const Json& body, const char* result) {
  static const RE2 kResource(
      "projects/[a-zA-Z0-9][a-zA-Z0-9_.:-]*/locations/[a-zA-Z0-9][a-zA-Z0-9_-]*/"
      "keyRings/[a-zA-Z0-9][a-zA-Z0-9_-]*/cryptoKeys/[a-zA-Z0-9][a-zA-Z0-9_-]*");
  const std::string resource = key.Field("resource_id");
  // The ID goes into the URL unescaped, so the whole string must match: a segment cannot be "..",
  // hold a "?" or "%", or be followed by more path such as "/cryptoKeyVersions/1".
  if (!RE2::FullMatch(resource, kResource)) {
    return Error::New("the key's resource ID names no Cloud KMS crypto key");
  }
  // Calling an empty std::function would throw, so a missing source is turned into an error first.
  if (!tokens) return Error::New("no Google Cloud credentials");
  auto token = tokens();
  if (!token.ok()) return token.error();
  const char* override_url = std::getenv(kGCPKMSEndpointVar);
  std::string endpoint =
      override_url != nullptr && *override_url != '\0' ? override_url : kDefaultEndpoint;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return UnwrapWithBearerToken(ctx, endpoint + "/v1/" + resource + ":" + operation,
                               token->access_token, body, result, "status");
}

}  // namespace

const std::vector<std::string>& GCPKMSScopes() {
  static const std::vector<std::string> scopes = {"https://www.googleapis.com/auth/cloud-platform",
                                                  "https://www.googleapis.com/auth/cloudkms"};
  return scopes;
}

Result<GCPTokenSource> TokenSourceFromGCPCredentialsJSON(std::string_view json) {
  while (json.starts_with('\n')) json.remove_prefix(1);
  while (json.ends_with('\n')) json.remove_suffix(1);
  auto key_file = pkg::auth::gcp::ParseKeyFile(json);
  if (!key_file.ok()) return key_file.error();
  // std::function needs a copyable target and the mutex makes the cache non-copyable, hence the
  // shared pointer. Copies of the source therefore use one cache.
  auto tokens = std::make_shared<CachedKeyFileTokens>(std::move(key_file).value());
  return GCPTokenSource([tokens] { return tokens->Get(); });
}

Result<std::string> DecryptWithGCPKMS(const platform::core::Context& ctx,
                                      const platform::sops::MasterKey& key,
                                      const GCPTokenSource& tokens) {
  auto plain =
      KMSOperation(ctx, key, tokens, "decrypt", Json{{"ciphertext", key.enc}}, "plaintext");
  if (!plain.ok())
    return Error::Wrap(plain.error(), "failed to decrypt sops data key with GCP KMS");
  return plain;
}

Result<std::string> EncryptWithGCPKMS(const platform::core::Context& ctx,
                                      const platform::sops::MasterKey& key,
                                      const std::string& plain, const GCPTokenSource& tokens) {
  auto sealed =
      KMSOperation(ctx, key, tokens, "encrypt",
                   Json{{"plaintext", platform::core::Base64Encode(plain)}}, "ciphertext");
  if (!sealed.ok()) {
    return Error::Wrap(sealed.error(), "failed to encrypt sops data key with GCP KMS");
  }
  // KMSOperation has already decoded the answer, so it is encoded again to give the text form that
  // DecryptWithGCPKMS sends as the ciphertext.
  return platform::core::Base64Encode(*sealed);
}

}  // namespace velmont::internal::decryptor
