/*
 * Adapts the general Kubernetes client to the small interface the auth code uses: reading a
 * service account, requesting a token for one, and reading a ConfigMap. Objects arrive as JSON,
 * and only the needed fields are copied out. Errors of the client are returned unchanged.
 */
#include "pkg/auth/kube.h"

#include "platform/json/json.h"
#include "platform/kube/client.h"

namespace pkg::auth {
namespace {

using platform::core::Error;

// Copies the string entries of one object field. A missing field, or one that is not an object,
// gives an empty map rather than an error, so callers cannot tell absent from empty.
std::map<std::string, std::string> StringMap(const platform::json::Json& obj, const char* field) {
  std::map<std::string, std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(field);
  if (it == obj.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    // Values of other types are skipped, as get<std::string>() would fail on them.
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

const platform::kube::GroupVersionKind kServiceAccount{"", "v1", "ServiceAccount"};
const platform::kube::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

class ClientKubeClient : public KubeClient {
 public:
  explicit ClientKubeClient(std::shared_ptr<platform::kube::Client> client)
      : client_(std::move(client)) {}

  Result<ServiceAccount> GetServiceAccount(const Context& ctx, const std::string& ns,
                                           const std::string& name) override {
    auto obj = client_->Get(ctx, kServiceAccount, ns, name);
    if (!obj.ok()) return obj.error();
    // Name and namespace come from the request; only the annotations are read from the answer.
    ServiceAccount sa{name, ns, {}};
    if (obj->contains("metadata")) sa.annotations = StringMap((*obj)["metadata"], "annotations");
    return sa;
  }

  Result<std::string> CreateServiceAccountToken(
      const Context& ctx, const std::string& ns, const std::string& name,
      const std::vector<std::string>& audiences) override {
    // The subresource call needs an object to address, and kind, name and namespace are enough for
    // that, so the account is not fetched first.
    platform::json::Json account = {{"apiVersion", kServiceAccount.APIVersion()},
                                    {"kind", kServiceAccount.kind},
                                    {"metadata", {{"name", name}, {"namespace", ns}}}};
    platform::json::Json request = {{"apiVersion", "authentication.k8s.io/v1"},
                                    {"kind", "TokenRequest"},
                                    {"spec", {{"audiences", audiences}}}};
    auto resp = client_->CreateSubresource(ctx, account, "token", request);
    if (!resp.ok()) return resp.error();
    const auto& status = (*resp)["status"];
    // The order matters: status must be known to be an object before its token is looked up, and
    // the token must be a string before it is read below.
    if (!status.is_object() || !status.contains("token") || !status["token"].is_string()) {
      return Error::New("token request answer has no status.token");
    }
    return status["token"].get<std::string>();
  }

  Result<std::map<std::string, std::string>> GetConfigMapData(const Context& ctx,
                                                              const std::string& ns,
                                                              const std::string& name) override {
    auto obj = client_->Get(ctx, kConfigMap, ns, name);
    if (!obj.ok()) return obj.error();
    // A ConfigMap without "data" gives an empty map; entries under "binaryData" are not read.
    return StringMap(*obj, "data");
  }

 private:
  std::shared_ptr<platform::kube::Client> client_;
};

}  // namespace

std::shared_ptr<KubeClient> NewKubeClient(std::shared_ptr<platform::kube::Client> client) {
  return std::make_shared<ClientKubeClient>(std::move(client));
}

}  // namespace pkg::auth
