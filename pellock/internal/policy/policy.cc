/*
 * Turns ImagePolicy objects into Policy values and hands such values, with the automation's update
 * settings, to the YAML setters, which edit the files under a working directory. Both steps keep a
 * policy without a latest image instead of rejecting it. Errors of the setters come back
 * unwrapped, and the two strategy errors exposed here are the setters' own objects, so a caller
 * can match one against the other.
 */
#include "pellock/internal/policy/policy.h"

#include "pkg/setters/update.h"
#include "platform/kube/types/record.h"

namespace pellock::internal::policy {

using platform::kube::Json;

Result<Policy> PolicyFromObject(const Json& obj) {
  Policy p;
  const Json& meta = obj.value("metadata", Json::object());
  p.namespace_ = meta.value("namespace", "");
  p.name = meta.value("name", "");
  auto status = obj.find("status");
  // A policy without a latest image is a normal result: latest_ref stays empty. Only a latestRef
  // that is present but cannot be decoded is an error.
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

const Error& ErrNoUpdateStrategy() { return pkg::setters::ErrNoUpdateStrategy(); }
const Error& ErrUnsupportedUpdateStrategy() { return pkg::setters::ErrUnsupportedUpdateStrategy(); }

Result<ApplyResult> ApplyPolicies(const Context&, const platform::log::Logger& log,
                                  const std::string& work_dir,
                                  const ImageUpdateAutomation& automation,
                                  const std::vector<Policy>& policies) {
  // Stays empty when the automation has no spec.update; the setters get it that way and not with a
  // default strategy.
  std::optional<pkg::setters::UpdateStrategy> update;
  if (automation.spec.update) {
    update = pkg::setters::UpdateStrategy{automation.spec.update->strategy,
                                          automation.spec.update->path};
  }
  std::vector<pkg::setters::Policy> setters;
  setters.reserve(policies.size());
  for (const auto& p : policies) {
    pkg::setters::Policy sp{p.namespace_, p.name, std::nullopt};
    if (p.latest_ref) {
      sp.latest =
          pkg::setters::PolicyImage{p.latest_ref->name, p.latest_ref->tag, p.latest_ref->digest};
    }
    setters.push_back(std::move(sp));
  }
  auto outcome = pkg::setters::ApplyPolicies(log.V(1), work_dir, update, setters);
  if (!outcome.ok()) return outcome.error();
  for (const auto& file : outcome->problem_files) {
    log.Info("file holds an image policy marker but does not parse; skipped", {{"path", file}});
  }
  return std::move(outcome->result);
}

}  // namespace pellock::internal::policy
