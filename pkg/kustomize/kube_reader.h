// The ObjectReader of post-build substitution over the Kubernetes client:
// ConfigMaps and Secrets read with GET, a missing one as kNotFound with the
// API server's text.
#pragma once

#include <memory>

#include "pkg/kustomize/substitute.h"
#include "platform/kube/client.h"
#include "platform/kube/dynamic.h"

namespace pkg::kustomize {

class KubeObjectReader : public ObjectReader {
 public:
  explicit KubeObjectReader(std::shared_ptr<platform::kube::DynamicClient> client)
      : client_(std::move(client)) {}

  platform::core::Result<Json> Get(const platform::core::Context& ctx, std::string_view kind,
                                   const std::string& ns, const std::string& name) override;

 private:
  std::shared_ptr<platform::kube::DynamicClient> client_;
};

// The same reads through any Reader, such as a program's informer cache
// when it is allowed to hold ConfigMaps and Secrets.
class ReaderObjectReader : public ObjectReader {
 public:
  explicit ReaderObjectReader(platform::kube::Reader* reader) : reader_(reader) {}

  platform::core::Result<Json> Get(const platform::core::Context& ctx, std::string_view kind,
                                   const std::string& ns, const std::string& name) override;

 private:
  platform::kube::Reader* reader_;
};

}  // namespace pkg::kustomize
