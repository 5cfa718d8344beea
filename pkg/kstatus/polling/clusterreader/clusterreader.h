// Cluster readers: the caching reader lists every kind and namespace a poll
// needs once per cycle and answers all reads from that snapshot; the direct
// reader passes every read to the API.
#pragma once

#include <map>
#include <shared_mutex>
#include <unordered_map>

#include "pkg/kstatus/polling/engine/interfaces.h"

namespace pkg::kstatus::polling::clusterreader {

using engine::APIReader;
using engine::ClusterReader;
using engine::Context;
using engine::Error;
using engine::GroupKind;
using engine::GroupVersionKind;
using engine::ObjectPtr;
using engine::ObjMetadataSet;
using engine::Result;

struct GkNamespace {
  GroupKind group_kind;
  std::string namespace_;
  auto operator<=>(const GkNamespace&) const = default;
};

// The kinds and namespaces to cache for the identifiers: each identifier's
// own, then what its kind generates (Deployment: ReplicaSet; ReplicaSet and
// StatefulSet: Pod), in order, without duplicates.
std::vector<GkNamespace> CacheScope(const ObjMetadataSet& ids);

class CachingClusterReader : public ClusterReader {
 public:
  CachingClusterReader(APIReader reader, std::vector<GkNamespace> scope)
      : reader_(std::move(reader)), scope_(std::move(scope)) {}

  Result<ObjectPtr> Get(const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
                        const std::string& name) override;
  Result<std::vector<ObjectPtr>> ListNamespaceScoped(
      const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
      const platform::kube::Selector& selector) override;
  Result<std::vector<ObjectPtr>> ListClusterScoped(
      const Context& ctx, const GroupVersionKind& gvk,
      const platform::kube::Selector& selector) override;
  Error Sync(const Context& ctx) override;

  const std::vector<GkNamespace>& scope() const { return scope_; }

 private:
  // A label's key and value, as views into the listed documents.
  using Label = std::pair<std::string_view, std::string_view>;
  struct LabelHash {
    size_t operator()(const Label& l) const {
      return std::hash<std::string_view>()(l.first) * 31 + std::hash<std::string_view>()(l.second);
    }
  };
  // What one list holds, indexed; every view points into the documents that
  // `resources` keep alive.
  struct Entry {
    std::vector<ObjectPtr> resources;
    std::vector<platform::json::View> labels;  // metadata.labels of each resource
    // Label -> positions of the resources carrying it, so a selector with an
    // equality requirement visits only its candidates.
    std::unordered_map<Label, std::vector<size_t>, LabelHash> by_label;
    std::unordered_map<std::string_view, size_t> by_name;  // first resource of each name
    Error err;
  };
  const Entry* Find(const GroupVersionKind& gvk, const std::string& ns, Error* err) const;

  APIReader reader_;
  std::vector<GkNamespace> scope_;
  mutable std::shared_mutex mu_;
  std::map<GkNamespace, Entry> cache_;
};

class DirectClusterReader : public ClusterReader {
 public:
  explicit DirectClusterReader(APIReader reader) : reader_(std::move(reader)) {}

  Result<ObjectPtr> Get(const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
                        const std::string& name) override;
  Result<std::vector<ObjectPtr>> ListNamespaceScoped(
      const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
      const platform::kube::Selector& selector) override;
  Result<std::vector<ObjectPtr>> ListClusterScoped(
      const Context& ctx, const GroupVersionKind& gvk,
      const platform::kube::Selector& selector) override;
  Error Sync(const Context&) override { return Error(); }

 private:
  APIReader reader_;
};

// The two constructors in the shape of a cluster reader factory.
Result<std::unique_ptr<ClusterReader>> NewCachingClusterReader(const APIReader& reader,
                                                               const ObjMetadataSet& ids);
Result<std::unique_ptr<ClusterReader>> NewDirectClusterReader(const APIReader& reader,
                                                              const ObjMetadataSet& ids);

}  // namespace pkg::kstatus::polling::clusterreader
