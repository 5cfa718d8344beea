/*
 * Builds a whole development cluster in one process and takes it down again. Start wires the parts
 * in dependency order: credentials, the object store, the HTTP API over it, initial objects and
 * CRDs, controllers, and last the listening server, so that a client's first request already finds
 * the default namespaces and roles. Requests and controllers share the one Cluster object. A
 * failure on the way returns an error and drops the half-built cluster, which Stop copes with. The
 * kubeconfig is derived from the same options, certificates and token the server was started with.
 */
#include "devcluster/devcluster.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "devcluster/api_error.h"
#include "devcluster/bootstrap_policy.h"
#include "platform/core/base64.h"
#include "platform/core/files.h"
#include "platform/yaml/yaml.h"

namespace devcluster {
namespace {

std::string RandomToken() {
  unsigned char b[24];
  RAND_bytes(b, sizeof b);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    // High half first: the byte 0xAF becomes "af", so 24 bytes give 48 characters.
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

// True for 127.0.0.0/8, ::1 and "localhost" in a "host:port" address.
bool IsLoopbackAddress(const std::string& address) {
  // Cuts at the last colon, because an IPv6 host has colons of its own: "[::1]:0" leaves "[::1]",
  // whose brackets must also go before it can be parsed.
  std::string host = address.substr(0, address.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  // Names are not resolved. A host other than "localhost" that is no literal address sets ec and
  // counts as not loopback, and so does the empty host of ":8080".
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

// The core group is the empty string. Callers here dereference the result at once, so what they
// look up must be in the built-in table.
const ResourceInfo* FindBuiltin(const std::string& group, const std::string& resource) {
  for (const auto& r : BuiltinResources()) {
    if (r.group == group && r.resource == resource) return &r;
  }
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<DevCluster>> DevCluster::Start(DevClusterOptions options) {
  // Checked before anything is created, because anonymous_is_admin below follows from the same
  // option.
  if (options.insecure_http && !IsLoopbackAddress(options.address)) {
    return Error::Format(
        "refusing plain HTTP on {}: requests without credentials act as the admin, so it is "
        "only served on a loopback address",
        options.address);
  }
  std::unique_ptr<DevCluster> dc(new DevCluster());
  dc->options_ = options;
  dc->admin_token_ = RandomToken();
  AuthConfig auth;
  auth.admin_token = dc->admin_token_;
  auth.anonymous_is_admin = options.insecure_http;
  if (!options.insecure_http) {
    auto certs = GenerateCertificates(auth.admin_user, {"system:masters"});
    if (!certs.ok()) return certs.error();
    dc->certs_ = *certs;
  }
  ClusterOptions copts;
  copts.history_per_resource = options.history_per_resource;
  copts.now = options.now;
  dc->cluster_ = std::make_unique<Cluster>(copts);
  HttpApiOptions hopts;
  hopts.auth = auth;
  hopts.flowcontrol_headers = options.flowcontrol_headers;
  hopts.request_log = options.request_log;
  dc->api_ = std::make_unique<HttpApi>(*dc->cluster_, hopts);
  for (const auto& f : options.faults) dc->api_->faults().Add(f);
  dc->CreateInitialObjects();
  if (!options.crd_dir.empty()) {
    // An Error converts to true when it holds a failure.
    if (Error err = dc->LoadCRDs(options.crd_dir)) return err;
  }
  ControllerOptions ctl;
  // The option switches the workload part; the Controllers object is created and started either
  // way.
  ctl.workloads = options.controllers;
  ctl.job_duration = options.job_duration;
  dc->controllers_ = std::make_unique<Controllers>(*dc->cluster_, ctl);
  dc->controllers_->Start();

  platform::http::server::Options sopts;
  sopts.address = options.address;
  if (!options.insecure_http) {
    sopts.tls = platform::http::server::TLSOptions{
        dc->certs_.server_cert_pem, dc->certs_.server_key_pem, dc->certs_.ca_cert_pem};
  }
  // 3 * 1024 * 1024 is the 3145728 quoted in the message below; change both together.
  sopts.body_limit = 3 * 1024 * 1024;
  sopts.body_too_large = [] {
    ApiStatus s;
    s.code = 413;
    s.reason = "RequestEntityTooLarge";
    s.message = "Request entity too large: limit is 3145728";
    return platform::http::server::Response{
        413, {{"Content-Type", "application/json"}}, s.ToJson().dump() + "\n"};
  };
  // The handler keeps the HttpApi pointer, not dc, which is moved out to the caller. It stays
  // valid while requests run because server_ is declared last and so destroyed first.
  HttpApi* api = dc->api_.get();
  auto server = platform::http::server::Server::Start(
      sopts, [api](platform::http::server::Request& req,
                   platform::http::server::ResponseWriter& w) { api->Serve(req, w); });
  if (!server.ok()) return server.error();
  dc->server_ = std::move(*server);
  // Port 0 lets the system choose, so the address is known once the server has bound.
  dc->api_->set_server_address("127.0.0.1:" + std::to_string(dc->server_->port()));
  return dc;
}

DevCluster::~DevCluster() { Stop(); }

// The server stops first, so no new requests arrive while the controllers wind down. Both pointers
// may be null after a failed Start, and the destructor calls this again after an explicit Stop.
void DevCluster::Stop() {
  if (server_) server_->Stop();
  if (controllers_) controllers_->Stop();
}

std::string DevCluster::url() const {
  return std::string(options_.insecure_http ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port());
}

std::string DevCluster::Kubeconfig() const {
  std::ostringstream k;
  k << "apiVersion: v1\nkind: Config\nclusters:\n- cluster:\n";
  if (!options_.insecure_http)
    k << "    certificate-authority-data: " << platform::core::Base64Encode(certs_.ca_cert_pem)
      << "\n";
  k << "    server: " << url() << "\n  name: devcluster\n";
  k << "contexts:\n- context:\n    cluster: devcluster\n    user: admin\n  name: devcluster\n";
  k << "current-context: devcluster\npreferences: {}\nusers:\n- name: admin\n  user:\n";
  // An empty user entry is enough over plain HTTP, where requests without credentials act as the
  // admin.
  if (options_.insecure_http) {
    k << "    {}\n";
  } else {
    k << "    client-certificate-data: " << platform::core::Base64Encode(certs_.admin_cert_pem)
      << "\n";
    k << "    client-key-data: " << platform::core::Base64Encode(certs_.admin_key_pem) << "\n";
    k << "    token: " << admin_token_ << "\n";
  }
  return k.str();
}

Error DevCluster::WriteKubeconfig(const std::string& path) const {
  // The file holds the admin's key: it is created 0600 under a fresh name
  // (never through a file or link someone left there) and renamed into place.
  std::string tmp = path + ".XXXXXX";
  // Fills in the XXXXXX in place. The name sits beside the target, so the rename stays within one
  // file system.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Error::Format("failed to write kubeconfig {}: {}", path, std::strerror(errno));
  std::string text = Kubeconfig();
  bool ok = true;
  // A write may take part of the text or be interrupted; the loop resumes at done, and a result of
  // 0 counts as failure.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Keeps the first error, since close and unlink may overwrite errno.
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Error::Format("failed to write kubeconfig {}: {}", path, std::strerror(saved));
  }
  return {};
}

void DevCluster::CreateInitialObjects() {
  const ResourceInfo* ns = FindBuiltin("", "namespaces");
  for (const char* name : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    Json obj = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
    cluster_->SystemCreate(*ns, obj, "kube-apiserver").ok();
  }
  const ResourceInfo* roles = FindBuiltin("rbac.authorization.k8s.io", "clusterroles");
  for (const auto& role : BootstrapClusterRoles()) {
    cluster_->SystemCreate(*roles, role, "kube-apiserver").ok();
  }
  const ResourceInfo* bindings = FindBuiltin("rbac.authorization.k8s.io", "clusterrolebindings");
  for (const auto& binding : BootstrapClusterRoleBindings()) {
    cluster_->SystemCreate(*bindings, binding, "kube-apiserver").ok();
  }
}

Error DevCluster::LoadCRDs(const std::string& dir) {
  const ResourceInfo* crd = FindBuiltin("apiextensions.k8s.io", "customresourcedefinitions");
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // increment(ec) reports a failure through ec, where ++ would throw; the loop then ends and the
  // check below returns the error.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    auto ext = it->path().extension().string();
    if (it->is_regular_file() && (ext == ".yaml" || ext == ".yml" || ext == ".json"))
      files.push_back(it->path());
  }
  if (ec) return Error::Format("failed to read CRD directory {}: {}", dir, ec.message());
  // Directory order is unspecified. Sorting makes the load order repeatable, by text: "10-b.yaml"
  // comes before "2-a.yaml".
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    auto text = platform::core::ReadFile(path.string());
    if (!text.ok()) return Error::Wrap(text.error(), "failed to read CRD file");
    auto docs = platform::yaml::ParseDocuments(*text);
    if (!docs.ok()) return Error::Wrapf(docs.error(), "failed to parse {}", path.string());
    for (auto& doc : *docs) {
      // Other kinds and empty documents are skipped, so a directory of mixed manifests can be
      // given.
      if (!doc.is_object() || doc.value("kind", "") != "CustomResourceDefinition") continue;
      auto created = cluster_->SystemCreate(*crd, doc, "devcluster");
      if (!created.ok()) return Error::Wrapf(created.error(), "failed to load {}", path.string());
    }
  }
  return {};
}

}  // namespace devcluster
