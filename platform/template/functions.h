// The function library offered to user templates beside the built-ins:
// strings, RE2 regular expressions, lists, dictionaries, defaults,
// conversions, arithmetic, encodings and digests, paths, semantic versions
// and type tests. Every function is deterministic: nothing reads the clock,
// randomness, the environment or the network, so the same template on the
// same data always renders the same text. Dictionary keys and values come
// out in sorted key order.
#pragma once

#include "platform/template/template.h"

namespace platform::tmpl {

const FuncMap& Functions();

}  // namespace platform::tmpl
