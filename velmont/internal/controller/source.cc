// Finding the source a Kustomization builds from, and checking that the
// Kustomizations it depends on are ready.
#include <fmt/format.h>

#include "pkg/runtime/acl/acl.h"
#include "pkg/runtime/cel/expression.h"
#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/reconcile/reconciler.h"
#include "platform/kube/errors.h"
#include "velmont/internal/controller/reconciler.h"

namespace velmont::internal::controller {

namespace conditions = pkg::runtime::conditions;
namespace v1 = velmont::api::v1;
using platform::core::ErrorKind;

namespace {

bool IsSourceKind(const std::string& kind) {
  return kind == v1::kOCIRepositoryKind || kind == v1::kGitRepositoryKind ||
         kind == v1::kBucketKind || kind == v1::kExternalArtifactKind;
}

// Both getSource and the same-source test in checkDependencies use this, so a reference without a
// namespace equals one that spells out the object's own.
std::string SourceNamespace(const Kustomization& obj) {
  return obj.spec.source_ref.namespace_.empty() ? obj.GetNamespace()
                                                : obj.spec.source_ref.namespace_;
}

}  // namespace

// Settles the access rules and the kind before it calls the API, so a refused reference causes no
// request. The caller owns the returned source.
Result<std::unique_ptr<tovrin::api::v1::Source>> KustomizationReconciler::getSource(
    const Context& ctx, const Kustomization& obj) const {
  const auto& ref = obj.spec.source_ref;
  const std::string ns = SourceNamespace(obj);
  const std::string display = ns + "/" + ref.name;
  // Compares resolved namespaces, so a reference that names the object's own namespace explicitly
  // is still allowed.
  if (NoCrossNamespaceRefs && ns != obj.GetNamespace()) {
    return pkg::runtime::acl::AccessDeniedError(fmt::format(
        "can't access '{}/{}', cross-namespace references have been blocked", ref.kind, display));
  }
  if (ref.kind == v1::kExternalArtifactKind && !AllowExternalArtifact) {
    return pkg::runtime::acl::AccessDeniedError(
        fmt::format("can't access '{}/{}', {} feature gate is disabled", ref.kind, display,
                    v1::kExternalArtifactKind));
  }
  if (!IsSourceKind(ref.kind)) {
    return Error::Format("source `{}` kind '{}' not supported", ref.name, ref.kind);
  }
  platform::kube::types::GroupVersionKind gvk{tovrin::api::v1::kGroup, tovrin::api::v1::kVersion,
                                              ref.kind};
  auto json = Client->Get(ctx, gvk, ns, ref.name);
  if (!json.ok()) {
    // Passed on without the added text, unlike other failures.
    if (platform::kube::IsNotFound(json.error())) return json.error();
    return Error::Wrapf(json.error(), "unable to get source '{}'", display);
  }
  auto decoded = Scheme->Decode(*json);
  if (!decoded.ok()) return Error::Wrapf(decoded.error(), "unable to get source '{}'", display);
  auto* source = dynamic_cast<tovrin::api::v1::Source*>(decoded->get());
  if (source == nullptr) {
    return Error::Format("source `{}` kind '{}' not supported", ref.name, ref.kind);
  }
  // Ownership moves to the Source pointer. The release comes after the cast has succeeded; on a
  // failed cast, decoded still owns the object and frees it.
  decoded->release();
  return std::unique_ptr<tovrin::api::v1::Source>(source);
}

// Stops at the first dependency that fails, in the order of dependsOn, and returns no error when
// the list is empty.
Error KustomizationReconciler::checkDependencies(const Context& ctx, const Kustomization& obj,
                                                 const tovrin::api::v1::Source& source) const {
  const Json self = obj.ToJson();
  for (const auto& dep_ref : obj.spec.depends_on) {
    std::string ns = dep_ref.namespace_.empty() ? obj.GetNamespace() : dep_ref.namespace_;
    std::string display = ns + "/" + dep_ref.name;
    auto dep = pkg::runtime::reconcile::Get<Kustomization>(
        ctx, *APIReader, *Scheme, v1::KustomizationKind(), ns, dep_ref.name);
    if (!dep.ok()) return Error::Wrapf(dep.error(), "dependency '{}' not found", display);

    if (!dep_ref.ready_expr.empty()) {
      Error err;
      // A false result can also mean a failed evaluation, so err is tested before ready.
      bool ready = evalReadyExpr(ctx, dep_ref.ready_expr, self, *dep, &err);
      if (err) return err;
      if (!ready) {
        return Error::Format("dependency '{}' is not ready according to readyExpr eval", display);
      }
    }
    // An expression replaces the built-in checks unless AdditiveCELDependencyCheck is set, in
    // which case both must pass. Without an expression the built-in checks always run.
    if (dep_ref.ready_expr.empty() || AdditiveCELDependencyCheck) {
      // A Ready condition counts only if the status describes the current spec: at generation 3
      // with observed generation 2, it still reports on the older spec.
      if (dep->GetConditions().empty() ||
          dep->metadata.generation != dep->status.observed_generation ||
          !conditions::IsTrue(&*dep, conditions::kReady)) {
        return Error::Format("dependency '{}' is not ready", display);
      }
      const auto& dep_src = dep->spec.source_ref;
      // Revisions can be compared only when both build from the same source, which takes an equal
      // name, kind and resolved namespace.
      bool same_source = dep_src.name == obj.spec.source_ref.name &&
                         SourceNamespace(*dep) == SourceNamespace(obj) &&
                         dep_src.kind == obj.spec.source_ref.kind;
      // Makes the object wait until the dependency has applied the source's current revision: if
      // the artifact is at r2 and the dependency last applied r1, it is not up to date, even
      // though it is ready.
      if (same_source &&
          !pkg::apis::meta::HasRevision(source.GetArtifact(), dep->status.last_applied_revision)) {
        return Error::Format("dependency '{}' revision is not up to date", display);
      }
    }
  }
  return {};
}

// Returns false both for an expression that yields false and for a failure; only the latter sets
// *err. The expression sees the two objects as self and dep.
bool KustomizationReconciler::evalReadyExpr(const Context& ctx, const std::string& expr,
                                            const Json& self, const Kustomization& dep,
                                            Error* err) const {
  namespace cel = pkg::runtime::cel;
  // Compiled on each call, with a boolean result required, so an expression of another type is
  // refused here and not during evaluation.
  auto compiled = cel::NewExpression(
      expr, {cel::WithCompile(),
             cel::WithOutputType(platform::cel::Type::Of(platform::cel::Type::Kind::kBool)),
             cel::WithStructVariables({"self", "dep"})});
  if (!compiled.ok()) {
    // Terminal: the expression will not compile on a retry either.
    *err = Error::WrapKind(compiled.error(),
                           fmt::format("failed to evaluate dependency {}", dep.GetName()),
                           ErrorKind::kTerminal);
    return false;
  }
  auto ready = compiled->EvaluateBoolean(ctx, Json{{"self", self}, {"dep", dep.ToJson()}});
  // Passed on unchanged, not marked terminal as a compile failure is, because the outcome depends
  // on the objects' data, which can change.
  if (!ready.ok()) {
    *err = ready.error();
    return false;
  }
  return *ready;
}

}  // namespace velmont::internal::controller
