// ApplyAllStaged: definitions first, so that the objects of later stages
// find their kinds, namespaces and classes.
#include "pkg/ssa/manager.h"
#include "pkg/ssa/utils/utils.h"
#include "platform/json/json.h"

namespace pkg::ssa {

using json = platform::json::Json;

ChangeSetResult ResourceManager::ApplyAllStaged(const Context& ctx, std::vector<json>& objects,
                                                const ApplyOptions& opts) {
  ChangeSetResult out;
  std::vector<json> cluster_definitions, class_definitions, rest;
  for (json& obj : objects) {
    if (utils::IsClusterDefinition(obj)) {
      cluster_definitions.push_back(std::move(obj));
    } else if (utils::IsClassDefinition(obj)) {
      class_definitions.push_back(std::move(obj));
    } else {
      rest.push_back(std::move(obj));
    }
  }
  // The caller's list ends up holding the objects as applied, stage by stage.
  auto give_back = [&] {
    objects.clear();
    for (auto* stage : {&cluster_definitions, &class_definitions, &rest}) {
      for (json& obj : *stage) objects.push_back(std::move(obj));
    }
  };

  const WaitOptions wait{opts.wait_interval, opts.wait_timeout, /*fail_fast=*/false};
  for (auto* stage : {&cluster_definitions, &class_definitions}) {
    if (stage->empty()) continue;
    auto cs = ApplyAll(ctx, *stage, opts);
    if (!cs.ok()) {
      out.error = cs.error();
      give_back();
      return out;
    }
    out.change_set.Append(cs->entries);
    // The wait ends at its own time limit, or earlier when the caller's
    // context is cancelled (at shutdown).
    if (Error e = WaitForSet(ctx, cs->ToObjMetadataSet(), wait)) {
      out.error = e;
      give_back();
      return out;
    }
  }
  auto cs = ApplyAll(ctx, rest, opts);
  if (!cs.ok()) {
    out.error = cs.error();
  } else {
    out.change_set.Append(cs->entries);
  }
  give_back();
  return out;
}

}  // namespace pkg::ssa
