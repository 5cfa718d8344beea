// Programs under test run as child processes: built binaries started from
// argument vectors with their output in files, stopped by their process id,
// and development clusters started as processes of their own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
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
#include "platform/core/strings.h"
#include "platform/kube/config.h"
#include "platform/kube/dynamic.h"

extern char** environ;

namespace test::testing {

using namespace std::chrono_literals;

// The path of a built binary, relative to the build directory.
inline std::string Binary(const std::string& rel) {
  const char* dir = std::getenv("QV_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process started from an argument vector, stopped by its id.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::vector<std::string>& env,
          const std::string& dir, const std::string& name)
      : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The given variables replace the inherited ones of the same name.
    std::vector<std::string> env_s = env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      std::string_view key = kv.substr(0, kv.find('='));
      bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
        return x.compare(0, key.size() + 1, std::string(key) + "=") == 0;
      });
      if (!replaced) env_s.emplace_back(kv);
    }
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()), 0) << argv[0];
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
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
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      auto t = platform::core::ParseRFC3339(j.is_object() ? j.value("ts", "") : "");
      if (t.ok()) out.push_back(*t);
    }
    return out;
  }
  // The "host:port" a log line reports for the named server.
  int LoggedPort(const std::string& marker) {
    for (const std::string& line : platform::core::Split(Err(), "\n")) {
      if (line.find(marker) == std::string::npos) continue;
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      std::string addr = j.value("addr", j.value("bindAddress", ""));
      return std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
    }
    return 0;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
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
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("path", "") != path) continue;
      if (!method.empty() && j.value("method", "") != method) continue;
      auto t = platform::core::ParseRFC3339(j.value("time", ""));
      if (t.ok()) out.emplace_back(*t, j.value("method", ""));
    }
    return out;
  }
};

}  // namespace test::testing
