/*
 * Prepares what is needed to work on one Git source and checks it out. NewSourceManager validates
 * the automation, reads its GitRepository and gathers reference, push branch, proxy, credentials
 * and signer into one configuration. CheckoutSource then clones into the manager's temporary
 * directory and switches branch if needed, and Cleanup removes that directory. CheckoutSource also
 * creates the git client that commit and push rely on, so it must run before them. The option
 * functions return closures that are applied in list order, so a later one wins over an earlier
 * one on the same field.
 */
#include "pellock/internal/source/source.h"

#include <fmt/format.h>

#include <filesystem>

#include "pkg/auth/settings.h"
#include "pkg/git/auth.h"
#include "pkg/git/cloud.h"
#include "pkg/git/github.h"
#include "pkg/runtime/acl/acl.h"
#include "pkg/runtime/secrets/secrets.h"
#include "pkg/workdir/workdir.h"
#include "platform/kube/errors.h"
#include "tovrin/api/v1/kinds.h"

namespace pellock::internal::source {

namespace v1 = pellock::api::v1;
namespace secrets = pkg::runtime::secrets;
using tovrin::api::v1::GitRepository;

const Error& ErrInvalidSourceConfiguration() {
  static const Error e = Error::New("invalid source configuration");
  return e;
}

const Error& ErrFeatureGateNotEnabled() {
  static const Error e = Error::New("required feature gate not enabled");
  return e;
}

SourceOption WithSourceOptionNoCrossNamespaceRef() {
  return [](SourceOptions& o) { o.no_cross_namespace_ref = true; };
}
SourceOption WithSourceOptionGitAllBranchReferences() {
  return [](SourceOptions& o) { o.git_all_branch_references = true; };
}
// Only the pointer is kept, so the cache must outlive the use of the options. With a null pointer
// the cache options are left out when credentials are fetched.
SourceOption WithSourceOptionTokenCache(pkg::cache::TokenCache* cache) {
  return [cache](SourceOptions& o) { o.token_cache = cache; };
}
SourceOption WithSourceOptionInvolvedObject(std::string name, std::string namespace_) {
  return [name = std::move(name), ns = std::move(namespace_)](SourceOptions& o) {
    o.obj_name = name;
    o.obj_namespace = ns;
  };
}

CheckoutOption WithCheckoutOptionShallowClone() {
  return [](platform::git::CloneConfig& c) { c.shallow_clone = true; };
}
CheckoutOption WithCheckoutOptionSparseCheckoutDirectories(const std::string& path) {
  // The path is normalised first: "./deploy/" becomes "deploy/" and then, without the trailing
  // slash, "deploy". An empty path and "." both stand for the whole repository, for which no
  // directory restriction is set.
  std::string cleaned = std::filesystem::path(path).lexically_normal().generic_string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  if (cleaned.empty()) cleaned = ".";
  return [cleaned](platform::git::CloneConfig& c) {
    if (cleaned != ".") c.sparse_checkout_directories = {cleaned};
  };
}
CheckoutOption WithCheckoutOptionLastObserved(std::string revision) {
  return [revision = std::move(revision)](platform::git::CloneConfig& c) {
    c.last_observed_commit = revision;
  };
}

PushConfigOption WithPushConfigForce() {
  return [](platform::git::PushConfig& c) { c.force = true; };
}
PushConfigOption WithPushConfigOptions(std::map<std::string, std::string> options) {
  return [options = std::move(options)](platform::git::PushConfig& c) { c.options = options; };
}

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(60);

// Git credentials from a GitHub App or the cloud identity, by provider.
Result<pkg::git::GitCredentials> ProviderCredentials(const Context& ctx,
                                                     const SourceReaders& readers,
                                                     const GitRepository& repo,
                                                     const pkg::git::AuthMethods* methods,
                                                     const std::optional<std::string>& proxy,
                                                     const SourceOptions& opts) {
  // For "github", methods must not be null, which GetAuthOpts ensures by first refusing a
  // repository without app data. The path below that branch is reached for "azure" only and
  // ignores methods.
  const std::string provider = repo.GetProvider();
  if (provider == "github") {
    std::vector<pkg::git::github::OptFunc> app = {
        pkg::git::github::WithAppData(methods->github_app_data)};
    if (proxy) app.push_back(pkg::git::github::WithProxyURL(*proxy));
    if (opts.token_cache) {
      app.push_back(pkg::git::github::WithCache(opts.token_cache, v1::kImageUpdateAutomationKind,
                                                opts.obj_name, opts.obj_namespace, "reconcile"));
    }
    if (methods->tls) app.push_back(pkg::git::github::WithTLSConfig(*methods->tls));
    auto creds = pkg::git::github::GetCredentials(ctx, app);
    if (!creds.ok()) return creds.error();
    return pkg::git::GitCredentials{"", creds->username, creds->password};
  }
  if (!readers.identity) return Error::New("no cloud identity configured");
  pkg::auth::OptionList identity = {pkg::auth::WithClient(readers.identity),
                                    pkg::auth::WithServiceAccountNamespace(opts.obj_namespace)};
  if (!repo.spec.service_account_name.empty()) {
    identity.push_back(pkg::auth::WithServiceAccountName(repo.spec.service_account_name));
  }
  if (opts.token_cache) {
    identity.push_back(pkg::auth::WithCache(
        *opts.token_cache,
        {v1::kImageUpdateAutomationKind, opts.obj_name, opts.obj_namespace, "reconcile"}));
  }
  if (proxy) identity.push_back(pkg::auth::WithProxyURL(*proxy));
  return pkg::git::GetGitCredentials(ctx, provider, std::move(identity));
}

// Starts from options built from the URL and the Secret's data, then replaces the login for the
// providers "github" and "azure". For another provider the URL and the Secret alone decide.
Result<platform::git::AuthOptions> GetAuthOpts(const Context& ctx, const SourceReaders& readers,
                                               const GitRepository& repo,
                                               const std::optional<std::string>& proxy,
                                               const SourceOptions& source_opts) {
  platform::git::SecretData data;
  std::optional<secrets::Secret> secret;
  const std::string& ns = repo.metadata.namespace_;
  if (repo.spec.secret_ref) {
    auto got = secrets::GetSecret(ctx, *readers.secrets, ns, repo.spec.secret_ref->name);
    if (!got.ok()) {
      return Error::Wrapf(got.error(), "failed to get auth secret '{}/{}'", ns,
                          repo.spec.secret_ref->name);
    }
    // Copied before the Secret is moved from in the next statement. Without a secretRef data stays
    // empty, and the options are then built from the URL alone.
    data = got->data;
    secret = std::move(*got);
  }
  auto url = platform::http::ParseURL(repo.spec.url);
  if (!url.ok()) {
    // The URL can carry credentials, so its redacted form goes into the message.
    return Error::Wrapf(url.error(), "failed to parse URL '{}'",
                        platform::http::RedactURL(repo.spec.url));
  }
  auto opts = platform::git::NewAuthOptions(*url, data);
  if (!opts.ok()) return Error::Wrap(opts.error(), "failed to configure authentication options");

  const std::string provider = repo.GetProvider();
  std::optional<pkg::git::AuthMethods> methods;
  if (provider == "github") {
    if (secret) {
      auto read = pkg::git::AuthMethodsFromSecret(*secret, pkg::git::WithTLSSystemCertPool());
      if (!read.ok()) return read.error();
      methods = std::move(*read);
    }
    // Fails both without a secretRef and with one that lacks app data, so methods is set from here
    // on for this provider.
    if (!methods || !methods->HasGitHubAppData()) {
      return Error::Wrap(ErrInvalidSourceConfiguration(),
                         "secretRef with github app data must be specified when provider is set "
                         "to github");
    }
  } else if (provider != "azure") {
    // Rejects app data that this provider would not use. Finding the key implies that a secretRef
    // exists, since data is filled from nothing else, so the message can dereference it.
    if (auto it = data.find("githubAppID"); it != data.end() && !it->second.empty()) {
      return Error::Wrap(ErrInvalidSourceConfiguration(),
                         fmt::format("secretRef '{}/{}' has github app data but provider is not "
                                     "set to github",
                                     ns, repo.spec.secret_ref->name));
    }
    return opts;
  }
  // A service account named on the repository needs the object-level identity feature; without a
  // name the gate is not consulted.
  if (provider == "azure" && !repo.spec.service_account_name.empty() &&
      !pkg::auth::IsObjectLevelWorkloadIdentityEnabled()) {
    return ErrFeatureGateNotEnabled();
  }
  auto creds =
      ProviderCredentials(ctx, readers, repo, methods ? &*methods : nullptr, proxy, source_opts);
  if (!creds.ok()) return Error::Wrap(creds.error(), "failed to configure authentication options");
  // Only the three login fields are replaced. The rest of opts, such as the transport that
  // NewSourceManager reads later, stays as derived from the URL and the Secret.
  opts->bearer_token = creds->bearer_token;
  opts->username = creds->username;
  opts->password = creds->password;
  return opts;
}

// The signer from the signing-key Secret in the automation's namespace:
// exactly one key with its secret part, unlocked by "passphrase" when the
// key is protected.
Result<std::shared_ptr<const platform::git::OpenPGPSigner>> GetSigningEntity(
    const Context& ctx, const SourceReaders& readers, const std::string& ns,
    const v1::GitSpec& git) {
  const std::string& name = git.commit.signing_key->secret_ref.name;
  auto secret = secrets::GetSecret(ctx, *readers.secrets, ns, name);
  if (!secret.ok()) {
    return Error::Wrapf(secret.error(), "could not find signing key secret '{}'", name);
  }
  auto key = secret->data.find("git.asc");
  if (key == secret->data.end()) {
    return Error::Format("signing key secret '{}' does not contain a 'git.asc' key", name);
  }
  auto signer = platform::git::OpenPGPSigner::Read(key->second);
  if (!signer.ok()) {
    return Error::Wrapf(signer.error(), "could not read signing key from secret '{}'", name);
  }
  // Nothing in the configuration says which key to use, so a keyring with two or more is refused
  // instead of one being picked.
  if ((*signer)->entities() > 1) {
    return Error::Format(
        "multiple entities read from secret '{}', could not determine which signing key to use",
        name);
  }
  // A passphrase stored beside an unprotected key is not read. Decryption has to come before the
  // return, which hands the signer out as const.
  if ((*signer)->encrypted()) {
    auto pass = secret->data.find("passphrase");
    if (pass == secret->data.end()) {
      return Error::Format(
          "can not use passphrase protected signing key without '{}' field present in secret {}",
          "passphrase", name);
    }
    if (Error e = (*signer)->Decrypt(pass->second)) {
      return Error::Wrapf(
          e, "could not decrypt private key of the signing key present in secret {}", name);
    }
  }
  return std::shared_ptr<const platform::git::OpenPGPSigner>(std::move(*signer));
}

}  // namespace

