// The check of an ImageRepository's `spec.image`: a repository reference
// without URL scheme, tag or digest.
#pragma once

#include <string_view>

#include "platform/core/result.h"
#include "platform/oci/reference.h"

namespace drisken::registry {

// Parses the image with the registry client's parser (insecure: reached over
// plain HTTP). Refuses "image '%s' should not include URL scheme; remove
// '%s://'" and "image '%s' should not include a tag; remove ':%s'" (a digest
// is refused the same way, naming its hexadecimal part); parser errors pass
// through unchanged.
platform::core::Result<platform::oci::Reference> ParseImageReference(std::string_view image,
                                                                     bool insecure);

}  // namespace drisken::registry
