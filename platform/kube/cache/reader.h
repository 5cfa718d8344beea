// A Reader served from informer stores: reads wait until the kind's informer
// has synced, then answer from memory without a request. Objects are located
// as the server locates them (cluster-scoped kinds ignore the namespace).
#pragma once

#include <functional>

#include "platform/kube/cache/informer.h"
#include "platform/kube/client.h"

namespace platform::kube::cache {

class CacheReader : public Reader {
 public:
  // The shared informer of a kind (created and started by its owner).
  using InformerSource =
      std::function<core::Result<Informer*>(const core::Context&, const GroupVersionKind&)>;
  using MappingSource =
      std::function<core::Result<RESTMapping>(const core::Context&, const GroupVersionKind&)>;

  CacheReader(InformerSource informers, MappingSource mappings)
      : informers_(std::move(informers)), mappings_(std::move(mappings)) {}

  core::Result<Json> Get(const core::Context& ctx, const GroupVersionKind& gvk,
                         const std::string& ns, const std::string& name) override;
  // Label selectors are matched in memory. A field selector must have the
  // form "<index>=<value>" and reads the informer's index of that name.
  core::Result<Json> List(const core::Context& ctx, const GroupVersionKind& gvk,
                          const std::string& ns, const ListOptions& opts = {}) override;

 private:
  core::Result<Informer*> SyncedInformer(const core::Context& ctx, const GroupVersionKind& gvk);

  InformerSource informers_;
  MappingSource mappings_;
};

}  // namespace platform::kube::cache
