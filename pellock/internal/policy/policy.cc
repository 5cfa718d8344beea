#include "pellock/internal/policy/policy.h"

#include "pkg/workdir/workdir.h"
#include "platform/kube/types/record.h"

namespace pellock::internal::policy {

namespace v1 = pellock::api::v1;
using platform::kube::Json;

Result<Policy> PolicyFromObject(const Json& obj) {
  Policy p;
  const Json& meta = obj.value("metadata", Json::object());
  p.namespace_ = meta.value("namespace", "");
  p.name = meta.value("name", "");
  auto status = obj.find("status");
  if (status == obj.end() || !status->is_object()) return p;
  auto latest = status->find("latestRef");
  if (latest == status->end() || latest->is_null()) return p;
  auto ref = platform::kube::types::DecodeRecord<ImageRef>(*latest);
  if (!ref.ok()) {
    return Error::Wrapf(ref.error(), "ImagePolicy '{}/{}': status.latestRef", p.namespace_, p.name);
  }
  p.latest_ref = std::move(*ref);
  return p;
}

const Error& ErrNoUpdateStrategy() {
  static const Error e = Error::New("no update strategy");
  return e;
}

const Error& ErrUnsupportedUpdateStrategy() {
  static const Error e = Error::New("unsupported update strategy");
  return e;
}

Result<ApplyResult> ApplyPolicies(const Context& ctx, const std::string& work_dir,
                                  const ImageUpdateAutomation& automation,
                                  const std::vector<Policy>& policies) {
  if (!automation.spec.update) return ErrNoUpdateStrategy();
  const std::string& strategy = automation.spec.update->strategy;
  if (strategy != v1::kUpdateStrategySetters) {
    return Error::Wrapping(ErrUnsupportedUpdateStrategy().text() + ": " + strategy,
                           ErrUnsupportedUpdateStrategy());
  }
  std::string root = work_dir;
  if (!automation.spec.update->path.empty()) {
    auto joined = pkg::workdir::SecureJoin(work_dir, automation.spec.update->path);
    if (!joined.ok()) return Error::Wrap(joined.error(), "failed to secure join manifest path");
    root = std::move(*joined);
  }
  return UpdateWithSetters(ctx, root, policies);
}

}  // namespace pellock::internal::policy