Result<std::unique_ptr<SourceManager>> NewSourceManager(const Context& ctx,
                                                        const SourceReaders& readers,
                                                        const ImageUpdateAutomation& automation,
                                                        platform::log::Logger log,
                                                        const std::vector<SourceOption>& options) {
  SourceOptions opts;
  for (const auto& o : options) o(opts);
  const auto& spec = automation.spec;
  if (spec.source_ref.kind != v1::kGitRepositoryKind) {
    return Error::Wrapf(ErrInvalidSourceConfiguration(), "source kind '{}' not supported",
                        spec.source_ref.kind);
  }
  if (!spec.git) {
    return Error::Wrapf(ErrInvalidSourceConfiguration(),
                        "source kind '{}' necessitates field .spec.git", v1::kGitRepositoryKind);
  }
  const std::string& auto_ns = automation.metadata.namespace_;
  std::string src_ns = spec.source_ref.namespace_.empty() ? auto_ns : spec.source_ref.namespace_;
  const std::string& src_name = spec.source_ref.name;
  // Compared after the default is filled in, so a reference that spells out the automation's own
  // namespace is allowed. The check precedes the Get, so a blocked reference is refused without
  // reading the object.
  if (opts.no_cross_namespace_ref && src_ns != auto_ns) {
    return pkg::runtime::acl::AccessDeniedError(
        fmt::format("can't access '{}/{}/{}', cross-namespace references have been blocked",
                    v1::kGitRepositoryKind, src_ns, src_name));
  }

  // The repository and what it says about the source.
  auto json = readers.sources->Get(ctx, GitRepository::KindOf(), src_ns, src_name);
  if (!json.ok()) {
    if (platform::kube::IsNotFound(json.error())) {
      return Error::Wrap(json.error(), "referenced git repository does not exist");
    }
    return json.error();
  }
  GitRepository repo;
  if (Error e = repo.FromJson(*json)) return e;

  GitSourceConfig cfg;
  cfg.src_namespace = src_ns;
  cfg.src_name = src_name;
  cfg.url = repo.spec.url;
  cfg.timeout = repo.spec.timeout.value_or(kDefaultTimeout);
  // A checkout in the automation replaces the repository's reference as a whole; the two are not
  // merged field by field.
  if (spec.git->checkout) {
    cfg.checkout_ref = spec.git->checkout->ref;
  } else {
    cfg.checkout_ref = repo.spec.reference;
  }
  if (spec.git->push && !spec.git->push->branch.empty()) {
    cfg.push_branch = spec.git->push->branch;
    // Without any reference the checkout branch is taken to be "master". Pushing to "updates" from
    // "main" sets switch_branch, pushing to "main" does not. A reference by tag or commit alone
    // has an empty branch, so a configured push branch then counts as a switch.
    std::string checkout_branch = cfg.checkout_ref ? cfg.checkout_ref->branch : "master";
    cfg.switch_branch = cfg.push_branch != checkout_branch;
  } else if (cfg.checkout_ref && !cfg.checkout_ref->branch.empty()) {
    cfg.push_branch = cfg.checkout_ref->branch;
  } else {
    // Reached, for instance, when the reference names only a tag and no push branch is given. A
    // push section that holds just a refspec does not help, since the first push needs a branch.
    return Error::New(
        "push spec not provided, and cannot be inferred from .spec.git.checkout.ref or "
        "GitRepository .spec.ref");
  }

  std::optional<std::string> proxy_address;
  if (repo.spec.proxy_secret_ref) {
    auto proxy = secrets::ProxyURLFromSecretRef(ctx, *readers.secrets, repo.metadata.namespace_,
                                                repo.spec.proxy_secret_ref->name);
    if (!proxy.ok()) return proxy.error();
    // The credential providers get the address made from the complete URL, while the git client
    // below gets one without the user part, and the user name and password separately.
    proxy_address = proxy->String();
    platform::http::URL bare = *proxy;
    bare.username.clear();
    bare.password.clear();
    bare.has_user = bare.has_password = false;
    cfg.client_opts.proxy = {bare.String(), proxy->username, proxy->password};
  }
  auto auth = GetAuthOpts(ctx, readers, repo, proxy_address, opts);
  if (!auth.ok()) return auth.error();
  cfg.auth_opts = std::move(*auth);
  cfg.client_opts.insecure_credentials_over_http =
      cfg.auth_opts.transport == platform::git::kTransportHTTP;
  // Matters only when the branch will be switched: without the option the clone is limited to a
  // single branch, with it every branch is fetched, so a push branch that already exists on the
  // remote is there to switch to.
  if (cfg.switch_branch) cfg.client_opts.single_branch = !opts.git_all_branch_references;

  if (spec.git->commit.signing_key) {
    auto signer = GetSigningEntity(ctx, readers, auto_ns, *spec.git);
    if (!signer.ok()) return signer.error();
    cfg.signer = std::move(*signer);
  }

  // Created after the checks and lookups that can fail, so an error in them leaves no directory
  // behind. From here on the manager holds the path, and its Cleanup deletes the directory.
  auto dir = pkg::workdir::MkdirTempAbs("", fmt::format("{}-{}-", src_ns, src_name));
  if (!dir.ok()) return dir.error();
  return std::make_unique<SourceManager>(std::move(cfg), auto_ns, automation.metadata.name,
                                         std::move(*dir), std::move(log));
}

