// Values in the protobuf JSON form of cel.expr.Value, as tools and the
// conformance data exchange them: {"int64Value": "1"}, {"listValue":
// {"values": [...]}}, {"mapValue": {"entries": [{"key": .., "value": ..}]}}.
#pragma once

#include "platform/cel/value.h"
#include "platform/core/result.h"

namespace platform::cel {

core::Result<Value> ValueFromProtoJson(const Json& j);
// Fails for values without a form (errors).
core::Result<Json> ValueToProtoJson(const Value& v);

}  // namespace platform::cel
