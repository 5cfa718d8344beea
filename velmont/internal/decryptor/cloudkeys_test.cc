// The Azure authentication file and the Azure Key Vault and Google Cloud KMS
// key handlers, against the loopback stand-ins of those services.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "pkg/auth/options.h"
#include "pkg/kustomize/kube_reader.h"
#include "platform/core/base64.h"
#include "platform/http/testing/test_ca.h"
#include "platform/json/json.h"
#include "platform/kube/testing/fake_client.h"
#include "test/cloud/azure_standin.h"
#include "test/cloud/gcp_standin.h"
#include "test/sops/encryptor.h"
#include "velmont/internal/decryptor/decryptor.h"

namespace velmont::internal::decryptor {
namespace {

namespace fs = std::filesystem;
using platform::core::Context;
using platform::core::Error;
using Json = platform::json::Json;

// Encodes ASCII as UTF-16 with its byte-order mark by pairing each character with a zero byte: 'a'
// becomes 00 61 in big-endian and 61 00 in little-endian order. Characters beyond ASCII would come
// out wrong.
std::string UTF16(std::string_view ascii, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    // The braces build a two-character string from a list, which keeps the zero byte; a C string
    // literal would stop at it.
    out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

TEST(AzureAuthFile, DecodesByteOrderMarks) {
  using namespace std::string_literals;
  struct Case {
    std::string name, in, want;
  };
  // Literals are split after a mark where an 'a' follows, since 'a' is a hex digit and would be
  // read into the escape. The `s` suffix keeps embedded zero bytes. The surrogate pair row holds
  // D83D DE00, which is U+1F600, or F0 9F 98 80 in UTF-8. The last two rows show that UTF-32 text
  // loses its mark but keeps its zero bytes, and that its little-endian mark is not taken for
  // UTF-16's.
  for (const Case& c : std::vector<Case>{
           {"no mark", "a: b", "a: b"},
           {"utf-8",
            "\xEF\xBB\xBF"
            "a: b",
            "a: b"},
           {"utf-16 le", UTF16("a: b", false), "a: b"},
           {"utf-16 be", UTF16("a: b", true), "a: b"},
           {"odd byte dropped", UTF16("ab", false) + "c", "ab"},
           {"surrogate pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
           {"unpaired surrogate",
            "\xFF\xFE\x3D\xD8"
            "a\0"s,
            "\xEF\xBF\xBD"
            "a"},
           {"utf-32 be mark only",
            "\0\0\xFE\xFF"
            "a\0"s,
            "a\0"s},
           {"utf-32 le before utf-16 le",
            "\xFF\xFE\0\0"
            "a"s,
            "a"},
       }) {
    auto got = DecodeText(c.in);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(AzureAuthFile, ReadsYAMLAndJSONInAnyEncoding) {
  const std::string yaml =
      "tenantId: t\nclientId: c\nclientSecret: s\nclientCertificate: pem\n"
      "clientCertificatePassword: pw\nclientCertificateSendChain: true\n"
      "authorityHost: https://login.example/\nappId: a\ntenant: lt\npassword: p\n";
  const std::string json =
      R"({"tenantId":"t","clientId":"c","clientSecret":"s","clientCertificate":"pem",)"
      R"("clientCertificatePassword":"pw","clientCertificateSendChain":true,)"
      R"("authorityHost":"https://login.example/","appId":"a","tenant":"lt","password":"p"})";
  // The same settings arrive in five forms: plain YAML, plain JSON, little-endian YAML, big-endian
  // JSON and YAML behind a UTF-8 mark. Each must fill the config identically.
  for (const std::string& file :
       {yaml, json, UTF16(yaml, false), UTF16(json, true), "\xEF\xBB\xBF" + yaml}) {
    AADConfig c;
    Error err = LoadAADConfigFromBytes(file, c);
    ASSERT_FALSE(err) << err.text();
    // The nine text fields are compared as one list with distinct values, so a key stored in the
    // wrong field shows up as a mismatch.
    EXPECT_EQ(
        std::vector<std::string>({c.tenant_id, c.client_id, c.client_secret, c.client_certificate,
                                  c.client_certificate_password, c.authority_host,
                                  c.az_config.app_id, c.az_config.tenant, c.az_config.password}),
        std::vector<std::string>(
            {"t", "c", "s", "pem", "pw", "https://login.example/", "a", "lt", "p"}));
    EXPECT_TRUE(c.client_certificate_send_chain);
    EXPECT_EQ(c.GetCloudConfig().active_directory_authority_host, "https://login.example/");
  }
  // An empty file is no error at this stage: it leaves the fields unset and the authority host at
  // its default. Only choosing a credential from it fails.
  AADConfig empty;
  ASSERT_FALSE(LoadAADConfigFromBytes("", empty));
  EXPECT_EQ(empty.GetCloudConfig().active_directory_authority_host,
            "https://login.microsoftonline.com/");
  // The rows are broken syntax, a list at the top level, a list where text belongs, a word that is
  // no boolean, and UTF-32 text, whose zero bytes remain after the mark is dropped.
  for (const char* bad : {"[", "- a\n", "clientId: [1]\n", "clientCertificateSendChain: yes-ish\n",
                          "\x00\x00\xFE\xFF\x00\x00\x00a"}) {
    AADConfig c;
    // The UTF-32 row starts with a zero byte, so strlen would give 0 and the test would load an
    // empty file, which succeeds. Its length is therefore given as 8.
    Error err = LoadAADConfigFromBytes(std::string_view(bad, bad[0] == '\0' ? 8 : strlen(bad)), c);
    EXPECT_TRUE(err.text().starts_with("failed to unmarshal Azure authentication file: "))
        << bad << ": " << err.text();
  }
}

class CloudKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process ID in the name keeps test processes that run at the same time out of each
    // other's directory.
    dir_ = fs::temp_directory_path() / ("cloudkeys-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ca_ = new platform::http::testing::TestCA(platform::http::testing::TestCA::Create().value());
    std::ofstream(dir_ + "/ca.pem") << ca_->cert_pem();
    setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
    // The raw static pointers take over ownership here, and TearDownTestSuite deletes them.
    azure_ = test::cloud::AzureStandIn::Start(*ca_).release();
    gcp_ = test::cloud::GCPStandIn::Start(*ca_).release();
    ASSERT_TRUE(azure_ && gcp_);
    setenv("AZURE_POD_IDENTITY_AUTHORITY_HOST", azure_->url().c_str(), 1);
    setenv(kKeyVaultTestHostVar, azure_->url().substr(8).c_str(), 1);
    setenv(kGCPKMSEndpointVar, gcp_->url().c_str(), 1);
  }
  static void TearDownTestSuite() {
    for (const char* var : {"SSL_CERT_FILE", "AZURE_POD_IDENTITY_AUTHORITY_HOST",
                            kKeyVaultTestHostVar, kGCPKMSEndpointVar}) {
      unsetenv(var);
    }
    delete azure_;
    delete gcp_;
    delete ca_;
    fs::remove_all(dir_);
  }

  static inline std::string dir_;
  static inline platform::http::testing::TestCA* ca_ = nullptr;
  static inline test::cloud::AzureStandIn* azure_ = nullptr;
  static inline test::cloud::GCPStandIn* gcp_ = nullptr;
};

// Each credential the file calls for fetches its token from the authority
// the file names (or managed identity) and opens a Key Vault key with it.
TEST_F(CloudKeysTest, AzureCredentialChoicesOpenKeyVaultKeys) {
  const std::string authority = "authorityHost: " + azure_->url() + "\n";
  auto cert = ca_->Issue({.common_name = "sops-app", .rsa = true});
  ASSERT_TRUE(cert.ok());
  // Each client is registered under a tenant of its own, so a credential built from the wrong
  // fields would not match a registered pair.
  azure_->AllowClient("t1", "secret-app", "s3cret");
  azure_->AllowClient("t2", "legacy-app", "legacy-pw");
  azure_->AllowCertificateClient("t3", "cert-app", cert->cert_pem);
  // dump() writes the PEM as one quoted string with its line breaks escaped, which YAML reads back
  // as a double-quoted scalar, so the certificate fits on one line of the file. The authority's
  // certificate is added at the end for the row that sends the chain.
  Json pem_block = cert->cert_pem + cert->key_pem + ca_->cert_pem();
  const std::string certificate = "clientCertificate: " + pem_block.dump() + "\n";
  const std::string scope = "https://vault.azure.net/.default";
  // A row with `want_error` set expects choosing the credential to fail and leaves
  // `want_token_call` empty; the others go on to open a key.
  struct Case {
    std::string name, file, want_token_call, want_error;
  };
  // The managed identity row has a tenant but no secret or certificate, so it falls through to the
  // client ID alone, and its token call names the resource without "/.default". The two
  // certificate rows differ in the "x5c" at the end of the token call. The http authority and the
  // broken certificate already fail while the credential is built.
  for (const Case& c : std::vector<Case>{
           {"client secret",
            "tenantId: t1\nclientId: secret-app\nclientSecret: s3cret\n" + authority,
            "token t1 secret-app " + scope, ""},
           {"client certificate", "tenantId: t3\nclientId: cert-app\n" + certificate + authority,
            "token t3 cert-app " + scope, ""},
           {"certificate chain sent",
            "tenantId: t3\nclientId: cert-app\nclientCertificateSendChain: true\n" + certificate +
                authority,
            "token t3 cert-app " + scope + " x5c", ""},
           {"legacy fields", "tenant: t2\nappId: legacy-app\npassword: legacy-pw\n" + authority,
            "token t2 legacy-app " + scope, ""},
           {"managed identity", "tenantId: t1\nclientId: mi-app\n", "mi https://vault.azure.net",
            ""},
           {"empty file", "", "",
            "invalid data: requires a 'clientId' field, a combination of 'tenantId', 'clientId' "
            "and 'clientSecret', or 'tenantId', 'clientId' and 'clientCertificate'"},
           {"nothing usable", "tenantId: t1\nclientSecret: s\n", "",
            "invalid data: requires a 'clientId' field, a combination of 'tenantId', 'clientId' "
            "and 'clientSecret', or 'tenantId', 'clientId' and 'clientCertificate'"},
           {"plain http authority",
            "tenantId: t1\nclientId: secret-app\nclientSecret: s3cret\n"
            "authorityHost: http://127.0.0.1:1/\n",
            "", "cannot use an authority host without https"},
           {"broken certificate", "tenantId: t3\nclientId: cert-app\nclientCertificate: nope\n", "",
            "failed to parse the certificate: expected PEM or PKCS#12 with a key"},
       }) {
    AADConfig config;
    ASSERT_FALSE(LoadAADConfigFromBytes(c.file, config)) << c.name;
    auto credential = TokenCredentialFromAADConfig(config);
    if (!c.want_error.empty()) {
      // The whole text is compared, which also shows that wrapping a credential for token reuse
      // adds nothing to its errors.
      EXPECT_EQ(credential.ok() ? "" : credential.error().text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(credential.ok()) << c.name << ": " << credential.error().text();
    // Each row has its own data key, so a result left over from an earlier row could not pass.
    const std::string data_key = "data-key-of-" + c.name;
    auto key = test_sops::AzureKeyVaultKey(azure_->url(), "sops", "v1",
                                           azure_->KeyVaultEncrypt("sops", "v1", data_key));
    auto plain = DecryptWithAzureKeyVault(Context::Background(), key, *credential);
    ASSERT_TRUE(plain.ok()) << c.name << ": " << plain.error().text();
    EXPECT_EQ(*plain, data_key) << c.name;
    auto calls = azure_->calls();
    // The size is unsigned, so without this check the index two below it would wrap around on a
    // short log.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], c.want_token_call) << c.name;
    EXPECT_EQ(calls.back(), "keyvault decrypt sops/v1") << c.name;
    // The next key of the build reuses the token.
    ASSERT_TRUE(DecryptWithAzureKeyVault(Context::Background(), key, *credential).ok());
    // Only the decrypt call may be added. A second token request would make the difference 2 and
    // mean the cached token was not used.
    EXPECT_EQ(azure_->calls().size(), calls.size() + 1) << c.name;
  }
}

// The bearer token goes only over https to a Key Vault host, for a key path
// made of Key Vault names; a refused token is reported by status alone.
TEST_F(CloudKeysTest, KeyVaultURLsAndAnswers) {
  azure_->AllowClient("t1", "secret-app", "s3cret");
  // This credential is built directly and not through TokenCredentialFromAADConfig, so it has no
  // ReusedTokens around it.
  auto good = pkg::auth::azure::NewClientSecretCredential(
      "t1", "secret-app", "s3cret", azure_->url(), pkg::auth::Options().HTTPClientOptions());
  ASSERT_TRUE(good.ok());
  // Entra's token for another resource does not open Key Vault.
  auto stranger = pkg::auth::azure::NewStaticTokenCredential({"not-issued", {}, {}});
  // The one ciphertext serves all rows; the refused rows never get as far as having it opened.
  const std::string enc = azure_->KeyVaultEncrypt("k", "", "dk");
  const std::string port = azure_->url().substr(azure_->url().rfind(':'));
  struct Case {
    std::string name, vault_url, key_name;
    bool good_token;
    std::string want;  // data key, or the error's tail
  };
  for (const Case& c : std::vector<Case>{
           {"latest version", azure_->url() + "/", "k", true, "dk"},
           {"no https", "http://127.0.0.1" + port, "k", true,
            ": the key names no https Key Vault URL"},
           {"other host", "https://evil.example", "k", true,
            ": the key names no Azure Key Vault host"},
           {"suffix not a domain", "https://x.vault.azure.net.evil.example", "k", true,
            ": the key names no Azure Key Vault host"},
           {"bare domain", "https://vault.azure.net", "k", true,
            ": the key names no Azure Key Vault host"},
           {"path in url", azure_->url() + "/other", "k", true,
            ": the key names no https Key Vault URL"},
           {"user in url", "https://u@127.0.0.1" + port, "k", true,
            ": the key names no https Key Vault URL"},
           {"path in name", azure_->url(), "../../x", true,
            ": the key's name or version is not a Key Vault key name or version"},
           {"refused token", azure_->url(), "k", false, ": status 401 Unauthorized"},
       }) {
    size_t before = azure_->calls().size();
    auto key = test_sops::AzureKeyVaultKey(c.vault_url, c.key_name, "", enc);
    auto plain =
        DecryptWithAzureKeyVault(Context::Background(), key, c.good_token ? *good : stranger);
    if (c.want == "dk") {
      ASSERT_TRUE(plain.ok()) << c.name << ": " << plain.error().text();
      EXPECT_EQ(*plain, "dk");
      continue;
    }
    ASSERT_FALSE(plain.ok()) << c.name;
    EXPECT_EQ(plain.error().text(), "failed to decrypt sops data key with Azure Key Vault" + c.want)
        << c.name;
    // Refused keys send nothing at all.
    if (c.good_token) {
      // Token requests are logged as well, so an unchanged count shows that the checks ran before
      // a token was asked for. The refused-token row is left out because it must reach the vault
      // to get its 401.
      EXPECT_EQ(azure_->calls().size(), before) << c.name;
    }
  }
}

// A service account's key file: one RS256 assertion (verified by the stand-in
// against the account's key) buys a token with both scopes, reused for every
// key of the document.
TEST_F(CloudKeysTest, GoogleKeyFileOpensCloudKMSKeys) {
  auto key = ca_->Issue({.common_name = "sa", .rsa = true});
  ASSERT_TRUE(key.ok());
  auto other_key = ca_->Issue({.common_name = "other", .rsa = true});
  ASSERT_TRUE(other_key.ok());
  const std::string email = "sops@proj.iam.gserviceaccount.com";
  gcp_->AllowServiceAccount(email, key->cert_pem);
  // The blank lines around the JSON check that surrounding white space in a key file is accepted.
  auto key_file = [&](const std::string& private_key) {
    return "\n" +
           Json{{"type", "service_account"},
                {"client_email", email},
                {"private_key_id", "k1"},
                {"private_key", private_key},
                {"token_uri", gcp_->url() + "/token"}}
               .dump() +
           "\n\n";
  };
  auto source = TokenSourceFromGCPCredentialsJSON(key_file(key->key_pem));
  ASSERT_TRUE(source.ok()) << source.error().text();
  const std::string resource = "projects/p/locations/global/keyRings/r/cryptoKeys/sops";
  // Other tests write to the same log, so only the calls after this position are compared.
  size_t before = gcp_->calls().size();
  for (const char* data_key : {"first", "second"}) {
    auto plain = DecryptWithGCPKMS(
        Context::Background(), test_sops::GCPKMSKey(resource, gcp_->KMSEncrypt(resource, data_key)),
        *source);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    EXPECT_EQ(*plain, data_key);
  }
  auto calls = gcp_->calls();
  // One token request followed by two decrypt calls: a second "oauth" entry would mean the token
  // was fetched again for the second key.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
            (std::vector<std::string>{"oauth urn:ietf:params:oauth:grant-type:jwt-bearer "
                                      "https://www.googleapis.com/auth/cloud-platform "
                                      "https://www.googleapis.com/auth/cloudkms",
                                      "kms decrypt " + resource, "kms decrypt " + resource}));

  // A resource ID that is no crypto key name is refused before any request;
  // an assertion signed with another key is refused by the token endpoint.
  auto forged = TokenSourceFromGCPCredentialsJSON(key_file(other_key->key_pem));
  // The forged file is well formed and loads without error; the wrong signature shows only once a
  // token is fetched.
  ASSERT_TRUE(forged.ok());
  struct Case {
    std::string name, resource;
    // A pointer lets each row choose between the two token sources, which outlive the loop.
    const GCPTokenSource* tokens;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"path in resource", "projects/p/locations/global/keyRings/r/cryptoKeys/../../x",
            &*source, ": the key's resource ID names no Cloud KMS crypto key"},
           {"forged assertion", resource, &*forged,
            ": oauth2: cannot fetch token: status code 400"},
           {"other key's ciphertext", resource + "2", &*source, ": status 400 INVALID_ARGUMENT"},
       }) {
    // The ciphertext is made for `resource` in each row, whatever the row asks for. That is why
    // the row with "2" appended reaches the service and gets a 400.
    auto plain = DecryptWithGCPKMS(
        Context::Background(), test_sops::GCPKMSKey(c.resource, gcp_->KMSEncrypt(resource, "x")),
        *c.tokens);
    ASSERT_FALSE(plain.ok()) << c.name;
    EXPECT_TRUE(
        plain.error().text().starts_with("failed to decrypt sops data key with GCP KMS" + c.want))
        << c.name << ": " << plain.error().text();
  }
  // The last row did reach KMS under its changed name, so its error came from the service and not
  // from a check made beforehand.
  EXPECT_EQ(gcp_->calls().back(), "kms decrypt " + resource + "2");

  // One input is not JSON; the other is valid JSON of a credential type that is not accepted.
  for (const std::string& bad :
       {std::string("not json"), std::string(R"({"type":"external_account"})")}) {
    auto refused = TokenSourceFromGCPCredentialsJSON(bad);
    EXPECT_FALSE(refused.ok()) << bad;
  }
}

// The encrypting twins wrap a data key through the services' encrypt calls
// so that the decrypting handlers open it again.
TEST_F(CloudKeysTest, EncryptTwinsWrapWhatDecryptOpens) {
  azure_->AllowClient("t1", "secret-app", "s3cret");
  auto credential = pkg::auth::azure::NewClientSecretCredential(
      "t1", "secret-app", "s3cret", azure_->url(), pkg::auth::Options().HTTPClientOptions());
  ASSERT_TRUE(credential.ok());
  azure_->KeyVaultEncrypt("twin", "v3", "makes the key");
  auto sa = ca_->Issue({.common_name = "twin-sa", .rsa = true});
  ASSERT_TRUE(sa.ok());
  gcp_->AllowServiceAccount("twin@proj.iam.gserviceaccount.com", sa->cert_pem);
  auto tokens = TokenSourceFromGCPCredentialsJSON(Json{
      {"type", "service_account"},
      {"client_email", "twin@proj.iam.gserviceaccount.com"},
      {"private_key", sa->key_pem},
      {"token_uri", gcp_->url() + "/token"}}.dump());
  ASSERT_TRUE(tokens.ok());
  const std::string resource = "projects/p/locations/global/keyRings/r/cryptoKeys/twin";
  const Context ctx = Context::Background();
  struct Case {
    std::string name;
    platform::sops::MasterKey key;
    // Both services fit the same signature because the lambdas bind the context and the
    // credential, so one loop body can test either.
    std::function<platform::core::Result<std::string>(const platform::sops::MasterKey&)> encrypt,
        decrypt;
    std::vector<std::string> want_calls;
  };
  // The rows are taken by non-const reference because the loop writes the wrapped key into
  // `c.key`. The temporary vector lives until the loop ends.
  for (Case& c : std::vector<Case>{
           {"azure key vault",
            test_sops::AzureKeyVaultKey(azure_->url(), "twin", "v3", ""),
            [&](const auto& k) {
              return EncryptWithAzureKeyVault(ctx, k, "twin-key", *credential);
            },
            [&](const auto& k) { return DecryptWithAzureKeyVault(ctx, k, *credential); },
            {"keyvault encrypt twin/v3", "keyvault decrypt twin/v3"}},
           {"cloud kms",
            test_sops::GCPKMSKey(resource, ""),
            [&](const auto& k) { return EncryptWithGCPKMS(ctx, k, "twin-key", *tokens); },
            [&](const auto& k) { return DecryptWithGCPKMS(ctx, k, *tokens); },
            {"kms encrypt " + resource, "kms decrypt " + resource}},
       }) {
    auto enc = c.encrypt(c.key);
    ASSERT_TRUE(enc.ok()) << c.name << ": " << enc.error().text();
    // The keys start with an empty `enc`. Storing the result there puts the key in the form a
    // document would carry, so the encoding chosen by the encrypting side is tested too.
    c.key.enc = *enc;
    auto plain = c.decrypt(c.key);
    ASSERT_TRUE(plain.ok()) << c.name << ": " << plain.error().text();
    EXPECT_EQ(*plain, "twin-key") << c.name;
    // The key service calls, without the token requests between them.
    std::vector<std::string> calls;
    // Token requests start with "token" or "oauth" and are dropped here, since whether one falls
    // between the two key calls depends on token caching.
    for (const auto& call : c.name == "cloud kms" ? gcp_->calls() : azure_->calls()) {
      if (call.starts_with("keyvault ") || call.starts_with("kms ")) calls.push_back(call);
    }
    // Only the last two entries belong to this row; earlier tests have left key calls of their own
    // in the log.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), c.want_calls) << c.name;
  }
}

// The decryption Secret's "sops.azure-kv" and "sops.gcp-kms" entries serve
// the keys of a document with one Azure and one Google key group; entries
// that do not parse fail the import with the entry's name.
TEST_F(CloudKeysTest, DecryptionSecretEntries) {
  using platform::core::Base64Encode;
  // The fake API server is told of one resource, namespaced core/v1 Secrets.
  platform::kube::testing::FakeClient api{std::vector<platform::kube::RESTMapping>{
      {{"", "v1", "secrets"}, {"", "v1", "Secret"}, true}}};
  pkg::kustomize::ReaderObjectReader reader{&api};
  api::v1::Kustomization obj;
  // The Secret is looked up in the Kustomization's own namespace, as the "apps/" in the expected
  // errors shows.
  obj.metadata.namespace_ = "apps";
  auto seed = [&](const std::string& name, const Json& data) {
    ASSERT_FALSE(api.Seed({{"apiVersion", "v1"},
                           {"kind", "Secret"},
                           {"metadata", {{"name", name}, {"namespace", "apps"}}},
                           {"data", data}}));
  };
  auto sa = ca_->Issue({.common_name = "sa", .rsa = true});
  ASSERT_TRUE(sa.ok());
  gcp_->AllowServiceAccount("entry@proj.iam.gserviceaccount.com", sa->cert_pem);
  azure_->AllowClient("t9", "entry-app", "entry-secret");
  // The "x.sops.azure-kv" entry does not parse as YAML. The import must still succeed, which shows
  // that an entry is chosen by its exact name and not by its ending.
  seed("keys",
       {{"sops.azure-kv", Base64Encode("tenantId: t9\nclientId: entry-app\n"
                                       "clientSecret: entry-secret\nauthorityHost: " +
                                       azure_->url() + "\n")},
        {"sops.gcp-kms", Base64Encode(Json{{"type", "service_account"},
                                           {"client_email", "entry@proj.iam.gserviceaccount.com"},
                                           {"private_key", sa->key_pem},
                                           {"token_uri", gcp_->url() + "/token"}}
                                          .dump())},
        {"x.sops.azure-kv", Base64Encode("ignored: [")}});
  // A tenant alone loads as a valid file but selects no credential, so the failure comes from
  // choosing one and not from parsing.
  seed("bad-azure", {{"sops.azure-kv", Base64Encode("tenantId: t9\n")}});
  seed("bad-gcp", {{"sops.gcp-kms", Base64Encode("{")}});

  const std::string resource = "projects/p/locations/global/keyRings/r/cryptoKeys/entry";
  test_sops::EncryptOptions opts;
  // Two groups with a threshold of 2 mean both parts of the data key are needed, so the document
  // opens only if the Azure and the Google entry both work.
  opts.groups = {{azure_->url()}, {resource}};
  opts.threshold = 2;
  opts.key_service = [&](const std::string& recipient, const std::string& data_key) {
    if (recipient == resource) {
      return test_sops::GCPKMSKey(resource, gcp_->KMSEncrypt(resource, data_key));
    }
    return test_sops::AzureKeyVaultKey(recipient, "entry", "v2",
                                       azure_->KeyVaultEncrypt("entry", "v2", data_key));
  };
  auto doc = test_sops::Encrypt("password: hunter2\n", platform::sops::Format::kYaml, opts);
  ASSERT_TRUE(doc.ok()) << doc.error().text();

  struct Case {
    std::string secret, want;  // the plain document, or the import error
  };
  for (const Case& c : std::vector<Case>{
           {"keys", "password: hunter2\n"},
           {"bad-azure",
            "failed to import 'sops.azure-kv' data from sops decryption Secret 'apps/bad-azure': "
            "invalid data: requires a 'clientId' field"},
           {"bad-gcp",
            "failed to import 'sops.gcp-kms' data from sops decryption Secret 'apps/bad-gcp': "
            "google: not a credentials file"},
       }) {
    obj.spec.decryption = api::v1::Decryption{"sops", "", api::v1::LocalObjectReference{c.secret}};
    // A new Decryptor for each row keeps keys imported from one Secret from helping the next.
    auto d = Decryptor::New(reader, obj, {dir_, "", "", {}, {}});
    ASSERT_TRUE(d.ok());
    Error err = (*d)->ImportKeys(Context::Background());
    // Either outcome is checked against `want`. If the "keys" row failed, its error would not
    // start with the plain document, and if a bad Secret were imported, the decryption below could
    // not produce its error text.
    if (err) {
      EXPECT_TRUE(err.text().starts_with(c.want)) << c.secret << ": " << err.text();
      continue;
    }
    auto plain = (*d)->SopsDecryptWithFormat(*doc, platform::sops::Format::kYaml,
                                             platform::sops::Format::kYaml);
    ASSERT_TRUE(plain.ok()) << c.secret << ": " << plain.error().text();
    EXPECT_EQ(*plain, c.want);
  }
}

}  // namespace
}  // namespace velmont::internal::decryptor