Result<std::optional<platform::git::Commit>> SourceManager::CheckoutSource(
    const Context& ctx, const std::vector<CheckoutOption>& options) {
  platform::git::CloneConfig clone;
  if (cfg_.checkout_ref) {
    clone.branch = cfg_.checkout_ref->branch;
    clone.tag = cfg_.checkout_ref->tag;
    clone.semver = cfg_.checkout_ref->semver;
    clone.ref_name = cfg_.checkout_ref->name;
    clone.commit = cfg_.checkout_ref->commit;
  }
  // Applied after the reference is copied, so an option can override what was taken from it.
  for (const auto& o : options) o(clone);
  auto client =
      platform::git::gitdriver::Client::New(working_dir_, cfg_.auth_opts, cfg_.client_opts);
  if (!client.ok()) return client.error();
  git_ = std::move(*client);

  // One limit for the clone and the branch switch together.
  auto limited = Context::WithTimeout(ctx, cfg_.timeout);
  struct Cancel {
    platform::core::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel{limited.cancel};
  auto commit = git_->Clone(limited.ctx, cfg_.url, clone);
  if (!commit.ok()) return commit.error();
  // The switch comes after the clone and before any file is edited, so the later commit lands on
  // the push branch. The commit returned is the one the clone reported; it is not read again after
  // the switch.
  if (cfg_.switch_branch) {
    if (Error e = git_->SwitchBranch(limited.ctx, cfg_.push_branch)) return e;
  }
  return commit;
}

Error SourceManager::Cleanup() {
  std::error_code ec;
  // The error_code overload reports a failure instead of throwing. A directory that is already
  // gone is no error, so a second call succeeds.
  std::filesystem::remove_all(working_dir_, ec);
  if (ec)
    return Error::Format("failed to remove working directory {}: {}", working_dir_, ec.message());
  return {};
}

}  // namespace pellock::internal::source
