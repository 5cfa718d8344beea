/*
 * Walks an access review message with nested Each passes and fills in the JSON spec directly.
 * DecodeReview finds the spec, picks its layout by kind and hands string-only messages to
 * StringFields. A false from an inner pass travels out through the callbacks, so malformed data in
 * a nested message that is read fails the whole decode, by which time obj may be partly filled.
 */
#include "devcluster/protobuf_review.h"

#include <initializer_list>
#include <vector>

#include "devcluster/protobuf_wire.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace devcluster {
namespace {

using Json = platform::json::Json;
using protowire::Each;
using protowire::kLengthDelimited;
using protowire::WireField;

// The position in names is the wire layout: names[i] belongs to field number i + 1, so with
// {"path", "verb"} field 2 lands in "verb". Fields past the list or of another wire type are
// passed over, and a repeated field keeps its last value.
bool StringFields(std::string_view msg, Json& into, std::initializer_list<const char*> names) {
  std::vector<const char*> by_number(names);
  return Each(msg, [&](const WireField& f) {
    if (f.wire == kLengthDelimited && f.number >= 1 &&
        f.number <= static_cast<int>(by_number.size())) {
      into[by_number[f.number - 1]] = platform::core::ToValidUTF8(f.bytes);
    }
    return true;
  });
}

}  // namespace

bool DecodeReview(std::string_view kind, std::string_view raw, Json& obj) {
  return Each(raw, [&](const WireField& f) {
    // A message without field 2 still decodes; obj then gets no spec.
    if (f.number != 2 || f.wire != kLengthDelimited) return true;
    Json& spec = obj["spec"];
    spec = Json::object();
    if (kind == "SelfSubjectRulesReview") return StringFields(f.bytes, spec, {"namespace"});
    return Each(f.bytes, [&](const WireField& g) {
      if (g.number == 1) {
        Json& attrs = spec["resourceAttributes"];
        attrs = Json::object();
        return StringFields(
            g.bytes, attrs,
            {"namespace", "verb", "group", "version", "resource", "subresource", "name"});
      }
      if (g.number == 2) {
        Json& attrs = spec["nonResourceAttributes"];
        attrs = Json::object();
        return StringFields(g.bytes, attrs, {"path", "verb"});
      }
      return true;
    });
  });
}

bool IsReviewKind(std::string_view api_version, std::string_view kind) {
  return api_version == "authorization.k8s.io/v1" &&
         (kind == "SelfSubjectAccessReview" || kind == "SelfSubjectRulesReview");
}

}  // namespace devcluster
