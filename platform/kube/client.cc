/*
 * Turns the kind, namespace and name a caller gives into a resource location and passes the
 * request to the dynamic client. For verbs that take an object, KindOfObject reads the kind, the
 * mapper finds the resource and scope, and Locate checks the names; the verb then runs on the
 * result. An error at any of these steps is returned as it is and the verb is not sent. No state
 * is kept here beyond the shared dynamic client and mapper.
 */
#include "platform/kube/client.h"

namespace platform::kube {

using core::Error;
using core::Result;

// Builds the location from the mapping's resource and adds namespace and name only after each has
// passed the path segment check. With single_object false the name is ignored and stays empty,
// which addresses the collection.
Result<ObjectLocation> Locate(const RESTMapping& mapping, std::string_view ns,
                              std::string_view name, bool single_object) {
  ObjectLocation loc;
  loc.resource = mapping.resource;
  // An empty namespace is let through even for a namespaced kind, since a list over all namespaces
  // needs it. For a cluster-scoped kind a given namespace is dropped without being checked: a Node
  // asked for in "default" is located with ns empty.
  if (mapping.namespaced && !ns.empty()) {
    if (Error e = ValidatePathSegment(ns, "namespace")) return e;
    loc.ns = std::string(ns);
  }
  if (single_object) {
    if (Error e = ValidatePathSegment(name, "name")) return e;
    loc.name = std::string(name);
  }
  return loc;
}

// Checks the type before each get_ref, which would throw on a value that is not a string. Empty
// strings count as missing, so a caller gets an error of kind kInvalid and not a kind with blank
// parts.
Result<GroupVersionKind> KindOfObject(const Json& obj) {
  if (!obj.is_object()) return Error::New("object is not a JSON object", core::ErrorKind::kInvalid);
  auto av = obj.find("apiVersion");
  auto kind = obj.find("kind");
  if (av == obj.end() || !av->is_string() || kind == obj.end() || !kind->is_string() ||
      av->get_ref<const std::string&>().empty() || kind->get_ref<const std::string&>().empty()) {
    return Error::New("object has no apiVersion or kind", core::ErrorKind::kInvalid);
  }
  return GroupVersionKind::FromAPIVersionKind(av->get_ref<const std::string&>(),
                                              kind->get_ref<const std::string&>());
}

// The fallback for readers without a cheaper way: it runs the virtual List and converts the whole
// answer, so the vector has exactly one entry, even when the list has no items.
Result<std::vector<json::Document>> Reader::ListDocuments(const core::Context& ctx,
                                                          const GroupVersionKind& gvk,
                                                          const std::string& ns,
                                                          const ListOptions& opts) {
  auto list = List(ctx, gvk, ns, opts);
  if (!list.ok()) return list.error();
  std::vector<json::Document> pages;
  pages.push_back(json::Document::FromJson(*list));
  return pages;
}

// Just the identity of obj is used; the rest of it may be stale or absent.
Result<Json> GetObject(Reader& reader, const core::Context& ctx, const Json& obj) {
  auto gvk = KindOfObject(obj);
  if (!gvk.ok()) return gvk.error();
  return reader.Get(ctx, *gvk, NamespaceOf(obj), NameOf(obj));
}

Result<RESTMapping> ServerClient::Mapping(const core::Context& ctx, const GroupVersionKind& gvk) {
  return mapper_->RESTMappingFor(ctx, gvk);
}

// Asks the mapper on every call and keeps no mapping itself, so how fresh a mapping is depends on
// the mapper alone.
Result<ObjectLocation> ServerClient::Resolve(const core::Context& ctx, const GroupVersionKind& gvk,
                                             std::string_view ns, std::string_view name,
                                             bool single_object) {
  auto m = mapper_->RESTMappingFor(ctx, gvk);
  if (!m.ok()) return m.error();
  return Locate(*m, ns, name, single_object);
}

// Always asks for a single object, so an object without a name fails in Locate before a verb can
// reach the whole collection.
Result<ObjectLocation> ServerClient::ResolveObject(const core::Context& ctx, const Json& obj) {
  auto gvk = KindOfObject(obj);
  if (!gvk.ok()) return gvk.error();
  return Resolve(ctx, *gvk, NamespaceOf(obj), NameOf(obj), true);
}

Result<Json> ServerClient::Get(const core::Context& ctx, const GroupVersionKind& gvk,
                               const std::string& ns, const std::string& name) {
  auto at = Resolve(ctx, gvk, ns, name, true);
  if (!at.ok()) return at.error();
  return dynamic_->Get(ctx, at->resource, at->ns, at->name);
}

Result<Json> ServerClient::List(const core::Context& ctx, const GroupVersionKind& gvk,
                                const std::string& ns, const ListOptions& opts) {
  // The empty name is not checked because single_object is false.
  auto at = Resolve(ctx, gvk, ns, "", false);
  if (!at.ok()) return at.error();
  return dynamic_->ListAll(ctx, at->resource, at->ns, opts);
}

Result<std::vector<json::Document>> ServerClient::ListDocuments(const core::Context& ctx,
                                                                const GroupVersionKind& gvk,
                                                                const std::string& ns,
                                                                const ListOptions& opts) {
  auto at = Resolve(ctx, gvk, ns, "", false);
  if (!at.ok()) return at.error();
  return dynamic_->ListAllDocuments(ctx, at->resource, at->ns, opts);
}

Result<Json> ServerClient::Create(const core::Context& ctx, const Json& obj,
                                  const WriteOptions& opts) {
  auto gvk = KindOfObject(obj);
  if (!gvk.ok()) return gvk.error();
  // A create may leave the name to the server (metadata.generateName).
  std::string name = NameOf(obj);
  // With a name, it is checked like any other. Without one, single_object is false and the create
  // goes to the collection, where an empty name would otherwise be an error.
  auto at = Resolve(ctx, *gvk, NamespaceOf(obj), name, !name.empty());
  if (!at.ok()) return at.error();
  return dynamic_->Create(ctx, at->resource, at->ns, obj, opts);
}

Result<Json> ServerClient::Update(const core::Context& ctx, const Json& obj,
                                  const WriteOptions& opts) {
  auto at = ResolveObject(ctx, obj);
  if (!at.ok()) return at.error();
  // The name is not passed on its own here, as obj carries it; ResolveObject has already checked
  // that it is there and usable.
  return dynamic_->Update(ctx, at->resource, at->ns, obj, opts);
}

Result<Json> ServerClient::Patch(const core::Context& ctx, const Json& obj, PatchType type,
                                 const Json& patch, const WriteOptions& opts) {
  auto at = ResolveObject(ctx, obj);
  if (!at.ok()) return at.error();
  return dynamic_->Patch(ctx, at->resource, at->ns, at->name, type, patch, opts);
}

Result<Json> ServerClient::Apply(const core::Context& ctx, const Json& obj,
                                 const ApplyOptions& opts) {
  auto at = ResolveObject(ctx, obj);
  if (!at.ok()) return at.error();
  return dynamic_->Apply(ctx, at->resource, at->ns, obj, opts);
}

Error ServerClient::Delete(const core::Context& ctx, const Json& obj, const DeleteOptions& opts) {
  auto at = ResolveObject(ctx, obj);
  if (!at.ok()) return at.error();
  auto r = dynamic_->Delete(ctx, at->resource, at->ns, at->name, opts);
  // The answer's body is dropped, so a caller learns only whether the delete was accepted.
  return r.ok() ? Error() : r.error();
}

Result<Json> ServerClient::CreateSubresource(const core::Context& ctx, const Json& obj,
                                             const std::string& subresource, const Json& body,
                                             const WriteOptions& opts) {
  auto at = ResolveObject(ctx, obj);
  if (!at.ok()) return at.error();
  // The body is what gets created, while obj merely names the parent: for a ServiceAccount
  // "ns/robot" and the subresource "token", the location is robot's and the request's object is
  // body.
  return dynamic_->Create(ctx, at->resource, at->ns, body, opts, at->name, subresource);
}

Result<Json> ServerClient::UpdateStatus(const core::Context& ctx, const Json& obj,
                                        const WriteOptions& opts) {
  auto at = ResolveObject(ctx, obj);
  if (!at.ok()) return at.error();
  return dynamic_->UpdateStatus(ctx, at->resource, at->ns, obj, opts);
}

Result<Json> ServerClient::PatchStatus(const core::Context& ctx, const Json& obj, PatchType type,
                                       const Json& patch, const WriteOptions& opts) {
  auto at = ResolveObject(ctx, obj);
  if (!at.ok()) return at.error();
  // The same call as Patch, aimed at the status subresource by the last argument.
  return dynamic_->Patch(ctx, at->resource, at->ns, at->name, type, patch, opts, "status");
}

Result<Json> ServerClient::ApplyStatus(const core::Context& ctx, const Json& obj,
                                       const ApplyOptions& opts) {
  auto at = ResolveObject(ctx, obj);
  if (!at.ok()) return at.error();
  return dynamic_->Apply(ctx, at->resource, at->ns, obj, opts, "status");
}

}  // namespace platform::kube
