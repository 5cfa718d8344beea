/*
 * Obtains credentials by running an external command and reading the JSON it prints. RunExecPlugin
 * builds the argument vector and environment, hands the request to the plugin through
 * KUBERNETES_EXEC_INFO, waits at most a minute, then checks the answer step by step before copying
 * the credentials out. Failures come back as errors that name the command or wrap the cause, and
 * the plugin's output is not quoted in them.
 */
#include "platform/kube/exec.h"

#include <chrono>
#include <vector>

#include "platform/core/base64.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/process/process.h"

namespace platform::kube {
namespace {

using core::Error;
using core::Result;
using Json = platform::json::Json;

// Builds the JSON request for the plugin. The cluster block is added only when
// provide_cluster_info is set, and its CA entry only when `ca` is not empty.
std::string ExecInfo(const ExecConfig& exec, const std::string& server, const std::string& ca) {
  Json info = {{"apiVersion", exec.api_version},
               {"kind", "ExecCredential"},
               {"spec", {{"interactive", false}}}};
  if (exec.provide_cluster_info) {
    Json cluster = {{"server", server}};
    if (!ca.empty()) {
      // certificate-authority-data is base64 in the ExecCredential wire form.
      cluster["certificate-authority-data"] = core::Base64Encode(ca);
    }
    info["spec"]["cluster"] = cluster;
  }
  return info.dump();
}

}  // namespace

Result<ExecCredential> RunExecPlugin(const core::Context& ctx, const ExecConfig& exec,
                                     const std::string& cluster_server,
                                     const std::string& cluster_ca) {
  process::Command cmd;
  cmd.argv = {exec.command};
  cmd.argv.insert(cmd.argv.end(), exec.args.begin(), exec.args.end());
  // Without inherit_env the base environment is empty, so the plugin gets just the configured
  // variables and KUBERNETES_EXEC_INFO.
  std::vector<std::string> env =
      exec.inherit_env ? process::CurrentEnvironment() : std::vector<std::string>{};
  std::vector<std::string> overrides;
  for (const auto& [k, v] : exec.env) overrides.push_back(k + "=" + v);
  overrides.push_back("KUBERNETES_EXEC_INFO=" + ExecInfo(exec, cluster_server, cluster_ca));
  cmd.env = process::MergeEnvironment(std::move(env), overrides);
  // 1 << 20 is 1,048,576; this caps how much output is kept from the plugin.
  cmd.max_output = 1 << 20;

  // A hanging plugin must not block the client forever.
  auto [run_ctx, cancel] = core::Context::WithTimeout(ctx, std::chrono::minutes(1));
  auto run = process::Run(run_ctx, cmd);
  cancel();
  if (!run.ok()) {
    // run_ctx derives from ctx, so the caller's own cancellation also ends the run. Testing ctx
    // first keeps that apart from the one-minute limit: a deadline error with ctx still live means
    // the plugin was too slow.
    if (Error e = ctx.Err()) return Error::Wrapf(e, "exec plugin {}", core::Quote(exec.command));
    if (run.error().Is(core::ErrorKind::kDeadlineExceeded)) {
      return Error::New(fmt::format("exec plugin {} did not finish", core::Quote(exec.command)));
    }
    return Error::Wrap(run.error(), "exec plugin");
  }
  if (!run->Succeeded()) {
    return Error::New(fmt::format("exec plugin {} failed with exit status {}",
                                  core::Quote(exec.command), run->exit_code));
  }
  const std::string& output = run->out;
  // With exceptions off, text that is not JSON yields a value that is not an object, so the next
  // check rejects it too.
  Json answer = Json::parse(output, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object() || json::StringField(answer, "kind") != "ExecCredential") {
    return Error::New(
        fmt::format("exec plugin {} did not return an ExecCredential", core::Quote(exec.command)));
  }
  ExecCredential cred;
  auto st = answer.find("status");
  if (st == answer.end() || !st->is_object()) {
    return Error::New(fmt::format("exec plugin {} returned no status", core::Quote(exec.command)));
  }
  cred.token = json::StringField(*st, "token");
  cred.cert_data = json::StringField(*st, "clientCertificateData");
  cred.key_data = json::StringField(*st, "clientKeyData");
  // A token alone is enough, but a client certificate counts only together with its key:
  // certificate data without key data and without a token is an error.
  if (cred.token.empty() && (cred.cert_data.empty() || cred.key_data.empty())) {
    return Error::New(
        fmt::format("exec plugin {} returned neither a token nor a client certificate",
                    core::Quote(exec.command)));
  }
  // The expiry is optional. When it is absent or does not parse as RFC 3339, `expiration` stays
  // empty and the credential is still returned.
  if (auto exp = st->find("expirationTimestamp"); exp != st->end() && exp->is_string()) {
    auto t = core::ParseRFC3339(exp->get<std::string>());
    if (t.ok()) cred.expiration = *t;
  }
  return cred;
}

}  // namespace platform::kube
