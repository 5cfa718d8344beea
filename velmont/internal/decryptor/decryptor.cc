#include "velmont/internal/decryptor/decryptor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/auth/aws/provider.h"
#include "pkg/auth/azure/provider.h"
#include "pkg/auth/gcp/provider.h"
#include "pkg/auth/settings.h"
#include "platform/core/base64.h"
#include "platform/core/os_error.h"
#include "platform/core/strings.h"
#include "platform/sops/store.h"
#include "velmont/internal/decryptor/paths.h"

namespace velmont::internal::decryptor {

namespace sops = platform::sops;
using platform::core::OsError;

namespace {

std::string Extension(const std::string& key) {
  size_t dot = key.rfind('.');
  return dot == std::string::npos ? "" : key.substr(dot);
}

std::string Text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A resource that is itself a SOPS document: a "sops" field with a MAC.
bool IsSOPSEncryptedResource(const Json& obj) {
  auto it = obj.find("sops");
  if (it == obj.end() || !it->is_object() || it->empty()) return false;
  auto mac = it->find("mac");
  return mac != it->end() && !(mac->is_string() ? mac->get<std::string>().empty() : mac->is_null());
}

}  // namespace

Decryptor::Decryptor(pkg::kustomize::ObjectReader& secrets, const api::v1::Kustomization& obj,
                     Options opts, sops::GnuPGHome home)
    : secrets_(secrets),
      name_(obj.metadata.name),
      namespace_(obj.metadata.namespace_),
      decryption_(obj.spec.decryption),
      root_(std::move(opts.root)),
      age_secret_ns_(std::move(opts.sops_age_secret_namespace)),
      age_secret_name_(std::move(opts.sops_age_secret_name)),
      token_cache_(std::move(opts.token_cache)),
      auth_client_(std::move(opts.auth_client)),
      gnupg_home_(std::move(home)) {}

Result<std::unique_ptr<Decryptor>> Decryptor::New(pkg::kustomize::ObjectReader& secrets,
                                                  const api::v1::Kustomization& obj, Options opts) {
  auto home = sops::GnuPGHome::New();
  if (!home.ok()) return Error::Wrap(home.error(), "cannot create decryptor");
  return std::unique_ptr<Decryptor>(
      new Decryptor(secrets, obj, std::move(opts), std::move(home).value()));
}

bool Decryptor::enabled() const { return decryption_ && decryption_->provider == kProvider; }

Error Decryptor::ImportKeys(const Context& ctx) {
  if (!enabled()) return {};
  if (decryption_->secret_ref) {
    return importSecret(ctx, namespace_, decryption_->secret_ref->name, false);
  }
  if (!age_secret_name_.empty()) {
    return importSecret(ctx, age_secret_ns_, age_secret_name_, true);
  }
  return {};
}

Error Decryptor::importSecret(const Context& ctx, const std::string& ns, const std::string& name,
                              bool fallback) {
  const std::string id = ns + "/" + name;
  const char* what = fallback ? "SOPS age decryption Secret" : "decryption Secret";
  auto secret = secrets_.Get(ctx, "Secret", ns, name);
  if (!secret.ok()) {
    if (secret.error().Is(platform::core::ErrorKind::kNotFound)) return secret.error();
    return Error::Wrapf(secret.error(), "cannot get {} {} '{}'", kProvider, what, id);
  }
  auto data = secret->find("data");
  if (data == secret->end() || !data->is_object()) return {};
  for (const auto& [key, encoded] : data->items()) {
    const std::string ext = Extension(key);
    // The fallback Secret serves age keys only.
    const bool aws = key == "sops.aws-kms" && !fallback;
    const bool vault = key == "sops.vault-token" && !fallback;
    const bool azure = key == "sops.azure-kv" && !fallback;
    const bool gcp = key == "sops.gcp-kms" && !fallback;
    if (ext != ".agekey" && !aws && !vault && !azure && !gcp && (fallback || ext != ".asc")) {
      continue;
    }
    auto failed = [&](const Error& cause) {
      return Error::Wrapf(cause, "failed to import '{}' data from {} {} '{}'", key, kProvider, what,
                          id);
    };
    auto value = platform::core::Base64DecodeStd(encoded.is_string() ? encoded.get<std::string>()
                                                                     : std::string());
    if (!value.ok()) return failed(value.error());
    if (vault) {
      vault_token_ = std::string(platform::core::TrimSpace(*value));
      continue;
    }
    if (aws) {
      auto creds = LoadStaticCredentialsFromYAML(*value);
      if (!creds.ok()) return failed(creds.error());
      // Static credentials serve every region.
      aws_credentials_provider_ = [creds = *creds](const std::string&) {
        return Result<platform::cloud::AWSCredentials>(creds);
      };
      continue;
    }
    if (azure) {
      AADConfig config;
      if (Error e = LoadAADConfigFromBytes(*value, config)) return failed(e);
      auto credential = TokenCredentialFromAADConfig(config);
      if (!credential.ok()) return failed(credential.error());
      azure_token_credential_ = *credential;
      continue;
    }
    if (gcp) {
      auto source = TokenSourceFromGCPCredentialsJSON(*value);
      if (!source.ok()) return failed(source.error());
      gcp_token_source_ = *source;
      continue;
    }
    if (ext == ".asc") {
      if (Error e = gnupg_home_.Import(*value)) return failed(e);
      continue;
    }
    auto ids = sops::ParseAgeIdentities(*value);
    if (!ids.ok()) return failed(ids.error());
    age_identities_.insert(age_identities_.end(), ids->begin(), ids->end());
  }
  return {};
}

void Decryptor::SetAuthOptions(const Context& ctx) {
  if (!enabled()) return;
  pkg::auth::OptionList shared = {pkg::auth::WithClient(auth_client_)};
  std::string account = decryption_->service_account_name;
  if (account.empty()) account = pkg::auth::DefaultDecryptionServiceAccount();
  if (!account.empty()) {
    shared.push_back(pkg::auth::WithServiceAccountName(account));
    shared.push_back(pkg::auth::WithServiceAccountNamespace(namespace_));
  }
  // Each cloud its own list, its token requests labelled with its operation.
  auto options_for = [&](const char* operation) {
    pkg::auth::OptionList opts = shared;
    if (token_cache_) {
      opts.push_back(
          pkg::auth::WithCache(*token_cache_, {"Kustomization", name_, namespace_, operation}));
    }
    return opts;
  };
  if (!aws_credentials_provider_) {
    aws_credentials_provider_ =
        [ctx, opts = options_for("decrypt_with_aws")](
            const std::string& region) -> Result<platform::cloud::AWSCredentials> {
      pkg::auth::OptionList with_region = opts;
      with_region.push_back(pkg::auth::WithSTSRegion(region));
      auto got = pkg::auth::aws::CredentialsProvider(ctx, std::move(with_region)).Retrieve(ctx);
      if (!got.ok()) return got.error();
      return got->credentials;
    };
  }
  if (!azure_token_credential_) {
    azure_token_credential_ = std::make_shared<pkg::auth::azure::TokenCredentialAdapter>(
        ctx, options_for("decrypt_with_azure"));
  }
  if (!gcp_token_source_) {
    gcp_token_source_ = [source = pkg::auth::gcp::TokenSource(
                             ctx, options_for("decrypt_with_gcp"))] { return source.GetToken(); };
  }
}

const sops::KeyServices& Decryptor::keyServiceServer() {
  std::call_once(local_service_once_, [this] {
    key_services_ = {std::make_shared<KeyServiceServer>(std::vector<KeyServiceServer::Option>{
        KeyServiceServer::WithGnuPGHome(&gnupg_home_),
        KeyServiceServer::WithVaultToken(vault_token_),
        KeyServiceServer::WithAgeIdentities(age_identities_),
        KeyServiceServer::WithAWSCredentialsProvider(aws_credentials_provider_),
        KeyServiceServer::WithAzureTokenCredential(azure_token_credential_),
        KeyServiceServer::WithGCPTokenSource(gcp_token_source_),
    })};
  });
  return key_services_;
}

Result<std::string> Decryptor::SopsDecryptWithFormat(std::string_view data, Format input,
                                                     Format output) {
  return sops::DecryptDocument(data, input, output, sops::KeyServicesOpener(keyServiceServer()));
}

Error Decryptor::SopsDecryptFile(const std::string& path, Format input, Format output) {
  // Messages show paths relative to the working directory.
  const std::string shown = root_.empty() ? path : StripRoot(root_, path);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return OsError("lstat", shown, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error::New("cannot decrypt irregular file as it has file mode type bits set");
  }
  if (st.st_size > kMaxFileSize) {
    return Error::Format("cannot decrypt file with size ({} bytes) exceeding limit ({})",
                         st.st_size, kMaxFileSize);
  }
  // O_NOFOLLOW: the file checked above is the file read, even if it was
  // swapped for a link since.
  auto content = ReadFileNoFollow(path, shown);
  if (!content.ok()) return content.error();
  if (content->find(FormatMarker(input)) == std::string::npos) return {};

  auto plain = SopsDecryptWithFormat(*content, input, output);
  if (!plain.ok()) return plain.error();
  if (Error err = WriteFileNoFollow(path, *plain, shown)) {
    return Error::Wrapf(err, "error writing sops decrypted {} data to {} file",
                        sops::FormatName(input), sops::FormatName(output));
  }
  return {};
}

Result<std::optional<Json>> Decryptor::DecryptResource(const Json& resource) {
  if (!enabled() || !resource.is_object()) return std::optional<Json>();
  const Json meta = resource.value("metadata", Json::object());
  const std::string ns = meta.is_object() ? Text(meta, "namespace") : "";
  const std::string name = meta.is_object() ? Text(meta, "name") : "";
  const std::string kind = Text(resource, "kind");

  if (IsSOPSEncryptedResource(resource)) {
    auto plain = SopsDecryptWithFormat(resource.dump(), Format::kJson, Format::kJson);
    if (!plain.ok()) {
      return Error::Wrapf(plain.error(), "failed to decrypt and format '{}/{}' {} data", ns, name,
                          kind);
    }
    Json out = Json::parse(*plain, nullptr, false);
    if (out.is_discarded() || !out.is_object()) {
      return Error::Format("failed to unmarshal decrypted '{}/{}' {} to JSON: invalid JSON", ns,
                           name, kind);
    }
    return std::optional<Json>(std::move(out));
  }
  if (kind != "Secret") return std::optional<Json>();

  Json out = resource;
  auto data = out.find("data");
  if (data != out.end() && data->is_object()) {
    for (auto& [key, value] : data->items()) {
      if (!value.is_string()) continue;
      // Generated data may be wrapped with line breaks.
      auto raw = platform::core::Base64DecodeStd(value.get<std::string>());
      if (!raw.ok()) continue;
      auto format = DetectFormatFromMarkerBytes(*raw);
      if (!format) continue;
      auto plain = SopsDecryptWithFormat(*raw, *format, FormatForPath(key));
      if (!plain.ok()) {
        return Error::Wrapf(plain.error(), "failed to decrypt and format '{}/{}' Secret field '{}'",
                            ns, name, key);
      }
      value = platform::core::Base64Encode(*plain);
    }
  }
  return std::optional<Json>(std::move(out));
}

bool IsEncryptedSecret(const Json& obj) {
  return obj.is_object() && Text(obj, "kind") == "Secret" && Text(obj, "apiVersion") == "v1" &&
         obj.contains("sops");
}

}  // namespace velmont::internal::decryptor
