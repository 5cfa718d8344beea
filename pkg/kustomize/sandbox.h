// Runs a program confined to a few directories: Landlock where the kernel
// has it, a user-namespace sandbox (bwrap) otherwise or where Landlock cannot
// deny the network a run must not have, and a refusal where neither works. The child gets a minimal environment, no inherited
// descriptors, stdin from /dev/null and its own process group, which is
// killed when the context ends.
#pragma once

#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/process/process.h"

namespace pkg::kustomize {

enum class SandboxKind { kNone, kLandlock, kBwrap };

// What the child may touch. Everything else is denied.
struct Confinement {
  std::vector<std::string> read;        // files and directories, read-only
  std::vector<std::string> read_exec;   // read and execute
  std::vector<std::string> read_write;  // read, write, create and remove beneath
  bool network = false;                 // outgoing connections allowed
};

using ChildResult = platform::process::Outcome;

// The sandbox this process can use; probed once. The environment variable
// QV_SANDBOX ("landlock", "bwrap" or "none") narrows the choice for tests.
SandboxKind DetectSandbox();
const char* SandboxName(SandboxKind k);

// Runs argv (argv[0] an absolute path) with env in dir, confined. Output of
// stdout and stderr is collected while the child runs. When ctx ends the
// child's process group is killed and ctx's error is returned.
platform::core::Result<ChildResult> RunConfined(const platform::core::Context& ctx,
                                                const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env,
                                                const std::string& dir, const Confinement& c);

}  // namespace pkg::kustomize
