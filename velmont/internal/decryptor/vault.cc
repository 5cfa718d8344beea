#include "velmont/internal/decryptor/vault.h"

#include <cstdlib>

#include "pkg/auth/options.h"
#include "platform/core/base64.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace velmont::internal::decryptor {

using platform::core::Error;
using platform::core::Result;

std::string DefaultVaultToken() {
  const char* env = std::getenv("VAULT_TOKEN");
  if (env != nullptr && *env != '\0') return std::string(platform::core::TrimSpace(env));
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  auto file = platform::core::ReadFile(std::string(home) + "/.vault-token");
  return file.ok() ? std::string(platform::core::TrimSpace(*file)) : "";
}

Result<std::string> DecryptWithHCVault(const platform::core::Context& ctx,
                                       const platform::sops::MasterKey& key,
                                       const std::string& token) {
  auto failed = [](const std::string& why) {
    return Error::New("failed to decrypt sops data key with Vault transit: " + why);
  };
  if (token.empty()) return failed("no Vault token");
  std::string address = key.Field("vault_address");
  while (address.ends_with('/')) address.pop_back();
  if (!address.starts_with("https://") && !address.starts_with("http://")) {
    return failed("the key names no http or https Vault address");
  }
  platform::http::Request req;
  req.method = "POST";
  req.url = address + "/v1/" + key.Field("engine_path") + "/decrypt/" + key.Field("key_name");
  req.headers = {{"X-Vault-Token", token}, {"Content-Type", "application/json"}};
  req.body = nlohmann::json{{"ciphertext", key.enc}}.dump();
  platform::http::Client client = pkg::auth::Options().GetHTTPClient();
  auto resp = client.Do(ctx, req);
  if (!resp.ok()) return failed(resp.error().text());
  // Only the status is reported: the body may echo what was sent.
  if (resp->status != 200) return failed("status " + std::to_string(resp->status));
  nlohmann::json out = nlohmann::json::parse(resp->body, nullptr, false);
  std::string text;
  if (out.is_object() && out.contains("data") && out["data"].is_object() &&
      out["data"].value("plaintext", nlohmann::json()).is_string()) {
    text = out["data"]["plaintext"].get<std::string>();
  }
  auto plain = platform::core::Base64Decode(text);
  if (!plain.ok() || plain->empty()) return failed("malformed answer");
  return plain;
}

}  // namespace velmont::internal::decryptor
