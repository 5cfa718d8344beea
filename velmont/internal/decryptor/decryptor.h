// The SOPS decryptor of one velmont build: it gathers the keys that the
// Kustomization's decryption Secret (or the fallback age Secret) holds,
// decrypts in place the files that the kustomization tree's generators and
// patches read, and decrypts built resources. It lives for one build;
// destroying it removes every file it made.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kustomize/substitute.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"
#include "platform/sops/age.h"
#include "platform/sops/decrypt.h"
#include "platform/sops/pgp.h"
#include "velmont/api/v1/kustomization.h"
#include "velmont/internal/decryptor/awskms.h"
#include "velmont/internal/decryptor/azurekv.h"
#include "velmont/internal/decryptor/formats.h"
#include "velmont/internal/decryptor/gcpkms.h"
#include "velmont/internal/decryptor/vault.h"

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

 private:
  Decryptor(pkg::kustomize::ObjectReader& secrets, const api::v1::Kustomization& obj, Options opts,
            platform::sops::GnuPGHome home);
  bool enabled() const;
  Error importSecret(const Context& ctx, const std::string& ns, const std::string& name,
                     bool fallback);
  const platform::sops::KeyOpener& keyOpener();

  pkg::kustomize::ObjectReader& secrets_;
  std::string namespace_;
  std::optional<api::v1::Decryption> decryption_;
  std::string root_;
  std::string age_secret_ns_, age_secret_name_;
  platform::sops::GnuPGHome gnupg_home_;
  std::vector<platform::sops::AgeIdentity> age_identities_;
  std::optional<platform::cloud::AWSCredentials> aws_credentials_;
  std::string vault_token_;
  pkg::auth::azure::TokenCredentialPtr azure_credential_;
  GCPTokenSource gcp_token_source_;
  std::optional<platform::sops::KeyOpener> opener_;
};

// Whether an object is a v1 Secret with a top-level "sops" field: one that
// must never be applied as it is.
bool IsEncryptedSecret(const Json& obj);

}  // namespace velmont::internal::decryptor
