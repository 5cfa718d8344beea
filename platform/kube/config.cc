/*
 * Finds out how to reach an API server and gathers it in a RestConfig. Kubeconfig files are
 * parsed, their relative paths made absolute, and their entries merged into one document; a
 * context in it then selects the cluster and the user whose fields fill the config. Inside a
 * cluster the environment and the mounted service account files take the place of a kubeconfig.
 * LoadConfig picks between these sources, and ServerURL later turns the host of the result into a
 * full URL.
 */
#include "platform/kube/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/core/base64.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/yaml/yaml.h"

namespace platform::kube {
namespace {

using core::Error;
using core::Result;
using Json = platform::json::Json;
namespace fs = std::filesystem;

using core::ReadFile;

// Tries JSON first, without exceptions, and falls back to YAML, so an error for broken input is
// the YAML parser's.
Result<Json> ParseDocument(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) return j;
  return yaml::Parse(text);
}

// Makes the file references of a kubeconfig absolute, relative to its directory.
void ResolvePaths(Json& doc, const fs::path& dir) {
  // Leaves missing, empty, non-string and absolute values alone. With dir "/home/u/.kube",
  // "certs/ca.crt" becomes "/home/u/.kube/certs/ca.crt".
  auto fix = [&](Json& section, const char* key) {
    if (!section.is_object() || !section.contains(key) || !section[key].is_string()) return;
    std::string p = section[key].get<std::string>();
    if (!p.empty() && fs::path(p).is_relative()) section[key] = (dir / p).string();
  };
  if (doc.contains("clusters") && doc["clusters"].is_array()) {
    for (Json& c : doc["clusters"]) {
      if (c.contains("cluster")) fix(c["cluster"], "certificate-authority");
    }
  }
  if (doc.contains("users") && doc["users"].is_array()) {
    for (Json& u : doc["users"]) {
      if (!u.contains("user")) continue;
      for (const char* key : {"client-certificate", "client-key", "tokenFile"}) fix(u["user"], key);
    }
  }
}

// The first entry with the name decides: if its inner object is missing or not a mapping, the
// result is null and later entries are not tried. The pointer points into doc, which must outlive
// it.
const Json* FindNamed(const Json& doc, const char* list, const std::string& name,
                      const char* inner) {
  auto it = doc.find(list);
  if (it == doc.end() || !it->is_array()) return nullptr;
  for (const Json& entry : *it) {
    if (json::StringField(entry, "name") == name) {
      auto in = entry.find(inner);
      return in != entry.end() && in->is_object() ? &*in : nullptr;
    }
  }
  return nullptr;
}

// A value of another type reads as empty, just like a missing one, so callers need only one check.
std::string Str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Bool(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// kubeconfig files are written by hand too: any white space may break the data.
constexpr std::string_view kBase64Skip = " \t\r\n";

// A missing field is an empty string and no error, while data that does not decode is an error
// naming the field.
Result<std::string> DataField(const Json& obj, const char* key) {
  std::string v = Str(obj, key);
  if (v.empty()) return std::string();
  auto decoded = core::Base64DecodeStd(v, kBase64Skip);
  if (!decoded.ok()) return Error::Wrapf(decoded.error(), "decoding {}", key);
  return decoded;
}

}  // namespace

// Merges in the order of the paths, and the first file to define a name wins. If the first file
// has user dev and the second has dev and ops, the result holds dev from the first and ops from
// the second. The first non-empty current-context is kept in the same way.
Result<Json> LoadKubeconfigFiles(const std::vector<std::string>& paths) {
  Json merged = {
      {"clusters", Json::array()}, {"users", Json::array()}, {"contexts", Json::array()}};
  // One set per list, in step with lists, so a cluster and a user may share a name without hiding
  // each other.
  std::set<std::string> seen[3];
  const char* lists[3] = {"clusters", "users", "contexts"};
  bool any = false;
  std::vector<std::string> tried;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    tried.push_back(path);
    auto text = ReadFile(path);
    if (!text.ok()) {
      if (text.error().Is(core::ErrorKind::kNotFound)) continue;  // kubectl skips missing files
      return text.error();
    }
    auto doc = ParseDocument(*text);
    if (!doc.ok())
      return Error::Wrapf(doc.error(), "error loading config file {}", core::Quote(path));
    // A file holding just null is skipped and does not count as found.
    if (doc->is_null()) continue;
    if (!doc->is_object())
      return Error::New(
          fmt::format("error loading config file {}: not a mapping", core::Quote(path)));
    any = true;
    // Has to happen before the merge: afterwards an entry no longer shows which file, and so which
    // directory, it came from.
    ResolvePaths(*doc, fs::absolute(path).parent_path());
    for (int i = 0; i < 3; ++i) {
      auto it = doc->find(lists[i]);
      if (it == doc->end() || !it->is_array()) continue;
      for (const Json& entry : *it) {
        std::string name = json::StringField(entry, "name");
        // insert reports whether the name is new to this list, so testing and recording are one
        // step. Entries without a name could not be looked up and are left out.
        if (name.empty() || !seen[i].insert(name).second) continue;
        merged[lists[i]].push_back(entry);
      }
    }
    std::string current = Str(*doc, "current-context");
    if (!current.empty() && !merged.contains("current-context"))
      merged["current-context"] = current;
  }
  // Reached when each path was blank, missing or held null. The kind kNotFound sets this apart
  // from a file that exists but cannot be used.
  if (!any) {
    return Error::New("no kubeconfig file found at " + core::Join(tried, ", "),
                      core::ErrorKind::kNotFound);
  }
  return merged;
}

