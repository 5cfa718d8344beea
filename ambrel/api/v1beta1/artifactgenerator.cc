/*
 * Turns the sources observed in one pass into a comparable digest, reads the on/off annotation and
 * the inventory of an ArtifactGenerator, and registers the kind with a scheme. HashObservedSources
 * takes its text from ObservedSource::String, so a change to that format changes the digest for
 * the same sources.
 */
#include "ambrel/api/v1beta1/artifactgenerator.h"

#include <algorithm>
#include <cctype>

#include "platform/digest/digest.h"

namespace ambrel::api::v1beta1 {

std::string ObservedSource::String() const {
  return "digest=" + digest + ",revision=" + revision + ",url=" + url;
}

bool ArtifactGenerator::IsDisabled() const {
  auto it = metadata.annotations.find(kReconcileAnnotation);
  if (it == metadata.annotations.end()) return false;
  std::string v = it->second;
  // The unsigned char parameter keeps std::tolower defined for bytes above 127.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == kDisabledValue;
}

bool ArtifactGenerator::HasArtifactInInventory(const std::string& name, const std::string& ns,
                                               const std::string& digest) const {
  return std::any_of(status.inventory.begin(), status.inventory.end(), [&](const auto& r) {
    return r.name == name && r.ns == ns && r.digest == digest;
  });
}

std::string HashObservedSources(const std::map<std::string, ObservedSource>& sources) {
  std::vector<std::string> entries;
  for (const auto& [alias, src] : sources) entries.push_back(alias + "=[" + src.String() + "]");
  // The map's alias order is not enough: "a-b=[" sorts before "a=[" because '-' is below '=',
  // though alias "a" comes before "a-b".
  std::sort(entries.begin(), entries.end());
  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined += "|";
    joined += entries[i];
  }
  return "sha256:" + platform::digest::Sha256(joined);
}

platform::core::Error AddToScheme(platform::kube::types::Scheme& scheme) {
  if (auto e = scheme.AddKnownType<ArtifactGenerator>(ArtifactGenerator::KindOf())) return e;
  scheme.AddKnownListType({kGroup, kVersion, "ArtifactGeneratorList"}, ArtifactGenerator::KindOf());
  return {};
}

}  // namespace ambrel::api::v1beta1
