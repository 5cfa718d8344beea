// Turns one health check's expressions into a status function.
#pragma once

#include <optional>

#include "pkg/apis/kustomize/kustomize.h"
#include "pkg/runtime/cel/expression.h"
#include "pkg/runtime/cel/status.h"

namespace pkg::runtime::cel {

class StatusEvaluator {
 public:
  // The object's verdict: InProgress while the generation is not observed;
  // otherwise the first of inProgress, failed, current that is true decides,
  // and InProgress when none is. Evaluation errors are returned at once.
  platform::core::Result<Result> Evaluate(const platform::core::Context& ctx,
                                          const Json& object) const;

 private:
  friend platform::core::Result<StatusEvaluator> NewStatusEvaluator(
      const apis::kustomize::HealthCheckExpressions&);
  Expression current_;
  std::optional<Expression> failed_;
  std::optional<Expression> in_progress_;
};

platform::core::Result<StatusEvaluator> NewStatusEvaluator(
    const apis::kustomize::HealthCheckExpressions& exprs);

}  // namespace pkg::runtime::cel
