// Marker comments: which setter, if any, a scalar's comment names.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace pkg::setters {

// The shorthand key of marker comments.
inline constexpr std::string_view kShorthandKey = "$imagepolicy";
// The prefix of setter references in schema comments.
inline constexpr std::string_view kSetterRefPrefix = "#/definitions/io.k8s.cli.setters.";

// Setter name to the value it writes.
using Definitions = std::map<std::string, std::string, std::less<>>;

struct FieldSetter {
  std::string name;
  std::string value;
  // The field's schema names exactly the type "string", so values that YAML
  // would read as another type are quoted.
  bool string_typed = false;
};

// The setter named by `comment` (the comment text without its first "#"):
// leading "#"s are dropped and the rest read as a JSON object of texts whose
// "$imagepolicy" names a defined setter; or as a schema that refers to a
// defined setter ("$ref") or carries an "x-k8s-cli" setter of its own. Any
// other comment names none. A schema whose "x-k8s-cli" extension is
// malformed is an error.
platform::core::Result<std::optional<FieldSetter>> ReadMarker(std::string_view comment,
                                                              const Definitions& defs);

}  // namespace pkg::setters
