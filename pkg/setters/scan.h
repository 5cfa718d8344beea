// Finds the marked scalars of a YAML file: parses every document with
// libfyaml (comments kept, byte positions known) and walks mapping values
// and sequence items; mapping keys and aliases are never set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/setters/marker.h"
#include "pkg/setters/result.h"
#include "pkg/setters/scalar_text.h"
#include "platform/core/result.h"

namespace pkg::setters {

// One marked scalar and the bytes that hold it.
struct MarkedScalar {
  std::string path;  // dotted field path, e.g. ".spec.template.spec.containers.image"
  FieldSetter setter;
  std::string old_value;
  ScalarStyle style = ScalarStyle::kPlain;
  size_t begin = 0;  // the scalar's bytes, quotes and block indicator included
  size_t end = 0;
  std::string suffix;  // kept after a block scalar's new text (its comment, line break)
};

struct ScannedDocument {
  // The resource identity, when the document has resource metadata.
  std::optional<ObjectIdentifier> identity;
  std::vector<MarkedScalar> marked;
};

// All documents of `text`. A text that does not parse fails with the
// parser's first error ("yaml: line L, column C: ...", kind kInvalid); a
// malformed setter extension in a comment fails too (another kind).
platform::core::Result<std::vector<ScannedDocument>> ScanDocuments(std::string_view text,
                                                                   const Definitions& defs);

}  // namespace pkg::setters
