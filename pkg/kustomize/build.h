// The confined build: runs the kustomize build engine (`kubectl kustomize`)
// as a child process confined to the build root, one build at a time per
// process, and returns the built resources in output order.
#pragma once

#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace pkg::kustomize {

using platform::json::Json;

// One built resource: the parsed object and the engine's own text of it.
// Substitution works on the text, because the engine's choice of plain or
// quoted scalars decides the types of substituted values.
struct BuiltResource {
  Json object;
  std::string raw;
};

// The engine's result: resources in output order.
class BuiltResources {
 public:
  std::vector<BuiltResource>& items() { return items_; }
  const std::vector<BuiltResource>& items() const { return items_; }
  // Replaces the resource with the same group, kind, namespace and name.
  bool Replace(const Json& object);
  // The resources as one YAML stream (each resource's raw text).
  std::string AsYaml() const;

 private:
  std::vector<BuiltResource> items_;
};

struct BuildOptions {
  // The engine binary; "kubectl" is looked up on PATH.
  std::string kubectl = "kubectl";
  // Messages of the engine that are not errors (deprecations, sort-order
  // warnings) go here; dropped when empty.
  std::function<void(const std::string&)> warn;
};

// Builds dir_path (inside root) with the engine confined to root. Remote
// resources are refused unless allow_remote_bases. The context bounds the
// wait for the build lock and the build itself.
platform::core::Result<BuiltResources> SecureBuild(const platform::core::Context& ctx,
                                                   const std::string& root,
                                                   const std::string& dir_path,
                                                   bool allow_remote_bases,
                                                   const BuildOptions& options = {});

// Splits the engine's output into documents, keeping each one's text.
platform::core::Result<BuiltResources> ParseBuildOutput(const std::string& out);

// The error of a failed engine run: a panic ("recovered from kustomize build
// panic: <value>"), death by a signal, or the engine's own error text with
// denied reads outside root given as the confined file system's refusals.
platform::core::Error EngineFailure(int exit_code, int signal, const std::string& stderr_text,
                                    const std::string& root, std::vector<std::string>* warnings);

// The kustomize version of the engine binary ("v5.5.0"), asked once.
platform::core::Result<std::string> EngineVersion(const std::string& kubectl);

// The engine's error text from its standard error (both output formats).
std::string EngineError(const std::string& stderr_text, std::vector<std::string>* warnings);

}  // namespace pkg::kustomize
