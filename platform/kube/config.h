// REST configuration: where the API server is and how to authenticate, loaded
// from kubeconfig files (merged as kubectl merges them) or the in-cluster
// service-account files.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace platform::kube {

// A credential plugin from a kubeconfig's user.exec section. It is run as an
// argument vector, never through a shell.
struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string api_version = "client.authentication.k8s.io/v1";
  bool provide_cluster_info = false;
  // When false the plugin sees only `env` and KUBERNETES_EXEC_INFO, not the
  // environment of this process (used for kubeconfigs supplied by tenants).
  bool inherit_env = true;
};

struct ImpersonationConfig {
  std::string user;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;
  bool empty() const { return user.empty() && uid.empty() && groups.empty() && extra.empty(); }
};

struct RestConfig {
  std::string host;      // "https://host:port" or a bare "host:port"
  std::string api_path;  // prefix of the legacy API, normally empty ("/api" is implied)
  std::string user_agent;

  // TLS. The *_data fields hold PEM text; the *_file fields are read on use.
  bool insecure = false;
  std::string server_name;
  std::string ca_data, cert_data, key_data;
  std::string ca_file, cert_file, key_file;

  // Credentials.
  std::string bearer_token;
  std::string bearer_token_file;  // re-read periodically: projected tokens rotate
  core::Duration token_file_refresh = std::chrono::minutes(1);
  std::string username, password;
  std::optional<ExecConfig> exec;
  // Asked before every request for the bearer token to send, so a token
  // that expires (kept fresh by a cache) is never frozen into a long-lived
  // client. Takes the place of the other credentials when set.
  std::function<core::Result<std::string>(const core::Context&)> bearer_token_source;
  ImpersonationConfig impersonate;

  std::string proxy_url;
  bool disable_compression = false;

  float qps = 0;             // 0: client default (5); negative: no client-side limit
  int burst = 0;             // 0: client default (10)
  core::Duration timeout{};  // per request; 0: none

  // The namespace of the kubeconfig context, when it names one.
  std::string context_namespace;
};

// Default location of the in-cluster service-account files.
inline constexpr char kServiceAccountDir[] = "/var/run/secrets/kubernetes.io/serviceaccount";

// Merges kubeconfig documents in order: the first file that defines a
// cluster, user or context name wins, and so does the first current-context.
// Relative file paths are resolved against each file's directory.
core::Result<platform::json::Json> LoadKubeconfigFiles(const std::vector<std::string>& paths);

// The REST configuration of a (merged) kubeconfig's current context, or of
// `context` when it is not empty. Never reads a file: file references stay
// in the *_file fields.
core::Result<RestConfig> RestConfigFromKubeconfig(const platform::json::Json& kubeconfig,
                                                  const std::string& context = "");

// Parses one kubeconfig document (YAML or JSON text).
core::Result<RestConfig> RestConfigFromKubeconfigText(std::string_view text);

// The in-cluster configuration from KUBERNETES_SERVICE_HOST/PORT and the
// service-account token and CA files in `dir`.
core::Result<RestConfig> InClusterConfig(const std::string& dir = kServiceAccountDir);

// The process configuration: the files named by KUBECONFIG, else the
// in-cluster configuration, else $HOME/.kube/config.
core::Result<RestConfig> LoadConfig();

// The server URL with a scheme: a bare host gets https when the
// configuration names a CA, a client certificate or insecure mode, else http;
// an empty host means "localhost".
std::string ServerURL(const RestConfig& config);

}  // namespace platform::kube
