// The policies an automation works with, and the application of their
// latest images to the files of a working directory by the YAML setters.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pellock/api/v1/image_update_automation.h"
#include "pkg/setters/result.h"
#include "platform/core/context.h"
#include "platform/kube/client.h"
#include "platform/log/logger.h"

namespace pellock::internal::policy {

using pellock::api::v1::ImageRef;
using pellock::api::v1::ImageUpdateAutomation;
using platform::core::Context;
using platform::core::Error;
using platform::core::Result;

// What the application changed: file (relative to the update root) to the
// objects changed in it and their changes.
using ApplyResult = pkg::setters::Result;

// An ImagePolicy as this program reads it.
struct Policy {
  std::string namespace_;
  std::string name;
  std::optional<ImageRef> latest_ref;  // status.latestRef
};

// The policy from its object.
Result<Policy> PolicyFromObject(const platform::kube::Json& obj);

// "no update strategy" and "unsupported update strategy": configuration
// errors the reconciler stalls on.
const Error& ErrNoUpdateStrategy();
const Error& ErrUnsupportedUpdateStrategy();

// Writes the latest images of `policies` into the marked fields of the
// files of `work_dir` (or of spec.update.path under it, confined to it).
// Files that hold a marker but do not parse are logged and skipped.
Result<ApplyResult> ApplyPolicies(const Context& ctx, const platform::log::Logger& log,
                                  const std::string& work_dir,
                                  const ImageUpdateAutomation& automation,
                                  const std::vector<Policy>& policies);

}  // namespace pellock::internal::policy
