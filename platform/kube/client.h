// The one way programs and libraries read and write Kubernetes objects: by
// kind (apiVersion and kind), namespace and name. A Reader reads, a Writer
// writes, a StatusWriter writes the status subresource; Client is all three.
// Implementations: ServerClient (the API server, through discovery),
// cache::CacheReader (the informer cache) and testing::FakeClient (memory).
//
// Every implementation addresses objects through Locate, so the name checks
// and the cluster-scope rule are the same everywhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/mapper.h"

namespace platform::kube {

// Where one object, or a collection, lives on the server.
struct ObjectLocation {
  GroupVersionResource resource;
  std::string ns;    // empty for cluster-scoped kinds and all-namespace lists
  std::string name;  // empty for a collection
};

// The location of an object of a mapped kind. The namespace is kept only for
// namespaced kinds (a cluster-scoped object never carries one onto the wire).
// A single object needs a name, and a name or namespace must be usable as one
// URL path segment: an empty name would address the whole collection.
core::Result<ObjectLocation> Locate(const RESTMapping& mapping, std::string_view ns,
                                    std::string_view name, bool single_object);

// An object's kind as written in the object; fails when apiVersion or kind
// is missing.
core::Result<GroupVersionKind> KindOfObject(const Json& obj);

class Reader {
 public:
  virtual ~Reader() = default;
  // The object; an error of kind kNotFound when there is none.
  virtual core::Result<Json> Get(const core::Context& ctx, const GroupVersionKind& gvk,
                                 const std::string& ns, const std::string& name) = 0;
  // The objects of a kind in a namespace (every namespace when empty), as a
  // list object with "items".
  virtual core::Result<Json> List(const core::Context& ctx, const GroupVersionKind& gvk,
                                  const std::string& ns, const ListOptions& opts = {}) = 0;
  // The same objects as Documents of lists (one per page where the answer
  // came in pages), for readers that only look. The API server's answers are
  // read straight from their text; the default converts List's answer.
  virtual core::Result<std::vector<json::Document>> ListDocuments(const core::Context& ctx,
                                                                  const GroupVersionKind& gvk,
                                                                  const std::string& ns,
                                                                  const ListOptions& opts = {});
};

// The object named like `obj` (apiVersion, kind, namespace and name).
core::Result<Json> GetObject(Reader& reader, const core::Context& ctx, const Json& obj);

// The verbs take apiVersion, kind, namespace and name from `obj`.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual core::Result<Json> Create(const core::Context& ctx, const Json& obj,
                                    const WriteOptions& opts = {}) = 0;
  virtual core::Result<Json> Update(const core::Context& ctx, const Json& obj,
                                    const WriteOptions& opts = {}) = 0;
  // A merge or JSON patch of the object named by `obj`.
  virtual core::Result<Json> Patch(const core::Context& ctx, const Json& obj, PatchType type,
                                   const Json& patch, const WriteOptions& opts = {}) = 0;
  // Server-side apply of `obj`.
  virtual core::Result<Json> Apply(const core::Context& ctx, const Json& obj,
                                   const ApplyOptions& opts) = 0;
  // Success also when finalizers keep the object for now.
  virtual core::Error Delete(const core::Context& ctx, const Json& obj,
                             const DeleteOptions& opts = {}) = 0;
  // A create on a subresource of the object named by `obj` (the "token" of
  // a ServiceAccount, say); the answer is the subresource's object.
  virtual core::Result<Json> CreateSubresource(const core::Context& ctx, const Json& obj,
                                               const std::string& subresource, const Json& body,
                                               const WriteOptions& opts = {}) = 0;
};

// The status subresource: only the status of the object changes.
class StatusWriter {
 public:
  virtual ~StatusWriter() = default;
  virtual core::Result<Json> UpdateStatus(const core::Context& ctx, const Json& obj,
                                          const WriteOptions& opts = {}) = 0;
  virtual core::Result<Json> PatchStatus(const core::Context& ctx, const Json& obj, PatchType type,
                                         const Json& patch, const WriteOptions& opts = {}) = 0;
  virtual core::Result<Json> ApplyStatus(const core::Context& ctx, const Json& obj,
                                         const ApplyOptions& opts) = 0;
};

class Client : public Reader, public Writer, public StatusWriter {
 public:
  // The resource and scope of a kind; a no-match error (IsNoKindMatch)
  // when the server does not serve it.
  virtual core::Result<RESTMapping> Mapping(const core::Context& ctx,
                                            const GroupVersionKind& gvk) = 0;
};

// The client of an API server: kinds are mapped to resources through
// discovery (re-read when a kind is missing).
class ServerClient : public Client {
 public:
  ServerClient(std::shared_ptr<DynamicClient> dynamic, std::shared_ptr<RESTMapper> mapper)
      : dynamic_(std::move(dynamic)), mapper_(std::move(mapper)) {}

  core::Result<Json> Get(const core::Context& ctx, const GroupVersionKind& gvk,
                         const std::string& ns, const std::string& name) override;
  core::Result<Json> List(const core::Context& ctx, const GroupVersionKind& gvk,
                          const std::string& ns, const ListOptions& opts = {}) override;
  core::Result<std::vector<json::Document>> ListDocuments(const core::Context& ctx,
                                                          const GroupVersionKind& gvk,
                                                          const std::string& ns,
                                                          const ListOptions& opts = {}) override;
  core::Result<Json> Create(const core::Context& ctx, const Json& obj,
                            const WriteOptions& opts = {}) override;
  core::Result<Json> Update(const core::Context& ctx, const Json& obj,
                            const WriteOptions& opts = {}) override;
  core::Result<Json> Patch(const core::Context& ctx, const Json& obj, PatchType type,
                           const Json& patch, const WriteOptions& opts = {}) override;
  core::Result<Json> Apply(const core::Context& ctx, const Json& obj,
                           const ApplyOptions& opts) override;
  core::Error Delete(const core::Context& ctx, const Json& obj,
                     const DeleteOptions& opts = {}) override;
  core::Result<Json> CreateSubresource(const core::Context& ctx, const Json& obj,
                                       const std::string& subresource, const Json& body,
                                       const WriteOptions& opts = {}) override;
  core::Result<Json> UpdateStatus(const core::Context& ctx, const Json& obj,
                                  const WriteOptions& opts = {}) override;
  core::Result<Json> PatchStatus(const core::Context& ctx, const Json& obj, PatchType type,
                                 const Json& patch, const WriteOptions& opts = {}) override;
  core::Result<Json> ApplyStatus(const core::Context& ctx, const Json& obj,
                                 const ApplyOptions& opts) override;
  core::Result<RESTMapping> Mapping(const core::Context& ctx, const GroupVersionKind& gvk) override;

  DynamicClient& dynamic() { return *dynamic_; }
  const std::shared_ptr<DynamicClient>& dynamic_ptr() const { return dynamic_; }
  RESTMapper& mapper() { return *mapper_; }
  const std::shared_ptr<RESTMapper>& mapper_ptr() const { return mapper_; }

 private:
  core::Result<ObjectLocation> Resolve(const core::Context& ctx, const GroupVersionKind& gvk,
                                       std::string_view ns, std::string_view name,
                                       bool single_object);
  core::Result<ObjectLocation> ResolveObject(const core::Context& ctx, const Json& obj);

  std::shared_ptr<DynamicClient> dynamic_;
  std::shared_ptr<RESTMapper> mapper_;
};

}  // namespace platform::kube