// Follows the names from context to cluster and user, then copies their fields. An explicit
// context wins over the document's current-context. A missing context or cluster is an error.
Result<RestConfig> RestConfigFromKubeconfig(const Json& kubeconfig, const std::string& context) {
  std::string ctx_name = context.empty() ? Str(kubeconfig, "current-context") : context;
  if (ctx_name.empty())
    return Error::New("invalid configuration: no configuration has been provided");
  const Json* ctx = FindNamed(kubeconfig, "contexts", ctx_name, "context");
  if (ctx == nullptr)
    return Error::New(fmt::format("context was not found for specified context: {}", ctx_name));
  std::string cluster_name = Str(*ctx, "cluster");
  const Json* cluster = FindNamed(kubeconfig, "clusters", cluster_name, "cluster");
  if (cluster == nullptr)
    return Error::New(fmt::format("cluster has no server defined: {}", cluster_name));
  // Stands in for a user that is not found, so every lookup below reads empty and the config
  // carries no credentials. It is static because user keeps a pointer to it.
  static const Json kEmpty = Json::object();
  const Json* user = FindNamed(kubeconfig, "users", Str(*ctx, "user"), "user");
  if (user == nullptr) user = &kEmpty;

  RestConfig c;
  c.host = Str(*cluster, "server");
  if (c.host.empty())
    return Error::New(fmt::format("cluster has no server defined: {}", cluster_name));
  c.context_namespace = Str(*ctx, "namespace");
  c.insecure = Bool(*cluster, "insecure-skip-tls-verify");
  c.server_name = Str(*cluster, "tls-server-name");
  c.proxy_url = Str(*cluster, "proxy-url");
  c.disable_compression = Bool(*cluster, "disable-compression");

  auto ca = DataField(*cluster, "certificate-authority-data");
  if (!ca.ok()) return ca.error();
  c.ca_data = std::move(*ca);
  // Embedded data wins over a file reference, so at most one of the two is set; certificate and
  // key below follow the same rule, each on its own.
  if (c.ca_data.empty()) c.ca_file = Str(*cluster, "certificate-authority");

  auto cert = DataField(*user, "client-certificate-data");
  if (!cert.ok()) return cert.error();
  c.cert_data = std::move(*cert);
  auto key = DataField(*user, "client-key-data");
  if (!key.ok()) return key.error();
  c.key_data = std::move(*key);
  // File references are only named here and read when a client is built, so
  // a kubeconfig that is dropped or sanitised (a tenant's) never reads them.
  if (c.cert_data.empty()) c.cert_file = Str(*user, "client-certificate");
  if (c.key_data.empty()) c.key_file = Str(*user, "client-key");

  c.bearer_token = Str(*user, "token");
  c.bearer_token_file = Str(*user, "tokenFile");
  c.username = Str(*user, "username");
  c.password = Str(*user, "password");
  if (user->contains("auth-provider"))
    return Error::New("kubeconfig auth-provider plugins are not supported");

  if (auto ex = user->find("exec"); ex != user->end() && ex->is_object()) {
    ExecConfig e;
    e.command = Str(*ex, "command");
    if (e.command.empty()) return Error::New("exec plugin: invalid apiVersion or missing command");
    if (auto args = ex->find("args"); args != ex->end() && args->is_array()) {
      // Arguments must be strings, so other values are written as their JSON text: 5 becomes "5"
      // and true becomes "true".
      for (const Json& a : *args) e.args.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    }
    if (auto env = ex->find("env"); env != ex->end() && env->is_array()) {
      for (const Json& kv : *env) e.env.emplace_back(Str(kv, "name"), Str(kv, "value"));
    }
    std::string api = Str(*ex, "apiVersion");
    // Without an apiVersion in the file, the default of ExecConfig stays.
    if (!api.empty()) e.api_version = api;
    e.provide_cluster_info = Bool(*ex, "provideClusterInfo");
    c.exec = std::move(e);
  }

  c.impersonate.user = Str(*user, "as");
  c.impersonate.uid = Str(*user, "as-uid");
  if (auto g = user->find("as-groups"); g != user->end() && g->is_array()) {
    for (const Json& v : *g) {
      if (v.is_string()) c.impersonate.groups.push_back(v.get<std::string>());
    }
  }
  if (auto x = user->find("as-user-extra"); x != user->end() && x->is_object()) {
    // One key may have several values: "scopes" with ["a", "b"] gives two entries under scopes. A
    // key without any string value is not created.
    for (const auto& [k, vs] : x->items()) {
      for (const Json& v : vs) {
        if (v.is_string()) c.impersonate.extra[k].push_back(v.get<std::string>());
      }
    }
  }
  return c;
}

