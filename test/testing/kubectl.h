// Checking a cluster the way a user would: kubectl run as a process per
// call against one kubeconfig, its output kept in numbered files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "test/testing/process.h"

namespace test::testing {

// What a program run to its end printed, and its exit status.
struct Ran {
  int status;
  std::string out, err;
};

// A unique file name under `dir` for the next run of `prefix`.
inline std::string NextFile(const std::string& dir, const std::string& prefix) {
  static std::atomic<int> n{0};
  return dir + "/" + prefix + "-" + std::to_string(++n);
}

// Runs `argv` to its end (at most `timeout`; -1 when it did not end).
inline Ran Exec(std::vector<std::string> argv, const std::string& dir,
                std::chrono::seconds timeout = std::chrono::seconds(60)) {
  std::string name = NextFile(dir, "exec");
  Process p(std::move(argv), {}, dir, name.substr(dir.size() + 1));
  int status = p.Wait(timeout);
  return {status, p.Out(), p.Err()};
}

class Kubectl {
 public:
  Kubectl(std::string kubeconfig, std::string dir)
      : kubeconfig_(std::move(kubeconfig)), dir_(std::move(dir)) {}

  Ran Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/env", "kubectl", "--kubeconfig=" + kubeconfig_});
    return Exec(std::move(args), dir_);
  }
  // Applies the YAML text (with `flags`, such as "--server-side"); a refusal
  // fails the test.
  void Apply(const std::string& yaml, std::vector<std::string> flags = {}) const {
    std::string file = NextFile(dir_, "apply") + ".yaml";
    std::ofstream(file) << yaml;
    flags.insert(flags.begin(), "apply");
    flags.insert(flags.end(), {"-f", file});
    Ran r = Run(flags);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The jsonpath `path` of `what` in `ns`, or "<error: ...>".
  std::string Get(const std::string& what, const std::string& ns, const std::string& path) const {
    Ran r = Run({"get", what, "-n", ns, "-o", "jsonpath=" + path});
    return r.status == 0 ? r.out : "<error: " + r.err + ">";
  }
  // The object or list as JSON; null when kubectl failed.
  platform::json::Json GetJson(const std::string& what, const std::string& ns) const {
    Ran r = Run({"get", what, "-n", ns, "-o", "json"});
    return r.status == 0 ? platform::json::Json::parse(r.out) : platform::json::Json();
  }
  // Status, reason and message of the Ready condition, joined by `sep`.
  std::string Ready(const std::string& what, const std::string& ns,
                    const std::string& sep = " ") const {
    const std::string ready = "{.status.conditions[?(@.type==\"Ready\")].";
    return Get(what, ns, ready + "status}" + sep + ready + "reason}" + sep + ready + "message}");
  }
  // One line per event about `name`: the jsonpath `fields` of each, such as
  // "{.type}|{.reason}|{.message}".
  std::string EventsFor(const std::string& ns, const std::string& name,
                        const std::string& fields = "{.type}|{.reason}|{.message}") const {
    return Get("events", ns,
               "{range .items[?(@.involvedObject.name==\"" + name + "\")]}" + fields + "\n{end}");
  }
  const std::string& kubeconfig() const { return kubeconfig_; }

 private:
  std::string kubeconfig_, dir_;
};

}  // namespace test::testing
