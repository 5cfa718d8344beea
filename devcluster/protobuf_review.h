// The access reviews of "kubectl auth can-i" in the protobuf encoding. The
// authorization group's types are not among the generated message tables, so
// the few fields kubectl sends are read here by hand.
#pragma once

#include <string_view>

#include "platform/json/json.h"

namespace devcluster {

bool IsReviewKind(std::string_view api_version, std::string_view kind);
// Reads the review's spec into obj; false on malformed input.
bool DecodeReview(std::string_view kind, std::string_view raw, platform::json::Json& obj);

}  // namespace devcluster
