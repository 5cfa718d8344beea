/*
 * Resolves a group and kind to a REST mapping in two steps, first the group's preferred version,
 * then the mapping for that version, and caches what it finds. Misses become errors tagged with
 * NoMatchDetail, which IsNoMatch looks for by type.
 */
#include "pkg/kstatus/polling/engine/interfaces.h"
#include "platform/kube/errors.h"

namespace pkg::kstatus::polling::engine {
namespace {

struct NoMatchDetail : platform::core::ErrorDetail {};

Error NoMatch(const GroupKind& gk, const Error& cause) {
  return Error::Wrapping(
      fmt::format("no matches for kind \"{}\" in group \"{}\"", gk.kind, gk.group), cause,
      std::make_shared<NoMatchDetail>());
}

}  // namespace

APIReader NewAPIReader(std::shared_ptr<platform::kube::DynamicClient> dynamic,
                       std::shared_ptr<platform::kube::RESTMapper> mapper) {
  // The client and the Mapper share one RESTMapper.
  return {std::make_shared<platform::kube::ServerClient>(std::move(dynamic), mapper),
          std::make_shared<Mapper>(mapper)};
}

bool IsNoMatch(const Error& err) { return err.Find<NoMatchDetail>() != nullptr; }

Result<platform::kube::RESTMapping> Mapper::MappingFor(const Context& ctx, const GroupKind& gk) {
  {
    std::lock_guard lock(mu_);
    if (auto it = found_.find(gk); it != found_.end()) return it->second;
  }
  // The lock is not held during these lookups, so a slow one does not block cached reads. Two
  // callers may resolve the same kind at once; the later result overwrites the earlier.
  auto version = mapper_->PreferredVersion(ctx, gk.group);
  if (!version.ok()) {
    if (platform::kube::IsNotFound(version.error())) return NoMatch(gk, version.error());
    return version.error();
  }
  auto mapping = mapper_->RESTMappingFor(ctx, {gk.group, *version, gk.kind});
  if (!mapping.ok()) {
    if (platform::kube::IsNoKindMatch(mapping.error())) return NoMatch(gk, mapping.error());
    return mapping.error();
  }
  std::lock_guard lock(mu_);
  found_[gk] = *mapping;
  return mapping;
}

}  // namespace pkg::kstatus::polling::engine