// The text has no directory of its own, so relative file references stay as written.
Result<RestConfig> RestConfigFromKubeconfigText(std::string_view text) {
  auto doc = ParseDocument(text);
  if (!doc.ok()) return doc.error();
  return RestConfigFromKubeconfig(*doc);
}

// Needs both environment variables and a readable token file under dir; otherwise it returns an
// error, which LoadConfig takes as a sign to try the home directory.
Result<RestConfig> InClusterConfig(const std::string& dir) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (host == nullptr || port == nullptr || *host == '\0' || *port == '\0') {
    return Error::New(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined",
        core::ErrorKind::kNotFound);
  }
  RestConfig c;
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";  // IPv6 literal
  c.host = fmt::format("https://{}:{}", h, port);
  c.bearer_token_file = dir + "/token";
  auto token = ReadFile(c.bearer_token_file);
  if (!token.ok()) return token.error();
  // Trimmed because a token file may end in a line break, which is not part of the token.
  c.bearer_token = std::string(core::TrimSpace(*token));
  auto ca = ReadFile(dir + "/ca.crt");
  if (ca.ok()) {
    c.ca_data = std::move(*ca);
  }
  return c;
}

// Tries KUBECONFIG, then the cluster's own environment, then .kube/config in the home directory.
// Once KUBECONFIG is set and not empty it is final: a failure there is returned and no other
// source is tried.
Result<RestConfig> LoadConfig() {
  const char* env = std::getenv("KUBECONFIG");
  if (env != nullptr && *env != '\0') {
    // Blank parts do no harm, as the loader skips them: "a::b" loads a and b.
    auto merged = LoadKubeconfigFiles(core::Split(env, ":"));
    if (!merged.ok()) return merged.error();
    return RestConfigFromKubeconfig(*merged);
  }
  auto in_cluster = InClusterConfig();
  if (in_cluster.ok()) return in_cluster;
  const char* home = std::getenv("HOME");
  // With no home directory left to try, the in-cluster error is the one that tells the caller what
  // was missing.
  if (home == nullptr || *home == '\0') return in_cluster.error();
  const std::string path = std::string(home) + "/.kube/config";
  auto merged = LoadKubeconfigFiles({path});
  if (!merged.ok()) {
    return Error::New(fmt::format(
        "invalid configuration: no configuration has been provided: not in a cluster and no "
        "kubeconfig file at {}; set KUBECONFIG to the path of a kubeconfig file",
        path));
  }
  return RestConfigFromKubeconfig(*merged);
}

std::string ServerURL(const RestConfig& config) {
  std::string host = config.host.empty() ? "localhost" : config.host;
  if (host.find("://") != std::string::npos) return host;
  // The insecure flag counts as well, since skipping certificate checks only makes sense on a TLS
  // connection.
  bool tls = !config.ca_file.empty() || !config.ca_data.empty() || !config.cert_file.empty() ||
             !config.cert_data.empty() || config.insecure;
  return (tls ? "https://" : "http://") + host;
}

}  // namespace platform::kube
