// Programs under test run as child processes: built binaries started from
// argument vectors with their output in files, stopped by their process id,
// and development clusters started as processes of their own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/kube/config.h"
#include "platform/kube/dynamic.h"
#include "platform/process/process.h"

namespace test::testing {

using namespace std::chrono_literals;

// The path of a built binary, relative to the build directory.
inline std::string Binary(const std::string& rel) {
  const char* dir = std::getenv("QV_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

// The file's content, or "" when it cannot be read (a log not written yet).
inline std::string ReadFile(const std::string& path) {
  return platform::core::ReadFile(path).value_or("");
}

// A child process started from an argument vector, stopped by its id.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::vector<std::string>& env,
          const std::string& dir, const std::string& name)
      : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
    platform::process::Command cmd;
    const std::string program = argv.empty() ? "" : argv[0];
    cmd.argv = std::move(argv);
    // The given variables replace the inherited ones of the same name.
    cmd.env = platform::process::MergeEnvironment(platform::process::CurrentEnvironment(), env);
    auto child = platform::process::Child::Start(cmd, out_, err_);
    EXPECT_TRUE(child.ok()) << program << ": " << child.error().text();
    if (child.ok()) child_ = std::move(*child);
  }
  void Signal(int sig) { child_.Signal(sig); }
  // The exit status (128 + signal when killed), or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds timeout) {
    auto ended = child_.Wait(timeout);
    if (!ended) return -1;
    return ended->signal != 0 ? 128 + ended->signal : ended->exit_code;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  // Waits until standard error holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The times of the log lines that hold every one of `parts`.
  std::vector<platform::core::Time> LogTimes(const std::vector<std::string>& parts) {
    std::vector<platform::core::Time> out;
    for (const std::string& line : platform::core::Split(Err(), "\n")) {
      bool all = std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
        return line.find(p) != std::string::npos;
      });
      if (!all) continue;
      platform::json::Json j = platform::json::Json::parse(line, nullptr, false);
      auto t = platform::core::ParseRFC3339(j.is_object() ? j.value("ts", "") : "");
      if (t.ok()) out.push_back(*t);
    }
    return out;
  }
  // The "host:port" a log line reports for the named server.
  int LoggedPort(const std::string& marker) {
    for (const std::string& line : platform::core::Split(Err(), "\n")) {
      if (line.find(marker) == std::string::npos) continue;
      platform::json::Json j = platform::json::Json::parse(line, nullptr, false);
      std::string addr = j.value("addr", j.value("bindAddress", ""));
      return std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
    }
    return 0;
  }

 private:
  std::string out_, err_;
  platform::process::Child child_;
};

// Polls until `check` holds, or the timeout passes; then checks once more.
inline bool Eventually(const std::function<bool()>& check,
                       std::chrono::seconds timeout = std::chrono::seconds(40)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return check();
}

// One development cluster.
struct Cluster {
  std::unique_ptr<Process> proc;
  std::string kubeconfig, request_log;
  std::shared_ptr<platform::kube::DynamicClient> client;

  void Start(const std::string& dir, const std::string& name, std::vector<std::string> extra) {
    kubeconfig = dir + "/" + name + ".kubeconfig";
    request_log = dir + "/" + name + ".requests";
    std::vector<std::string> argv = {Binary("devcluster/devcluster"),
                                     "--port",
                                     "0",
                                     "--kubeconfig-out",
                                     kubeconfig,
                                     "--request-log",
                                     request_log};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(argv, std::vector<std::string>{}, dir, name);
    for (int i = 0; i < 200 && proc->Out().empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(proc->Out().empty()) << proc->Err();
    auto merged = platform::kube::LoadKubeconfigFiles({kubeconfig});
    ASSERT_TRUE(merged.ok());
    auto cfg = platform::kube::RestConfigFromKubeconfig(*merged);
    ASSERT_TRUE(cfg.ok());
    cfg->qps = -1;
    auto rest = platform::kube::RestClient::New(*cfg);
    ASSERT_TRUE(rest.ok());
    client = std::make_shared<platform::kube::DynamicClient>(*rest);
  }

  // Request-log entries (time, method) for one path.
  std::vector<std::pair<platform::core::Time, std::string>> Requests(
      const std::string& path, const std::string& method = "") {
    std::vector<std::pair<platform::core::Time, std::string>> out;
    for (const std::string& line : platform::core::Split(ReadFile(request_log), "\n")) {
      platform::json::Json j = platform::json::Json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("path", "") != path) continue;
      if (!method.empty() && j.value("method", "") != method) continue;
      auto t = platform::core::ParseRFC3339(j.value("time", ""));
      if (t.ok()) out.emplace_back(*t, j.value("method", ""));
    }
    return out;
  }
};

}  // namespace test::testing
