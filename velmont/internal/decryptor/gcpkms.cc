#include "velmont/internal/decryptor/gcpkms.h"

#include <re2/re2.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/auth/options.h"
#include "platform/core/base64.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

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

  Result<OAuthToken> Get() {
    std::lock_guard lock(mu_);
    const auto now = platform::core::Now();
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

std::string Text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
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
  auto tokens = std::make_shared<CachedKeyFileTokens>(std::move(key_file).value());
  return GCPTokenSource([tokens] { return tokens->Get(); });
}

Result<std::string> DecryptWithGCPKMS(const platform::core::Context& ctx,
                                      const platform::sops::MasterKey& key,
                                      const GCPTokenSource& tokens) {
  auto failed = [](const std::string& why) {
    return Error::New("failed to decrypt sops data key with GCP KMS: " + why);
  };
  // The resource ID becomes the request path: nothing but a crypto key's
  // name, so the token reaches no other API.
  static const RE2 kResource(
      "projects/[a-zA-Z0-9][a-zA-Z0-9_.:-]*/locations/[a-zA-Z0-9][a-zA-Z0-9_-]*/"
      "keyRings/[a-zA-Z0-9][a-zA-Z0-9_-]*/cryptoKeys/[a-zA-Z0-9][a-zA-Z0-9_-]*");
  const std::string resource = key.Field("resource_id");
  if (!RE2::FullMatch(resource, kResource)) {
    return failed("the key's resource ID names no Cloud KMS crypto key");
  }
  if (!tokens) return failed("no Google Cloud credentials");
  auto token = tokens();
  if (!token.ok())
    return Error::Wrap(token.error(), "failed to decrypt sops data key with GCP KMS");

  const char* override_url = std::getenv(kGCPKMSEndpointVar);
  std::string endpoint =
      override_url != nullptr && *override_url != '\0' ? override_url : kDefaultEndpoint;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  platform::http::Request req;
  req.method = "POST";
  req.url = endpoint + "/v1/" + resource + ":decrypt";
  req.headers = {{"Authorization", "Bearer " + token->access_token},
                 {"Content-Type", "application/json"}};
  req.body = Json{{"ciphertext", key.enc}}.dump();
  platform::http::Client client = pkg::auth::Options().GetHTTPClient();
  auto resp = client.Do(ctx, req);
  if (!resp.ok()) return failed(resp.error().text());
  Json out = Json::parse(resp->body, nullptr, false);
  if (resp->status != 200) {
    // The service's status word; never the body as a whole.
    std::string status;
    if (out.is_object() && out.contains("error") && out["error"].is_object()) {
      status = Text(out["error"], "status");
    }
    return failed("status " + std::to_string(resp->status) + (status.empty() ? "" : " " + status));
  }
  auto plain = platform::core::Base64Decode(out.is_object() ? Text(out, "plaintext") : "");
  if (!plain.ok() || plain->empty()) return failed("malformed answer");
  return plain;
}

}  // namespace velmont::internal::decryptor
