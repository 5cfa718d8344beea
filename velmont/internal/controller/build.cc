// The build step: the kustomization of the build directory, built with the
// engine confined to the working directory, each resource checked and
// substituted, the whole rendered as one YAML stream.
#include "pkg/kustomize/build.h"

#include <fmt/format.h>

#include "pkg/kustomize/kube_reader.h"
#include "velmont/internal/controller/reconciler.h"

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
  // Decryption is not part of this controller yet: refuse rather than apply
  // ciphertext.
  if (obj.spec.decryption && obj.spec.decryption->provider == "sops") {
    return Error::New(
        "SOPS decryption is not supported by this version of velmont: remove spec.decryption "
        "or decrypt the manifests before they reach the source",
        platform::core::ErrorKind::kInvalid);
  }
  pkg::kustomize::BuildOptions build_opts;
  build_opts.kubectl = Kubectl;
  build_opts.warn = [this](const std::string& w) { Log.V(1).Info(w); };
  auto resources = pkg::kustomize::SecureBuild(ctx, tmp_dir, build_dir, !NoRemoteBases, build_opts);
  if (!resources.ok()) return Error::Wrap(resources.error(), "kustomize build failed");

  pkg::kustomize::KubeObjectReader direct(KubeClient);
  pkg::kustomize::ObjectReader& reader = ConfigReader ? *ConfigReader : direct;
  const Json object_map = obj.ToJson();
  for (auto& resource : resources->items()) {
    const Json& o = resource.object;
    const Json meta = o.value("metadata", Json::object());
    if (!meta.is_object() || Text(meta, "name").empty() || Text(o, "kind").empty() ||
        Text(o, "apiVersion").empty()) {
      return Error::Format("failed to decode Kubernetes apiVersion, kind and name from: {}",
                           Identity(o));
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
