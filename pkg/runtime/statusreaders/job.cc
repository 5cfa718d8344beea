#include "pkg/runtime/statusreaders/job.h"

#include <fmt/format.h>

#include "platform/json/document.h"
#include "platform/json/json.h"

namespace pkg::runtime::statusreaders {
namespace {

namespace kstatus = pkg::kstatus::status;
namespace engine = pkg::kstatus::polling::engine;

class CustomJobStatusReader : public engine::StatusReader {
 public:
  explicit CustomJobStatusReader(std::shared_ptr<engine::Mapper> mapper)
      : generic_(pkg::kstatus::polling::statusreaders::NewGenericStatusReader(std::move(mapper),
                                                                              JobConditions)) {}
  bool Supports(const engine::GroupKind& gk) const override {
    return gk.group == "batch" && gk.kind == "Job";
  }
  engine::Result<std::shared_ptr<engine::ResourceStatus>> ReadStatus(
      const engine::Context& ctx, engine::ClusterReader& reader,
      const engine::ObjMetadata& id) override {
    return generic_->ReadStatus(ctx, reader, id);
  }
  engine::Result<std::shared_ptr<engine::ResourceStatus>> ReadStatusForObject(
      const engine::Context& ctx, engine::ClusterReader& reader,
      const engine::ObjectPtr& obj) override {
    return generic_->ReadStatusForObject(ctx, reader, obj);
  }

 private:
  std::shared_ptr<engine::StatusReader> generic_;
};

}  // namespace

platform::core::Result<kstatus::Result> JobConditions(const platform::json::Json& json) {
  auto doc = platform::json::Document::FromJson(json);
  platform::json::View obj = doc.root();
  int64_t parallelism = kstatus::GetIntField(obj, ".spec.parallelism", 1);
  int64_t completions = kstatus::GetIntField(obj, ".spec.completions", parallelism);
  int64_t succeeded = kstatus::GetIntField(obj, ".status.succeeded", 0);
  int64_t failed = kstatus::GetIntField(obj, ".status.failed", 0);
  auto conds = kstatus::GetObjectWithConditions(obj);
  if (!conds.ok()) return conds.error();
  for (const auto& c : *conds) {
    if (c.type == "Failed" && c.status == "True") {
      return kstatus::NewFailedStatus(
          "JobFailed", fmt::format("Job Failed. failed: {}/{}", failed, completions));
    }
    if (c.type == "Complete" && c.status == "True") {
      return kstatus::NewCurrentStatus(
          fmt::format("Job Completed. succeeded: {}/{}", succeeded, completions));
    }
  }
  return kstatus::NewInProgressStatus("JobInProgress", "Job in progress");
}

std::shared_ptr<engine::StatusReader> NewCustomJobStatusReader(
    std::shared_ptr<engine::Mapper> mapper) {
  return std::make_shared<CustomJobStatusReader>(std::move(mapper));
}

}  // namespace pkg::runtime::statusreaders
