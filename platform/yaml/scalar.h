// The event-level pieces of the YAML reader, for readers that build their own
// values from libfyaml's events (the SOPS store keeps key order and comments).
#pragma once

#include <libfyaml.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::yaml {

// Refuses text that YAML may not hold (invalid UTF-8, control characters)
// before any parser sees it.
core::Error CheckText(std::string_view text);

// Hands every parser event of the checked text to `fn`, in order; an error
// from `fn` or from the parser (as "yaml: line L, column C: <what>") ends
// the walk.
core::Error ForEachEvent(std::string_view text, const std::function<core::Error(fy_event&)>& fn);

// A scalar token's value, decoded from `source` (the whole text given to the
// parser) where libfyaml's own decoding is wrong.
core::Result<std::string> ScalarText(fy_token* token, std::string_view source);

}  // namespace platform::yaml
