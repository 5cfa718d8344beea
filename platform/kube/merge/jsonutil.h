// Reading fields of request-supplied JSON without throwing: a field of the
// wrong type reads as absent.
#pragma once

#include "platform/json/json.h"

namespace platform::kube::merge {

using platform::json::BoolField;
using platform::json::StringField;

}  // namespace platform::kube::merge
