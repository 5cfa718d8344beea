/*
 * Routes each request to encrypt or decrypt a data key to the handler for its master key's kind.
 * KeyServiceServer is set up once through options, which fill the credential fields that its
 * handlers read later. Requests it does not handle go to the default server, which is a
 * LocalKeyService unless an option supplies another. On decryption, handlers that need the master
 * key get a copy carrying the request's ciphertext, while the pgp and age handlers take the
 * ciphertext alone.
 */
#include "velmont/internal/decryptor/keyservice.h"

#include "velmont/internal/decryptor/vault.h"

namespace velmont::internal::decryptor {

using platform::core::Error;
using platform::sops::MasterKey;

namespace {

// The key as a handler reads it: with the request's ciphertext as its
// wrapped data key.
MasterKey WithCiphertext(const MasterKey& key, const std::string& ciphertext) {
  // The change is made on a copy because the request's key is const and its own wrapped data key
  // must stay as it was.
  MasterKey out = key;
  out.enc = ciphertext;
  return out;
}

Error NoService(const MasterKey& key) {
  return Error::Format("no key service available for {} keys", key.kind);
}

}  // namespace

// Only the pointer is captured, so neither the option nor the server owns the home.
KeyServiceServer::Option KeyServiceServer::WithGnuPGHome(const platform::sops::GnuPGHome* home) {
  return [home](KeyServiceServer& s) { s.gnupg_home_ = home; };
}
KeyServiceServer::Option KeyServiceServer::WithVaultToken(std::string token) {
  // The token is moved into the option but copied out of it, so the same option can be applied to
  // several servers without the later ones getting an emptied token. The options below that hold
  // values work the same way.
  return [token = std::move(token)](KeyServiceServer& s) { s.vault_token_ = token; };
}
KeyServiceServer::Option KeyServiceServer::WithAgeIdentities(
    std::vector<platform::sops::AgeIdentity> identities) {
  return [ids = std::move(identities)](KeyServiceServer& s) { s.age_identities_ = ids; };
}
KeyServiceServer::Option KeyServiceServer::WithAWSCredentialsProvider(
    AWSCredentialsProvider provider) {
  return [provider = std::move(provider)](KeyServiceServer& s) {
    s.aws_credentials_provider_ = provider;
  };
}
KeyServiceServer::Option KeyServiceServer::WithAzureTokenCredential(
    AzureTokenCredential credential) {
  return [credential = std::move(credential)](KeyServiceServer& s) {
    s.azure_token_credential_ = credential;
  };
}
KeyServiceServer::Option KeyServiceServer::WithGCPTokenSource(GCPTokenSource source) {
  return [source = std::move(source)](KeyServiceServer& s) { s.gcp_token_source_ = source; };
}
KeyServiceServer::Option KeyServiceServer::WithDefaultServer(
    std::shared_ptr<platform::sops::KeyService> server) {
  // A null server given here has the same effect as leaving the option out, since the constructor
  // fills in an empty default afterwards.
  return [server = std::move(server)](KeyServiceServer& s) { s.default_server_ = server; };
}

KeyServiceServer::KeyServiceServer(const std::vector<Option>& options) {
  // When two options set the same field, the later one wins. The fallback is chosen only after the
  // loop, so no local service is built when an option supplied one.
  for (const Option& apply : options) apply(*this);
  if (!default_server_) default_server_ = std::make_shared<LocalKeyService>();
}

// The caller's context reaches only the default server; the handlers of this class do not receive
// it, so cancelling it does not stop them.
Result<std::string> KeyServiceServer::Decrypt(const Context& ctx, const DecryptRequest& req) {
  if (!req.key) return Error::New("must provide a key");
  const MasterKey& key = *req.key;
  // Vault is the one kind whose handling depends on configuration. Without a token the request
  // falls through to the default server, and LocalKeyService then tries its own default token.
  if (key.kind == "hc_vault" && !vault_token_.empty()) {
    return decryptWithHCVault(key, req.ciphertext);
  }
  // These kinds stay here even when nothing was configured for them. A pgp key without a keyring
  // home, for example, fails in its handler and is not passed on to the default server.
  if (key.kind == "pgp") return decryptWithPgp(req.ciphertext);
  if (key.kind == "age") return decryptWithAge(req.ciphertext);
  if (key.kind == "kms") return decryptWithAWSKMS(key, req.ciphertext);
  if (key.kind == "azure_kv") return decryptWithAzureKeyVault(key, req.ciphertext);
  if (key.kind == "gcp_kms") return decryptWithGCPKMS(key, req.ciphertext);
  return default_server_->Decrypt(ctx, req);
}

// The choice of handler must match Decrypt kind by kind. Otherwise a data key could be wrapped
// with one set of credentials and unwrapped with another.
Result<std::string> KeyServiceServer::Encrypt(const Context& ctx, const EncryptRequest& req) {
  if (!req.key) return Error::New("must provide a key");
  const MasterKey& key = *req.key;
  if (key.kind == "hc_vault" && !vault_token_.empty()) {
    return encryptWithHCVault(key, req.plaintext);
  }
  if (key.kind == "pgp") return encryptWithPgp(key, req.plaintext);
  if (key.kind == "age") return encryptWithAge(key, req.plaintext);
  if (key.kind == "kms") return encryptWithAWSKMS(key, req.plaintext);
  if (key.kind == "azure_kv") return encryptWithAzureKeyVault(key, req.plaintext);
  if (key.kind == "gcp_kms") return encryptWithGCPKMS(key, req.plaintext);
  return default_server_->Encrypt(ctx, req);
}

Result<std::string> KeyServiceServer::decryptWithHCVault(const MasterKey& key,
                                                         const std::string& ciphertext) const {
  return DecryptWithHCVault(Context::Background(), WithCiphertext(key, ciphertext), vault_token_);
}

Result<std::string> KeyServiceServer::decryptWithPgp(const std::string& ciphertext) const {
  // Never the controller's own keyring.
  if (gnupg_home_ == nullptr) {
    return Error::New("failed to decrypt sops data key with pgp: no keyring home");
  }
  // The home gets no fingerprint, only the ciphertext, so the choice of secret key is left to it.
  auto plain = gnupg_home_->Decrypt(ciphertext);
  if (!plain.ok()) return Error::Wrap(plain.error(), "failed to decrypt sops data key with pgp");
  return plain;
}

Result<std::string> KeyServiceServer::decryptWithAge(const std::string& ciphertext) const {
  // All configured identities are offered at once, and the key's recipient is not used to pick
  // one.
  auto plain = platform::sops::AgeDecrypt(ciphertext, age_identities_);
  if (!plain.ok()) return Error::Wrap(plain.error(), "failed to decrypt sops data key with age");
  return plain;
}

Result<std::string> KeyServiceServer::decryptWithAWSKMS(const MasterKey& key,
                                                        const std::string& ciphertext) const {
  return DecryptWithAWSKMS(Context::Background(), WithCiphertext(key, ciphertext),
                           aws_credentials_provider_);
}

Result<std::string> KeyServiceServer::decryptWithAzureKeyVault(
    const MasterKey& key, const std::string& ciphertext) const {
  return DecryptWithAzureKeyVault(Context::Background(), WithCiphertext(key, ciphertext),
                                  azure_token_credential_);
}

Result<std::string> KeyServiceServer::decryptWithGCPKMS(const MasterKey& key,
                                                        const std::string& ciphertext) const {
  // An unset source arrives as an empty function, which KMSOperation reports as missing
  // credentials once the resource ID has passed its check.
  return DecryptWithGCPKMS(Context::Background(), WithCiphertext(key, ciphertext),
                           gcp_token_source_);
}

Result<std::string> KeyServiceServer::encryptWithHCVault(const MasterKey& key,
                                                         const std::string& plaintext) const {
  // Encryption needs no WithCiphertext copy: the key only says where to encrypt, and the plaintext
  // travels as its own argument.
  return EncryptWithHCVault(Context::Background(), key, plaintext, vault_token_);
}

Result<std::string> KeyServiceServer::encryptWithPgp(const MasterKey& key,
                                                     const std::string& plaintext) const {
  if (gnupg_home_ == nullptr) {
    return Error::New("failed to encrypt sops data key with pgp: no keyring home");
  }
  // Unlike decryption, this must be told which key to use, so the fingerprint is read from the
  // key's "fp" field.
  auto sealed = gnupg_home_->Encrypt(plaintext, key.Field("fp"));
  if (!sealed.ok()) return Error::Wrap(sealed.error(), "failed to encrypt sops data key with pgp");
  return sealed;
}

Result<std::string> KeyServiceServer::encryptWithAge(const MasterKey& key,
                                                     const std::string& plaintext) const {
  // Only the public recipient is needed, so this works on a server that was given no age
  // identities.
  auto sealed = platform::sops::AgeEncrypt(plaintext, key.Field("recipient"));
  if (!sealed.ok()) return Error::Wrap(sealed.error(), "failed to encrypt sops data key with age");
  return sealed;
}

Result<std::string> KeyServiceServer::encryptWithAWSKMS(const MasterKey& key,
                                                        const std::string& plaintext) const {
  return EncryptWithAWSKMS(Context::Background(), key, plaintext, aws_credentials_provider_);
}

Result<std::string> KeyServiceServer::encryptWithAzureKeyVault(const MasterKey& key,
                                                               const std::string& plaintext) const {
  return EncryptWithAzureKeyVault(Context::Background(), key, plaintext, azure_token_credential_);
}

Result<std::string> KeyServiceServer::encryptWithGCPKMS(const MasterKey& key,
                                                        const std::string& plaintext) const {
  return EncryptWithGCPKMS(Context::Background(), key, plaintext, gcp_token_source_);
}

// Handles only "hc_vault" and refuses other kinds before any token is looked up. Unlike the
// server's handlers, it passes the caller's context on to the Vault call.
Result<std::string> LocalKeyService::Decrypt(const Context& ctx, const DecryptRequest& req) {
  if (!req.key) return Error::New("must provide a key");
  if (req.key->kind != "hc_vault") return NoService(*req.key);
  return DecryptWithHCVault(ctx, WithCiphertext(*req.key, req.ciphertext), DefaultVaultToken());
}

Result<std::string> LocalKeyService::Encrypt(const Context& ctx, const EncryptRequest& req) {
  if (!req.key) return Error::New("must provide a key");
  if (req.key->kind != "hc_vault") return NoService(*req.key);
  // The default token is looked up on each call and not stored in the service, which has no state
  // of its own.
  return EncryptWithHCVault(ctx, *req.key, req.plaintext, DefaultVaultToken());
}

}  // namespace velmont::internal::decryptor
