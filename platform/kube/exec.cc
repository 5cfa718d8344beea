#include "platform/kube/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/core/strings.h"

extern char** environ;

namespace platform::kube {
namespace {

using core::Error;
using core::Result;
using Json = nlohmann::json;

std::string ExecInfo(const ExecConfig& exec, const std::string& server, const std::string& ca) {
  Json info = {{"apiVersion", exec.api_version},
               {"kind", "ExecCredential"},
               {"spec", {{"interactive", false}}}};
  if (exec.provide_cluster_info) {
    Json cluster = {{"server", server}};
    if (!ca.empty()) {
      // certificate-authority-data is base64 in the ExecCredential wire form.
      static const char* kAlphabet =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string out;
      size_t i = 0;
      for (; i + 2 < ca.size(); i += 3) {
        uint32_t n = (uint8_t(ca[i]) << 16) | (uint8_t(ca[i + 1]) << 8) | uint8_t(ca[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
      }
      if (i < ca.size()) {
        uint32_t n = uint8_t(ca[i]) << 16;
        if (i + 1 < ca.size()) n |= uint8_t(ca[i + 1]) << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < ca.size() ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
      }
      cluster["certificate-authority-data"] = out;
    }
    info["spec"]["cluster"] = cluster;
  }
  return info.dump();
}

}  // namespace

Result<ExecCredential> RunExecPlugin(const core::Context& ctx, const ExecConfig& exec,
                                     const std::string& cluster_server,
                                     const std::string& cluster_ca) {
  std::vector<std::string> argv_s = {exec.command};
  argv_s.insert(argv_s.end(), exec.args.begin(), exec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env;
  if (exec.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      if (eq != std::string_view::npos)
        env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  for (const auto& [k, v] : exec.env) env[k] = v;
  env["KUBERNETES_EXEC_INFO"] = ExecInfo(exec, cluster_server, cluster_ca);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Error::New("exec plugin: cannot create pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, exec.command.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    return Error::New(
        fmt::format("exec plugin: cannot run {}: {}", core::Quote(exec.command), strerror(rc)));
  }

  // Read the answer; give up (and kill the plugin) when the context ends or
  // after a minute, so that a hanging plugin cannot block the client forever.
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool killed = false;
  char buf[4096];
  while (true) {
    if (ctx.Done() || std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd pfd{out_pipe[0], POLLIN, 0};
    int pr = poll(&pfd, 1, 100);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
    if (output.size() > (1 << 20)) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
  }
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed) {
    if (Error e = ctx.Err()) return Error::Wrapf(e, "exec plugin {}", core::Quote(exec.command));
    return Error::New(fmt::format("exec plugin {} did not finish", core::Quote(exec.command)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error::New(fmt::format("exec plugin {} failed with exit status {}",
                                  core::Quote(exec.command),
                                  WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  Json answer = Json::parse(output, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object() || answer.value("kind", "") != "ExecCredential") {
    return Error::New(
        fmt::format("exec plugin {} did not return an ExecCredential", core::Quote(exec.command)));
  }
  ExecCredential cred;
  auto st = answer.find("status");
  if (st == answer.end() || !st->is_object()) {
    return Error::New(fmt::format("exec plugin {} returned no status", core::Quote(exec.command)));
  }
  cred.token = st->value("token", "");
  cred.cert_data = st->value("clientCertificateData", "");
  cred.key_data = st->value("clientKeyData", "");
  if (cred.token.empty() && (cred.cert_data.empty() || cred.key_data.empty())) {
    return Error::New(
        fmt::format("exec plugin {} returned neither a token nor a client certificate",
                    core::Quote(exec.command)));
  }
  if (auto exp = st->find("expirationTimestamp"); exp != st->end() && exp->is_string()) {
    auto t = core::ParseRFC3339(exp->get<std::string>());
    if (t.ok()) cred.expiration = *t;
  }
  return cred;
}

}  // namespace platform::kube
