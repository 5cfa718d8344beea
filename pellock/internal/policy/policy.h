// The policies an automation works with, and the application of their
// latest images to the files of a working directory. The files are edited
// by the YAML setters; this is the one place that calls them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pellock/api/v1/image_update_automation.h"
#include "platform/core/context.h"
#include "platform/kube/client.h"

namespace pellock::internal::policy {

using pellock::api::v1::ImageRef;
using pellock::api::v1::ImageUpdateAutomation;
using platform::core::Context;
using platform::core::Error;
using platform::core::Result;

// An ImagePolicy as this program reads it.
struct Policy {
  std::string namespace_;
  std::string name;
  std::optional<ImageRef> latest_ref;  // status.latestRef
};

// The policy from its object.
Result<Policy> PolicyFromObject(const platform::kube::Json& obj);

// One rewritten field.
struct Change {
  std::string old_value;
  std::string new_value;
  std::string setter;
  bool operator==(const Change&) const = default;
};

// The resource identity of a changed document.
struct ObjectIdentifier {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string namespace_;
  auto operator<=>(const ObjectIdentifier&) const = default;
};

using ObjectChanges = std::map<ObjectIdentifier, std::vector<Change>>;

// What the application changed: file (relative to the update root) to the
// objects changed in it; no entry for an unchanged file.
struct ApplyResult {
  std::map<std::string, ObjectChanges> file_changes;
};

// "no update strategy" and "unsupported update strategy": configuration
// errors the reconciler stalls on.
const Error& ErrNoUpdateStrategy();
const Error& ErrUnsupportedUpdateStrategy();

// Writes the latest images of `policies` into the files of `work_dir` (or of
// spec.update.path under it, confined to it).
Result<ApplyResult> ApplyPolicies(const Context& ctx, const std::string& work_dir,
                                  const ImageUpdateAutomation& automation,
                                  const std::vector<Policy>& policies);

// The file editor behind ApplyPolicies (setters.cc): the YAML setters write
// the policies' images into the files under root that mark them.
Result<ApplyResult> UpdateWithSetters(const Context& ctx, const std::string& root,
                                      const std::vector<Policy>& policies);

}  // namespace pellock::internal::policy
