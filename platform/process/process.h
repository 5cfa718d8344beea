// Runs child programs from an argument vector, never through a shell: the
// environment is given or inherited, standard input comes from a string (or
// /dev/null), standard output and error are collected, and the child runs in
// a process group of its own that is killed when the context ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace platform::process {

struct Command {
  // argv[0] names the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv;
  // The child's whole environment ("KEY=value"); unset inherits ours.
  std::optional<std::vector<std::string>> env;
  // The child's working directory; empty keeps ours.
  std::string dir;
  // Written to the child's standard input, which is then closed.
  std::string input;
  // Output (stdout and stderr together) beyond this many bytes ends the
  // child and the run fails; 0 means no limit.
  size_t max_output = 0;
  // Runs in the child after fork, before exec (only async-signal-safe calls
  // are allowed there). Returning false stops the child before exec.
  std::function<bool()> in_child;
};

struct Outcome {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;

  bool Succeeded() const { return signal == 0 && exit_code == 0; }
};

// This process's environment as "KEY=value" entries.
std::vector<std::string> CurrentEnvironment();

// `base` with `overrides` ("KEY=value") replacing or adding entries.
std::vector<std::string> MergeEnvironment(std::vector<std::string> base,
                                          const std::vector<std::string>& overrides);

// The executable file for `name` found in the directories of `path_list`
// (":"-separated); a name holding "/" is taken as it is.
core::Result<std::string> LookPath(std::string_view name, std::string_view path_list);

// Runs the command to its end and returns its exit status and output. A
// program that cannot be started is an error; one that exits non-zero is
// not (see Outcome::Succeeded). When ctx ends first, the child's process
// group is killed and ctx's error returned.
core::Result<Outcome> Run(const core::Context& ctx, const Command& cmd);

// A program left running in the background (a server for tests, a helper
// daemon), in a process group of its own. Its standard input is /dev/null;
// its output goes to files. The group is killed and the program reaped when
// the handle goes, unless it was waited for.
class Child {
 public:
  // Starts cmd (its `input`, `max_output` are not used) with standard output
  // and error written to the given files (created or truncated, mode 0644;
  // an empty path means /dev/null).
  static core::Result<Child> Start(const Command& cmd, const std::string& stdout_path,
                                   const std::string& stderr_path);

  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Sends sig to the program (not its group) while it has not been reaped.
  void Signal(int sig) const;
  // The program's exit status once it has ended, waiting at most `timeout`;
  // nullopt while it still runs. The rest of its group is killed then.
  std::optional<Outcome> Wait(std::chrono::milliseconds timeout);

 private:
  explicit Child(int pid) : pid_(pid) {}
  void KillAndReap();
  int pid_ = -1;
};

}  // namespace platform::process
