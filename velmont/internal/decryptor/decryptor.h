// The SOPS decryptor of one velmont build: it gathers the keys that the
// Kustomization's decryption Secret (or the fallback age Secret) holds,
// decrypts in place the files that the kustomization tree's generators and
// patches read, and decrypts built resources. It lives for one build;
// destroying it removes every file it made.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/auth/kube.h"
#include "pkg/cache/token_cache.h"
#include "pkg/kustomize/substitute.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"
#include "platform/sops/age.h"
#include "platform/sops/decrypt.h"
#include "platform/sops/pgp.h"
#include "velmont/api/v1/kustomization.h"
#include "velmont/internal/decryptor/awskms.h"
#include "velmont/internal/decryptor/formats.h"
#include "velmont/internal/decryptor/keyservice.h"

namespace velmont::internal::decryptor {

using platform::core::Context;
using platform::core::Error;
using platform::core::Result;
using Json = platform::json::Json;

inline constexpr char kProvider[] = "sops";
// The largest file decrypted in place: 5 MiB.
inline constexpr int64_t kMaxFileSize = 5 * 1024 * 1024;

struct Options {
  // Absolute path of the working directory; every file path stays inside it.
  std::string root;
  // The process-wide fallback Secret of age keys, used only when the
  // Kustomization names no Secret of its own.
  std::string sops_age_secret_namespace;
  std::string sops_age_secret_name;
  // The process-wide token cache, when there is one: cloud tokens of the
  // key services are fetched through it.
  std::optional<pkg::cache::TokenCache> token_cache;
  // The client with which service-account tokens are requested.
  std::shared_ptr<pkg::auth::KubeClient> auth_client;
};

class Decryptor {
 public:
  // Reads Secrets through `secrets`, which must outlive the decryptor.
  // Makes the private keyring home; failure: "cannot create decryptor: ...".
  static Result<std::unique_ptr<Decryptor>> New(pkg::kustomize::ObjectReader& secrets,
                                                const api::v1::Kustomization& obj, Options opts);
  Decryptor(const Decryptor&) = delete;
  Decryptor& operator=(const Decryptor&) = delete;

  // Imports the keys of the decryption Secret, or of the fallback Secret.
  Error ImportKeys(const Context& ctx);

  // Gives each cloud that no key entry covered credentials from the cloud
  // identity of the object's (or the default decryption) service account,
  // else of the controller. Nothing is fetched here: a credential asks for
  // a token, under `ctx`, when a key needs one.
  void SetAuthOptions(const Context& ctx);

  // Decrypts in place every file that the generators and patches of the
  // kustomization tree rooted at `dir` name.
  Error DecryptSources(const std::string& dir);

  // The decrypted resource to put in the built resource's place, or none
  // when it stays as built.
  Result<std::optional<Json>> DecryptResource(const Json& resource);

  // One document from one format into another.
  Result<std::string> SopsDecryptWithFormat(std::string_view data, Format input, Format output);

  // Rewrites an encrypted regular file with its plain content; a file
  // without the input format's marker is left alone.
  Error SopsDecryptFile(const std::string& path, Format input, Format output);

  const std::string& root() const { return root_; }

  // The key services of every decryption: the in-process key service, made
  // at the first call with the material held then.
  const platform::sops::KeyServices& keyServiceServer();

 private:
  Decryptor(pkg::kustomize::ObjectReader& secrets, const api::v1::Kustomization& obj, Options opts,
            platform::sops::GnuPGHome home);
  bool enabled() const;
  Error importSecret(const Context& ctx, const std::string& ns, const std::string& name,
                     bool fallback);

  pkg::kustomize::ObjectReader& secrets_;
  std::string name_;
  std::string namespace_;
  std::optional<api::v1::Decryption> decryption_;
  std::string root_;
  std::string age_secret_ns_, age_secret_name_;
  std::optional<pkg::cache::TokenCache> token_cache_;
  std::shared_ptr<pkg::auth::KubeClient> auth_client_;
  platform::sops::GnuPGHome gnupg_home_;
  std::vector<platform::sops::AgeIdentity> age_identities_;
  std::string vault_token_;
  AWSCredentialsProvider aws_credentials_provider_;
  AzureTokenCredential azure_token_credential_;
  GCPTokenSource gcp_token_source_;
  platform::sops::KeyServices key_services_;
  std::once_flag local_service_once_;
};

// Whether an object is a v1 Secret with a top-level "sops" field: one that
// must never be applied as it is.
bool IsEncryptedSecret(const Json& obj);

}  // namespace velmont::internal::decryptor
