/*
 * Connects health check expressions to the status polling engine. A list of checks becomes a list
 * of constructors, one per group and kind, and each constructor builds a reader once the engine
 * supplies its mapper. Readers leave fetching to a generic reader and pass it a callback that runs
 * the evaluator. Judge gives the same verdict for an object already at hand, without touching the
 * cluster.
 */
#include "pkg/runtime/cel/status_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/kstatus/polling/statusreaders/statusreaders.h"
#include "platform/kube/types/gvk.h"

namespace pkg::runtime::cel {

// The callback captures copies of the context and the shared evaluator rather than this, so it
// does not depend on the reader's address or lifetime.
StatusReader::StatusReader(platform::core::Context ctx,
                           std::shared_ptr<kstatus::polling::engine::Mapper> mapper, GroupKind gk,
                           std::shared_ptr<const StatusEvaluator> evaluator)
    : ctx_(std::move(ctx)), gk_(std::move(gk)), evaluator_(std::move(evaluator)) {
  // Reading by identifier, not-found and read failures are the generic
  // reader's; only the judgement is the health check's.
  generic_ = kstatus::polling::statusreaders::NewGenericStatusReader(
      std::move(mapper),
      [ctx = ctx_,
       evaluator = evaluator_](const Json& obj) -> platform::core::Result<kstatus::status::Result> {
        auto r = evaluator->Evaluate(ctx, obj);
        if (!r.ok()) return r.error();
        return *r;
      });
}

platform::core::Result<std::shared_ptr<kstatus::polling::engine::ResourceStatus>>
StatusReader::ReadStatus(const platform::core::Context& ctx,
                         kstatus::polling::engine::ClusterReader& reader,
                         const kstatus::polling::engine::ObjMetadata& id) {
  // The context passed here goes to the generic reader; the expressions still run under the one
  // given at construction, so cancelling that one affects evaluation.
  return generic_->ReadStatus(ctx, reader, id);
}

platform::core::Result<std::shared_ptr<kstatus::polling::engine::ResourceStatus>>
StatusReader::ReadStatusForObject(const platform::core::Context& ctx,
                                  kstatus::polling::engine::ClusterReader& reader,
                                  const kstatus::polling::engine::ObjectPtr& obj) {
  return generic_->ReadStatusForObject(ctx, reader, obj);
}

ResourceStatus StatusReader::Judge(const Json& object) const {
  // A null object stands for one that was not found and must be caught before the evaluator, which
  // would see it merely as lacking generations.
  if (object.is_null()) return ResourceStatus{Status::kNotFound, "Resource not found", {}};
  auto r = evaluator_->Evaluate(ctx_, object);
  // The error is kept both as message text and as a value, so a caller can show it or inspect it.
  if (!r.ok()) return ResourceStatus{Status::kUnknown, r.error().text(), r.error()};
  return ResourceStatus{r->status, r->message, {}};
}

GroupKind GroupKindOf(std::string_view api_version, std::string kind) {
  // The version is dropped: "apps/v1" gives the group "apps", and "v1" gives the empty core group.
  return GroupKind{platform::kube::SplitAPIVersion(api_version).first, std::move(kind)};
}

platform::core::Result<std::vector<StatusReaderConstructor>> PollerWithCustomHealthChecks(
    const platform::core::Context& ctx,
    const std::vector<apis::kustomize::CustomHealthCheck>& checks) {
  std::vector<StatusReaderConstructor> out;
  std::vector<GroupKind> seen;
  for (size_t i = 0; i < checks.size(); ++i) {
    GroupKind gk = GroupKindOf(checks[i].api_version, checks[i].kind);
    // The first check for a group and kind wins, even if a later one names another version. The
    // later one is skipped before parsing, so mistakes in its expressions are not reported.
    if (std::find(seen.begin(), seen.end(), gk) != seen.end()) continue;
    auto ev = NewStatusEvaluator(checks[i].expressions);
    if (!ev.ok()) {
      // The index is the zero-based position in the input, counting skipped duplicates too.
      return platform::core::Error::Wrapf(
          ev.error(), "failed to create custom status evaluator for healthchecks[{}]", i);
    }
    seen.push_back(gk);
    // Parsed once and shared by all readers this constructor makes.
    auto evaluator = std::make_shared<const StatusEvaluator>(std::move(*ev));
    out.push_back([ctx, gk, evaluator](std::shared_ptr<kstatus::polling::engine::Mapper> mapper)
                      -> std::shared_ptr<kstatus::polling::engine::StatusReader> {
      return std::make_shared<StatusReader>(ctx, std::move(mapper), gk, evaluator);
    });
  }
  return out;
}

}  // namespace pkg::runtime::cel
