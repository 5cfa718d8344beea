// The build step: the encrypted files of the kustomization tree decrypted,
// the kustomization of the build directory built with the engine confined to
// the working directory, each resource checked, decrypted and substituted,
// the whole rendered as one YAML stream.
#include "pkg/kustomize/build.h"

#include <fmt/format.h>

#include <cstdlib>

#include "pkg/kustomize/kube_reader.h"
#include "platform/yaml/yaml.h"
#include "velmont/internal/controller/reconciler.h"
#include "velmont/internal/decryptor/decryptor.h"

namespace velmont::internal::controller {

namespace {

// Only what identifies a resource goes into messages: never its data.
std::string Identity(const Json& obj) {
  const Json meta = obj.value("metadata", Json::object());
  return fmt::format("apiVersion: {}, kind: {}, namespace: {}, name: {}",
                     obj.value("apiVersion", ""), obj.value("kind", ""),
                     meta.is_object() ? meta.value("namespace", "") : "",
                     meta.is_object() ? meta.value("name", "") : "");
}

std::string Text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Result<std::string> KustomizationReconciler::build(const Context& ctx, const Kustomization& obj,
                                                   const std::string& tmp_dir,
                                                   const std::string& build_dir) const {
  pkg::kustomize::KubeObjectReader direct(KubeClient);
  pkg::kustomize::ObjectReader& reader = ConfigReader ? *ConfigReader : direct;

  decryptor::Options decrypt_opts;
  decrypt_opts.root = tmp_dir;
  const char* runtime_ns = std::getenv("RUNTIME_NAMESPACE");
  if (!SOPSAgeSecret.empty() && runtime_ns != nullptr && *runtime_ns != '\0') {
    decrypt_opts.sops_age_secret_name = SOPSAgeSecret;
    decrypt_opts.sops_age_secret_namespace = runtime_ns;
  }
  if (TokenCache != nullptr) decrypt_opts.token_cache = *TokenCache;
  decrypt_opts.auth_client = AuthClient;
  // Destroying the decryptor removes what it made, on every way out.
  auto decrypt = decryptor::Decryptor::New(reader, obj, std::move(decrypt_opts));
  if (!decrypt.ok()) return decrypt.error();
  decryptor::Decryptor& dec = **decrypt;
  if (Error e = dec.ImportKeys(ctx)) return e;
  dec.SetAuthOptions(ctx);
  if (Error e = dec.DecryptSources(build_dir)) {
    return Error::Wrap(e, "error decrypting sources");
  }

  pkg::kustomize::BuildOptions build_opts;
  build_opts.kubectl = Kubectl;
  build_opts.warn = [this](const std::string& w) { Log.V(1).Info(w); };
  auto resources = pkg::kustomize::SecureBuild(ctx, tmp_dir, build_dir, !NoRemoteBases, build_opts);
  if (!resources.ok()) return Error::Wrap(resources.error(), "kustomize build failed");

  const Json object_map = obj.ToJson();
  for (auto& resource : resources->items()) {
    const Json& o = resource.object;
    const Json meta = o.value("metadata", Json::object());
    if (!meta.is_object() || Text(meta, "name").empty() || Text(o, "kind").empty() ||
        Text(o, "apiVersion").empty()) {
      return Error::Format("failed to decode Kubernetes apiVersion, kind and name from: {}",
                           Identity(o));
    }
    if (obj.spec.decryption) {
      auto plain = dec.DecryptResource(resource.object);
      if (!plain.ok()) {
        return Error::Wrapf(plain.error(), "decryption failed for '{}'", Text(meta, "name"));
      }
      // The stream is rendered from each resource's text: a changed
      // resource gets the text of its new content.
      if (plain->has_value() && **plain != resource.object) {
        resource.raw = platform::yaml::Emit(**plain);
        resource.object = std::move(**plain);
      }
    }
    if (obj.spec.post_build) {
      auto out = pkg::kustomize::SubstituteVariables(
          ctx, reader, object_map, resource,
          {pkg::kustomize::SubstituteWithStrict(StrictSubstitutions)});
      if (!out.ok()) {
        return Error::Wrapf(out.error(), "post build failed for '{}'", Text(meta, "name"));
      }
      if (out->has_value()) resource = std::move(**out);
    }
  }
  return resources->AsYaml();
}

}  // namespace velmont::internal::controller
