/*
 * Accepts an image string only when it names a bare repository: the scheme check runs first, then
 * the client's parser, then a search for a colon left after the host.
 */
#include "drisken/internal/registry/image.h"

#include <fmt/format.h>

namespace drisken::registry {

using platform::core::Error;
using platform::core::Result;

Result<platform::oci::Reference> ParseImageReference(std::string_view image, bool insecure) {
  if (size_t scheme = image.find("://"); scheme != std::string_view::npos) {
    return Error::New(fmt::format("image '{}' should not include URL scheme; remove '{}://'", image,
                                  image.substr(0, scheme)));
  }
  auto ref = platform::oci::ParseReference(image, {.insecure = insecure});
  if (!ref) return ref.error();
  // Drop the host first so that a registry port is not read as a tag.
  std::string_view rest = image;
  // The parser may expand the host: docker.io/team/app yields index.docker.io, which is no prefix
  // of the input, so nothing is dropped.
  if (rest.starts_with(ref->repository.registry))
    rest.remove_prefix(ref->repository.registry.size());
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    std::string_view tag = rest.substr(colon + 1);
    tag = tag.substr(0, tag.find(':'));
    return Error::New(fmt::format("image '{}' should not include a tag; remove ':{}'", image, tag));
  }
  return ref;
}

}  // namespace drisken::registry
