// Status readers for custom health checks, one per group and kind, and the
// constructor list handed to whoever builds a status poller.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "pkg/apis/kustomize/kustomize.h"
#include "pkg/kstatus/polling/engine/interfaces.h"
#include "pkg/runtime/cel/status.h"
#include "pkg/runtime/cel/status_evaluator.h"

namespace pkg::runtime::cel {

// The status reader of one group and kind: the health check's expressions
// judge the object; an evaluation failure makes it "Unknown" with the error.
class StatusReader : public kstatus::polling::engine::StatusReader {
 public:
  // Evaluations use `ctx` (not the poll's context): when it ends, long
  // comprehensions stop with an evaluation error.
  StatusReader(platform::core::Context ctx,
               std::shared_ptr<kstatus::polling::engine::Mapper> mapper, GroupKind gk,
               std::shared_ptr<const StatusEvaluator> evaluator);

  // True for exactly this group and kind.
  bool Supports(const GroupKind& gk) const override { return gk == gk_; }
  const GroupKind& group_kind() const { return gk_; }

  platform::core::Result<std::shared_ptr<kstatus::polling::engine::ResourceStatus>> ReadStatus(
      const platform::core::Context& ctx, kstatus::polling::engine::ClusterReader& reader,
      const kstatus::polling::engine::ObjMetadata& id) override;
  platform::core::Result<std::shared_ptr<kstatus::polling::engine::ResourceStatus>>
  ReadStatusForObject(const platform::core::Context& ctx,
                      kstatus::polling::engine::ClusterReader& reader,
                      const kstatus::polling::engine::ObjectPtr& obj) override;

  // The verdict for an object already read; a missing object (null) is
  // NotFound and an evaluation failure is Unknown with the error.
  ResourceStatus Judge(const Json& object) const;

 private:
  platform::core::Context ctx_;
  GroupKind gk_;
  std::shared_ptr<const StatusEvaluator> evaluator_;
  std::shared_ptr<kstatus::polling::engine::StatusReader> generic_;
};

using kstatus::polling::engine::StatusReaderConstructor;

// The group of an API version: the part before "/", empty for "v1".
GroupKind GroupKindOf(std::string_view api_version, std::string kind);

// One reader constructor per distinct group and kind, in order of first
// appearance; later checks of a group and kind already seen are neither
// built nor validated. An empty list gives no constructors.
platform::core::Result<std::vector<StatusReaderConstructor>> PollerWithCustomHealthChecks(
    const platform::core::Context& ctx,
    const std::vector<apis::kustomize::CustomHealthCheck>& checks);

}  // namespace pkg::runtime::cel
