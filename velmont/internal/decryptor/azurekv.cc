/*
 * Turns an Azure authentication file into a token credential and uses it to wrap or unwrap SOPS
 * data keys with a Key Vault key. LoadAADConfigFromBytes fills an AADConfig,
 * TokenCredentialFromAADConfig picks a credential from the filled fields and puts a token cache
 * around it, and the two public key calls take that credential. Both go through KeyVaultOperation,
 * which checks the URL, host, key name and version before it asks for a token, so a refused key
 * causes no token request. The cached tokens are the only changing state kept between calls, and a
 * mutex guards them.
 */
#include "velmont/internal/decryptor/azurekv.h"

#include <re2/re2.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "pkg/auth/options.h"
#include "platform/core/base64.h"
#include "platform/core/strings.h"
#include "platform/http/url.h"
#include "platform/json/json.h"
#include "platform/yaml/yaml.h"
#include "velmont/internal/decryptor/bearer_call.h"

namespace velmont::internal::decryptor {

using platform::core::Error;
using platform::core::Result;
using Json = platform::json::Json;

namespace {

constexpr char kPublicCloudAuthorityHost[] = "https://login.microsoftonline.com/";
constexpr char kKeyVaultAPIVersion[] = "7.4";

// The Key Vault and managed HSM domains of the Azure clouds; a token for a
// vault is asked for the domain's own resource.
constexpr std::string_view kKeyVaultDomains[] = {
    "vault.azure.net",
    "vault.azure.cn",
    "vault.usgovcloudapi.net",
    "vault.microsoftazure.de",
    "managedhsm.azure.net",
    "managedhsm.azure.cn",
    "managedhsm.usgovcloudapi.net",
};

// A credential's tokens reused, per scope list, until five minutes before
// they expire: a build opens many documents with the same credential.
class ReusedTokens : public pkg::auth::azure::TokenCredential {
 public:
  explicit ReusedTokens(pkg::auth::azure::TokenCredentialPtr inner) : inner_(std::move(inner)) {}

  // The lock stays held during the inner fetch, so concurrent callers wait and then find the
  // stored token instead of fetching their own. Requests for other scopes wait as well. A failed
  // fetch is not stored, so the next call tries again.
  Result<pkg::auth::azure::AccessToken> GetToken(
      const platform::core::Context& ctx,
      const pkg::auth::azure::TokenRequest& req) const override {
    const std::string scopes = platform::core::Join(req.scopes, " ");
    std::lock_guard lock(mu_);
    auto it = tokens_.find(scopes);
    // A token that expires at 12:00 is served until just before 11:55; from 11:55 on a new one is
    // fetched and replaces it.
    if (it != tokens_.end() &&
        it->second.expires_on - std::chrono::minutes(5) > platform::core::Now()) {
      return it->second;
    }
    auto fresh = inner_->GetToken(ctx, req);
    if (fresh.ok()) tokens_[scopes] = *fresh;
    return fresh;
  }

