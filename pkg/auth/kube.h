// The Kubernetes calls identity operations make, behind a small interface so
// they can be tested with a fake and served by the real client in programs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace platform::kube {
class Client;
}

namespace pkg::auth {

using platform::core::Context;
using platform::core::Result;

struct ServiceAccount {
  std::string name;
  std::string namespace_;
  std::map<std::string, std::string> annotations;
};

class KubeClient {
 public:
  virtual ~KubeClient() = default;
  // Not found is an error of kind kNotFound.
  virtual Result<ServiceAccount> GetServiceAccount(const Context& ctx, const std::string& ns,
                                                   const std::string& name) = 0;
  // A TokenRequest without requested expiry; returns the issued token text.
  virtual Result<std::string> CreateServiceAccountToken(
      const Context& ctx, const std::string& ns, const std::string& name,
      const std::vector<std::string>& audiences) = 0;
  // The data of a ConfigMap.
  virtual Result<std::map<std::string, std::string>> GetConfigMapData(const Context& ctx,
                                                                      const std::string& ns,
                                                                      const std::string& name) = 0;
};

// The interface served by the platform's client.
std::shared_ptr<KubeClient> NewKubeClient(std::shared_ptr<platform::kube::Client> client);

}  // namespace pkg::auth
