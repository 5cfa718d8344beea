// Policy application: writes the latest image of each ImagePolicy into the
// YAML fields marked for it, in place. Only the marked scalars' bytes
// change; comments, blank lines, indentation, document separators and line
// ends stay as they were.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/setters/result.h"
#include "platform/core/result.h"
#include "platform/log/logger.h"

namespace pkg::setters {

// An ImagePolicy as the setters need it: its key and its latest image.
struct PolicyImage {
  std::string name;
  std::string tag;
  std::string digest;  // empty when the policy reports none
};
struct Policy {
  std::string ns;
  std::string name;
  std::optional<PolicyImage> latest;  // none: the policy defines no setters
};

// The automation's spec.update.
struct UpdateStrategy {
  std::string strategy;  // only "Setters" is supported
  std::string path;
};

inline constexpr const char* kStrategySetters = "Setters";
// The text a file must hold to be parsed: the shorthand key in double quotes.
inline constexpr std::string_view kScreeningToken = "\"$imagepolicy\"";

// Configuration errors the reconciler stalls on; test with err.Is(...).
const platform::core::Error& ErrNoUpdateStrategy();           // "no update strategy"
const platform::core::Error& ErrUnsupportedUpdateStrategy();  // "unsupported update strategy"

struct Outcome {
  Result result;
  // Files that hold the screening token but do not parse; skipped.
  std::vector<std::string> problem_files;
};

// Four setters per policy with a latest image: "N:M" (name:tag[@digest]),
// "N:M:tag", "N:M:name", "N:M:digest". Every screened file under `input`
// is parsed, marked fields are set, and the files with a changed value are
// written under `output` (the same path rewrites them in place). An invalid
// image reference fails before any file is read: "encountered invalid image
// ref \"...\": ...". `trace` hears "adding setter", "scanning files",
// "reading file", "problem file", "found schema extension", "applying setter".
platform::core::Result<Outcome> UpdateWithSetters(const platform::log::Logger& trace,
                                                  const std::string& input,
                                                  const std::string& output,
                                                  const std::vector<Policy>& policies);

// The automation's entry point: checks the strategy, confines
// `update->path` to `work_dir` ("failed to secure join manifest path: ...")
// and rewrites the files there in place.
platform::core::Result<Outcome> ApplyPolicies(const platform::log::Logger& trace,
                                              const std::string& work_dir,
                                              const std::optional<UpdateStrategy>& update,
                                              const std::vector<Policy>& policies);

}  // namespace pkg::setters
