#include "pkg/runtime/cel/status_reader.h"

#include <fmt/format.h>

#include <algorithm>

namespace pkg::runtime::cel {

std::string_view StatusString(Status s) {
  switch (s) {
    case Status::kInProgress:
      return "InProgress";
    case Status::kFailed:
      return "Failed";
    case Status::kCurrent:
      return "Current";
    case Status::kTerminating:
      return "Terminating";
    case Status::kNotFound:
      return "NotFound";
    case Status::kUnknown:
      return "Unknown";
  }
  return "Unknown";
}

StatusReader::StatusReader(platform::core::Context ctx,
                           std::shared_ptr<platform::kube::RESTMapper> mapper, GroupKind gk,
                           std::shared_ptr<const StatusEvaluator> evaluator)
    : ctx_(std::move(ctx)),
      mapper_(std::move(mapper)),
      gk_(std::move(gk)),
      evaluator_(std::move(evaluator)) {}

ResourceStatus StatusReader::ReadStatusForObject(const Json& object) const {
  if (object.is_null()) return ResourceStatus{Status::kNotFound, "Resource not found", {}};
  auto r = evaluator_->Evaluate(ctx_, object);
  if (!r.ok()) return ResourceStatus{Status::kUnknown, r.error().text(), r.error()};
  return ResourceStatus{r->status, r->message, {}};
}

GroupKind GroupKindOf(std::string_view api_version, std::string kind) {
  size_t slash = api_version.find('/');
  std::string group =
      slash == std::string_view::npos ? "" : std::string(api_version.substr(0, slash));
  return GroupKind{std::move(group), std::move(kind)};
}

platform::core::Result<std::vector<StatusReaderConstructor>> PollerWithCustomHealthChecks(
    const platform::core::Context& ctx,
    const std::vector<apis::kustomize::CustomHealthCheck>& checks) {
  std::vector<StatusReaderConstructor> out;
  std::vector<GroupKind> seen;
  for (size_t i = 0; i < checks.size(); ++i) {
    GroupKind gk = GroupKindOf(checks[i].api_version, checks[i].kind);
    if (std::find(seen.begin(), seen.end(), gk) != seen.end()) continue;
    auto ev = NewStatusEvaluator(checks[i].expressions);
    if (!ev.ok()) {
      return platform::core::Error::Wrapf(
          ev.error(), "failed to create custom status evaluator for healthchecks[{}]", i);
    }
    seen.push_back(gk);
    auto evaluator = std::make_shared<const StatusEvaluator>(std::move(*ev));
    out.push_back([ctx, gk, evaluator](std::shared_ptr<platform::kube::RESTMapper> mapper) {
      return std::make_shared<StatusReader>(ctx, std::move(mapper), gk, evaluator);
    });
  }
  return out;
}

}  // namespace pkg::runtime::cel
