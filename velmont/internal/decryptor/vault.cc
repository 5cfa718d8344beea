/*
 * Wraps and unwraps SOPS data keys through the HTTP API of a Vault transit engine. Both directions
 * go through TransitCall, which checks the token and address, posts one JSON body and picks one
 * string out of the answer. Decryption base64-decodes that string afterwards, while encryption
 * base64-encodes its input beforehand and returns the ciphertext as it came. The token is an
 * argument of each call; DefaultVaultToken finds one in the process environment or the home
 * directory.
 */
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
  // A VAULT_TOKEN of blanks alone still counts as set: it is trimmed to an empty string and
  // returned, and the file is not tried.
  if (env != nullptr && *env != '\0') return std::string(platform::core::TrimSpace(env));
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  auto file = platform::core::ReadFile(std::string(home) + "/.vault-token");
  // An unreadable file gives the same empty result as no file; TransitCall later reports it as "no
  // Vault token".
  return file.ok() ? std::string(platform::core::TrimSpace(*file)) : "";
}

namespace {

// One call of the transit engine of the key's address: `field` of the
// answer's data. Errors read "failed to <what> sops data key with Vault
// transit: ...".
Result<std::string> TransitCall(const platform::core::Context& ctx,
                                const platform::sops::MasterKey& key, const std::string& token,
                                const char* what, const char* operation, nlohmann::json body,
                                const char* field) {
  auto failed = [what](const std::string& why) {
    return Error::Format("failed to {} sops data key with Vault transit: {}", what, why);
  };
  if (token.empty()) return failed("no Vault token");
  // Trailing slashes are dropped because the path below starts with "/v1/" and would otherwise
  // begin with a double slash.
  std::string address = key.Field("vault_address");
  while (address.ends_with('/')) address.pop_back();
  // A key without an address ends here too, since an empty string has neither prefix. The match is
  // case-sensitive.
  if (!address.starts_with("https://") && !address.starts_with("http://")) {
    return failed("the key names no http or https Vault address");
  }
  platform::http::Request req;
  req.method = "POST";
  req.url =
      address + "/v1/" + key.Field("engine_path") + "/" + operation + "/" + key.Field("key_name");
  req.headers = {{"X-Vault-Token", token}, {"Content-Type", "application/json"}};
  req.body = body.dump();
  platform::http::Client client = pkg::auth::Options().GetHTTPClient();
  auto resp = client.Do(ctx, req);
  if (!resp.ok()) return failed(resp.error().text());
  // Only the status is reported: the body may echo what was sent.
  if (resp->status != 200) return failed("status " + std::to_string(resp->status));
  // With exceptions turned off, bad JSON yields a discarded value that is not an object, so it
  // falls through to "malformed answer" instead of throwing.
  nlohmann::json out = nlohmann::json::parse(resp->body, nullptr, false);
  if (out.is_object() && out.contains("data") && out["data"].is_object() &&
      out["data"].value(field, nlohmann::json()).is_string()) {
    std::string text = out["data"][field].get<std::string>();
    if (!text.empty()) return text;
  }
  return failed("malformed answer");
}

}  // namespace

Result<std::string> DecryptWithHCVault(const platform::core::Context& ctx,
                                       const platform::sops::MasterKey& key,
                                       const std::string& token) {
  auto text =
      TransitCall(ctx, key, token, "decrypt", "decrypt", {{"ciphertext", key.enc}}, "plaintext");
  if (!text.ok()) return text;
  auto plain = platform::core::Base64Decode(*text);
  // An empty key counts as malformed, so a successful result holds at least one byte.
  if (!plain.ok() || plain->empty()) {
    return Error::New("failed to decrypt sops data key with Vault transit: malformed answer");
  }
  return plain;
}

Result<std::string> EncryptWithHCVault(const platform::core::Context& ctx,
                                       const platform::sops::MasterKey& key, std::string_view plain,
                                       const std::string& token) {
  // The data key is raw bytes, which a JSON string cannot carry unencoded.
  return TransitCall(ctx, key, token, "encrypt", "encrypt",
                     {{"plaintext", platform::core::Base64Encode(plain)}}, "ciphertext");
}

}  // namespace velmont::internal::decryptor
