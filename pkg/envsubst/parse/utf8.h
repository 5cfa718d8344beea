// UTF-8 decoding as the substitution language reads text: a byte that does
// not start a valid sequence reads as U+FFFD, one byte wide.
#pragma once

#include "platform/core/strings.h"

namespace pkg::envsubst::parse {

using platform::core::AppendRune;
using platform::core::DecodeRune;
using platform::core::kRuneError;
using platform::core::Rune;

}  // namespace pkg::envsubst::parse