 private:
  pkg::auth::azure::TokenCredentialPtr inner_;
  mutable std::mutex mu_;
  mutable std::map<std::string, pkg::auth::azure::AccessToken> tokens_;
};

// Construction errors pass through unchanged. Each success gets a cache of its own, so tokens are
// shared only among users of the same returned pointer.
Result<pkg::auth::azure::TokenCredentialPtr> Reused(
    Result<pkg::auth::azure::TokenCredentialPtr> credential) {
  if (!credential.ok()) return credential;
  return pkg::auth::azure::TokenCredentialPtr(std::make_shared<ReusedTokens>(*credential));
}

// UTF-16 units after the mark; unpaired surrogates become U+FFFD and an odd
// trailing byte is dropped.
std::string UTF16ToUTF8(std::string_view data, bool big_endian) {
  std::string out;
  const size_t units = data.size() / 2;
  auto unit = [&](size_t i) -> char16_t {
    // The unsigned casts keep bytes from 0x80 up from being sign-extended, which would spoil the
    // OR below. Little-endian bytes 3D D8 give hi = D8 and lo = 3D, so the unit is 0xD83D.
    auto hi = static_cast<unsigned char>(data[2 * i + (big_endian ? 0 : 1)]);
    auto lo = static_cast<unsigned char>(data[2 * i + (big_endian ? 1 : 0)]);
    return static_cast<char16_t>(hi << 8 | lo);
  };
  for (size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      char16_t next = unit(i + 1);
      if (next >= 0xDC00 && next < 0xE000) {
        // For the pair D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
        // increment then steps over the low half, which has been used up.
        platform::core::AppendRune(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    platform::core::AppendRune(out, u);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

// A text field: absent or null is empty, anything but text is refused.
Error ReadText(const Json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  // `out` is left untouched here, so an absent field is empty only if the caller passed in a fresh
  // config.
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return Error::Format("field {}: expected a string", key);
  out = it->get<std::string>();
  return {};
}

Result<std::string> KeyVaultScope(const platform::http::URL& url) {
  const std::string host = url.Hostname();
  for (std::string_view domain : kKeyVaultDomains) {
    // At least one character and a dot must stand before the domain: "x.vault.azure.net" matches,
    // while "vault.azure.net" and "xvault.azure.net" do not.
    if (host.size() > domain.size() + 1 && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return "https://" + std::string(domain) + "/.default";
    }
  }
  const char* test_host = std::getenv(kKeyVaultTestHostVar);
  // The whole `host` is compared, port included, so another port on the same machine is refused.
  if (test_host != nullptr && *test_host != '\0' && url.host == test_host) {
    return std::string("https://vault.azure.net/.default");
  }
  return Error::New("the key names no Azure Key Vault host");
}

// One RSA-OAEP-256 operation ("encrypt" or "decrypt") of the Key Vault key
// `key` names, on `value`. The bearer token goes where the document points:
// only to a Key Vault over https, and only to a key path built from Key
// Vault's own names.
Result<std::string> KeyVaultOperation(const platform::core::Context& ctx,
                                      const platform::sops::MasterKey& key, const char* operation,
                                      const std::string& value,
                                      const pkg::auth::azure::TokenCredentialPtr& credential) {
  auto url = platform::http::ParseURL(key.Field("vault_url"));
  // The request URL is rebuilt below from the host alone, so a user, query, fragment or path would
  // be dropped without notice if it were not refused here.
  if (!url.ok() || url->scheme != "https" || url->has_user || !url->raw_query.empty() ||
      !url->fragment.empty() || (!url->path.empty() && url->path != "/")) {
    return Error::New("the key names no https Key Vault URL");
  }
  auto scope = KeyVaultScope(*url);
  if (!scope.ok()) return scope.error();
  // Neither pattern admits a slash, dot or percent sign, so name and version cannot change the
  // shape of the path they are put into. The version may be empty, the name may not.
  static const RE2 kName("[0-9a-zA-Z-]{1,127}");
  static const RE2 kVersion("[0-9a-zA-Z]{0,64}");
  const std::string name = key.Field("name"), version = key.Field("version");
  if (!RE2::FullMatch(name, kName) || !RE2::FullMatch(version, kVersion)) {
    return Error::New("the key's name or version is not a Key Vault key name or version");
  }
  if (!credential) return Error::New("no Azure credentials");
  auto token = credential->GetToken(ctx, {{*scope}});
  if (!token.ok()) return token.error();
  // With name "k", no version and operation "decrypt" the path is "/keys/k//decrypt"; the empty
  // segment stays.
  const std::string call = "https://" + url->host + "/keys/" + name + "/" + version + "/" +
                           operation + "?api-version=" + kKeyVaultAPIVersion;
  return UnwrapWithBearerToken(
      ctx, call, token->token,
      Json{{"alg", "RSA-OAEP-256"}, {"value", platform::core::Base64RawURLEncode(value)}}, "value",
      "code");
}

}  // namespace

AzureCloudConfig AADConfig::GetCloudConfig() const {
  return {authority_host.empty() ? kPublicCloudAuthorityHost : authority_host};
}

Result<std::string> DecodeText(std::string_view data) {
  auto starts = [&](std::string_view mark) { return data.starts_with(mark); };
  using namespace std::string_view_literals;
  // The four-byte marks must be tested first, because FF FE 00 00 also starts with the UTF-16 mark
  // FF FE. The `sv` suffix keeps the zero bytes: as a plain C string the first mark would end at
  // once and match any input.
  if (starts("\x00\x00\xFE\xFF"sv) || starts("\xFF\xFE\x00\x00"sv)) {
    return std::string(data.substr(4));
  }
  if (starts("\xEF\xBB\xBF"sv)) return std::string(data.substr(3));
  if (starts("\xFE\xFF"sv)) return UTF16ToUTF8(data.substr(2), true);
  if (starts("\xFF\xFE"sv)) return UTF16ToUTF8(data.substr(2), false);
  return std::string(data);
}

Error LoadAADConfigFromBytes(std::string_view data, AADConfig& config) {
  auto text = DecodeText(data);
  if (!text.ok())
    return Error::Wrap(text.error(), "failed to decode Azure authentication file bytes");
  auto doc = platform::yaml::Parse(*text);
  if (doc.ok() && !doc->is_object() && !doc->is_null()) doc = Error::New("expected a mapping");
  Error err = doc.ok() ? Error() : doc.error();
  if (!err && doc->is_object()) {
    const Json& d = *doc;
    for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
             {"appId", &config.az_config.app_id},
             {"tenant", &config.az_config.tenant},
             {"password", &config.az_config.password},
             {"tenantId", &config.tenant_id},
             {"clientId", &config.client_id},
             {"clientSecret", &config.client_secret},
             {"clientCertificate", &config.client_certificate},
             {"clientCertificatePassword", &config.client_certificate_password},
             {"authorityHost", &config.authority_host}}) {
      // After the first error the remaining fields are skipped, so the error names the first bad
      // field in list order. The fields read before it stay set in `config`.
      if (!err) err = ReadText(d, key, *field);
    }
    auto chain = d.find("clientCertificateSendChain");
    if (!err && chain != d.end() && !chain->is_null()) {
      if (chain->is_boolean()) {
        config.client_certificate_send_chain = chain->get<bool>();
      } else {
        err = Error::New("field clientCertificateSendChain: expected a boolean");
      }
    }
  }
  if (err) return Error::Wrap(err, "failed to unmarshal Azure authentication file");
  return {};
}

// The order of the branches decides when several combinations are filled in. A client secret wins
// over a certificate, and both win over the legacy fields. A file with a tenant and client ID but
// no secret or certificate falls through, and without complete legacy fields ends as managed
// identity.
Result<pkg::auth::azure::TokenCredentialPtr> TokenCredentialFromAADConfig(const AADConfig& c) {
  namespace azure = pkg::auth::azure;
  const auto http = pkg::auth::Options().HTTPClientOptions();
  const std::string authority = c.GetCloudConfig().active_directory_authority_host;
  if (!c.tenant_id.empty() && !c.client_id.empty()) {
    if (!c.client_secret.empty()) {
      return Reused(azure::NewClientSecretCredential(c.tenant_id, c.client_id, c.client_secret,
                                                     authority, http));
    }
    if (!c.client_certificate.empty()) {
      return Reused(azure::NewClientCertificateCredential(
          c.tenant_id, c.client_id, c.client_certificate, c.client_certificate_password,
          c.client_certificate_send_chain, authority, http));
    }
  }
  const AZConfig& legacy = c.az_config;
  if (!legacy.tenant.empty() && !legacy.app_id.empty() && !legacy.password.empty()) {
    return Reused(azure::NewClientSecretCredential(legacy.tenant, legacy.app_id, legacy.password,
                                                   authority, http));
  }
  if (!c.client_id.empty()) return Reused(azure::NewManagedIdentityCredential(c.client_id, http));
  return Error::Format(
      "invalid data: requires a '{}' field, a combination of '{}', '{}' and '{}', or '{}', '{}' "
      "and '{}'",
      "clientId", "tenantId", "clientId", "clientSecret", "tenantId", "clientId",
      "clientCertificate");
}

Result<std::string> DecryptWithAzureKeyVault(
    const platform::core::Context& ctx, const platform::sops::MasterKey& key,
    const pkg::auth::azure::TokenCredentialPtr& credential) {
  auto wrapped = platform::core::Base64Decode(key.enc);
  // This error stands for both undecodable and empty input; a decoded key replaces it, and the one
  // exit below adds the common prefix to either failure.
  Result<std::string> plain = Error::New("the encrypted data key is not base64");
  if (wrapped.ok() && !wrapped->empty()) {
    plain = KeyVaultOperation(ctx, key, "decrypt", *wrapped, credential);
  }
  if (!plain.ok()) {
    return Error::Wrap(plain.error(), "failed to decrypt sops data key with Azure Key Vault");
  }
  return plain;
}

Result<std::string> EncryptWithAzureKeyVault(
    const platform::core::Context& ctx, const platform::sops::MasterKey& key,
    const std::string& plain, const pkg::auth::azure::TokenCredentialPtr& credential) {
  auto sealed = KeyVaultOperation(ctx, key, "encrypt", plain, credential);
  if (!sealed.ok()) {
    return Error::Wrap(sealed.error(), "failed to encrypt sops data key with Azure Key Vault");
  }
  // KeyVaultOperation returns raw bytes, already decoded from the answer, so they are encoded
  // again into the text that DecryptWithAzureKeyVault reads from `enc`.
  return platform::core::Base64RawURLEncode(*sealed);
}

}  // namespace velmont::internal::decryptor
